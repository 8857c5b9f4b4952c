// Staging a practice logo as a cloud document, and the refusals that come before any cloud
// call. The upload itself runs against the real service in tests/cloud_service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cloud/access/cloud_document_service.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "common/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/image_fixtures.hpp"

namespace fs = std::filesystem;
namespace docs = cloud_document_service;

namespace {

// Staged files go to the system's temporary folder; each test gets its own to look into.
class CloudDocumentStaging : public ::testing::Test {
protected:
    test_support::TempDb db_;
    fs::path tmp_ = db_.dir() / "tmp";
    std::string saved_;
    void SetUp() override {
        fs::create_directories(tmp_);
        if (const char* t = std::getenv("TMPDIR")) saved_ = t;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        ::setenv("AUTH_FILE", (db_.dir() / ".auth.json").c_str(), 1);
    }
    void TearDown() override {
        if (saved_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", saved_.c_str(), 1);
        ::unsetenv("AUTH_FILE");
        cloud_runtime_service::configure({});
    }
    int staged_files() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(tmp_)) n += e.path().filename().string().rfind("quorvina-logo-", 0) == 0;
        return n;
    }
    std::string code_of_commit(const Json& action) {
        try {
            docs::commit_practice_logo(action);
        } catch (const docs::CloudDocumentError& e) {
            return e.what();
        }
        return "";
    }
};

}  // namespace

TEST_F(CloudDocumentStaging, AWindowsPathWithAnUpperCaseExtensionIsStagedAsPng) {
    const std::string png = image_fixtures::image_bytes("png");
    const Json a = docs::stage_practice_logo("C:\\Users\\asha\\Desktop\\Clinic LOGO.PNG", png);
    EXPECT_EQ(a["action"], "upload");
    EXPECT_EQ(a["extension"], ".png");
    const Json& m = a["metadata"];
    EXPECT_EQ(m["original_filename"], "Clinic LOGO.PNG");
    EXPECT_EQ(m["content_type"], "image/png");
    EXPECT_EQ(m["scope"], "practice");
    EXPECT_EQ(m["category"], "practice_logo");
    EXPECT_EQ(m["title"], "Practice logo");
    EXPECT_EQ(m["size_bytes"], png.size());
    EXPECT_EQ(m["sha256_hex"], crypto::sha256_hex(png));
    EXPECT_NE(a["operation_id"], a["finalize_operation_id"]);
    const fs::path staged = a["temp_path"].get<std::string>();
    EXPECT_EQ(staged.parent_path(), tmp_);
    EXPECT_EQ(staged.filename().string().rfind("quorvina-logo-", 0), 0u);
    EXPECT_EQ(staged.extension(), ".png");
    EXPECT_EQ(image_fixtures::read_file(staged), png);
    docs::cleanup_staged_action(a);
    EXPECT_EQ(staged_files(), 0);
}

TEST_F(CloudDocumentStaging, RefusedUploadsLeaveNoFile) {
    struct Case {
        const char* name;
        std::string filename, bytes, message;
    };
    const std::vector<Case> cases = {
        {"gif by name", "logo.gif", image_fixtures::gif_bytes(), "Logo must be a PNG, JPG or WebP image."},
        {"no extension", "logo", image_fixtures::image_bytes("png"), "Logo must be a PNG, JPG or WebP image."},
        {"cut-off png", "logo.png", image_fixtures::broken_png_bytes(), "This file is not a valid PNG, JPG or WebP image."},
        {"gif named png", "logo.png", image_fixtures::gif_bytes(), "Logo must be a PNG, JPG or WebP image."},
        {"empty", "logo.jpg", "", "The logo file is empty. Choose another image."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            docs::stage_practice_logo(c.filename, c.bytes);
            ADD_FAILURE() << "staged";
        } catch (const ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(staged_files(), 0);
    }
}

TEST_F(CloudDocumentStaging, RemovalAndCommitRefuseBeforeAnyCloudCall) {
    try {
        docs::stage_practice_logo_remove();
        ADD_FAILURE() << "staged a removal without a cloud logo";
    } catch (const docs::CloudDocumentError& e) {
        EXPECT_EQ(std::string(e.what()), "practice_logo_mapping_missing");
    }
    EXPECT_EQ(code_of_commit(nullptr), "");
    const Json removal = {{"action", "delete"}, {"document_id", crypto::uuid4()}, {"expected_version", 1}, {"operation_id", crypto::uuid4()}};
    cloud_runtime_service::configure({true, true, true, false, false, false});
    EXPECT_EQ(code_of_commit(removal), "cloud_documents_required");
    cloud_runtime_service::configure({true, true, true, false, false, true});
    EXPECT_EQ(code_of_commit(removal), "lease_required");  // signed out, no lease
}

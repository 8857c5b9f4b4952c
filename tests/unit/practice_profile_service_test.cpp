#include "services/practice/practice_profile_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_app.hpp"
#include "services/practice/database_setup.hpp"

namespace pps = practice_profile_service;
namespace fs = std::filesystem;
using image_fixtures::image_bytes;
using image_fixtures::write_file;

namespace {

class PracticeProfile : public ::testing::Test {
protected:
    void SetUp() override { database_setup::init_db(); }
    test_support::TempDataDir dir_;
    fs::path uploads() const { return dir_.path() / "uploads"; }

    std::string message_of_check(const std::string& bytes, const std::string& name = "logo.png") {
        const auto p = write_file(dir_.path() / "in" / name, bytes);
        try {
            pps::check_logo_image(p);
            return "";
        } catch (const ValidationError& e) {
            return e.what();
        }
    }
    std::vector<std::string> upload_names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(uploads())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

Json form_with(const std::string& field, const std::string& value) { return Json{{field, value}}; }

}  // namespace

TEST_F(PracticeProfile, RowIsCreatedOnFirstReadWithTheDefaultAccent) {
    const Json row = pps::get_practice();
    EXPECT_EQ(row["id"], 1);
    EXPECT_EQ(row["accent_color"], "#0c7c90");
    EXPECT_TRUE(row["name"].is_null());
    pps::get_practice();
    auto conn = data_store::get_conn();
    EXPECT_EQ(rows::query_one(*conn, "SELECT COUNT(*) AS n FROM practice")["n"], 1);
}

TEST_F(PracticeProfile, FieldLimitsAndMessages) {
    const struct {
        std::string field, value, message;
    } cases[] = {
        {"name", std::string(80, 'a'), ""},
        {"name", std::string(81, 'a'), "Practice name can be at most 80 characters."},
        {"name", "  " + std::string(80, 'a') + "  ", ""},  // limits apply to the trimmed text
        // 80 characters of four bytes each: within the character limit, past 255 bytes.
        {"name", [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xf0\x9f\x8d\x8e"; return s; }(),
         "Practice name is too long. Please shorten it."},
        {"name", std::string(5000, 'x'), "Practice name can be at most 80 characters."},
        {"pincode", std::string(13, '1'), "PIN code can be at most 12 characters."},
        {"address", std::string(201, 'a'), "Street address can be at most 200 characters."},
        {"email", "", ""},
        {"email", "asha@clinic.in", ""},
        {"email", "asha@clinic", "Enter a valid email address, like name@example.com."},
        {"email", "asha clinic@x.in", "Enter a valid email address, like name@example.com."},
        {"email", "a@@b.in", "Enter a valid email address, like name@example.com."},
        {"email", "@b.in", "Enter a valid email address, like name@example.com."},
        {"email", "a@b.", "Enter a valid email address, like name@example.com."},
    };
    for (const auto& c : cases) {
        const auto errors = pps::validate_practice(form_with(c.field, c.value));
        if (c.message.empty()) EXPECT_TRUE(errors.empty()) << c.field << "=" << c.value.substr(0, 20);
        else {
            ASSERT_EQ(errors.size(), 1u) << c.field << "=" << c.value.substr(0, 20);
            EXPECT_EQ(errors[0], c.message);
        }
    }
}

TEST_F(PracticeProfile, UpdateStoresTrimmedValuesAndRefusesWithoutWriting) {
    pps::update_practice(Json{{"name", "  Asha Nutrition  "}, {"city", ""}, {"phone", "98450 12345"}});
    Json row = pps::get_practice();
    EXPECT_EQ(row["name"], "Asha Nutrition");
    EXPECT_TRUE(row["city"].is_null());
    EXPECT_FALSE(row["updated_at"].is_null());

    EXPECT_THROW(pps::update_practice(Json{{"name", "New name"}, {"email", "broken"}}), ValidationError);
    row = pps::get_practice();
    EXPECT_EQ(row["name"], "Asha Nutrition");
}

TEST_F(PracticeProfile, CompletenessCountsTenFieldsWithoutTheDietitian) {
    Json p = {{"name", "A"}, {"credentials", "RD"}, {"tagline", "t"}, {"phone", "1"}, {"email", "a@b.in"},
              {"address", "x"}, {"city", "c"}, {"state", "s"}, {"pincode", "560001"}, {"dietitian_name", "D"}};
    EXPECT_EQ(pps::profile_completeness(p), 90);
    p["logo_file"] = "practice_logo.png";
    EXPECT_EQ(pps::profile_completeness(p), 100);
    p["tagline"] = "   ";
    EXPECT_EQ(pps::profile_completeness(p), 90);
    EXPECT_EQ(pps::profile_completeness(Json::object()), 0);
}

TEST_F(PracticeProfile, DigestTimesAndState) {
    EXPECT_EQ(pps::get_digest(), (Json{{"enabled", false}, {"time", "07:30"}}));
    EXPECT_EQ(pps::set_digest(true, "09:30"), (Json{{"enabled", true}, {"time", "09:30"}}));
    EXPECT_EQ(pps::set_digest(false, ""), (Json{{"enabled", false}, {"time", "07:30"}}));
    for (const char* bad : {"10:30", "05:30", "7:30", "abc"}) {
        try {
            pps::set_digest(true, bad);
            ADD_FAILURE() << bad;
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "Choose a time between 6:00 AM and 10:00 AM.");
        }
    }
    EXPECT_EQ(pps::get_digest()["enabled"], false);  // the refusals stored nothing
    {
        auto conn = data_store::get_conn();
        rows::exec(*conn, "UPDATE practice SET digest_time = '11:15', digest_enabled = 1");
    }
    EXPECT_EQ(pps::get_digest(), (Json{{"enabled", true}, {"time", "07:30"}}));
    const Json labels = pps::digest_times_json();
    ASSERT_EQ(labels.size(), 9u);
    EXPECT_EQ(labels[0], Json::array({"06:00", "6:00 AM"}));
    EXPECT_EQ(labels[8], Json::array({"10:00", "10:00 AM"}));
    EXPECT_EQ(pps::time_label_12h("00:05"), "12:05 AM");
    EXPECT_EQ(pps::time_label_12h("12:30"), "12:30 PM");
}

TEST_F(PracticeProfile, SimpleModeRoundTrips) {
    EXPECT_FALSE(pps::get_plan_simple_mode());
    pps::set_plan_simple_mode(true);
    EXPECT_TRUE(pps::get_plan_simple_mode());
    pps::set_plan_simple_mode(false);
    EXPECT_FALSE(pps::get_plan_simple_mode());
}

TEST_F(PracticeProfile, LogoCheckByContent) {
    const std::string invalid = "This file is not a valid PNG, JPG or WebP image.";
    const std::string other = "Logo must be a PNG, JPG or WebP image.";
    EXPECT_EQ(message_of_check(""), "The logo file is empty. Choose another image.");
    EXPECT_EQ(message_of_check(image_bytes("png")), "");
    EXPECT_EQ(message_of_check(image_bytes("jpeg"), "logo.jpg"), "");
    EXPECT_EQ(message_of_check(image_bytes("webp"), "logo.webp"), "");
    EXPECT_EQ(message_of_check("just some notes, not a picture\n"), invalid);
    EXPECT_EQ(message_of_check(image_fixtures::broken_png_bytes()), invalid);
    EXPECT_EQ(message_of_check(image_fixtures::gif_bytes()), other);
    // JPEG bytes under a .png name are still a JPEG: the content decides.
    EXPECT_EQ(message_of_check(image_bytes("jpeg"), "photo.png"), "");
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>";
    const std::string svg_message = message_of_check(svg);
    EXPECT_TRUE(svg_message == invalid || svg_message == other) << svg_message;
    // The size limit is checked before the content, so 11 MB of anything is refused by size.
    std::string big = image_bytes("png");
    big.resize(11u << 20, '\0');
    EXPECT_EQ(message_of_check(big), "Logo must be 10 MB or smaller.");
}

TEST_F(PracticeProfile, LogoExtensions) {
    EXPECT_EQ(pps::logo_extension("Logo.PNG"), ".png");
    EXPECT_EQ(pps::logo_extension("a.b.jpeg"), ".jpeg");
    EXPECT_EQ(pps::logo_extension("x.webp"), ".webp");
    EXPECT_EQ(pps::logo_extension("logo.gif"), std::nullopt);
    EXPECT_EQ(pps::logo_extension("png"), std::nullopt);
    EXPECT_EQ(pps::logo_extension("dir.png/logo"), std::nullopt);
}

TEST_F(PracticeProfile, NewLogoReplacesTheOldOnlyAfterPassing) {
    auto jpeg = pps::stage_logo("first.jpg", image_bytes("jpeg"));
    pps::save_profile(Json{{"name", "Clinic"}}, jpeg);
    EXPECT_EQ(pps::get_practice()["logo_file"], "practice_logo.jpg");
    EXPECT_EQ(upload_names(), (std::vector<std::string>{"practice_logo.jpg"}));

    // A refused file leaves nothing behind and the old logo in place.
    EXPECT_THROW(pps::stage_logo("logo.png", "plain text"), ValidationError);
    EXPECT_THROW(pps::stage_logo("logo.gif", image_fixtures::gif_bytes()), ValidationError);
    EXPECT_EQ(upload_names(), (std::vector<std::string>{"practice_logo.jpg"}));

    // A refused form with a good file: neither the profile nor the logo changes.
    auto png = pps::stage_logo("new.png", image_bytes("png"));
    EXPECT_THROW(pps::save_profile(Json{{"name", "Changed"}, {"email", "nope"}}, png), ValidationError);
    EXPECT_EQ(upload_names(), (std::vector<std::string>{"practice_logo.jpg"}));
    EXPECT_EQ(pps::get_practice()["name"], "Clinic");

    png = pps::stage_logo("new.png", image_bytes("png"));
    const std::string bytes = image_fixtures::read_file(png.temp_path);
    pps::save_profile(Json{{"name", "Clinic"}}, png);
    EXPECT_EQ(upload_names(), (std::vector<std::string>{"practice_logo.png"}));
    EXPECT_EQ(image_fixtures::read_file(uploads() / "practice_logo.png"), bytes);
    EXPECT_EQ(pps::get_practice()["logo_file"], "practice_logo.png");

    EXPECT_TRUE(pps::remove_logo());
    EXPECT_TRUE(upload_names().empty());
    EXPECT_TRUE(pps::get_practice()["logo_file"].is_null());
    EXPECT_FALSE(pps::remove_logo());
}

TEST_F(PracticeProfile, RemoveUsesOnlyTheBaseNameOfTheStoredFile) {
    write_file(dir_.path() / "keep.txt", "outside");
    pps::set_logo("../keep.txt");
    EXPECT_TRUE(pps::remove_logo());
    EXPECT_TRUE(fs::exists(dir_.path() / "keep.txt"));
}

TEST_F(PracticeProfile, UploadPathsStayInsideTheFolder) {
    write_file(uploads() / "practice_logo.png", "x");
    write_file(uploads() / "sub" / "a.png", "x");
    write_file(dir_.path() / "secret.txt", "x");
    fs::create_symlink(dir_.path() / "secret.txt", uploads() / "link.txt");
    EXPECT_TRUE(pps::resolve_upload("practice_logo.png"));
    EXPECT_TRUE(pps::resolve_upload("sub/a.png"));
    for (const char* bad : {"", "../secret.txt", "sub/../../secret.txt", "/etc/passwd", "link.txt", "sub", "missing.png", "."})
        EXPECT_FALSE(pps::resolve_upload(bad)) << bad;
}

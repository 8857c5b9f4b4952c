// The settings page in record mode against the real service: the practice logo goes to the
// cloud's storage through the signed HTTPS form, follows the account to another device, and
// stays as it was whenever the cloud does not confirm a change; the test e-mail is the
// service's answer.
#include <gtest/gtest.h>

#include "cloud/access/cloud_document_service.hpp"
#include "cloud/auth_store.hpp"
#include "common/crypto.hpp"
#include "record_device_fixture.hpp"
#include "support/image_fixtures.hpp"

using namespace cloud_test;
namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_CONFIRMED = "The cloud did not confirm this change. No local changes were saved. Please retry.";

httplib::Result save_logo(RecordDevice& d, const std::string& filename, const std::string& bytes, const std::string& name = "Sunrise Nutrition") {
    return d.http().Post("/settings/save", httplib::MultipartFormDataItems{{"name", name, "", ""}, {"logo", bytes, filename, "application/octet-stream"}});
}

std::vector<std::string> logo_files(const RecordDevice& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d.uploads())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string cloud_text(const std::string& query) {
    const Json rows = sql(query);
    return rows.empty() || rows[0][0].is_null() ? "" : rows[0][0].get<std::string>();
}

long long live_logos(const Session& s) {
    return std::stoll(cloud_text("SELECT count(*) FROM records WHERE account_id = '" + s.account_id +
                                 "' AND entity = 'client_document' AND deleted_at IS NULL"));
}

std::string practice_logo_pointer(const Session& s) {
    return cloud_text("SELECT data::json->>'logo_document_id' FROM records WHERE account_id = '" + s.account_id + "' AND entity = 'practice'");
}

}  // namespace

TEST(CloudSettingsLogo, ALogoChangedOnOneDeviceShowsOnTheNextAndItsRemovalToo) {
    const Session s = new_account();
    const std::string png = image_fixtures::image_bytes("png", 40, 30);
    const std::string jpeg = image_fixtures::image_bytes("jpeg", 48, 36);
    {
        RecordDevice a(s);
        ASSERT_EQ(a.ready()["state"], "ready");
        // The page made the practice row here, but the cloud has never had it: the first logo,
        // sent with the profile unchanged, takes the practice record with it, first.
        ASSERT_EQ(a.http().Get("/settings")->status, 200);
        ASSERT_EQ(cloud_text("SELECT count(*) FROM records WHERE account_id = '" + s.account_id + "' AND entity = 'practice'"), "0");
        // A Windows path with an upper-case extension.
        auto res = save_logo(a, "C:\\Users\\asha\\Pictures\\LOGO.PNG", png, "");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 302) << res->body.substr(0, 400);
        EXPECT_EQ(logo_files(a), std::vector<std::string>{"practice_logo.png"});
        EXPECT_EQ(a.text("SELECT logo_file FROM practice WHERE id = 1"), "practice_logo.png");
        EXPECT_EQ(image_fixtures::read_file(a.uploads() / "practice_logo.png"), png);
        EXPECT_EQ(live_logos(s), 1);
        auto document_field = [&](const char* field) {
            return cloud_text(std::string("SELECT data::json->>'") + field + "' FROM records WHERE account_id = '" + s.account_id +
                              "' AND entity = 'client_document'");
        };
        EXPECT_EQ(document_field("original_filename"), "LOGO.PNG");
        EXPECT_EQ(document_field("content_type"), "image/png");
        EXPECT_EQ(document_field("sha256_hex"), crypto::sha256_hex(png));
        EXPECT_EQ(practice_logo_pointer(s),
                  a.text("SELECT entity_uuid FROM cloud_entity_map WHERE entity_type = 'client_document' AND deleted_at IS NULL"));
        // The staged copy is gone.
        EXPECT_EQ(files_named(a.temp_dir(), "quorvina-logo-"), 0);

        // A JPEG replaces the PNG, with a profile change in the same save: only the JPEG copy is left.
        res = save_logo(a, "logo.jpg", jpeg);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 302) << res->body.substr(0, 400);
        EXPECT_EQ(logo_files(a), std::vector<std::string>{"practice_logo.jpg"});
        EXPECT_EQ(live_logos(s), 1);
        EXPECT_EQ(cloud_text("SELECT data::json->>'name' FROM records WHERE account_id = '" + s.account_id + "' AND entity = 'practice'"),
                  "Sunrise Nutrition");
    }

    // Another device of the account shows the JPEG once it is ready, downloading it once.
    RecordDevice b(s);
    ASSERT_EQ(b.ready()["state"], "ready");
    const std::string jpeg_id = practice_logo_pointer(s);
    auto res = b.http().Get("/settings");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(b.text("SELECT logo_file FROM practice WHERE id = 1"), "practice_logo.jpg");
    EXPECT_NE(res->body.find("practice_logo.jpg"), std::string::npos);
    res = b.http().Get("/uploads/practice_logo.jpg");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, jpeg);
    b.http().Get("/settings");
    EXPECT_EQ(b.calls("/v1/documents/" + jpeg_id + "/content"), 1);

    // Removed elsewhere (here straight at the cloud): the copy goes at the next page.
    const Json lease = auth_store::device_lease();
    ASSERT_EQ(cloud_client::delete_document(s.token, jpeg_id, crypto::uuid4(), auth_store::device_id(), lease["lease_generation"], 1).status, 200);
    ASSERT_EQ(b.ready()["state"], "ready");
    ASSERT_EQ(b.http().Get("/settings")->status, 200);
    EXPECT_TRUE(logo_files(b).empty());
    EXPECT_EQ(b.text("SELECT logo_file FROM practice WHERE id = 1"), "");

    // B's own removal: the cloud forgets the logo first, then the copy goes.
    res = save_logo(b, "again.png", png);
    ASSERT_EQ(res->status, 302) << res->body.substr(0, 400);
    EXPECT_EQ(logo_files(b), std::vector<std::string>{"practice_logo.png"});
    res = b.http().Post("/settings/logo/remove");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(live_logos(s), 0);
    EXPECT_EQ(practice_logo_pointer(s), "");
    EXPECT_TRUE(logo_files(b).empty());
    EXPECT_EQ(b.text("SELECT logo_file FROM practice WHERE id = 1"), "");
}

TEST(CloudSettingsLogo, WhenTheCloudDoesNotConfirmTheOldLogoAndRecordsStay) {
    const Session s = new_account();
    const Session other = new_account();
    const std::string old_logo = image_fixtures::image_bytes("png", 20, 20);
    const std::string new_logo = image_fixtures::image_bytes("webp", 30, 30);
    RecordDevice d(s);
    ASSERT_EQ(d.ready()["state"], "ready");
    auto res = save_logo(d, "old.png", old_logo);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302) << res->body.substr(0, 400);

    // A storage form of the other account, for the same bytes, issued to that account's own device.
    const Device other_device = acquire(other);
    mutate_ok(other, other_device, Json::array({create("practice", "practice:1", {{"name", "Elsewhere"}})}));
    const Json other_form = [&] {
        const Json meta = {{"scope", "practice"}, {"category", "practice_logo"}, {"title", "Practice logo"},
                           {"original_filename", "new.webp"}, {"content_type", "image/webp"},
                           {"size_bytes", new_logo.size()}, {"sha256_hex", crypto::sha256_hex(new_logo)}};
        return cloud_client::initiate_document_upload(other.token, crypto::uuid4(), other_device.id, other_device.generation, meta).data;
    }();
    ASSERT_TRUE(other_form.value("upload_id", Json()).is_string()) << other_form.dump();

    using Rewrite = std::function<void(httplib::Response&, const httplib::Result*)>;
    auto answer_with = [](int status, const std::string& code) -> Rewrite {
        return [=](httplib::Response& res, const httplib::Result*) {
            res.status = status;
            res.set_content(Json{{"ok", false}, {"error", {{"code", code}, {"message", code}}}}.dump(), "application/json");
        };
    };
    // Rewrites the service's own initiate answer.
    auto rewrite_form = [](std::function<void(Json&)> edit) -> Rewrite {
        return [=](httplib::Response& res, const httplib::Result* up) {
            Json body = Json::parse((*up)->body);
            edit(body);
            res.status = 200;
            res.set_content(body.dump(), "application/json");
        };
    };
    struct Case {
        const char* name;
        const char* path_part;  // the cloud call that goes wrong
        bool after;             // the service heard the call first
        Rewrite answer;
        bool finalize_sent;
    };
    const std::vector<Case> cases = {
        {"service down at initiate", "/v1/documents/uploads", false, [](httplib::Response& r, const httplib::Result*) { Proxy::cut(r); }, false},
        {"storage refuses the form (403)", "/v1/documents/uploads", true,
         rewrite_form([](Json& b) { b["upload"]["fields"]["signature"] = std::string(64, '0'); }), false},
        {"a form that is not HTTPS", "/v1/documents/uploads", true,
         rewrite_form([](Json& b) { b["upload"]["url"] = "http://127.0.0.1:9/storage"; }), false},
        {"an answer without a form", "/v1/documents/uploads", true, rewrite_form([](Json& b) { b.erase("upload"); }), false},
        {"a form of another account", "/v1/documents/uploads", true,
         rewrite_form([&](Json& b) {
             b["upload_id"] = other_form["upload_id"];
             b["upload"] = other_form["upload"];
         }),
         true},
        {"service down mid-upload (finalize lost)", "/finalize", false, [](httplib::Response& r, const httplib::Result*) { Proxy::cut(r); }, true},
        {"finalize refused", "/finalize", false, answer_with(409, "upload_incomplete"), true},
    };
    const long long cursor = d.count("SELECT last_cursor FROM cloud_sync_state WHERE id = 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int finalizes = d.calls("finalize");
        auto hit = [&c](const httplib::Request& req) { return req.path.find(c.path_part) != std::string::npos && (std::string(c.path_part) != "/v1/documents/uploads" || req.path == c.path_part); };
        auto fault = [&c, hit](const httplib::Request& req, const httplib::Result* up, httplib::Response& res) {
            if (!hit(req)) return false;
            c.answer(res, up);
            return true;
        };
        if (c.after) d.proxy().fail_after(fault);
        else d.proxy().fail_before(fault);
        // The profile as stored: only the logo changes, so nothing else is sent first.
        res = save_logo(d, "new.webp", new_logo);
        d.proxy().clear();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503);
        EXPECT_NE(res->body.find(NOT_CONFIRMED), std::string::npos);
        EXPECT_EQ(res->body.find("Settings saved."), std::string::npos);
        EXPECT_EQ(logo_files(d), std::vector<std::string>{"practice_logo.png"});
        EXPECT_EQ(image_fixtures::read_file(d.uploads() / "practice_logo.png"), old_logo);
        EXPECT_EQ(d.text("SELECT logo_file FROM practice WHERE id = 1"), "practice_logo.png");
        EXPECT_EQ(d.text("SELECT name FROM practice WHERE id = 1"), "Sunrise Nutrition");
        EXPECT_EQ(live_logos(s), 1);
        EXPECT_EQ(d.count("SELECT last_cursor FROM cloud_sync_state WHERE id = 1"), cursor);
        EXPECT_EQ(d.calls("finalize") - finalizes > 0, c.finalize_sent);
        EXPECT_EQ(files_named(d.temp_dir(), "quorvina-logo-"), 0);
    }
    // The other account's upload was never made a document of either account.
    EXPECT_EQ(live_logos(other), 0);
    EXPECT_EQ(live_logos(s), 1);

    // With a changed name the records go first and are kept: the answer says so, and that only
    // the logo has to be chosen again.
    d.proxy().fail_before([](const httplib::Request& req, const httplib::Result*, httplib::Response& r) {
        if (req.path != "/v1/documents/uploads") return false;
        Proxy::cut(r);
        return true;
    });
    res = save_logo(d, "new.webp", new_logo, "Sunrise Nutrition Clinic");
    d.proxy().clear();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body.find(NOT_CONFIRMED), std::string::npos);
    EXPECT_NE(res->body.find("Your practice details were saved, but the cloud did not confirm the new logo"), std::string::npos);
    EXPECT_EQ(d.text("SELECT name FROM practice WHERE id = 1"), "Sunrise Nutrition Clinic");
    EXPECT_EQ(cloud_text("SELECT data::json->>'name' FROM records WHERE account_id = '" + s.account_id + "' AND entity = 'practice'"),
              "Sunrise Nutrition Clinic");
    EXPECT_EQ(image_fixtures::read_file(d.uploads() / "practice_logo.png"), old_logo);
    EXPECT_EQ(live_logos(s), 1);
}

TEST(CloudSettingsLogo, TheTestEmailIsTheServicesAnswer) {
    const Session s = new_account();
    RecordDevice d(s);
    ASSERT_EQ(d.ready()["state"], "ready");
    auto send = [&] {
        auto res = d.http().Post("/settings/digest/test", "{}", "application/json");
        return std::pair{res ? res->status : 0, res ? Json::parse(res->body, nullptr, false) : Json()};
    };
    auto [status, body] = send();
    EXPECT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["sent_to"], s.email);

    const std::vector<std::tuple<std::string, int, std::string, int, std::string>> cases = {
        {"cut", 0, "", 503, "No internet connection. Please try again."},
        {"feature off", 503, "feature_disabled", 502, "Daily emails are not switched on for Quorvina yet. Please try again later."},
        {"no transport", 503, "email_not_configured", 502, "Email sending is not set up on the Quorvina server yet."},
        {"no address", 409, "account_email_missing", 502, "Your account has no email address to send to."},
        {"unknown", 500, "internal_error", 502, "The test email could not be sent. Please try again later."},
    };
    for (const auto& [name, cloud_status, code, want_status, message] : cases) {
        SCOPED_TRACE(name);
        d.proxy().fail_before([&](const httplib::Request& req, const httplib::Result*, httplib::Response& res) {
            if (req.path != "/v1/digest/test") return false;
            if (cloud_status == 0) {
                Proxy::cut(res);
            } else {
                res.status = cloud_status;
                res.set_content(Json{{"ok", false}, {"error", {{"code", code}, {"message", code}}}}.dump(), "application/json");
            }
            return true;
        });
        auto [st, b] = send();
        EXPECT_EQ(st, want_status);
        EXPECT_EQ(b["ok"], false);
        EXPECT_EQ(b["error"], message);
    }
    d.proxy().clear();
    // The service's own limit: five a hour, the first one above already counted.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(send().first, 200);
    auto [limited, why] = send();
    EXPECT_EQ(limited, 502);
    EXPECT_EQ(why["error"], "Too many test emails. Please try again in an hour.");
}

// A copy the account has no cloud logo for (left from before record mode, say) goes by the next
// page whichever way it is reached, and removing it asks the cloud nothing.
TEST(CloudSettingsLogo, ALogoTheCloudNeverHadIsRemovedHereAlone) {
    const Session s = new_account();
    RecordDevice d(s);
    ASSERT_EQ(d.ready()["state"], "ready");
    image_fixtures::write_file(d.uploads() / "practice_logo.png", image_fixtures::image_bytes("png"));
    d.exec("INSERT OR IGNORE INTO practice (id) VALUES (1); UPDATE practice SET logo_file = 'practice_logo.png' WHERE id = 1");
    auto res = d.http().Post("/settings/logo/remove");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_TRUE(logo_files(d).empty());
    EXPECT_EQ(d.text("SELECT logo_file FROM practice WHERE id = 1"), "");
    EXPECT_EQ(d.calls("/v1/documents"), 0);
}

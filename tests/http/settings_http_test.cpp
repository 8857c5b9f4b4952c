#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "cloud/app_update.hpp"
#include "common/build_info.hpp"
#include "common/json.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/image_fixtures.hpp"
#include "support/sched_fixtures.hpp"
#include "support/test_app.hpp"

using namespace sched_fixtures;
using test_support::TestServer;
using image_fixtures::image_bytes;
namespace fs = std::filesystem;

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class SettingsHttp : public ::testing::Test {
protected:
    TestServer s_;

    fs::path uploads() const { return s_.data().path() / "uploads"; }
    Json practice() {
        auto conn = data_store::get_conn();
        return rows::query_one(*conn, "SELECT * FROM practice WHERE id = 1");
    }
    std::vector<std::string> upload_names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(uploads())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The profile form with a logo file; an empty file name sends no file.
    httplib::Result save(const httplib::MultipartFormDataItems& fields, const std::string& logo_name = "",
                         const std::string& logo_bytes = "") {
        auto items = fields;
        if (!logo_name.empty()) items.push_back({"logo", logo_bytes, logo_name, "application/octet-stream"});
        return s_.client().Post("/settings/save", items);
    }
    Json post_json(const std::string& path, const Json& body, int* status = nullptr) {
        auto res = s_.client().Post(path, body.dump(), "application/json");
        if (status) *status = res ? res->status : 0;
        return res ? Json::parse(res->body, nullptr, false) : Json();
    }
};

}  // namespace

TEST_F(SettingsHttp, PageShowsEverySection) {
    auto res = s_.client().Get("/settings");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    for (const char* text : {"Practice profile", "Profile 0% complete", "Diet plan structure", "Early Morning",
                             "Simple mode", "6:00 AM", "10:00 AM", "Food measurements", "1 katori (small)",
                             "1 serving spoon", "maxlength=\"80\""})
        EXPECT_TRUE(has(res->body, text)) << text;
    EXPECT_TRUE(has(res->body, std::string("Quorvina ") + build_info::APP_VERSION));
    // No service has announced anything: no release notice.
    EXPECT_FALSE(has(res->body, "is available"));
}

TEST_F(SettingsHttp, ANewerReleaseTheServiceAnnouncedIsShownWithItsLink) {
    httplib::Server service;
    service.Get("/app/latest", [](const httplib::Request&, httplib::Response& r) {
        r.set_header("Connection", "close");
        r.set_content(R"({"ok":true,"version":"99.1.0","download_url":"https://downloads.example.org/quorvina_99.1.0_amd64.deb","sha256":")" +
                          std::string(64, 'e') + "\"}",
                      "application/json");
    });
    const int port = service.bind_to_any_port("127.0.0.1");
    std::thread t([&] { service.listen_after_bind(); });
    while (!service.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setenv("CLOUD_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    app_update::check(s_.data().path() / "update-check.json");
    service.stop();
    t.join();
    auto res = s_.client().Get("/settings");
    ASSERT_TRUE(res);
    EXPECT_TRUE(has(res->body, "Quorvina 99.1.0 is available")) << res->body.substr(res->body.size() > 2000 ? res->body.size() - 2000 : 0);
    EXPECT_TRUE(has(res->body, "href=\"https://downloads.example.org/quorvina_99.1.0_amd64.deb\""));
}

TEST_F(SettingsHttp, SavingTheProfile) {
    auto res = save({{"name", "  Asha  Nutrition ", "", ""}, {"city", "Pune", "", ""}, {"email", "asha@clinic.in", "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(location(res), "/settings");
    const std::string page = follow(s_, res);
    EXPECT_TRUE(has(page, "Settings saved."));
    EXPECT_TRUE(has(page, "Profile 30% complete"));
    EXPECT_EQ(practice()["name"], "Asha  Nutrition");
    EXPECT_EQ(practice()["city"], "Pune");
}

TEST_F(SettingsHttp, RefusedProfileKeepsTypedValuesAndStoresNothing) {
    save({{"name", "Stored name", "", ""}});
    const struct {
        const char* field;
        std::string value;
        const char* message;
    } cases[] = {
        {"name", std::string(5000, 'n'), "Practice name can be at most 80 characters."},
        {"email", "asha@clinic", "Enter a valid email address, like name@example.com."},
        {"pincode", std::string(13, '4'), "PIN code can be at most 12 characters."},
    };
    for (const auto& c : cases) {
        auto res = save({{c.field, c.value, "", ""}, {"city", "Typed <city>", "", ""}}, "logo.png", image_bytes("png"));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << c.field;
        EXPECT_TRUE(has(res->body, c.message)) << c.field;
        EXPECT_TRUE(has(res->body, "Typed &lt;city&gt;")) << c.field;
        EXPECT_TRUE(has(res->body, "aria-invalid=\"true\" aria-describedby=\"e-" + std::string(c.field))) << c.field;
        EXPECT_EQ(practice()["name"], "Stored name") << c.field;
        EXPECT_TRUE(practice()["city"].is_null()) << c.field;
        EXPECT_TRUE(practice()["logo_file"].is_null()) << c.field;
    }
    EXPECT_TRUE(upload_names().empty());
}

TEST_F(SettingsHttp, LogoUploadReplaceAndRefusals) {
    const std::string jpeg = image_bytes("jpeg");
    auto res = save({{"name", "Clinic", "", ""}}, "My Logo.JPG", jpeg);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
    EXPECT_EQ(upload_names(), (std::vector<std::string>{"practice_logo.jpg"}));

    const std::string png = image_bytes("png");
    res = save({{"name", "Clinic", "", ""}}, "../../etc/logo.png", png);
    ASSERT_EQ(res->status, 302);
    EXPECT_EQ(upload_names(), (std::vector<std::string>{"practice_logo.png"}));
    EXPECT_EQ(practice()["logo_file"], "practice_logo.png");

    std::string big = png;
    big.resize(11u << 20, '\0');
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } refusals[] = {
        {"logo.png", "just text, not an image", "This file is not a valid PNG, JPG or WebP image."},
        {"logo.png", image_fixtures::gif_bytes(), "Logo must be a PNG, JPG or WebP image."},
        {"logo.gif", image_fixtures::gif_bytes(), "Logo must be a PNG, JPG or WebP image."},
        {"logo.svg", "<svg/>", "Logo must be a PNG, JPG or WebP image."},
        {"logo.png", "", "The logo file is empty. Choose another image."},
        {"logo.png", image_fixtures::broken_png_bytes(), "This file is not a valid PNG, JPG or WebP image."},
        {"logo.png", big, "Logo must be 10 MB or smaller."},
    };
    for (const auto& r : refusals) {
        res = save({{"name", "Renamed", "", ""}}, r.name, r.bytes);
        ASSERT_TRUE(res) << r.name;
        EXPECT_EQ(res->status, 400) << r.message;
        EXPECT_TRUE(has(res->body, r.message)) << r.message;
        EXPECT_EQ(upload_names(), (std::vector<std::string>{"practice_logo.png"})) << r.message;
        EXPECT_EQ(practice()["name"], "Clinic") << r.message;
    }
    auto img = s_.client().Get("/uploads/practice_logo.png");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->status, 200);
    EXPECT_EQ(img->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(img->body, png);

    res = s_.client().Post("/settings/logo/remove");
    EXPECT_EQ(location(res), "/settings");
    EXPECT_TRUE(has(follow(s_, res), "Logo removed."));
    EXPECT_TRUE(upload_names().empty());
    EXPECT_TRUE(practice()["logo_file"].is_null());
}

TEST_F(SettingsHttp, UploadsServeOnlyTheUploadsFolder) {
    image_fixtures::write_file(uploads() / "practice_logo.webp", image_bytes("webp"));
    image_fixtures::write_file(s_.data().path() / "secret.txt", "secret");
    EXPECT_EQ(s_.client().Get("/uploads/practice_logo.webp")->status, 200);
    for (const char* path : {"/uploads/missing.png", "/uploads/..%2Fsecret.txt", "/uploads/%2E%2E/secret.txt",
                             "/uploads/../secret.txt", "/uploads/..%2Fdiet.db", "/uploads/"}) {
        auto res = s_.client().Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_FALSE(has(res->body, "secret")) << path;
    }
}

TEST_F(SettingsHttp, MealSlotRoutes) {
    int status = 0;
    Json got = Json::parse(s_.client().Get("/settings/meal-slots")->body);
    ASSERT_EQ(got["slots"].size(), 10u);

    Json r = post_json("/settings/meal-slots/save",
                       {{"slots", Json::array({{{"key", "lunch"}, {"custom_name", " Main meal "}, {"enabled", true}, {"default_time", "13:30"}},
                                               {{"key", "breakfast"}, {"enabled", "on"}, {"default_time", "7:5"}},
                                               {{"key", "no_such_slot"}, {"enabled", true}}})}},
                       &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["slots"][0]["key"], "early_morning");  // untouched, position 0
    bool saw_lunch = false;
    for (const auto& s : r["slots"])
        if (s["key"] == "lunch") {
            saw_lunch = true;
            EXPECT_EQ(s["name"], "Main meal");
            EXPECT_EQ(s["position"], 0);
        }
    EXPECT_TRUE(saw_lunch);

    const struct {
        Json body;
        const char* error;
    } refusals[] = {
        {{{"slots", Json::array({{{"key", "lunch"}, {"enabled", true}}, {{"key", "lunch"}, {"enabled", false}}})}},
         "Each meal slot can appear only once. Refresh and try again."},
        {{{"slots", Json::array({{{"key", "lunch"}, {"custom_name", std::string(41, 'x')}, {"enabled", true}}})}},
         "The custom name for Lunch can be at most 40 characters."},
    };
    for (const auto& c : refusals) {
        r = post_json("/settings/meal-slots/save", c.body, &status);
        EXPECT_EQ(status, 400);
        EXPECT_EQ(r["error"], c.error);
    }
    Json all_off = Json::array();
    for (const auto& s : got["slots"]) all_off.push_back({{"key", s["key"]}, {"enabled", false}});
    r = post_json("/settings/meal-slots/save", {{"slots", all_off}}, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(r["error"], "Keep at least one meal slot turned on.");
    // The refusals changed nothing.
    got = Json::parse(s_.client().Get("/settings/meal-slots")->body);
    for (const auto& s : got["slots"])
        if (s["key"] == "lunch") {
            EXPECT_EQ(s["name"], "Main meal");
        }
}

TEST_F(SettingsHttp, BmiCutoffsAreAPracticeChoiceShownBesideEveryCategory) {
    auto conn = data_store::get_conn();
    rows::exec(*conn, "INSERT INTO clients (name, weight_kg, height_cm) VALUES ('Asha', 62, 160)");  // BMI 24.2
    const long long client = conn->getLastInsertRowid();
    const auto category_shown = [&] {
        auto res = s_.client().Get("/clients/" + std::to_string(client));
        return res ? res->body : std::string();
    };
    EXPECT_TRUE(has(category_shown(), ">Normal</span> <span class=\"text-subtle text-small\" data-bmi-cutoffs>WHO cut-offs<"));
    EXPECT_TRUE(has(s_.client().Get("/settings")->body, "value=\"who\" checked"));

    auto res = s_.client().Post("/settings/bmi-cutoffs", httplib::MultipartFormDataItems{{"bmi_cutoffs", "asian_indian", "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(practice()["bmi_cutoffs"], "asian_indian");
    EXPECT_TRUE(has(category_shown(), ">Overweight</span> <span class=\"text-subtle text-small\" data-bmi-cutoffs>Asian-Indian cut-offs<"));
    EXPECT_TRUE(has(s_.client().Get("/settings")->body, "value=\"asian_indian\" checked"));

    // Anything but the two choices is refused and changes nothing.
    res = s_.client().Post("/settings/bmi-cutoffs", httplib::MultipartFormDataItems{{"bmi_cutoffs", "who2", "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(practice()["bmi_cutoffs"], "asian_indian");
}

TEST_F(SettingsHttp, PlanModeAndDigest) {
    int status = 0;
    EXPECT_EQ(post_json("/settings/plan-mode", {{"simple", true}}, &status), (Json{{"ok", true}, {"simple", true}}));
    EXPECT_EQ(practice()["plan_simple_mode"], 1);
    EXPECT_EQ(post_json("/settings/plan-mode", Json::object(), &status)["simple"], false);

    EXPECT_EQ(post_json("/settings/digest", {{"enabled", true}, {"time", "08:30"}}, &status),
              (Json{{"ok", true}, {"enabled", true}, {"time", "08:30"}}));
    for (const Json& bad : {Json("10:30"), Json("5:00"), Json(830)}) {
        const Json r = post_json("/settings/digest", {{"enabled", false}, {"time", bad}}, &status);
        EXPECT_EQ(status, 400) << bad;
        EXPECT_EQ(r["error"], "Choose a time between 6:00 AM and 10:00 AM.");
    }
    EXPECT_EQ(practice()["digest_time"], "08:30");
    EXPECT_EQ(post_json("/settings/digest", {{"enabled", false}}, &status)["time"], "07:30");

    const Json test = post_json("/settings/digest/test", Json::object(), &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(test, (Json{{"ok", false}, {"error", "Sign in to Quorvina to send a test email."}}));
}

TEST_F(SettingsHttp, MeasureEditsAndRestore) {
    int status = 0;
    Json list = post_json("/settings/portions/save", {{"portions", Json::array({{{"label", "1 bowl"}, {"grams", "abc"}}})},
                                                      {"deleted_ids", Json::array()}},
                          &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(list["error"], "Enter a valid equivalent for \"1 bowl\".");

    // An editor that loaded before another window added a row is refused, clearly.
    const Json r = post_json("/settings/portions/save", {{"portions", Json::array({{{"label", "1 bowl"}, {"grams", 150}}})},
                                                         {"deleted_ids", Json::array()}},
                             &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r["error"], "Food measurements changed elsewhere. Refresh and try again.");

    auto res = s_.client().Post("/settings/portions/restore");
    EXPECT_EQ(location(res), "/settings#portions");
    EXPECT_TRUE(has(follow(s_, res), "Default food measurements restored."));
}

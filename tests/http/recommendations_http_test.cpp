#include <gtest/gtest.h>

#include <string>

#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/plans/recommendations_service.hpp"
#include "support/sched_fixtures.hpp"
#include "support/test_app.hpp"

using namespace sched_fixtures;
using test_support::TestServer;

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

long long id_of(const std::string& condition) {
    auto conn = data_store::get_conn();
    const Json row = rows::query_one(*conn, "SELECT id FROM recommendations WHERE condition = ?", Json::array({condition}));
    return row.is_null() ? 0 : row["id"].get<long long>();
}

const httplib::Params FULL = {{"condition", "  Kidney stones "}, {"keywords", "kidney stone, renal calculi"},
                              {"eat", "Water"}, {"avoid", "Spinach"}, {"notes", std::string(5000, 'n')}};

}  // namespace

TEST(RecommendationsHttp, StartSeedsTheDefaultsAndTheListShowsThem) {
    TestServer s;
    EXPECT_EQ(count_rows("recommendations"), 10);
    auto res = s.client().Get("/recommendations");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(has(res->body, "Diabetes (Type 2)"));
    EXPECT_TRUE(has(res->body, "Acidity / GERD"));
    EXPECT_LT(res->body.find("Acidity / GERD"), res->body.find("Uric Acid / Gout")) << "listed by condition";
}

TEST(RecommendationsHttp, AddingRefusesABlankConditionAndKeepsTheTypedText) {
    TestServer s;
    auto form = s.client().Get("/recommendations/new");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 200);

    for (const char* blank : {"", "   ", "\xc2\xa0"}) {
        auto res = post_form(s, "/recommendations/new", {{"condition", blank}, {"eat", "Oats & millets"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_TRUE(has(res->body, "Condition name is required."));
        EXPECT_TRUE(has(res->body, "Oats &amp; millets"));
    }
    auto missing = post_form(s, "/recommendations/new", {});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(count_rows("recommendations"), 10);

    auto ok = post_form(s, "/recommendations/new", FULL);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 302);
    EXPECT_EQ(location(ok), "/recommendations");
    EXPECT_TRUE(has(follow(s, ok), "Recommendation added."));
    const Json row = recommendations_service::get_recommendation(id_of("Kidney stones"));
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["notes"].get<std::string>().size(), 5000u);
}

TEST(RecommendationsHttp, EditingUpdatesOrExplains) {
    TestServer s;
    const long long id = id_of("Constipation");
    const std::string path = "/recommendations/" + std::to_string(id) + "/edit";
    auto form = s.client().Get(path);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 200);
    EXPECT_TRUE(has(form->body, "value=\"Constipation\""));

    auto blank = post_form(s, path, {{"condition", " "}, {"keywords", "x"}});
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->status, 400);
    const std::string message = "Condition name is required.";
    const auto first = blank->body.find(message);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(blank->body.find(message, first + 1), std::string::npos) << "said once, not beside the field again";
    EXPECT_EQ(recommendations_service::get_recommendation(id)["condition"], "Constipation");

    auto ok = post_form(s, path, {{"condition", "Constipation care"}, {"keywords", "constipation"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(location(ok), "/recommendations");
    EXPECT_TRUE(has(follow(s, ok), "Recommendation updated."));
    const Json row = recommendations_service::get_recommendation(id);
    EXPECT_EQ(row["condition"], "Constipation care");
    EXPECT_EQ(row["eat"], "");  // the form's missing fields are stored empty

    for (const char* missing : {"/recommendations/9999/edit", "/recommendations/99999999999/edit"}) {
        for (const bool post : {false, true}) {
            auto res = post ? post_form(s, missing, {{"condition", "X"}}) : s.client().Get(missing);
            ASSERT_TRUE(res) << missing;
            EXPECT_EQ(res->status, 302) << missing;
            EXPECT_EQ(location(res), "/recommendations");
            EXPECT_TRUE(has(follow(s, res), "Recommendation not found.")) << missing;
        }
    }
    EXPECT_EQ(count_rows("recommendations", "condition = 'X'"), 0);
    EXPECT_EQ(s.client().Get("/recommendations/abc/edit")->status, 404);
}

TEST(RecommendationsHttp, DeletingRedirectsWithANotice) {
    TestServer s;
    const long long id = id_of("Hypothyroidism");
    for (int round = 0; round < 2; ++round) {  // the second time the row is already gone
        auto res = post_form(s, "/recommendations/" + std::to_string(id) + "/delete", {});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 302);
        EXPECT_EQ(location(res), "/recommendations");
        EXPECT_TRUE(has(follow(s, res), "Recommendation deleted."));
    }
    EXPECT_EQ(count_rows("recommendations"), 9);
    EXPECT_EQ(s.client().Get("/recommendations/1/delete")->status, 405);
}

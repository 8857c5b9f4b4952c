#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/clients_fixtures.hpp"
#include "support/fixtures.hpp"

using namespace clients_fixtures;

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

long long row(const std::string& table, const Json& columns) {
    auto conn = data_store::get_conn();
    return test_support::insert_row(*conn, table, columns);
}

std::string attribute(const std::string& page, const std::string& name) {
    const auto start = page.find(name + "=\"");
    if (start == std::string::npos) return {};
    const auto from = start + name.size() + 2;
    return page.substr(from, page.find('"', from) - from);
}

constexpr const char* IMMUTABLE = "public, max-age=31536000, immutable";

struct CatalogData : ClientsServer {
    long long dal = 0;
    long long plan = 0;
    void SetUp() override {
        ClientsServer::SetUp();
        dal = row("dishes", {{"name", "Moong dal"}, {"veg", 1}, {"serving_grams", 150.0}, {"calories", 180.0}});
        plan = insert_plan(insert_client({{"name", "Meera"}}), {{"name", "Week"}, {"days", 1}});
    }
    std::string dishes_url() { return attribute(get(server(), "/plans/" + std::to_string(plan) + "/edit").body, "data-catalog-dishes"); }
    httplib::Result fetch(const std::string& url, const httplib::Headers& headers = {}) {
        return server().client().Get(url, headers);
    }
};

}  // namespace

TEST_F(CatalogData, TheBuilderCatalogIsVersionedCachedForGoodAndRevalidatedOtherwise) {
    const std::string url = dishes_url();
    ASSERT_TRUE(has(url, "/catalog-data/picker-dishes.json?v=")) << url;
    auto plain = fetch(url);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(plain->get_header_value("Cache-Control"), IMMUTABLE);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    EXPECT_TRUE(Json::parse(plain->body).contains(std::to_string(dal)));
    const std::string tag = plain->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());

    // The window asks again with its tag: nothing is sent.
    auto again = fetch(url, {{"If-None-Match", tag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());

    // An address without the version, or with another one, is answered but revalidated.
    const std::string bare = url.substr(0, url.find('?'));
    for (const std::string& other : {bare, bare + "?v=0123456789abcdef"}) {
        auto res = fetch(other);
        ASSERT_TRUE(res) << other;
        EXPECT_EQ(res->status, 200) << other;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << other;
        EXPECT_EQ(res->body, plain->body) << other;
    }

    // A catalog change gives a new address; the old one still answers, with the new foods.
    const long long roti = row("dishes", {{"name", "Phulka roti"}, {"veg", 1}, {"serving_grams", 40.0}});
    const std::string next = dishes_url();
    EXPECT_NE(next, url);
    auto stale = fetch(url, {{"If-None-Match", tag}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 200) << "an old tag no longer matches";
    EXPECT_EQ(stale->get_header_value("Cache-Control"), "no-cache");
    EXPECT_TRUE(Json::parse(stale->body).contains(std::to_string(roti)));
    auto fresh = fetch(next);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->get_header_value("Cache-Control"), IMMUTABLE);
    EXPECT_NE(fresh->get_header_value("ETag"), tag);
}

TEST_F(CatalogData, CompressedFormsDecodeToTheSameBytesAndCarryTagsOfTheirOwn) {
    const std::string url = dishes_url();
    auto plain = fetch(url, {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(plain);
    struct Case {
        const char* accept;
        const char* coding;  // "" for none
    };
    const Case cases[] = {
        {"gzip, deflate, br", "br"},
        {"gzip", "gzip"},
        {"br;q=0, gzip;q=0.5", "gzip"},
        {"gzip;q=0, br;q=0", ""},
        {"deflate", ""},
    };
    std::set<std::string> tags;
    for (const auto& c : cases) {
        // The test client decodes what it receives, so equal bodies mean the bytes decode right.
        auto res = fetch(url, {{"Accept-Encoding", c.accept}});
        ASSERT_TRUE(res) << c.accept;
        EXPECT_EQ(res->status, 200) << c.accept;
        EXPECT_EQ(res->get_header_value("Content-Encoding"), c.coding) << c.accept;
        EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << c.accept;
        EXPECT_EQ(res->body, plain->body) << c.accept;
        tags.insert(res->get_header_value("ETag"));
        // A brotli tag never stands for the gzip bytes.
        auto revalidated = fetch(url, {{"Accept-Encoding", c.accept}, {"If-None-Match", res->get_header_value("ETag")}});
        ASSERT_TRUE(revalidated);
        EXPECT_EQ(revalidated->status, 304) << c.accept;
    }
    EXPECT_EQ(tags.size(), 3u) << "one tag per form: brotli, gzip, plain";
    auto cross = fetch(url, {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"" + url.substr(url.find("v=") + 2) + "-br\""}});
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 200);
}

TEST_F(CatalogData, TheDishFormCarriesItsOwnIngredientsAndFetchesTheTable) {
    const long long rice = row("ingredients", {{"name", "Rice, raw"}, {"calories", 350.0}});
    const long long ghee = row("ingredients", {{"name", "Ghee"}, {"calories", 900.0}});
    const long long dish = row("dishes", {{"name", "Plain rice"}, {"serving_grams", 100.0}});
    row("recipe_items", {{"dish_id", dish}, {"ingredient_id", rice}, {"quantity_g", 100.0}});

    const Answer edit = get(server(), "/foods/dishes/" + std::to_string(dish) + "/edit");
    ASSERT_EQ(edit.status, 200);
    const auto open = edit.body.find("id=\"dish-ing-data\"");
    ASSERT_NE(open, std::string::npos);
    const auto body = edit.body.find('>', open) + 1;
    const Json own = Json::parse(edit.body.substr(body, edit.body.find("</script>", body) - body));
    EXPECT_EQ(own.size(), 1u);
    EXPECT_EQ(own[std::to_string(rice)]["calories"], 350.0);

    const std::string url = attribute(edit.body.substr(open), "data-catalog-url");
    ASSERT_TRUE(has(url, "/catalog-data/ingredients.json?v=")) << url;
    EXPECT_TRUE(has(edit.body, "rel=\"preload\" as=\"fetch\" crossorigin href=\"" + url + "\""));
    auto table = server().client().Get(url);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->get_header_value("Cache-Control"), IMMUTABLE);
    const Json all = Json::parse(table->body);
    EXPECT_TRUE(all.contains(std::to_string(rice)) && all.contains(std::to_string(ghee)));

    const Answer blank = get(server(), "/foods/dishes/new");
    EXPECT_TRUE(has(blank.body, "data-catalog-url=\"" + url + "\">{}</script>")) << "a new dish carries no table";
}

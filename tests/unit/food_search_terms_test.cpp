#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_factory.hpp"
#include "services/catalog/food_search_terms.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/plans/picker_service.hpp"
#include "services/practice/dashboard_service.hpp"
#include "support/test_app.hpp"

namespace fst = food_search_terms;

namespace {

TEST(FoodSearchTerms, NameTiers) {
    struct Case {
        const char* name;
        const char* phrase;
        int tier;
    };
    const Case cases[] = {
        {"rice", "rice", 0},
        {"plain dosa", "dosa", 0},                 // "plain" names no other food
        {"rice, raw, milled", "rice", 1},
        {"idli (steamed)", "idli", 1},
        {"chapati/roti", "chapati", 1},
        {"potatoes, boiled", "potato", 1},         // plural endings count as the word
        {"fried rice", "rice", 2},
        {"vegetable khichdi/khichri", "khichdi", 2},
        {"milk, buttermilk, fluid", "buttermilk", 3},
        {"chapati/roti", "roti", 3},
        {"vegetable khichdi/khichri", "khichri", 3},
        {"rice bran oil", "rice", 4},
        {"milk fish", "milk", 4},
        {"garlic chanam", "chana", 5},
        {"classic club sandwich", "lassi", 6},
        {"buttermilk", "milk", 6},
        {"wheat", "rice", fst::NO_MATCH},
        {"roasted chana (bhuna chana)", "roasted chana", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(fst::name_tier(c.name, c.phrase), c.tier) << c.name << " / " << c.phrase;
    // A related food never outranks the word's own foods.
    EXPECT_EQ(fst::best_tier("lassi (salted)", {{"lassi", true}}), 4);
    EXPECT_EQ(fst::best_tier("lassi (salted)", {{"buttermilk", false}, {"lassi", true}}), 4);
}

TEST(FoodSearchTerms, QueryGroupsAndPhrases) {
    const auto texts = [](const fst::Group& g) {
        std::vector<std::string> out;
        for (const auto& t : g) out.push_back(t.text + (t.related ? "~" : ""));
        return out;
    };
    const auto chana = fst::query_groups("Channa");
    ASSERT_EQ(chana.size(), 1u);
    for (const char* w : {"chana", "channa", "chole", "chickpea", "bengal gram"})
        EXPECT_NE(std::find(texts(chana[0]).begin(), texts(chana[0]).end(), std::string(w)), texts(chana[0]).end()) << w;
    const auto chaas = fst::query_groups("buttermilk");
    ASSERT_EQ(chaas.size(), 1u);
    const auto t = texts(chaas[0]);
    EXPECT_NE(std::find(t.begin(), t.end(), "chaas"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "lassi~"), t.end());

    // The query's own words come first, so that capping the combinations never drops them.
    const auto p = fst::phrases(fst::query_groups("curd rice"));
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front().text, "curd rice");
    EXPECT_LE(fst::phrases(fst::query_groups("dahi chana roti sabzi")).size(), 64u);

    for (const char* q : {"rice", "Jowar Roti", " curd  rice "}) EXPECT_TRUE(fst::plain_words(q)) << q;
    for (const char* q : {"50%", "a_b", "rice, raw", "a", "rice 2", ""}) EXPECT_FALSE(fst::plain_words(q)) << q;
}

// The shipped catalog as the application holds it after start-up, searched as a dietitian
// types: each query names the food that must come within the first three results of the Food
// Database list (which the dashboard's search shows too) and of the builder's picker.
class ShippedCatalogSearch : public ::testing::Test {
protected:
    static inline std::unique_ptr<test_support::TempDataDir> data_;
    static inline std::unique_ptr<web::App> app_;

    static void SetUpTestSuite() {
        namespace fs = std::filesystem;
        const char* root = std::getenv("QUORVINA_ROOT");
        const fs::path seed = fs::path(root && *root ? root : ".") / "seed" / "diet-base-production.db";
        if (!fs::exists(seed)) return;
        data_ = std::make_unique<test_support::TempDataDir>();
        fs::copy_file(seed, data_->db(), fs::copy_options::overwrite_existing);
        app_ = app_factory::create_app({"search-test-secret-key-of-32-bytes", false, 2});
    }
    static void TearDownTestSuite() {
        app_.reset();
        data_.reset();
    }
    void SetUp() override {
        if (!app_) GTEST_SKIP() << "the shipped catalog is not built";
    }
};

struct Query {
    const char* typed;
    const char* food;
};

const Query QUERIES[] = {
    // What a dietitian typed and did not find first.
    {"curd", "Curd (dahi), from whole milk"},
    {"dahi", "Curd (dahi), from toned milk"},
    {"buttermilk", "Chaas (buttermilk), plain"},
    {"chaas", "Chaas (buttermilk), plain"},
    {"chana", "Bengal gram, whole"},
    {"roasted chana", "Roasted chana (bhuna chana)"},
    {"jowar roti", "Jowar roti (jowar bhakri)"},
    {"paneer bhurji", "Paneer bhurji"},
    {"rice", "Rice, raw, milled"},
    {"salad", "Fruit salad (Phalon ka salaad)"},
    {"milk", "Milk, whole, Cow"},
    {"dosa", "Plain dosa"},
    // And what else she types in a week of plans.
    {"yogurt", "Curd (dahi), from toned milk"},
    {"mattha", "Chaas (buttermilk), plain"},
    {"lassi", "Lassi (salted)"},
    {"channa", "Bengal gram, dal"},
    {"chole", "Chickpeas curry (Safed channa curry)"},
    {"idli", "Idli"},
    {"idly", "Idli"},
    {"khichdi", "Plain khitchdi (Plain khichri/khichdi)"},
    {"khitchdi", "Plain khitchdi (Plain khichri/khichdi)"},
    {"khichri", "Plain khitchdi (Plain khichri/khichdi)"},
    {"upma", "Semolina upma (Suji/Rava upma)"},
    {"uppittu", "Semolina upma (Suji/Rava upma)"},
    {"poha", "Poha"},
    {"avalakki", "Poha"},
    {"roti", "Chapati/Roti"},
    {"chapati", "Chapati/Roti"},
    {"phulka", "Chapati/Roti"},
    {"bajra roti", "Bajra roti (bajra bhakri)"},
    {"jowar", "Jowar"},
    {"jwari", "Jowar"},
    {"bajri", "Bajra"},
    {"sprouts", "Moong sprouts (sprouted green gram)"},
    {"moong", "Green gram, whole"},
    {"mung dal", "Green gram, dal"},
    {"toor dal", "Red gram, dal"},
    {"arhar dal", "Red gram, dal"},
    {"masoor", "Lentil dal"},
    {"rajma", "Rajmah, red"},
    {"besan chilla", "Gram flour chilla/cheela (Besan chilla/cheela)"},
    {"atta", "Wheat flour, atta"},
    {"paneer", "Paneer"},
    {"palak paneer", "Spinach paneer (Palak paneer)"},
    {"subzi", "Jackfruit sabzi (Kathal ki sabzi)"},
    {"sambar", "Sambar"},
    {"chai", "Hot tea (Garam Chai)"},
    {"ghee", "Ghee"},
    {"curd rice", "Curd rice (Dahi bhaat/Dahi chawal/ Perugu annam/Daddojanam/Thayir saadam)"},
    {"paratha", "Plain parantha/paratha"},
    {"boiled rice", "Boiled rice (Uble chawal)"},
    {"toned milk", "Toned milk"},
    {"egg", "Egg, country hen, whole, boiled"},
    {"apple", "Apple, big"},
    {"ragi", "Ragi"},
    {"dhokla", "Dhokla"},
};

std::vector<std::string> names(const Json& rows, const char* key, std::size_t n) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        if (out.size() == n) break;
        out.push_back(r[key].get<std::string>());
    }
    return out;
}

std::string listed(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "\n    " + s;
    return out;
}

TEST_F(ShippedCatalogSearch, EveryQueryFindsItsFoodInTheFirstThree) {
    for (const auto& q : QUERIES) {
        const auto list = names(foods_service::list_foods_page(q.typed, "", "", 1, 3).rows, "name", 3);
        EXPECT_NE(std::find(list.begin(), list.end(), q.food), list.end())
            << "Food Database, \"" << q.typed << "\": wants " << q.food << ", first three:" << listed(list);
        const auto picked = names(picker_service::picker_search(q.typed)["results"], "name", 3);
        EXPECT_NE(std::find(picked.begin(), picked.end(), q.food), picked.end())
            << "picker, \"" << q.typed << "\": wants " << q.food << ", first three:" << listed(picked);
    }
    // The dashboard shows the list's own first foods.
    const auto dash = names(dashboard_service::global_search("chaas")["foods"], "name", 3);
    EXPECT_NE(std::find(dash.begin(), dash.end(), "Chaas (buttermilk), plain"), dash.end()) << listed(dash);
}

}  // namespace

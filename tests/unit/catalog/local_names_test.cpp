#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_test_helpers.hpp"
#include "local_names.hpp"

namespace {

catalog::LanguageTable languages() { return catalog::read_languages(catalog_test::fixtures() / "ifct" / "languages.csv"); }

std::vector<std::string> flat(const catalog::ParsedNames& p) {
    std::vector<std::string> out;
    for (const auto& n : p.names) out.push_back(n.language + ": " + n.name);
    return out;
}

TEST(LocalNames, ParsesTheDescriptionFormats) {
    const auto langs = languages();
    struct Case {
        const char* what;
        const char* desc;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"one name per language, final full stop", "H. Chawal; Kan. Akki; Tam. Arisi.",
         {"Hindi: Chawal", "Kannada: Akki", "Tamil: Arisi"}},
        {"languages sharing one name", "A., Kash. Baajra; Tel. Sajjalu", {"Assamese: Baajra", "Kashmiri: Baajra", "Telugu: Sajjalu"}},
        {"commas and slashes part names, parentheses stay", "E. Flattened rice, Beaten rice; G. Phansi (lal); Tel. Neerulli/Ullipaya",
         {"English: Flattened rice", "English: Beaten rice", "Gujarati: Phansi (lal)", "Telugu: Neerulli", "Telugu: Ullipaya"}},
        {"a comma inside parentheses does not split", "O. Channa dali (Buta, dali)", {"Oriya: Channa dali (Buta, dali)"}},
        {"no blank after the abbreviation", "A.Urohi; B. Shim", {"Assamese: Urohi", "Bengali: Shim"}},
        {"the bare table abbreviation and the written one", "Common. Eel", {"Common name: Eel"}},
        {"notes and scientific names are not local names", "[Place of collection: Kochi]; Sci. Oryza sativa; H. Chawal",
         {"Hindi: Chawal"}},
        {"a name given twice in one language is kept once", "H. Chana, chana; H. Chana", {"Hindi: Chana"}},
        {"a missing description", "", {}},
        {"an abbreviation the table lacks is left out", "Xy. Something; H. Bhindi", {"Hindi: Bhindi"}},
    };
    for (const auto& c : cases) EXPECT_EQ(flat(catalog::parse_local_names(c.desc, langs)), c.names) << c.what;

    EXPECT_EQ(catalog::parse_local_names("Xy. Something; H. Bhindi", langs).unknown, std::vector<std::string>{"Xy. Something"});
    EXPECT_EQ(flat(catalog::parse_local_names("K. Hunise chiguru", langs)), std::vector<std::string>{"Kannada: Hunise chiguru"})
        << "the one description that writes Kannada as K.";
}

TEST(LocalNames, ReadsTheDescriptionsTable) {
    const auto table = catalog::read_descriptions(catalog_test::fixtures() / "ifct" / "descriptions.csv", languages());
    ASSERT_EQ(table.foods.size(), 3u) << "a food without a description has no entry";
    EXPECT_EQ(table.foods[0].code, "A015");
    EXPECT_EQ(table.foods[0].names.size(), 8u);
    EXPECT_EQ(table.unknown, std::vector<std::string>{"M001: Q. Unknown tongue"});
}

}  // namespace

#include "local_names.hpp"

#include <cctype>
#include <set>
#include <stdexcept>

#include "csv_reader.hpp"

namespace catalog {

namespace fs = std::filesystem;

namespace {

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The language of the abbreviation at `pos` ("Kan." or "Common."), advancing past it; empty
// when the text there is not a known abbreviation followed by a full stop.
std::string abbreviation_at(std::string_view s, std::size_t& pos, const LanguageTable& languages) {
    std::size_t end = pos;
    while (end < s.size() && is_letter(s[end])) ++end;
    if (end == pos || end >= s.size() || s[end] != '.') return {};
    const std::string_view letters = s.substr(pos, end - pos);
    auto it = languages.find(std::string(letters) + ".");
    if (it == languages.end()) it = languages.find(letters);  // the table writes "Common" bare
    if (it == languages.end()) return {};
    pos = end + 1;
    return it->second;
}

// Names separated by commas or "/" outside parentheses, each trimmed of blanks and of a final
// full stop (the description's last part ends the sentence).
std::vector<std::string> split_names(std::string_view s) {
    std::vector<std::string> out;
    std::string current;
    int depth = 0;
    auto flush = [&] {
        std::string_view n = trim(current);
        while (!n.empty() && n.back() == '.') n = trim(n.substr(0, n.size() - 1));
        if (!n.empty()) out.emplace_back(n);
        current.clear();
    };
    for (const char c : s) {
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (depth == 0 && (c == ',' || c == '/')) {
            flush();
            continue;
        }
        current += c;
    }
    flush();
    return out;
}

}  // namespace

LanguageTable read_languages(const fs::path& path) {
    CsvReader csv(path);
    const auto c_lang = csv.column("lang"), c_abbr = csv.column("abbr");
    LanguageTable out;
    std::vector<std::string> row;
    while (csv.next(row)) {
        const std::string_view abbr = trim(cell(row, c_abbr)), lang = trim(cell(row, c_lang));
        if (!abbr.empty() && !lang.empty()) out.emplace(std::string(abbr), std::string(lang));
    }
    // One description writes Kannada as "K." (a tamarind-leaf entry, beside "Tel."); the table
    // has only "Kan.".
    if (const auto kan = out.find("Kan."); kan != out.end()) out.emplace("K.", kan->second);
    return out;
}

ParsedNames parse_local_names(std::string_view description, const LanguageTable& languages) {
    ParsedNames out;
    std::set<std::pair<std::string, std::string>> seen;
    const std::string scientific = [&] {
        const auto it = languages.find("Sci.");
        return it == languages.end() ? std::string() : it->second;
    }();
    std::size_t start = 0;
    while (start <= description.size()) {
        std::size_t end = description.find(';', start);
        if (end == std::string_view::npos) end = description.size();
        const std::string_view part = trim(description.substr(start, end - start));
        start = end + 1;
        if (part.empty() || part.front() == '[') continue;

        std::vector<std::string> langs;
        std::size_t pos = 0;
        while (true) {
            std::size_t at = pos;
            const std::string lang = abbreviation_at(part, at, languages);
            if (lang.empty()) break;
            langs.push_back(lang);
            pos = at;
            std::size_t next = pos;
            while (next < part.size() && is_blank(part[next])) ++next;
            if (next < part.size() && part[next] == ',') {
                std::size_t after = next + 1;
                while (after < part.size() && is_blank(part[after])) ++after;
                std::size_t probe = after;
                if (!abbreviation_at(part, probe, languages).empty()) {
                    pos = after;
                    continue;
                }
            }
            break;
        }
        if (langs.empty()) {
            out.unknown.emplace_back(part);
            continue;
        }
        const auto names = split_names(part.substr(pos));
        for (const auto& lang : langs) {
            if (lang == scientific) continue;
            for (const auto& name : names)
                if (seen.emplace(lang, lower(name)).second) out.names.push_back({lang, name});
        }
    }
    return out;
}

DescriptionsTable read_descriptions(const fs::path& path, const LanguageTable& languages) {
    CsvReader csv(path);
    const auto c_code = csv.column("code"), c_desc = csv.column("desc");
    DescriptionsTable out;
    std::vector<std::string> row;
    while (csv.next(row)) {
        const std::string code(trim(cell(row, c_code)));
        if (code.empty()) continue;
        auto parsed = parse_local_names(cell(row, c_desc), languages);
        for (const auto& u : parsed.unknown) out.unknown.push_back(code + ": " + u);
        if (!parsed.names.empty()) out.foods.push_back({code, std::move(parsed.names)});
    }
    return out;
}

}  // namespace catalog

#pragma once
// Reads PDFs back through poppler-utils, so tests check what a viewer would show.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pdf_test {

// The PDF written to a temporary file for the life of the object.
class PdfFile {
public:
    explicit PdfFile(const std::string& bytes) {
        char name[] = "/tmp/quorvina_pdf_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        path_ = name;
        std::ofstream out(path_, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~PdfFile() { std::remove(path_.c_str()); }
    PdfFile(const PdfFile&) = delete;
    PdfFile& operator=(const PdfFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string run(const std::string& command) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

// Text of each page, laid out as on the page.
inline std::vector<std::string> page_texts(const PdfFile& f) {
    const std::string all = run("pdftotext -layout '" + f.path() + "' -");
    std::vector<std::string> pages;
    std::size_t start = 0, pos;
    while ((pos = all.find('\f', start)) != std::string::npos) {
        pages.push_back(all.substr(start, pos - start));
        start = pos + 1;
    }
    if (start < all.size() && all.find_first_not_of(" \n", start) != std::string::npos)
        pages.push_back(all.substr(start));
    return pages;
}

inline std::map<std::string, std::string> info(const PdfFile& f, const std::string& extra = "") {
    std::istringstream in(run("pdfinfo " + extra + " '" + f.path() + "'"));
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        out[line.substr(0, colon)] = value;
    }
    return out;
}

inline int page_count(const PdfFile& f) { return std::stoi(info(f)["Pages"]); }

// "595.276 x 841.89" for the given page.
inline std::string page_size(const PdfFile& f, int page) {
    const auto i = info(f, "-f " + std::to_string(page) + " -l " + std::to_string(page));
    const auto& s = i.at("Page " + std::string(page < 10 ? "   " : "  ") + std::to_string(page) + " size");
    return s.substr(0, s.find(" pts"));
}

// Font names without the subset prefix ("NimbusSans-Bold").
inline std::vector<std::string> fonts(const PdfFile& f) {
    std::istringstream in(run("pdffonts '" + f.path() + "'"));
    std::vector<std::string> out;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (++n <= 2) continue;
        auto name = line.substr(0, line.find(' '));
        if (auto plus = name.find('+'); plus != std::string::npos) name = name.substr(plus + 1);
        out.push_back(name);
    }
    return out;
}

struct Word {
    int page;
    double x0, y0, x1, y1;
    std::string text;
};

// Every word with its box in points from the page's top-left corner.
inline std::vector<Word> words(const PdfFile& f) {
    const std::string xml = run("pdftotext -bbox '" + f.path() + "' -");
    static const std::regex word_re(
        R"re(<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::vector<Word> out;
    int page = 0;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), word_re); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        if (m.str(0) == "<page ") {
            ++page;
            continue;
        }
        out.push_back({page, std::stod(m.str(1)), std::stod(m.str(2)), std::stod(m.str(3)), std::stod(m.str(4)),
                       m.str(5)});
    }
    return out;
}

inline const Word* find_word(const std::vector<Word>& ws, const std::string& text, int page = 0) {
    for (const auto& w : ws)
        if (w.text == text && (page == 0 || w.page == page)) return &w;
    return nullptr;
}

inline std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace pdf_test

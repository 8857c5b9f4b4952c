#include "common/csv_reader.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/text.hpp"

namespace csv {

CsvReader::CsvReader(const std::filesystem::path& path) : name_(path.string()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + name_);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read " + name_);
    text_ = std::move(buf).str();
    read_header();
}

CsvReader CsvReader::from_text(std::string text, std::string name) {
    CsvReader r;
    r.text_ = std::move(text);
    r.name_ = std::move(name);
    r.read_header();
    return r;
}

void CsvReader::read_header() {
    if (text_.rfind("\xEF\xBB\xBF", 0) == 0) pos_ = 3;
    if (!next(header_)) throw std::runtime_error(name_ + " is empty");
    for (auto& h : header_) h = text::trim(h);
}

std::optional<std::size_t> CsvReader::find_column(std::string_view column) const {
    for (std::size_t i = 0; i < header_.size(); ++i)
        if (header_[i] == column) return i;
    return std::nullopt;
}

std::size_t CsvReader::column(std::string_view column) const {
    if (const auto i = find_column(column)) return *i;
    throw std::runtime_error(name_ + " has no column \"" + std::string(column) + "\"");
}

bool CsvReader::next(std::vector<std::string>& row) {
    if (pos_ >= text_.size()) return false;
    row_line_ = line_;
    std::size_t n = 0;
    auto slot = [&]() -> std::string& {
        if (n == row.size()) row.emplace_back();
        std::string& s = row[n];
        s.clear();
        return s;
    };
    std::string* f = &slot();
    bool quoted = false;
    const std::size_t size = text_.size();
    while (pos_ < size) {
        const char c = text_[pos_++];
        if (quoted) {
            if (c == '"') {
                if (pos_ < size && text_[pos_] == '"') {
                    f->push_back('"');
                    ++pos_;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n') ++line_;
                f->push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            ++n;
            f = &slot();
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && pos_ < size && text_[pos_] == '\n') ++pos_;
            ++line_;
            break;
        } else {
            f->push_back(c);
        }
    }
    row.resize(n + 1);
    return true;
}

const std::string& cell(const std::vector<std::string>& row, std::size_t i) {
    static const std::string empty;
    return i < row.size() ? row[i] : empty;
}

}  // namespace csv

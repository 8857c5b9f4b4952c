#include "common/csv_reader.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <zlib.h>

#include "common/text.hpp"

namespace csv {

namespace {

bool is_gzip_name(const std::filesystem::path& path) { return path.extension() == ".gz"; }

std::string read_plain(const std::filesystem::path& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + name);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read " + name);
    return std::move(buf).str();
}

std::string read_gzip(const std::filesystem::path& path, const std::string& name) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) throw std::runtime_error("Cannot read " + name);
    std::string out;
    char chunk[1 << 16];
    for (;;) {
        const int n = gzread(in, chunk, sizeof chunk);
        if (n < 0) {
            gzclose(in);
            throw std::runtime_error("Cannot read " + name + ": it is not a whole gzip file");
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    // A truncated stream reads as a short file without an error from gzread; gzclose_r tells.
    if (gzclose_r(in) != Z_OK) throw std::runtime_error("Cannot read " + name + ": it is not a whole gzip file");
    return out;
}

}  // namespace

std::filesystem::path stored_path(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) || is_gzip_name(path)) return path;
    std::filesystem::path gz = path;
    gz += ".gz";
    return std::filesystem::is_regular_file(gz, ec) ? gz : path;
}

bool exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(stored_path(path), ec);
}

std::string read_text(const std::filesystem::path& path) {
    const std::filesystem::path stored = stored_path(path);
    return is_gzip_name(stored) ? read_gzip(stored, stored.string()) : read_plain(stored, stored.string());
}

CsvReader::CsvReader(const std::filesystem::path& path) {
    name_ = stored_path(path).string();
    text_ = read_text(path);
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

#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading plain UTF-8 CSV with a header row and standard quoting (the food-composition tables).
namespace csv {

// Where a table named `path` is stored: `path` itself when it is a file, else `path.gz` when
// that is, else `path` (so that a message names the table as asked for).
std::filesystem::path stored_path(const std::filesystem::path& path);

// True when the table is stored as `path` or as `path.gz`.
bool exists(const std::filesystem::path& path);

// The whole text of the table stored at stored_path(path), decompressed when it is gzip;
// throws std::runtime_error naming the file when it cannot be read or the stream is broken.
std::string read_text(const std::filesystem::path& path);

// Reads one CSV file row by row: fields may be quoted, with doubled quotes inside and line
// breaks inside quotes; rows end in LF or CRLF; a leading byte-order mark is skipped.
class CsvReader {
public:
    // Loads the file, or its gzip-compressed twin `path.gz` when only that is there (a path
    // that itself ends in .gz is decompressed); throws std::runtime_error when it cannot be
    // read, is a broken gzip stream, or has no header.
    explicit CsvReader(const std::filesystem::path& path);
    // Parses `text` as a whole file (for tests and small inputs).
    static CsvReader from_text(std::string text, std::string name = "<text>");

    const std::vector<std::string>& header() const { return header_; }
    const std::string& name() const { return name_; }

    // The index of the first header cell equal to `column`; throws std::runtime_error naming
    // the file and the column when there is none.
    std::size_t column(std::string_view column) const;
    // The same, or nullopt when the header lacks the column.
    std::optional<std::size_t> find_column(std::string_view column) const;

    // Reads the next row into `row` (its strings are reused); false at the end of the file.
    // A blank line gives a row of one empty field.
    bool next(std::vector<std::string>& row);

    // The 1-based line number where the row last read began (for error messages).
    std::size_t line() const { return row_line_; }

private:
    CsvReader() = default;
    void read_header();

    std::string text_;
    std::string name_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t row_line_ = 0;
    std::vector<std::string> header_;
};

// The field `i` of a row, or an empty string when the row is shorter.
const std::string& cell(const std::vector<std::string>& row, std::size_t i);

}  // namespace csv

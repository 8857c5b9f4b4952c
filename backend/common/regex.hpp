#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Regular expressions with look-behind and Unicode word boundaries (std::regex has neither),
// over PCRE2. A compiled Regex is immutable and may be shared by any number of threads.
namespace regex {

struct Options {
    bool caseless = false;
};

// One match: byte offsets into the subject, and the capture groups (nullopt for a group
// that did not take part). groups[0] is the whole match.
struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::optional<std::string>> groups;
};

class Regex {
public:
    // Compiles `pattern` as UTF-8 with Unicode properties (\w, \b and case folding follow
    // Unicode). Subjects that are not valid UTF-8 still match on their valid parts.
    // Throws std::invalid_argument naming the offset and PCRE2's message on a bad pattern.
    explicit Regex(std::string_view pattern, Options options = {});
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // True when the pattern matches anywhere in `subject`.
    bool search(std::string_view subject) const;

    // The first match starting at or after byte `start`, or nullopt.
    std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;

    // `subject` with every non-overlapping match replaced by `replacement`, taken literally.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

    const std::string& pattern() const { return pattern_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pattern_;
};

}  // namespace regex

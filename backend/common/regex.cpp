#include "common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace regex {

namespace {

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

struct MatchData {
    pcre2_match_data* data = nullptr;
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!data) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }

    // Returns the match count (> 0), 0 for no match; throws on a matching failure, which
    // only resource limits can cause for our patterns.
    int match(std::string_view subject, std::size_t start, MatchData& md) const {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                                   md.data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return 0;
        if (rc < 0) throw std::runtime_error("regex match failed: " + error_text(rc));
        return rc == 0 ? 1 : rc;
    }
};

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()), pattern_(pattern) {
    uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.caseless) flags |= PCRE2_CASELESS;
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset,
                                nullptr);
    if (!impl_->code)
        throw std::invalid_argument("bad regular expression at offset " + std::to_string(offset) + ": " +
                                    error_text(err));
    // JIT is an optimisation only: without it (an unsupported platform) matching still works.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const {
    MatchData md(impl_->code);
    return impl_->match(subject, 0, md) > 0;
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    MatchData md(impl_->code);
    const int n = impl_->match(subject, start, md);
    if (n == 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    Match m;
    m.begin = ov[0];
    m.end = ov[1];
    m.groups.reserve(groups + 1);
    for (uint32_t i = 0; i <= groups; ++i) {
        if (static_cast<int>(i) >= n || ov[2 * i] == PCRE2_UNSET) {
            m.groups.emplace_back(std::nullopt);
        } else {
            m.groups.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
        }
    }
    return m;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    MatchData md(impl_->code);
    std::string out;
    std::size_t pos = 0;
    std::size_t copied = 0;
    while (pos <= subject.size()) {
        if (impl_->match(subject, pos, md) == 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
        out.append(subject.substr(copied, ov[0] - copied));
        out.append(replacement);
        copied = ov[1];
        if (ov[1] == ov[0]) {
            // An empty match: step over one whole UTF-8 character so we neither loop nor
            // split a character.
            if (ov[1] >= subject.size()) break;
            std::size_t next = ov[1] + 1;
            while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
            out.append(subject.substr(ov[1], next - ov[1]));
            copied = next;
            pos = next;
        } else {
            pos = ov[1];
        }
    }
    if (copied < subject.size()) out.append(subject.substr(copied));
    return out;
}

}  // namespace regex

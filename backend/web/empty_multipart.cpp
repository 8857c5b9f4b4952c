#include "web/empty_multipart.hpp"

#include <algorithm>
#include <cctype>

namespace web::empty_multipart {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::string boundary_of(std::string_view content_type) {
    const std::string low = lower(content_type);
    if (low.rfind("multipart/form-data", 0) != 0) return {};
    std::size_t at = 0;
    while ((at = low.find("boundary=", at)) != std::string::npos) {
        // "boundary=" must start a parameter, not end another one's name
        const bool starts = at > 0 && (low[at - 1] == ';' || low[at - 1] == ' ' || low[at - 1] == '\t');
        if (starts) break;
        at += 9;
    }
    if (at == std::string::npos) return {};
    std::string_view v = content_type.substr(at + 9);
    if (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
        const auto end = v.find('"');
        if (end == std::string_view::npos) return {};
        v = v.substr(0, end);
    } else {
        const auto end = v.find_first_of("; \t");
        if (end != std::string_view::npos) v = v.substr(0, end);
    }
    // RFC 2046 caps a boundary at 70 characters; anything longer is not one we can trust.
    if (v.empty() || v.size() > 70) return {};
    return std::string(v);
}

bool too_short_for_a_part(std::size_t length, std::string_view boundary) {
    // "--" boundary "--" CRLF; a part needs its own delimiter line and headers besides.
    return !boundary.empty() && length <= boundary.size() + 6;
}

bool is_closing_only(std::string_view body, std::string_view boundary) {
    if (body.empty()) return true;
    if (boundary.empty()) return false;
    const std::string closing = "--" + std::string(boundary) + "--";
    if (body.substr(0, closing.size()) != closing) return false;
    const std::string_view rest = body.substr(closing.size());
    return rest.empty() || rest == "\r\n" || rest == "\n";
}

}  // namespace web::empty_multipart

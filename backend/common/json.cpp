#include "common/json.hpp"

namespace {

// How deep `text` nests arrays and objects, counted without parsing; stops counting once past
// `limit`. Brackets inside strings do not count.
int nesting_depth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

Json parse_json(std::string_view text, int max_depth) {
    // Refused before parsing: a document nested thousands deep would reach code that walks
    // values recursively (printing, copying into templates) and exhaust the stack.
    if (nesting_depth(text, max_depth) > max_depth) return nullptr;
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return nullptr;
    return parsed;
}

std::string json_script_text(const Json& j, int indent) {
    const std::string raw = j.dump(indent, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size() + raw.size() / 32);
    for (const char c : raw) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\'': out += "\\u0027"; break;
            default: out += c;
        }
    }
    return out;
}

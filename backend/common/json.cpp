#include "common/json.hpp"

#include <unordered_map>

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

// Builds the document as the parser reads it. The library's own builder looks every key up by
// scanning the object's keys, so an object of n keys took n² steps (100,000 keys: 20 s); here a
// large object's keys are also kept in a hash index while it is built. Keys keep their order,
// and a repeated key keeps its first place and takes the last value, as the library does.
class LinearBuilder {
public:
    using Base = std::vector<Json::object_t::value_type, Json::object_t::allocator_type>;

    Json result;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
    bool string(Json::string_t& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) {
        open_.push_back({place(Json::object()), {}});
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back({place(Json::array()), {}});
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool key(Json::string_t& k) {
        Open& top = open_.back();
        Base& members = static_cast<Base&>(top.value->get_ref<Json::object_t&>());
        std::size_t at = members.size();
        if (members.size() < INDEX_FROM) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == k) at = i;
        } else {
            if (top.index.empty())
                for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
            at = top.index.try_emplace(k, members.size()).first->second;
        }
        if (at == members.size()) members.emplace_back(std::move(k), nullptr);
        slot_ = &members[at].second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Below this many keys a scan is cheaper than an index.
    static constexpr std::size_t INDEX_FROM = 32;

    struct Open {
        Json* value;
        std::unordered_map<std::string, std::size_t> index;
    };
    // The open arrays and objects, outermost first. A parent is never added to while a child
    // is open, so the pointers stay valid.
    std::vector<Open> open_;
    Json* slot_ = nullptr;  // the member whose key was just read

    Json* place(Json v) {
        if (open_.empty()) {
            result = std::move(v);
            return &result;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    template <class V>
    bool put(V&& v) {
        place(Json(std::forward<V>(v)));
        return true;
    }
};

}  // namespace

Json parse_json(std::string_view text, int max_depth) {
    // Refused before parsing: a document nested thousands deep would reach code that walks
    // values recursively (printing, copying into templates) and exhaust the stack.
    if (nesting_depth(text, max_depth) > max_depth) return nullptr;
    LinearBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return nullptr;
    return std::move(builder.result);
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

#pragma once
// Helpers shared by the built-in filters, tests and methods, and the text filters the filter table names.
// Nothing outside backend/templating includes this header.
#include <array>
#include <initializer_list>

#include "templating/engine.hpp"

namespace templating::detail {

// ---- argument binding ----

struct Bound {
    std::array<Value*, 8> v{};
    Value* operator[](std::size_t i) const { return v[i]; }
};

Bound bind_params(CallArgs& a, std::initializer_list<const char*> names, const std::string& what, const Pos& pos);

inline std::string filter_name(const char* n) { return std::string("filter '") + n + "'"; }

inline bool bool_arg(const Value* v, bool def) { return v ? truthy(*v) : def; }

long long int_arg(const Value* v, long long def, const Pos& pos, const char* what);

inline std::string str_arg(const Value* v, const char* def) { return v ? to_text(*v) : std::string(def); }

// Items of whatever a filter iterates: list elements, dict keys, string characters.
std::vector<const Json*> iter_items(const Value& v, std::vector<Json>& storage, const Pos& pos, const char* what);

inline Value element_of(Value& container, const Json& element) {
    if (container.is_owned()) return Value::owned(Json(element));
    return Value::ref(element);
}

// ---- text (builtins.cpp) ----

std::string upper_text(std::string s);
std::string lower_text(std::string s);
std::string capitalize_text(const std::string& s);
std::string title_text(const std::string& s);

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip_text(const std::string& s, const Value* chars, bool left, bool right);
std::string replace_text(const std::string& s, const std::string& from, const std::string& to, long long count);

// A text filter keeps markup as markup (Jinja's Markup methods do the same).
inline Value text_result(const Value& in, std::string s) { return Value::owned(Json(std::move(s)), in.safe); }

// ---- text filters (filters_text.cpp) ----

Value f_upper(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_lower(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_title(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_capitalize(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_trim(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_replace(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_string(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_tojson(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_safe(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_escape(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_truncate(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_format(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_urlencode(Ctx&, Value&&, CallArgs&, const Pos&);
Value f_wordcount(Ctx&, Value&&, CallArgs&, const Pos&);

}  // namespace templating::detail

#pragma once
// A small template engine with Jinja syntax over Json values: the subset server-rendered
// pages need (autoescaped output, if/for/set, include, extends/block/super, macros and
// imports, filters and tests, registered functions). Templates are parsed once and cached.
//
// Where it differs from Jinja, on purpose:
//  - d.items reads the key "items"; d.items() calls the method (Jinja gives the method for both).
//  - d[1] on a dict looks up the key "1", since Json keys are text.
//  - An attribute of an undefined value is undefined rather than an error (like ChainableUndefined).
//  - tojson keeps the data's key order and writes compact JSON; < > & ' are escaped as in Jinja.
//  - Markup stays markup as a value, not inside a list or dict.
//  - Not supported: {% call %}/caller, recursive loops, break/continue, {% do %}, {% autoescape %},
//    self.block(), macro varargs/kwargs, and the groupby/slice/indent/xmlattr filters.
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace templating {

// Every failure while loading or rendering a template. what() is "name:line:col: message";
// line and column are 1-based, 0 when the failure has no place in a template (a template
// that does not exist, asked for by name).
struct TemplateError : std::runtime_error {
    TemplateError(std::string template_name, int line, int column, std::string message);
    std::string template_name;
    int line;
    int column;
    std::string message;  // without the position prefix
};

using Args = std::vector<Json>;
// Texts prepared outside the engine, by context name: a block of JSON that is the same on many
// requests, a page's embedded catalog. `{{ name }}`, `{{ name|safe }}` and `{{ name|tojson }}`
// write the text as it stands, without copying it through a context value, so it must already
// be markup, and for tojson exactly what tojson would write (json_script_text). A null text
// writes nothing.
using Prepared = std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>;
using Kwargs = Json;  // an object
using Function = std::function<Json(const Args&, const Kwargs&)>;
using Filter = std::function<Json(const Json& value, const Args&, const Kwargs&)>;

namespace detail {
struct EnvImpl;
}

// Register filters, functions, globals and the context provider before the first render;
// after that the environment is only read and rendering may run on any number of threads.
class Environment {
public:
    explicit Environment(std::filesystem::path template_dir, bool auto_reload = false);
    ~Environment();
    Environment(Environment&&) noexcept;
    Environment& operator=(Environment&&) noexcept;
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // A filter or function that returns_markup produces HTML that is not escaped again.
    // An undefined input reaches a registered filter as null.
    void add_filter(const std::string& name, Filter f, bool returns_markup = false);
    void add_function(const std::string& name, Function f, bool returns_markup = false);
    void add_global(const std::string& name, Json value);
    // Called once per render; its object sits under the caller's context (the caller wins).
    void set_context_provider(std::function<Json()> provider);

    std::string render(const std::string& name, const Json& context) const;
    std::string render(const std::string& name, const Json& context, const Prepared& prepared) const;
    std::string render_string(const std::string& source, const Json& context) const;

    // Drops every parsed template; the next render reads the files again.
    void clear_cache() const;

    const std::filesystem::path& template_dir() const;

private:
    std::unique_ptr<detail::EnvImpl> impl_;
};

}  // namespace templating

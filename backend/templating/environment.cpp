// The public Environment: registration, the template cache and the render entry points.
#include <fstream>
#include <mutex>
#include <sstream>

#include "templating/engine.hpp"

namespace templating {

namespace detail {

namespace {

// Finds, parses and caches templates, renders them, and wraps registered C++ functions so that
// templates can call them. A render by name goes through EnvImpl::load, which checks the name,
// tries the cache and parses on a miss; render_tree then sets up the state of that one render and
// runs the tree. Source given as a string skips the cache. The mutex guards only the cache:
// filters, functions, globals and the provider are set without a lock, so registration must not
// overlap with rendering.
struct FunctionObject : Special {
    Function fn;
    bool markup;
    std::string name;
    FunctionObject(Function f, bool m, std::string n) : fn(std::move(f)), markup(m), name(std::move(n)) {}
    std::string type_name() const override { return "function " + name; }
    Value call(Ctx&, CallArgs& a, const Pos& pos) const override {
        Args args;
        args.reserve(a.pos.size());
        // take() moves owned values and copies borrowed ones, so the CallArgs is used up by the
        // call while the caller's context stays intact.
        for (auto& v : a.pos) args.push_back(v.take());
        Json kwargs = Json::object();
        for (auto& [k, v] : a.kw) kwargs[*k] = v.take();
        try {
            return Value::owned(fn(args, kwargs), markup);
        } catch (const TemplateError&) {
            // Passed on as it is, so an error that is already a TemplateError keeps its own
            // position. This handler has to stay ahead of the general one, which would wrap it.
            throw;
        } catch (const std::exception& e) {
            fail_nested(pos, name + "() failed: " + e.what());
        }
    }
};

// Template names are paths below the template folder; nothing may climb out of it.
bool valid_name(const std::string& name) {
    // Joining an absolute path onto dir would drop dir altogether, a backslash is a separator on
    // Windows, and a NUL would end the path early in system calls.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    // Whole parts are compared, so "a..b" passes while "a/../b" stops at its second part. After a
    // trailing slash, start equals the size and the last part is just empty.
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// Returns false, with out untouched, for a missing path, a directory or a file that cannot be
// opened. Binary mode keeps line endings as they are on disk.
bool read_file(const std::filesystem::path& p, std::string& out) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return false;
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = std::move(ss).str();
    return true;
}

}  // namespace

// Null covers both a refused name and an unreadable file; a syntax error is thrown by the parser,
// before the cache is changed.
TemplatePtr EnvImpl::load(const std::string& name) const {
    if (!valid_name(name)) return nullptr;
    const std::filesystem::path path = dir / name;
    std::filesystem::file_time_type mtime{};
    {
        // The shared lock ends with this block because a shared_mutex cannot be upgraded: taking
        // the unique lock below while still holding it would deadlock.
        std::shared_lock lock(mu);
        const auto it = cache.find(name);
        if (it != cache.end()) {
            // Without auto_reload a cached tree is served with no look at the disk, so edits show
            // only after clear_cache.
            if (!auto_reload) return it->second.tmpl;
            std::error_code ec;
            mtime = std::filesystem::last_write_time(path, ec);
            if (ec) return nullptr;
            if (mtime == it->second.mtime) return it->second.tmpl;
        }
    }
    std::string source;
    if (!read_file(path, source)) return nullptr;
    std::error_code ec;
    mtime = std::filesystem::last_write_time(path, ec);
    TemplatePtr t = parse_template(*this, name, source);
    std::unique_lock lock(mu);
    // Creates an entry with a null tree when the name is new, which the test below takes as free
    // to fill.
    auto& slot = cache[name];
    // Another thread may have parsed the same file meanwhile; either tree is the same.
    if (!slot.tmpl || auto_reload) slot = Cached{t, mtime};
    return slot.tmpl;
}

namespace {

std::string render_tree(const EnvImpl& env, const TemplatePtr& t, const Json& context, const Prepared* prepared = nullptr) {
    // Static because the Renderer keeps a pointer to it when the context is not an object.
    static const Json empty = Json::object();
    Json provided = empty;
    if (env.provider) {
        try {
            // Called once per render, before any output. A failure is reported at position 0:0, as
            // no template line is involved.
            provided = env.provider();
        } catch (const std::exception& e) {
            std::throw_with_nested(TemplateError(t->name, 0, 0, std::string("context provider failed: ") + e.what()));
        }
    }
    Renderer r{env, context.is_object() ? &context : &empty, &provided, prepared, {}, {}, {}, 0};
    Frame root;
    BlockTable blocks;
    Ctx ctx{&r, &root, &blocks, nullptr};
    // The hint is the page without its prepared texts, whose sizes are known on each render.
    std::size_t prepared_bytes = 0;
    if (prepared)
        for (const auto& [key, text] : *prepared) prepared_bytes += text ? text->size() : 0;
    std::string out;
    out.reserve(t->size_hint.load(std::memory_order_relaxed) + prepared_bytes + 256);
    run_template(ctx, t, out);
    // Prepared texts need not all appear in the output, so the min keeps the subtraction from
    // wrapping: 300 bytes written with 1000 prepared stores 0. Relaxed order is enough, since the
    // hint affects only how much is reserved.
    t->size_hint.store(out.size() - std::min(prepared_bytes, out.size()), std::memory_order_relaxed);
    return out;
}

}  // namespace

}  // namespace detail

Environment::Environment(std::filesystem::path template_dir, bool auto_reload) : impl_(std::make_unique<detail::EnvImpl>()) {
    impl_->dir = std::move(template_dir);
    impl_->auto_reload = auto_reload;
}

Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

void Environment::add_filter(const std::string& name, Filter f, bool returns_markup) {
    auto& slot = impl_->filters[name];
    // Parsed templates point at the entry, so a second registration updates it in place.
    if (!slot) slot = std::make_unique<detail::UserFilter>();
    slot->fn = std::move(f);
    slot->markup = returns_markup;
}

void Environment::add_function(const std::string& name, Function f, bool returns_markup) {
    // Unlike a filter, a function is replaced by a new object; a Value still holding the old one
    // shares its ownership and keeps it alive.
    impl_->functions[name] = std::make_shared<detail::FunctionObject>(std::move(f), returns_markup, name);
}

void Environment::add_global(const std::string& name, Json value) { impl_->globals[name] = std::move(value); }

// An empty function turns the provider off, as render_tree tests it before calling.
void Environment::set_context_provider(std::function<Json()> provider) { impl_->provider = std::move(provider); }

std::string Environment::render(const std::string& name, const Json& context) const {
    // Holding the pointer here keeps the tree alive for the whole render, even if the cache is
    // cleared or the entry reloaded meanwhile.
    const detail::TemplatePtr t = impl_->load(name);
    if (!t) throw TemplateError(name, 0, 0, "template '" + name + "' not found in " + impl_->dir.string());
    return detail::render_tree(*impl_, t, context);
}

std::string Environment::render(const std::string& name, const Json& context, const Prepared& prepared) const {
    const detail::TemplatePtr t = impl_->load(name);
    if (!t) throw TemplateError(name, 0, 0, "template '" + name + "' not found in " + impl_->dir.string());
    return detail::render_tree(*impl_, t, context, &prepared);
}

// Parses the source anew on every call, and errors name the template "<string>".
std::string Environment::render_string(const std::string& source, const Json& context) const {
    return detail::render_tree(*impl_, detail::parse_template(*impl_, "<string>", source), context);
}

void Environment::clear_cache() const {
    std::unique_lock lock(impl_->mu);
    impl_->cache.clear();
}

const std::filesystem::path& Environment::template_dir() const { return impl_->dir; }

}  // namespace templating

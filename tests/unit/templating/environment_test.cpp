// Templates from a folder: inheritance, includes, imports, the cache and its reload,
// registered functions, filters, globals and the context provider, and concurrent renders.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "templating/templating.hpp"

namespace {

namespace fs = std::filesystem;
using templating::Environment;
using templating::TemplateError;

class TemplateDir : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("quorvina-tpl-" + std::to_string(std::random_device{}()));
        dir_ = root_ / "templates";
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    // Runs `f`, which must throw a TemplateError, and returns it.
    template <class F>
    TemplateError error_of(F&& f) {
        try {
            f();
        } catch (const TemplateError& e) {
            return e;
        }
        ADD_FAILURE() << "no TemplateError thrown";
        return TemplateError("", 0, 0, "");
    }

    fs::path root_, dir_;
};

TEST_F(TemplateDir, ThreeLevelsOfInheritanceWithSuper) {
    write("base.html",
          "<title>{% block title %}Site{% endblock %}</title>"
          "<nav>{{ active|default('none') }}</nav>"
          "<main>{% block content %}base{% endblock %}</main>"
          "{% block footer %}(c){% endblock %}");
    write("layout.html",
          "{% extends 'base.html' %}"
          "{% block title %}{{ super() }} - Section{% endblock %}"
          "{% block content %}<section>{% block inner %}layout-inner{% endblock %}</section>{% endblock %}");
    write("page.html",
          "{% extends 'layout.html' %}{% if who %}{% set active = 'clients' %}{% endif %}"
          "{% block title %}{{ super() }} - Page{% endblock %}"
          "text outside blocks is not output"
          "{% block inner %}[{{ super() }}] {{ who }}{% for i in [1, 2] %}{{ i }}{% endfor %}{% endblock %}");
    Environment env(dir_);
    EXPECT_EQ(env.render("page.html", {{"who", "<me>"}}),
              "<title>Site - Section - Page</title><nav>clients</nav>"
              "<main><section>[layout-inner] &lt;me&gt;12</section></main>(c)");
    // The middle and the base still render on their own.
    EXPECT_EQ(env.render("layout.html", Json::object()),
              "<title>Site - Section</title><nav>none</nav><main><section>layout-inner</section></main>(c)");
}

TEST_F(TemplateDir, IncludeSeesTheLoopUnlessWithoutContext) {
    write("_row.html", "<td>{{ r.name }}</td>");
    write("page.html",
          "{% for r in rows %}{% include '_row.html' %}{% endfor %}|"
          "{% for r in rows %}{% include '_row.html' without context %}{% endfor %}|"
          "{% include ['_nope.html', '_row.html'] %}|"
          "{% include '_nope.html' ignore missing %}");
    Environment env(dir_);
    const Json ctx = {{"rows", Json::array({{{"name", "a&b"}}, {{"name", "c"}}})}, {"r", {{"name", "top"}}}};
    EXPECT_EQ(env.render("page.html", ctx), "<td>a&amp;b</td><td>c</td>|<td></td><td></td>|<td>top</td>|");
}

TEST_F(TemplateDir, IncludedTemplateMayExtendALayoutOfItsOwn) {
    write("_card.html", "<div>{% block body %}card{% endblock %}</div>");
    write("_client_card.html", "{% extends '_card.html' %}{% block body %}{{ super() }}:{{ name }}{% endblock %}");
    write("page.html", "{% extends '_card.html' %}{% block body %}page {% include '_client_card.html' %}{% endblock %}");
    Environment env(dir_);
    EXPECT_EQ(env.render("page.html", {{"name", "Asha"}}), "<div>page <div>card:Asha</div></div>");
}

TEST_F(TemplateDir, MacrosByImportAndFromImport) {
    write("_macros.html",
          "{% macro badge(text, kind='info') %}<span class=\"badge {{ kind }}\">{{ text }}</span>{% endmacro %}"
          "{% macro pair(a, b) %}{{ a }}:{{ b }}{% endmacro %}"
          "{% macro where() %}[{{ page_var }}|{{ app_name }}]{% endmacro %}"
          "{% set version = '2' %}{% set _hidden = 'x' %}");
    write("page.html",
          "{% import '_macros.html' as m %}{{ m.badge('<new>') }}{{ m.badge('x', kind='warn') }}"
          "{% from '_macros.html' import pair, badge as b %}{{ pair(1, b=2) }}{{ b('y') }} v{{ m.version }}[{{ m._hidden }}]"
          " {{ m.where() }}{% import '_macros.html' as mc with context %}{{ mc.where() }}");
    Environment env(dir_);
    env.add_global("app_name", "Q");
    EXPECT_EQ(env.render("page.html", {{"page_var", "P"}}),
              "<span class=\"badge info\">&lt;new&gt;</span><span class=\"badge warn\">x</span>"
              "1:2<span class=\"badge info\">y</span> v2[] [|Q][P|Q]");

    write("bad_import.html", "{% from '_macros.html' import nothing %}");
    const auto e = error_of([&] { env.render("bad_import.html", Json::object()); });
    EXPECT_EQ(e.template_name, "bad_import.html");
    EXPECT_EQ(e.message, "template '_macros.html' does not export 'nothing'");
}

TEST_F(TemplateDir, PreparedTextsAreWrittenAsTheyStand) {
    // Included with the caller's context, they reach includes too; the caller's context wins
    // over a prepared text of the same name; a null text writes nothing.
    write("part.html", "[{{ data }}]");
    write("page.html",
          "{{ data|tojson }}|{{ data|safe }}|{{ data }}|{% include 'part.html' %}|{{ shadowed }}|{{ gone|tojson }}|"
          "{% if data %}set{% endif %}");
    Environment env(dir_);
    const auto text = std::make_shared<const std::string>("{\"a\":\"\\u003cb\\u003e\"}");
    const templating::Prepared prepared = {{"data", text}, {"shadowed", text}, {"gone", nullptr}};
    EXPECT_EQ(env.render("page.html", {{"shadowed", "<ctx>"}}, prepared),
              "{\"a\":\"\\u003cb\\u003e\"}|{\"a\":\"\\u003cb\\u003e\"}|{\"a\":\"\\u003cb\\u003e\"}|"
              "[{\"a\":\"\\u003cb\\u003e\"}]|&lt;ctx&gt;||set");
    write("indent.html", "{{ data|tojson(2) }}");
    EXPECT_NE(std::string(error_of([&] { env.render("indent.html", Json::object(), prepared); }).what())
                  .find("cannot be indented"),
              std::string::npos);
}

TEST_F(TemplateDir, MissingTemplatesAreNamed) {
    write("page.html", "line one\n  {% include 'partials/_gone.html' %}");
    write("child.html", "{% extends 'no_base.html' %}");
    Environment env(dir_);

    auto e = error_of([&] { env.render("absent.html", Json::object()); });
    EXPECT_EQ(e.template_name, "absent.html");
    EXPECT_NE(e.message.find("template 'absent.html' not found"), std::string::npos);

    e = error_of([&] { env.render("page.html", Json::object()); });
    EXPECT_EQ(std::string(e.what()), "page.html:2:6: template 'partials/_gone.html' not found");

    e = error_of([&] { env.render("child.html", Json::object()); });
    EXPECT_EQ(std::string(e.what()), "child.html:1:4: template 'no_base.html' not found");
}

TEST_F(TemplateDir, NamesCannotLeaveTheTemplateFolder) {
    std::ofstream(root_ / "secret.html") << "secret";
    write("page.html", "{% include '../secret.html' %}");
    Environment env(dir_);
    EXPECT_THROW(env.render("../secret.html", Json::object()), TemplateError);
    EXPECT_THROW(env.render((root_ / "secret.html").string(), Json::object()), TemplateError);
    const auto e = error_of([&] { env.render("page.html", Json::object()); });
    EXPECT_EQ(e.message, "template '../secret.html' not found");
}

TEST_F(TemplateDir, ErrorsInsideOtherFilesNameThoseFiles) {
    write("_broken.html", "fine\n{% if %}");
    write("_divides.html", "\n\n   {{ 1 // zero }}");
    write("page.html", "{% include '_broken.html' %}");
    write("page2.html", "{% include '_divides.html' %}");
    Environment env(dir_);
    auto e = error_of([&] { env.render("page.html", Json::object()); });
    EXPECT_EQ(std::string(e.what()), "_broken.html:2:7: unexpected '%}' in expression");
    e = error_of([&] { env.render("page2.html", {{"zero", 0}}); });
    EXPECT_EQ(std::string(e.what()), "_divides.html:3:9: division by zero");
}

TEST_F(TemplateDir, ParsedOnceUnlessAutoReload) {
    write("page.html", "one");
    Environment cached(dir_);
    Environment reloading(dir_, true);
    EXPECT_EQ(cached.render("page.html", Json::object()), "one");
    EXPECT_EQ(reloading.render("page.html", Json::object()), "one");

    write("page.html", "two");
    // Make the change visible even on file systems with coarse timestamps.
    fs::last_write_time(dir_ / "page.html", fs::last_write_time(dir_ / "page.html") + std::chrono::seconds(2));
    EXPECT_EQ(cached.render("page.html", Json::object()), "one");
    EXPECT_EQ(reloading.render("page.html", Json::object()), "two");
    cached.clear_cache();
    EXPECT_EQ(cached.render("page.html", Json::object()), "two");

    fs::remove(dir_ / "page.html");
    EXPECT_THROW(reloading.render("page.html", Json::object()), TemplateError);
}

TEST_F(TemplateDir, RecursionIsStoppedWithAnError) {
    write("self.html", "{% include 'self.html' %}");
    write("a.html", "{% extends 'b.html' %}");
    write("b.html", "{% extends 'a.html' %}");
    Environment env(dir_);
    EXPECT_NE(error_of([&] { env.render("self.html", Json::object()); }).message.find("nest too deeply"), std::string::npos);
    EXPECT_NE(error_of([&] { env.render("a.html", Json::object()); }).message.find("cycle"), std::string::npos);
}

TEST(Environment, FunctionsGlobalsAndTheContextProvider) {
    Environment env("/nonexistent-template-dir");
    env.add_function("url_for", [](const templating::Args& args, const templating::Kwargs& kwargs) {
        std::string url = "/" + args.at(0).get<std::string>();
        for (auto it = kwargs.begin(); it != kwargs.end(); ++it) url += "/" + it.key() + "=" + it.value().dump();
        return Json(url + "?a&b");
    });
    env.add_function("icon", [](const templating::Args& args, const templating::Kwargs&) {
        return Json("<svg>" + args.at(0).get<std::string>() + "</svg>");
    }, true);
    env.add_global("app_name", "Quorvina");
    std::atomic<int> provided{0};
    env.set_context_provider([&] {
        ++provided;
        return Json{{"cloud_mode", true}, {"user", "from provider"}};
    });

    const Json ctx = {{"c", {{"id", 7}}}, {"user", "from caller"}};
    EXPECT_EQ(env.render_string("<a href=\"{{ url_for('client_detail', client_id=c.id) }}\">{{ icon('x') }}</a>", ctx),
              "<a href=\"/client_detail/client_id=7?a&amp;b\"><svg>x</svg></a>");
    EXPECT_EQ(env.render_string("{{ app_name }} {{ cloud_mode }} {{ user }}", ctx), "Quorvina True from caller");
    EXPECT_EQ(provided.load(), 2);
}

TEST(Environment, FailuresOfRegisteredCodeKeepTheirPlaceAndCause) {
    Environment env("/nonexistent-template-dir");
    env.add_function("boom", [](const templating::Args&, const templating::Kwargs&) -> Json {
        throw std::runtime_error("no such client");
    });
    env.add_filter("strict", [](const Json& v, const templating::Args&, const templating::Kwargs&) -> Json {
        if (!v.is_number()) throw std::invalid_argument("number required");
        return v;
    });
    try {
        env.render_string("ok\n  {{ boom() }}", Json::object());
        FAIL();
    } catch (const TemplateError& e) {
        EXPECT_EQ(std::string(e.what()), "<string>:2:6: boom() failed: no such client");
        try {
            std::rethrow_if_nested(e);
            FAIL() << "the cause is not kept";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "no such client");
        }
    }
    try {
        env.render_string("{{ 'x'|strict }}", Json::object());
        FAIL();
    } catch (const TemplateError& e) {
        EXPECT_EQ(std::string(e.what()), "<string>:1:8: filter 'strict' failed: number required");
    }
}

TEST(Environment, RegisteredFiltersTakeArgumentsAndMayReturnMarkup) {
    Environment env("/nonexistent-template-dir");
    env.add_filter("wrap", [](const Json& v, const templating::Args& args, const templating::Kwargs& kwargs) {
        const std::string tag = args.empty() ? kwargs.value("tag", std::string("b")) : args[0].get<std::string>();
        return Json("<" + tag + ">" + (v.is_null() ? std::string("null") : v.get<std::string>()) + "</" + tag + ">");
    });
    env.add_filter("bold", [](const Json& v, const templating::Args&, const templating::Kwargs&) {
        return Json("<b>" + v.get<std::string>() + "</b>");
    }, true);
    EXPECT_EQ(env.render_string("{{ 'x'|wrap }} {{ 'x'|wrap('i') }} {{ 'x'|wrap(tag=t) }} {{ missing|wrap }} {{ 'y'|bold }}", {{"t", "u"}}),
              "&lt;b&gt;x&lt;/b&gt; &lt;i&gt;x&lt;/i&gt; &lt;u&gt;x&lt;/u&gt; &lt;b&gt;null&lt;/b&gt; <b>y</b>");
}

TEST_F(TemplateDir, ConcurrentRendersShareTheCache) {
    write("base.html", "<ul>{% block rows %}{% endblock %}</ul>");
    write("_macros.html", "{% macro li(x) %}<li>{{ x }}</li>{% endmacro %}");
    write("page.html",
          "{% extends 'base.html' %}{% import '_macros.html' as m %}"
          "{% block rows %}{% for r in rows %}{{ m.li(r ~ '-' ~ tag) }}{% endfor %}{% endblock %}");
    Environment env(dir_);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const Json ctx = {{"rows", Json::array({1, 2, 3})}, {"tag", t}};
            const std::string expected = "<ul><li>1-" + std::to_string(t) + "</li><li>2-" + std::to_string(t) + "</li><li>3-" +
                                         std::to_string(t) + "</li></ul>";
            for (int i = 0; i < 200; ++i)
                if (env.render("page.html", ctx) != expected) ++wrong;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

// A page as the product renders it: it extends the shared layout and lists 500 table rows
// through three display filters per row.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/template_filters.hpp"
#include "templating/templating.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("quorvina-tpl-bench-" + std::to_string(std::random_device{}()));
    Json context;

    Fixture() {
        fs::create_directories(dir);
        std::ofstream(dir / "base.html") << R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>{% block title %}Quorvina{% endblock %}</title>
<link rel="stylesheet" href="/static/style.css"></head>
<body>
<nav>{% for item in nav %}<a href="{{ item.url }}"{% if item.key == active %} class="active"{% endif %}>{{ item.label }}</a>{% endfor %}</nav>
{% for m in notices %}<div class="notice {{ m.category }}">{{ m.message }}</div>{% endfor %}
<main>{% block content %}{% endblock %}</main>
</body>
</html>
)";
        std::ofstream(dir / "foods.html") << R"({% extends "base.html" %}
{% set active = "foods" %}
{% block title %}Foods · {{ super() }}{% endblock %}
{% block content %}
<table class="foods">
<thead><tr><th>#</th><th>Name</th><th>kcal</th><th>Weight</th><th>Added</th></tr></thead>
<tbody>
{%- for f in foods %}
<tr class="{{ loop.cycle('odd', 'even') }}"><td>{{ loop.index }}</td><td>{{ f.name }}</td><td>{{ f.calories|nut }}</td><td>{{ f.weight_g|num }}</td><td>{{ f.created_at|nice_date }}</td></tr>
{%- endfor %}
</tbody>
</table>
{% endblock %}
)";
        Json foods = Json::array();
        for (int i = 0; i < 500; ++i) {
            foods.push_back({{"id", i},
                             {"name", "Food & dish <" + std::to_string(i) + ">"},
                             {"calories", i % 7 == 0 ? Json() : Json(i * 1.75)},
                             {"weight_g", 100.0 + i / 4.0},
                             {"created_at", "2026-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + " 10:15:00"}});
        }
        Json nav = Json::array();
        for (const char* key : {"dashboard", "clients", "plans", "foods", "recipes", "calendar", "settings"})
            nav.push_back({{"key", key}, {"label", key}, {"url", std::string("/") + key}});
        context = {{"foods", foods}, {"nav", nav}, {"notices", Json::array({{{"category", "success"}, {"message", "Saved."}}})}};
    }
    ~Fixture() { fs::remove_all(dir); }
};

void BM_FoodsPage500Rows(benchmark::State& state) {
    static Fixture fixture;
    templating::Environment env(fixture.dir);
    template_filters::register_filters(env);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string html = env.render("foods.html", fixture.context);
        bytes = html.size();
        benchmark::DoNotOptimize(html);
    }
    state.counters["html_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FoodsPage500Rows)->Unit(benchmark::kMillisecond);

}  // namespace

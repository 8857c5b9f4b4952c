// The template language through render_string: each table row is a template, its
// context (JSON text) and the exact output Jinja gives for it.
#include <gtest/gtest.h>

#include "templating/templating.hpp"

namespace {

struct Case {
    const char* source;
    const char* context;
    const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.source; }

const templating::Environment& env() {
    static const templating::Environment e("/nonexistent-template-dir");
    return e;
}

std::string render(const std::string& source, const char* context = "{}") {
    return env().render_string(source, Json::parse(context));
}

class Syntax : public ::testing::TestWithParam<Case> {};

TEST_P(Syntax, RendersLikeJinja) {
    const Case& c = GetParam();
    EXPECT_EQ(render(c.source, c.context), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Output, Syntax, ::testing::Values(
    Case{"plain text", "{}", "plain text"},
    Case{"{{ 3 }} {{ 3.0 }} {{ 2.5 }} {{ 1e3 }} {{ 10 / 4 }} {{ 10 / 2 }}", "{}", "3 3.0 2.5 1000.0 2.5 5.0"},
    Case{"{{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1.5e-7 }} {{ 0.0001 }}", "{}", "0.30000000000000004 1e+16 1.5e-07 0.0001"},
    Case{"{{ i }} {{ f }} {{ big }} {{ neg }}", R"({"i": 3, "f": 3.0, "big": 12345678901234, "neg": -0.5})", "3 3.0 12345678901234 -0.5"},
    Case{"{{ true }} {{ False }} {{ none }} {{ None }} {{ n }}", R"({"n": null})", "True False None None None"},
    Case{"[{{ missing }}][{{ missing.a.b }}][{{ missing['x'] }}][{{ u.nokey }}][{{ n.x }}]", R"({"u": {}, "n": null})", "[][][][][]"},
    Case{"{{ [1, 'a', none, 2.0] }} {{ {'k': true} }}", "{}", "[1, &#39;a&#39;, None, 2.0] {&#39;k&#39;: True}"},
    Case{"{{ 'a\\tb' }}|{{ \"it's\" }}|{{ 'x' 'y' }}", "{}", "a\tb|it&#39;s|xy"},
    Case{"x\n", "{}", "x"},
    Case{"x\n\n", "{}", "x\n"}));

INSTANTIATE_TEST_SUITE_P(Escaping, Syntax, ::testing::Values(
    Case{"<p>{{ s }}</p>", R"({"s": "<a href=\"x\">Tom & 'Jerry'</a>"})",
         "<p>&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;</p>"},
    Case{"<input value=\"{{ s }}\" title='{{ s }}'>", R"({"s": "\" onfocus='x'"})",
         "<input value=\"&#34; onfocus=&#39;x&#39;\" title='&#34; onfocus=&#39;x&#39;'>"},
    Case{"{{ s|safe }}|{{ s|e }}|{{ s|e|e }}|{{ s|escape|safe }}", R"({"s": "<b>&"})", "<b>&|&lt;b&gt;&amp;|&lt;b&gt;&amp;|&lt;b&gt;&amp;"},
    Case{"{% macro b(t) %}<b>{{ t }}</b>{% endmacro %}{{ b('<i>') }}", "{}", "<b>&lt;i&gt;</b>"},
    Case{"{% set x %}<p>{{ '<' }}</p>{% endset %}{{ x }}{{ x|upper }}", "{}", "<p>&lt;</p><P>&LT;</P>"},
    Case{"{{ '<a>'|safe ~ '<b>' }} {{ '<a>' ~ '<b>' }}", "{}", "<a>&lt;b&gt; &lt;a&gt;&lt;b&gt;"},
    Case{"{{ d|tojson }}", R"({"d": {"a": "</script><b>&'", "n": [1, 2.5, null]}})",
         R"({"a":"\u003c/script\u003e\u003cb\u003e\u0026\u0027","n":[1,2.5,null]})"},
    Case{"{{ ['<a>', 'b']|join('|') }} {{ ['<a>', 'b']|join('<br>'|safe) }}", "{}", "&lt;a&gt;|b &lt;a&gt;<br>b"},
    Case{"{{ '<b>%s</b>'|safe|format('<i>') }}", "{}", "<b>&lt;i&gt;</b>"}));

INSTANTIATE_TEST_SUITE_P(Expressions, Syntax, ::testing::Values(
    Case{"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ 1 - 0.5 }}",
         "{}", "7 9 3 -4 1 2 1024 0.5"},
    Case{"{{ 'ab' + 'cd' }} {{ 'ab' * 2 }} {{ 'x' ~ 1 ~ 2.0 ~ none ~ missing }} {{ [1] + [2] }}", "{}", "abcd abab x12.0None [1, 2]"},
    Case{"{{ 1 < 2 }} {{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 2 >= 2 }} {{ [1, 2] == [1, 2] }}",
         "{}", "True True True True False True True"},
    Case{"{{ 0 or 'x' }} {{ 1 and 'y' }} {{ not 0 }} {{ none or [] or 'z' }} [{{ '' and 'n' }}] {{ not missing }}", "{}",
         "x y True z [] True"},
    Case{"{{ 'a' in 'cat' }} {{ 2 in [1, 2] }} {{ 'k' in d }} {{ 'z' not in d }} {{ 3 not in [1] }} {{ 1 in missing }}",
         R"({"d": {"k": 1}})", "True True True True True False"},
    Case{"{{ 'yes' if x else 'no' }} {{ 'yes' if none else 'no' }} [{{ 'only' if false }}]", R"({"x": 1})", "yes no []"},
    Case{"{{ u.name }} {{ u['name'] }} {{ u.tags[1] }} {{ u.tags[-1] }} {{ u.tags.0 }} {{ m[2] }} {{ m['2'] }} {{ u.tags[9] }}",
         R"({"u": {"name": "A", "tags": ["x", "y", "z"]}, "m": {"2": "two"}})", "A A y z x two two "},
    Case{"{{ [1, 2, 3, 4][1:3] }} {{ 'hello'[::-1] }} {{ 'hello'[:2] }} {{ [1, 2, 3][-2:] }}", "{}", "[2, 3] olleh he [2, 3]"},
    Case{"{{ x is defined }} {{ y is defined }} {{ y is not defined }} {{ n is none }} {{ x is none }} {{ x is not none }}",
         R"({"x": 1, "n": null})", "True False True True False True"},
    Case{"{{ 4 is even }} {{ 3 is odd }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }} {{ 'a' is string }} {{ 1.5 is number }}"
         " {{ {} is mapping }} {{ 'abc' is lower }} {{ 2 is in [1, 2] }} {{ none is sameas none }}",
         "{}", "True True True False True True True True True True"},
    Case{"{% set d = {'a': 1, 'b': [1, x]} %}{{ d.b[1] }}{{ d['a'] }}{{ d|length }}", R"({"x": 7})", "712"},
    Case{"{% for i in range(3) %}{{ i }}{% endfor %} {{ range(1, 10, 3)|list }} {{ range(3, 0, -1)|list }}", "{}", "012 [1, 4, 7] [3, 2, 1]"},
    Case{"{{ dict(b=2, a=1) }} {{ '%s-%s' % (1, 'x') }} {{ '%.1f' % 2.25 }} {{ '%05.1f|%-4s|%3d' % (3.14159, 'ab', 7) }}", "{}",
         "{&#39;b&#39;: 2, &#39;a&#39;: 1} 1-x 2.2 003.1|ab  |  7"},
    Case{"{{ 'a,b'.split(',') }} [{{ ' x '.strip() }}] {{ 'AbC'.upper() }}{{ 'AbC'.lower() }} {{ 'f.pdf'.endswith('.pdf') }}"
         " {{ 'x y  z'.split() }} {{ 'ab'.startswith(('x', 'a')) }} {{ 'a-b'.replace('-', '+') }} {{ ', '.join(['p', 'q']) }}",
         "{}", "[&#39;a&#39;, &#39;b&#39;] [x] ABCabc True [&#39;x&#39;, &#39;y&#39;, &#39;z&#39;] True a+b p, q"},
    Case{"{{ d.get('a') }} {{ d.get('q', 5) }} {{ d.get('q') }} {{ d.keys()|list }} {{ d.values()|list }} {{ d.items()|list }}",
         R"({"d": {"a": 1}})", "1 5 None [&#39;a&#39;] [1] [[&#39;a&#39;, 1]]"}));

INSTANTIATE_TEST_SUITE_P(Filters, Syntax, ::testing::Values(
    Case{"{{ missing|default('d') }} [{{ ''|default('e') }}] {{ ''|default('e', true) }} {{ none|d('n', boolean=true) }} {{ 0|default(5) }}",
         "{}", "d [] e n 0"},
    Case{"{{ [1, 2]|length }} {{ 'héllo'|length }} {{ d|count }} {{ missing|length }}", R"({"d": {"a": 1}})", "2 5 1 0"},
    Case{"{{ 'hello world'|title }} {{ 'hELLO'|capitalize }} {{ 'x-ray (test)'|title }} [{{ '  pad  '|trim }}] {{ 'xxhixx'|trim('x') }}"
         " {{ 'MiXed'|upper }}{{ 'MiXed'|lower }}",
         "{}", "Hello World Hello X-Ray (Test) [pad] hi MIXEDmixed"},
    Case{"{{ [1, 'a', 2.5]|join(', ') }} {{ rows|join(',', attribute='n') }} {{ 'abc'|join('.') }}", R"({"rows": [{"n": 1}, {"n": 2}]})",
         "1, a, 2.5 1,2 a.b.c"},
    Case{"{{ 'aaa'|replace('a', 'b', 2) }} {{ 'a.b'|replace('.', '') }} {{ 'ab'|replace('', '-') }}", "{}", "bba ab -a-b-"},
    Case{"{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }} {{ 7|round }}"
         " {{ 0.25|round(1) }}",
         "{}", "2.0 4.0 2.67 3.0 2.0 7 0.2"},
    Case{"{{ '12'|int }} {{ '12.7'|int }} {{ 'x'|int }} {{ 'x'|int(-1) }} {{ 3.9|int }} {{ -3.9|int }} {{ '0x1A'|int(base=16) }}"
         " {{ '2.5'|float }} {{ 'q'|float }} {{ 3|float }} {{ none|int }} {{ true|int }}",
         "{}", "12 12 0 -1 3 -3 26 2.5 0.0 3.0 0 1"},
    Case{"{{ 5|string ~ 'x' }} {{ -3|abs }} {{ -2.5|abs }} {{ none|string }}", "{}", "5x 3 2.5 None"},
    Case{"{{ [3, 1, 2]|first }} {{ [3, 1, 2]|last }} {{ 'abc'|list }} {{ []|first }}|{{ 'xyz'|last }}", "{}",
         "3 2 [&#39;a&#39;, &#39;b&#39;, &#39;c&#39;] |z"},
    Case{"{{ [3, 1, 2]|sort }} {{ ['b', 'a', 'C']|sort }} {{ ['b', 'a', 'C']|sort(case_sensitive=true) }} {{ [3, 1, 2]|sort(reverse=true) }}",
         "{}", "[1, 2, 3] [&#39;a&#39;, &#39;b&#39;, &#39;C&#39;] [&#39;C&#39;, &#39;a&#39;, &#39;b&#39;] [3, 2, 1]"},
    Case{"{{ rows|sort(attribute='n', reverse=true)|map(attribute='id')|join }} {{ rows|sort(attribute='g,n')|map(attribute='id')|join }}",
         R"({"rows": [{"id": "a", "n": 2, "g": 1}, {"id": "b", "n": 3, "g": 0}, {"id": "c", "n": 1, "g": 1}]})", "bac bca"},
    Case{"{% for k, v in d|dictsort %}{{ k }}={{ v }};{% endfor %} {% for k, v in d|dictsort(by='value', reverse=true) %}{{ k }};{% endfor %}"
         " {{ d|dictsort|first }}",
         R"({"d": {"b": 1, "A": 2, "c": 0}})", "A=2;b=1;c=0; A;b;c; [&#39;A&#39;, 2]"},
    Case{"{{ 'hello world foo bar'|truncate(11) }} {{ 'hello world'|truncate(5, leeway=0) }} {{ 'hello world foo'|truncate(8, true, leeway=0) }}"
         " {{ 'short'|truncate(10) }} {{ 'hello world!'|truncate(9, end='…', leeway=0) }}",
         "{}", "hello... he... hello... short hello…"},
    Case{"{{ '%s has %d items (%.1f%%)'|format('cart', 3, 12.345) }} {{ '%(a)s/%(b)s'|format(a=1, b='x') }}", "{}",
         "cart has 3 items (12.3%) 1/x"},
    Case{"{{ [1, 2, 3, 4, 5]|batch(2)|list }} {{ [1, 2, 3]|batch(2, 0)|last }}", "{}", "[[1, 2], [3, 4], [5]] [3, 0]"},
    Case{"{{ rows|selectattr('ok')|map(attribute='n')|join(',') }} {{ rows|rejectattr('ok')|map(attribute='n')|join }}"
         " {{ rows|sum(attribute='n') }} {{ rows|selectattr('n', 'gt', 1)|list|length }} {{ rows|selectattr('n', '==', 3)|first }}",
         R"({"rows": [{"n": 1, "ok": true}, {"n": 2, "ok": false}, {"n": 3, "ok": true}]})",
         "1,3 2 6 2 {&#39;n&#39;: 3, &#39;ok&#39;: True}"},
    Case{"{{ [1, 2.5]|sum }} {{ [1, 2, 3]|select('odd')|list }} {{ ['a', 'b']|map('upper')|join }} {{ [1, 2]|sum(start=10) }}", "{}",
         "3.5 [1, 3] AB 13"},
    Case{"{{ [3, 1, 2]|min }} {{ [3, 1, 2]|max }} {{ ['a', 'A', 'b']|unique|list }} {{ [1, 2, 3]|reverse|list }} {{ 'abc'|reverse }}", "{}",
         "1 3 [&#39;a&#39;, &#39;b&#39;] [3, 2, 1] cba"},
    Case{"{{ 'a b/c&d'|urlencode }} {{ {'q': 'x y', 'n': 1}|urlencode }}", "{}", "a%20b/c%26d q=x+y&amp;n=1"}));

INSTANTIATE_TEST_SUITE_P(Statements, Syntax, ::testing::Values(
    Case{"{% for n in [1, 2, 3] %}{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %},{% endfor %}", "{}", "one,two,many,"},
    Case{"{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.first|int }}{{ loop.last|int }}{{ loop.length }} {% endfor %}",
         "{}", "103103 212003 321013 "},
    Case{"{% for x in [1, 2, 3] %}{{ loop.cycle('o', 'e') }}{{ loop.previtem|default('-') }}{{ loop.nextitem|default('-') }} {% endfor %}", "{}",
         "o-2 e13 o2- "},
    Case{"{% for x in [1, 2, 3, 4] if x is even %}{{ x }}/{{ loop.index }}/{{ loop.length }}{{ ',' if not loop.last }}{% endfor %}", "{}",
         "2/1/2,4/2/2"},
    Case{"{% for x in [] %}x{% else %}none{% endfor %} {% for x in missing %}x{% else %}undef{% endfor %} {% for x in [1] if x > 5 %}x{% else %}filtered{% endfor %}",
         "{}", "none undef filtered"},
    Case{"{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{% endfor %}{{ loop.index }};{% endfor %}", "{}", "121;122;"},
    Case{"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }};{% endfor %} {% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %}"
         " {% for p in d.items() %}{{ p[0] }}{{ p[1] }}{% endfor %} {% for k in d %}{{ k }}{% endfor %}",
         R"({"d": {"z": 1, "a": 2}})", "3;7; z1a2 z1a2 za"},
    Case{"{% for r in rows %}{{ r.name }}{{ ', ' if not loop.last }}{% endfor %}", R"({"rows": [{"name": "<a>"}, {"name": "b"}]})", "&lt;a&gt;, b"},
    Case{"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{{ x }}{% endfor %}{{ x }} {% if true %}{% set y = 5 %}{% endif %}{{ y }}"
         " {% for i in [1] %}{% endfor %}[{{ i }}]",
         "{}", "21 5 []"},
    Case{"{% for i in [1, 2] %}{% if loop.first %}{% set seen = 'x' %}{% endif %}[{{ seen }}]{% endfor %}", "{}", "[x][]"},
    Case{"{% set ns = namespace(n=0, found=false) %}{% for x in [1, 2, 3] %}{% if x == 2 %}{% set ns.found = true %}{% endif %}"
         "{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }} {{ ns.found }}",
         "{}", "6 True"},
    Case{"{% set a, b = 1, 2 %}{{ a }}{{ b }} {% set p = [3, 4] %}{% set c, d = p %}{{ c }}{{ d }}", "{}", "12 34"},
    Case{"{% set a = [1] %}{% set b = a %}{% set a = 5 %}{% set more = 'x' %}{{ b }} {{ a }}", "{}", "[1] 5"},
    Case{"{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]", "{}", "3[]"},
    Case{"{% filter upper %}hi {{ name }}{% endfilter %}", R"({"name": "bo"})", "HI BO"},
    Case{"{% raw %}{{ not }} {% if %}{% endraw %}", "{}", "{{ not }} {% if %}"},
    Case{"a{# comment {{ x }} {% if %} #}b", "{}", "ab"},
    Case{"{% macro tag(name, cls='c', body='') %}<{{ name }} class=\"{{ cls }}\">{{ body }}</{{ name }}>{% endmacro %}"
         "{{ tag('p') }}{{ tag('b', body='<x>') }}{{ tag('i', 'k') }}",
         "{}", "<p class=\"c\"></p><b class=\"c\">&lt;x&gt;</b><i class=\"k\"></i>"},
    Case{"{% macro m(a, b=a * 2) %}{{ a }}/{{ b }}{% endmacro %}{{ m(3) }} {{ m(3, 1) }}", "{}", "3/6 3/1"},
    Case{"{% macro m(a, b) %}[{{ b }}]{% endmacro %}{{ m(1) }} {% macro g() %}{{ ctx_var }}{% endmacro %}{{ g() }}", R"({"ctx_var": "G"})",
         "[] G"},
    Case{"{% macro count(n) %}{{ n }}{% if n > 0 %}{{ count(n - 1) }}{% endif %}{% endmacro %}{{ count(3) }}", "{}", "3210"}));

INSTANTIATE_TEST_SUITE_P(Whitespace, Syntax, ::testing::Values(
    Case{"a  {%- if true %} b {% endif -%}  c", "{}", "a b c"},
    Case{"[  {{- 'x' -}}  ]", "{}", "[x]"},
    Case{"<ul>\n{% for i in [1, 2] %}\n  <li>{{ i }}</li>\n{% endfor %}\n</ul>", "{}", "<ul>\n\n  <li>1</li>\n\n  <li>2</li>\n\n</ul>"},
    Case{"<ul>\n{%- for i in [1, 2] %}\n  <li>{{ i }}</li>\n{%- endfor %}\n</ul>", "{}", "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
    Case{"a {#- c -#} b {%- raw -%}  {{ r }}  {%- endraw -%} c", "{}", "ab{{ r }}c"},
    Case{"{{ {'a': {'b': 1}} }}", "{}", "{&#39;a&#39;: {&#39;b&#39;: 1}}"}));

// Values are borrowed, not copied, wherever possible; these exercise the cases where the
// thing borrowed from is a temporary or gets rebound (run under ASan to see them fail).
INSTANTIATE_TEST_SUITE_P(Lifetimes, Syntax, ::testing::Values(
    Case{"{% set ns = namespace(items=[]) %}{% for x in [1, 2, 3] %}{% set keep = ns.items %}{% set ns.items = ns.items + [x] %}"
         "{{ keep|length }}{% endfor %}{{ ns.items }}",
         "{}", "012[1, 2, 3]"},
    Case{"{{ (rows|sort(attribute='n'))[0].n }} {{ dict(a=dict(b='deep')).a.b }} {% set f = rows|sort(attribute='n')|first %}{{ f.n }}",
         R"({"rows": [{"n": 2}, {"n": 1}]})", "1 deep 1"},
    Case{"{% for r in rows|sort(attribute='n') %}{% set x = r %}{{ x.n }}{% endfor %} {% for k, v in dict(a=[1], b=[2])|dictsort %}{{ k }}{{ v[0] }}{% endfor %}",
         R"({"rows": [{"n": 2}, {"n": 1}]})", "12 a1b2"},
    Case{"{% macro m(v) %}{{ v.n }}{% endmacro %}{{ m(rows|first) }}{{ m(dict(n=5)) }}{{ m(v=rows[1:]|first) }}",
         R"({"rows": [{"n": 2}, {"n": 1}]})", "251"},
    Case{"{% set a = 'x' %}{% for i in [1, 2] %}{% set a = a ~ i %}{% set b = a %}{{ b }}{% endfor %}{{ a }}", "{}", "x1x2x"}));

// ---- errors: every failure names the template, line and column ----

struct ErrorCase {
    const char* source;
    const char* context;
    int line;
    int column;
    const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.source; }

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, NameTheTemplateLineAndColumn) {
    const ErrorCase& c = GetParam();
    try {
        render(c.source, c.context);
        FAIL() << "rendered without an error";
    } catch (const templating::TemplateError& e) {
        EXPECT_EQ(e.template_name, "<string>");
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.column, c.column);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(std::string(e.what()), "<string>:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": " + c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Syntax, Errors, ::testing::Values(
    ErrorCase{"{{ x|nofilter }}", "{}", 1, 6, "no filter named 'nofilter'"},
    ErrorCase{"<p>\n  {{ items | nope(1) }}\n</p>", "{}", 2, 14, "no filter named 'nope'"},
    ErrorCase{"{% if x %}\n  {% endfor %}", "{}", 2, 6,
              "unexpected 'endfor': the 'if' tag opened at line 1 needs '{% elif %}', '{% else %}' or '{% endif %}'"},
    ErrorCase{"{% for x in y %}\nbody", "{}", 2, 5,
              "unexpected end of template: the 'for' tag opened at line 1 needs '{% else %}' or '{% endfor %}'"},
    ErrorCase{"ok\n{{ 1 + }}", "{}", 2, 8, "unexpected '}}' in expression"},
    ErrorCase{"{{ f(1, }}", "{}", 1, 9, "unexpected '}}' in expression"},
    ErrorCase{"{% if (a %}x{% endif %}", "{}", 1, 10, "expected ')', found '%}'"},
    ErrorCase{"{% frobnicate %}", "{}", 1, 4, "unknown tag 'frobnicate'"},
    ErrorCase{"ab {{ 'abc }}", "{}", 1, 7, "unterminated string"},
    ErrorCase{"{{ x is frob }}", "{}", 1, 9, "no test named 'frob'"},
    ErrorCase{"x {# never closed", "{}", 1, 3, "unclosed comment: missing '#}'"},
    ErrorCase{"x {{ y ", "{}", 1, 3, "unclosed tag: missing '}}'"},
    ErrorCase{"{% if x %}{% extends 'b.html' %}{% endif %}", "{}", 1, 14, "'extends' must be at the top level of the template"},
    ErrorCase{"{% block a %}{% endblock %}\n{% block a %}{% endblock %}", "{}", 2, 10, "block 'a' is defined twice"},
    ErrorCase{"{% block a %}{% endblock b %}", "{}", 1, 26, "'endblock b' closes block 'a'"},
    ErrorCase{"{% macro m() %}{% endmacro n %}", "{}", 1, 28, "'endmacro n' closes macro 'm'"},
    ErrorCase{"{% macro m(a=1, b) %}{% endmacro %}", "{}", 1, 17, "parameter 'b' without a default follows one with a default"},
    ErrorCase{"{{ 'é' ~ x @ }}", "{}", 1, 12, "unexpected character '@'"}));

INSTANTIATE_TEST_SUITE_P(Runtime, Errors, ::testing::Values(
    ErrorCase{"\n  {{ foo() }}", "{}", 2, 6, "'foo' is undefined"},
    ErrorCase{"{{ x() }}", R"({"x": 1})", 1, 4, "'x' is not callable (it is an int)"},
    ErrorCase{"{{ 1 < 'a' }}", "{}", 1, 4, "cannot compare int with string"},
    ErrorCase{"{{ missing + 1 }}", "{}", 1, 12, "'missing' is undefined"},
    ErrorCase{"{{ missing.upper() }}", "{}", 1, 12, "cannot call .upper(): 'missing' is undefined"},
    ErrorCase{"{{ n.strip() }}", R"({"n": null})", 1, 6, "cannot call .strip() on none"},
    ErrorCase{"{{ 1 / 0 }}", "{}", 1, 6, "division by zero"},
    ErrorCase{"{% for x in n %}{% endfor %}", R"({"n": null})", 1, 13, "cannot iterate over none"},
    ErrorCase{"{% include 'missing.html' %}", "{}", 1, 4, "template 'missing.html' not found"},
    ErrorCase{"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "{}", 1, 34, "macro 'm' takes 1 argument, 2 given"},
    ErrorCase{"{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", "{}", 1, 34, "macro 'm' has no parameter 'b'"},
    ErrorCase{"{{ super() }}", "{}", 1, 4, "super() can only be called inside a block"},
    ErrorCase{"{% set ns = 1 %}{% set ns.a = 2 %}", "{}", 1, 20, "'ns' is not a namespace, so 'ns.a' cannot be set"},
    ErrorCase{"{% for a, b in [[1, 2, 3]] %}{% endfor %}", "{}", 1, 4, "cannot unpack a list of 3 items into 2 names"},
    ErrorCase{"{{ 'x'|truncate('long') }}", "{}", 1, 8, "length must be an integer, not string"},
    ErrorCase{"{{ missing|tojson }}", "{}", 1, 12, "filter 'tojson': 'missing' is undefined"},
    ErrorCase{"{{ 'abc'.nomethod() }}", "{}", 1, 10, "a string has no method 'nomethod'"}));

}  // namespace

#!/usr/bin/env python3
"""Drives prompt_probe: the three template syntaxes, partial variables,
sanitisation and the format table's errors."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check_probes import ProbeCase, Row, table  # noqa: E402


@table([
    Row("f-string hello", ["f-string", "Hello {name}!"], '{"name":"Ana"}', out="Hello Ana!"),
    Row("f-string braces need no values", ["f-string", "{{name}}"], out="{name}"),
    Row("f-string spaces around the name", ["f-string", "{ name }"], '{"name":"x"}', out="x"),
    Row("f-string unclosed runs to the end", ["f-string", "Hi {name"], '{"name":"Bo"}', out="Hi Bo"),
    Row("f-string values", ["f-string", "{f} {i} {b} {n} {big}"],
        '{"f":2.5,"i":7,"b":true,"n":null,"big":1e21}', out="2.5 7 true nil 1000000000000000000000"),
    Row("f-string missing value", ["f-string", "{x}"], out="args not defined: x", code=1),
    Row("f-string empty expression", ["f-string", "{}"], out="empty expression not allowed", code=1),
    Row("f-string single right brace", ["f-string", "a}"], out="single '}' is not allowed", code=1),
    Row("f-string single left brace at the end", ["f-string", "a{"], out="single '{' is not allowed", code=1),
    Row("unknown format", ["mustache", "x"],
        out="invalid template format, got: mustache, should be one of [f-string jinja2 text-template]", code=1),
    Row("text-template", ["text-template", "{{.name | upper}}{{range .l}} {{.}}{{end}}"],
        '{"name":"ana","l":[1,"b"]}', out="ANA 1 b"),
    Row("text-template missing key", ["text-template", "Hi {{.who}}"],
        re=r"^template execution failure: .*map has no entry for key \"who\"\n$", code=1),
    Row("text-template unclosed action", ["text-template", "Hi {{.who"],
        re=r"^template parse failure: .*unclosed action\n$", code=1),
    Row("text-template reads no environment", ["text-template", "{{env \"OPENAI_API_KEY\"}}"],
        env={"OPENAI_API_KEY": "sk-secret"}, re=r"^template parse failure: .*function \"env\" not defined\n$",
        code=1),
    Row("jinja2", ["jinja2", "{{ n * 2 }} {% for x in l %}{{ loop.index }}{{ x|upper }}{% endfor %}"],
        '{"n":4,"l":["a","b"]}', out="8 1A2B"),
    Row("jinja2 include is refused", ["jinja2", "{% include 'secrets.txt' %}"],
        out="template execution failure: line 1: template loading from filesystem disabled for security reasons",
        code=1),
    Row("partial variables fill in", ["f-string", "{a} {b} {c} {d}", "--partial", 'a="x"', "--partial", "b=2",
                                      "--partial", "c=2.5", "--partial", "d=false"], out="x 2 2.5 false"),
    Row("given value wins over a partial", ["f-string", "{a}", "--partial", 'a="partial"'], '{"a":"given"}',
        out="given"),
    Row("list partial", ["f-string", "{l}", "--partial", "l=[1,2]"],
        out='resolving partial values: invalid partial variable type: variable "l" has type []interface {}', code=1),
    Row("several bad partials in name order", ["f-string", "x", "--partial", "z={}", "--partial", "m=null"],
        out='resolving partial values: invalid partial variable type: variable "m" has type <nil>\n'
            'invalid partial variable type: variable "z" has type map[string]interface {}', code=1),
    Row("sanitised value", ["f-string", "<p>{v}</p>", "--sanitize"], '{"v":"<b>\\"x\\" & \'y\'</b>"}',
        out="<p>&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;</p>"),
    Row("sanitised dotted name passes", ["text-template", "{{index . \"user.name\"}}", "--sanitize"],
        '{"user.name":"<i>"}', out="&lt;i&gt;"),
    Row("sanitised bad name", ["f-string", "x", "--sanitize"], '{"1x":"a"}',
        out="template execution failure: template validation failure: invalid variable name: 1x", code=1),
    Row("sanitised name with a dash", ["f-string", "x", "--sanitize"], '{"a-b":"a"}',
        out="template execution failure: template validation failure: invalid variable name: a-b", code=1),
    Row("sanitised empty name", ["f-string", "x", "--sanitize"], '{"":"a"}',
        out="template execution failure: template validation failure: invalid variable name: ", code=1),
    Row("usage", ["f-string"], re=r"^usage: ", code=2),
])
class PromptProbe(ProbeCase):
    probe = "prompt_probe"


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""research_probe: the planner's steps from a model answer (JSON with or
without a fence, else one step per line, at most 10), and the DuckDuckGo
result blocks with redirect links unwrapped."""
import json
import unittest

from check_probes import ProbeCase, Row, table

FENCED = '```json\n{"plan": ["a", "b"]}\n```'
BARE = '  {"plan": ["only"]}  '
NUMBERED = "1. first\n\n2. second\n   3. third  \n"
BROKEN = '{\n  "plan": ["x",\n  "y"\n'
TWELVE = '{"plan": [%s]}' % ", ".join('"s%d"' % i for i in range(1, 13))
NO_PLAN = '{"steps": ["x"]}'
DDG = ("Title: One\nDescription: first hit\n"
       "URL: https://duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1&rut=x\n\n"
       "Title: Two\nDescription: second\nURL: https://example.org/plain\n\n")
NO_TITLE = "Description: orphan\n\nTitle: Late\nURL: https://x.org\n"



def compact(value):
    return json.dumps(value, separators=(",", ":"))


@table([
    Row("fenced_json", ["plan", "{tmp}/fenced"], out="a\nb"),
    Row("bare_json", ["plan", "{tmp}/bare"], out="only"),
    Row("numbered_lines", ["plan", "{tmp}/numbered"], out="1. first\n2. second\n3. third"),
    # Not JSON: the lines between the braces, the "plan" key line among them.
    Row("broken_json_lines", ["plan", "{tmp}/broken"], out='"plan": ["x",\n"y"'),
    Row("cut_to_ten", ["plan", "{tmp}/twelve"], out="\n".join("s%d" % i for i in range(1, 11))),
    Row("json_without_plan", ["plan", "{tmp}/noplan"], out=""),
    Row("ddg_unwrapped", ["ddg", "{tmp}/ddg"], out=compact([
        {"source": "duckduckgo", "title": "One", "url": "https://example.com/a?b=1", "content": "first hit",
         "score": 0.6},
        {"source": "duckduckgo", "title": "Two", "url": "https://example.org/plain", "content": "second",
         "score": 0.6}])),
    # A block without a title stays open and takes the following lines.
    Row("ddg_untitled_block_continues", ["ddg", "{tmp}/notitle"], out=compact([
        {"source": "duckduckgo", "title": "Late", "url": "https://x.org", "content": "orphan", "score": 0.6}])),
    Row("ddg_no_results_text", ["ddg", "{tmp}/none"], out="[]"),
    Row("missing_file", ["plan", "{tmp}/absent"], code=1, re=r"\S"),
    Row("usage", ["plan"], code=2),
    Row("unknown_mode", ["tavily", "{tmp}/fenced"], code=2),
])
class ResearchProbe(ProbeCase):
    probe = "research_probe"
    fixtures = {"fenced": FENCED, "bare": BARE, "numbered": NUMBERED, "broken": BROKEN, "twelve": TWELVE,
                "noplan": NO_PLAN, "ddg": DDG, "notitle": NO_TITLE,
                "none": "No good DuckDuckGo Search Results was found"}


if __name__ == "__main__":
    unittest.main()

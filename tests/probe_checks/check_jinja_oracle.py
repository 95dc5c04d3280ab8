#!/usr/bin/env python3
"""Renders every template of jinja_corpus.json with prompt_probe's "jinja2"
format and with Python's Jinja (the reference for the subset the engine
supports) and checks that both give the same text, or that both fail in the
same phase (a syntax error as "template parse failure: ", an error while
rendering as "template execution failure: "). Python's Jinja runs with its
default environment and a loader that refuses every template."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check_probes import peer_skip, probe_path, run_probe  # noqa: E402

try:
    import jinja2
except ImportError:  # python3-jinja2 comes from scripts/install-deps.sh
    jinja2 = None

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jinja_corpus.json")


class RefusingLoader(jinja2.BaseLoader if jinja2 else object):
    def get_source(self, environment, template):
        raise RuntimeError("template loading from filesystem disabled for security reasons")


def reference(template, values):
    """('text', output) or ('parse' | 'execution', message)."""
    env = jinja2.Environment(loader=RefusingLoader())
    try:
        compiled = env.from_string(template)
    except jinja2.TemplateSyntaxError as e:  # assertion errors (unknown filters) included
        return "parse", str(e)
    try:
        return "text", compiled.render(**values)
    except Exception as e:  # noqa: BLE001 - any render failure counts
        return "execution", "%s: %s" % (type(e).__name__, e)


class JinjaOracle(unittest.TestCase):
    def setUp(self):
        if jinja2 is None:
            peer_skip.missing("python3-jinja2 is not installed (scripts/install-deps.sh)")
        if not os.access(probe_path("prompt_probe"), os.X_OK):
            self.skipTest("prompt_probe is not built")


def add_cases():
    with open(CORPUS, encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        def test(self, case=case):
            kind, want = reference(case["template"], case["values"])
            res = run_probe("prompt_probe", ["jinja2", case["template"]], json.dumps(case["values"]))
            got = res.stdout.decode("utf-8")
            where = "template %r\nreference: %s %r\nprobe (exit %d): %r" % (
                case["template"], kind, want, res.returncode, got)
            if kind == "text":
                self.assertEqual(res.returncode, 0, where)
                self.assertEqual(got, want + "\n", where)
            else:
                self.assertEqual(res.returncode, 1, where)
                self.assertTrue(got.startswith("template %s failure: " % kind), where)
        name = "test_" + re.sub(r"\W+", "_", case["name"]).strip("_")
        assert not hasattr(JinjaOracle, name), name
        setattr(JinjaOracle, name, test)


add_cases()

if __name__ == "__main__":
    unittest.main()

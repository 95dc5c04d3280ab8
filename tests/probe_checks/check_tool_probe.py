#!/usr/bin/env python3
"""Drives tool_probe: the calculator, and the DuckDuckGo and Wikipedia tools
against the websearch stand-in (tests/peers/websearch, started here; "{web}"
in arguments is its URL)."""
import json
import os
import select
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from check_probes import ProbeCase, Row, table  # noqa: E402

PEER = os.path.join(os.path.dirname(HERE), "peers", "websearch", "websearch.py")
TEN = "".join("Title: Result %d\nDescription: Snippet %d\nURL: https://example.com/page%d\n\n" % (i, i, i)
              for i in range(1, 11))


class WebPeer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, PEER, "--port", "0"], stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("websearch stand-in did not start: %r" % line)
        self.url = "http://127.0.0.1:%d" % int(line.split()[2])

    def requests(self):
        with urllib.request.urlopen(self.url + "/_requests") as r:
            return json.load(r)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


class WebCase(ProbeCase):
    probe = "tool_probe"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.web = WebPeer()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        super().tearDownClass()

    def subst(self, text):
        return super().subst(text).replace("{web}", self.web.url)


@table([
    Row("two plus two", ["calculator", "2 + 2"], out="4"),
    Row("math names are plain", ["calculator", "sqrt(16) * 3"], out="12.0"),
    Row("no math module", ["calculator", "math.sqrt(16)"], re=r"^error from evaluator: input:1:1: undefined: math\n$"),
    Row("strings print quoted", ["calculator", "'a' * 3"], out='"aaa"'),
    Row("huge repetition is bounded", ["calculator", "'x' * 1000000000"],
        out="error from evaluator: input:1:5: exceeded the limit of 1048576 bytes of strings and lists"),
    Row("usage", ["calculator"], re=r"^usage: ", code=2),
])
class CalculatorProbe(ProbeCase):
    probe = "tool_probe"


@table([
    Row("ten results in page order", ["duckduckgo", "--base-url", "{web}", "--max", "50", "ten"], out=TEN),
    Row("maximum 0 takes one", ["duckduckgo", "--base-url", "{web}", "--max", "0", "ten"],
        out="Title: Result 1\nDescription: Snippet 1\nURL: https://example.com/page1\n\n"),
    Row("uddg link decoded", ["duckduckgo", "--base-url", "{web}", "escaped"],
        out="Title: A & B\nDescription: about a b\nURL: https://example.com/a b?x=1&y=2\n\n"),
    Row("plain link unescaped as a query value", ["duckduckgo", "--base-url", "{web}", "plain link"],
        out="Title: Plain\nDescription: s\nURL: https://example.org/plain path\n\n"),
    Row("malformed escape fails", ["duckduckgo", "--base-url", "{web}", "malformed"],
        out='invalid URL escape "%2G"', code=1),
    Row("status 202", ["duckduckgo", "--base-url", "{web}", "accepted"],
        out="duckduckgo api responded with 202: <html>try again later</html>", code=1),
    Row("no web-result", ["duckduckgo", "--base-url", "{web}", "no results"],
        out="No good DuckDuckGo Search Results was found"),
    Row("unreachable", ["duckduckgo", "--base-url", "http://127.0.0.1:1", "x"],
        re=r'^get http://127\.0\.0\.1:1/html/\?q=x error: Get "http://127\.0\.0\.1:1/html/\?q=x": ', code=1),
    Row("extracts cut and joined", ["wikipedia", "--base-url", "{web}", "two pages"], out="a" * 2000 + "b" * 100),
    Row("top-k 1", ["wikipedia", "--base-url", "{web}", "--top-k", "1", "two pages"], out="a" * 2000),
    Row("cut at a character boundary", ["wikipedia", "--base-url", "{web}", "--max-chars", "1999", "multibyte"],
        out="\u00e9" * 999),
    Row("page missing from the map", ["wikipedia", "--base-url", "{web}", "missing page"],
        out="unexpected result from wikipedia api", code=1),
    Row("no hit", ["wikipedia", "--base-url", "{web}", "nothing"], out="no wikipedia pages found"),
    Row("error status", ["wikipedia", "--base-url", "{web}", "failing"],
        out="doing response in wikipedia: unexpected status 503", code=1),
])
class WebToolsProbe(WebCase):
    pass


class WebToolsRequests(WebCase):
    def test_query_forms(self):
        self.check_row(Row("ddg", ["duckduckgo", "--base-url", "{web}", "a b&c"], out="No good DuckDuckGo Search Results was found"))
        self.check_row(Row("wiki", ["wikipedia", "--base-url", "{web}", "two pages"], re="^a"))
        log = self.web.requests()
        self.assertEqual(log[-4]["query"], "q=a+b%26c")
        self.assertEqual(log[-3]["query"], "action=query&format=json&list=search&srlimit=2&srsearch=two+pages")
        self.assertEqual(log[-2]["query"], "action=query&format=json&pageids=101&prop=extracts")
        self.assertTrue(log[-1]["headers"]["user-agent"].startswith("tool_probe ruvo/"))


if __name__ == "__main__":
    unittest.main(verbosity=1)

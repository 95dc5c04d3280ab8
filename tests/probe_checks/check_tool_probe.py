#!/usr/bin/env python3
"""Drives tool_probe: the calculator, the DuckDuckGo and Wikipedia tools
against the websearch stand-in (tests/peers/websearch, started here; "{web}"
in arguments is its URL), and the web scraper against the fixture site
(tests/peers/website; "{site}" is its URL). The scraper's Markdown is read
back with the cmark-gfm command (skipped when it is not installed)."""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import unittest
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from check_probes import ProbeCase, Row, peer_skip, run_probe, table  # noqa: E402

PEERS = os.path.join(os.path.dirname(HERE), "peers")
PEER = os.path.join(PEERS, "websearch", "websearch.py")
SITE = os.path.join(PEERS, "website", "site.py")
TEN = "".join("Title: Result %d\nDescription: Snippet %d\nURL: https://example.com/page%d\n\n" % (i, i, i)
              for i in range(1, 11))


class WebPeer:
    def __init__(self, script=PEER, log="/_requests"):
        self.log = log
        self.proc = subprocess.Popen([sys.executable, script, "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("websearch stand-in did not start: %r" % line)
        self.url = "http://127.0.0.1:%d" % int(line.split()[2])

    def requests(self):
        with urllib.request.urlopen(self.url + self.log) as r:
            return json.load(r)

    def clear(self):
        urllib.request.urlopen(urllib.request.Request(self.url + self.log, method="DELETE")).close()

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


SCRAPER_ERROR = "scraper could not read URL, or scraping is not allowed for provided URL: "
ALLOW = ["--allow", "127.0.0.0/8"]
ABOUT = "Page URL: {site}/about\nPage Title: About\n\nPage Content (Markdown):\n## About\n\nBack [home]({site}/).\n" \
        "Link: /\n\nScraped Links:\n{site}/about"


def markdown_tree(md):
    """The cmark-gfm XML tree of a Markdown text (with GFM tables)."""
    out = subprocess.run(["cmark-gfm", "-e", "table", "-t", "xml"], input=md.encode(), stdout=subprocess.PIPE,
                         check=True).stdout
    return ET.fromstring(out)


def local(tag):
    return tag.split("}")[-1]


class ScraperProbe(ProbeCase):
    probe = "tool_probe"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.site = WebPeer(SITE, "/_site/requests")

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        super().tearDownClass()

    def subst(self, text):
        return super().subst(text).replace("{site}", self.site.url)

    def scrape(self, *args, code=0):
        self.site.clear()
        res = run_probe(self.probe, ["scraper"] + [self.subst(a) for a in args])
        out = res.stdout.decode()
        self.assertEqual(res.returncode, code, out + res.stderr.decode())
        return out[:-1] if out.endswith("\n") else out

    def test_assistant_settings_read_one_page(self):
        out = self.scrape("--sync", "--max-pages", "1", *ALLOW, "{site}/")
        site = self.site.url
        head = "Page URL: %s/\nPage Title: Fixture Home\nPage Description: A fixture site for the scraper\n\n" \
               "Page Content (Markdown):\n" % site
        self.assertTrue(out.startswith(head), out)
        md, rest = out[len(head):].split("\nLink: ", 1)
        links = ["/about", site + "/dup", "/dup", "docs/../Login", "/user/login", "/missing", "/files/report.pdf",
                 "http://other.example/page", "/moved", "/app", "#top"]
        self.assertEqual(rest, "\nLink: ".join(links) + "\nError following link /dup: URL already visited"
                         "\n\nScraped Links:\n" + site + "/")
        # Same-host links were asked for and aborted: only the start page was fetched.
        self.assertEqual([r["path"] for r in self.site.requests()], ["/"])
        if not shutil.which("cmark-gfm"):
            peer_skip.missing("cmark-gfm is not installed (scripts/install-deps.sh)")
        tree = markdown_tree(md)
        tables = [e for e in tree.iter() if local(e.tag) == "table"]
        self.assertEqual(len(tables), 1)
        rows = [[("".join(t.text or "" for t in cell.iter() if local(t.tag) == "text"),
                  [a.get("destination") for a in cell.iter() if local(a.tag) == "link"])
                 for cell in row] for row in tables[0]]
        self.assertEqual(rows, [[("Item", []), ("Price", []), ("Link", [])],
                                [("Tea", []), ("3", []), ("again", [site + "/dup"])],
                                [("Cake", []), ("5", []), ("sign in", [site + "/Login"])]])
        destinations = [e.get("destination") for e in tree.iter() if local(e.tag) == "link"]
        self.assertIn(site + "/about", destinations)
        self.assertIn("http://other.example/page", destinations)
        self.assertTrue(all(d.startswith("http") or d.startswith("#") for d in destinations), destinations)

    def test_defaults_crawl_the_site_two_at_a_time(self):
        out = self.scrape("--delay", "1", *ALLOW, "{site}/")
        log = sorted(self.site.requests(), key=lambda r: r["begin"])
        paths = [r["path"] for r in log]
        self.assertEqual(sorted(paths), sorted(["/", "/about", "/dup", "/Login", "/missing", "/files/report.pdf",
                                                "/moved", "/target", "/app"]))
        self.assertNotIn("/user/login", paths)
        # The redirect and its target are one request of the crawler, holding one slot.
        moved = next(r for r in log if r["path"] == "/moved")
        target = next(r for r in log if r["path"] == "/target")
        log = sorted([r for r in log if r is not moved and r is not target]
                     + [{"path": "/moved -> /target", "begin": moved["begin"], "end": target["end"]}],
                     key=lambda r: r["begin"])
        for i, r in enumerate(log):
            # Requests still holding their slot (running, or within the delay after) when this one began.
            holding = [q for q in log[:i] if q["end"] + 1.0 - 0.05 > r["begin"]]
            self.assertLessEqual(len(holding), 1, "%s began while %s held both slots" % (r["path"], holding))
        scraped = out.split("\n\nScraped Links:\n")[1].split("\n")
        site = self.site.url
        self.assertEqual(sorted(scraped), sorted(site + p for p in ["/", "/about", "/dup", "/Login", "/target", "/app"]))

    def test_sync_crawl_reports_what_it_could_not_follow(self):
        out = self.scrape("--sync", "--delay", "0", *ALLOW, "{site}/")
        self.assertIn("\nError following link /missing: Not Found", out)
        self.assertNotIn("report.pdf:", out)
        self.assertEqual(len(re.findall(r"^Page URL: ", out, re.M)), 6)
        self.assertNotIn("Page URL: %s/files/report.pdf" % self.site.url, out)
        scraped = out.split("\n\nScraped Links:\n")[1].split("\n")
        pages = re.findall(r"^Page URL: (\S+)", out, re.M)
        self.assertEqual(sorted(scraped), sorted(pages))
        self.assertIn("Page URL: %s/target" % self.site.url, out)  # reached through the redirect

    def test_markdown_fall_back(self):
        out = self.scrape("--sync", "--max-pages", "1", *ALLOW, "{site}/app")
        self.assertEqual(out, "Page URL: %s/app\nPage Title: App\nHeaders:\nApp shell\nContent:\nLoading the app.\n\n"
                              "Scraped Links:\n%s/app" % (self.site.url, self.site.url))

    def test_address_extraction(self):
        about = self.subst(ABOUT)
        cases = [
            ("blanks around", "  {site}/about \n"),
            ("json url with blanks", '{"url": "  {site}/about  "}'),
            ("json with a number", '{"url": "{site}/about", "n": 1}'),
        ]
        for name, given in cases:
            self.assertEqual(self.scrape("--sync", "--max-pages", "1", *ALLOW, given), about, name)
        out = self.scrape("--sync", "--max-pages", "1", *ALLOW, '{"link": "{site}/about?a=1,b=2"}')
        self.assertTrue(out.startswith("Page URL: %s/about?a=1,b=2\n" % self.site.url), out)
        sentence = self.subst("Please read {site}/about")
        self.assertEqual(self.scrape("--sync", *ALLOW, sentence, code=1),
                         SCRAPER_ERROR + 'parse "%s": invalid URI for request' % sentence)

    def test_own_network_refused(self):
        for address in ("{site}/", self.site.url.replace("127.0.0.1", "localhost") + "/"):
            self.assertEqual(self.scrape(address, code=1), SCRAPER_ERROR + "address not allowed")
            self.assertEqual(self.scrape("--sync", address, code=1), SCRAPER_ERROR + "address not allowed")
        self.assertEqual(self.scrape("file:///etc/passwd", code=1), SCRAPER_ERROR + "address not allowed")
        self.assertEqual(self.site.requests(), [])


if __name__ == "__main__":
    unittest.main(verbosity=1)

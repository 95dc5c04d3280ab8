#!/usr/bin/env python3
"""connector_probe run --connector rss|hugo_site over feed and site-index
fixtures (tests/peers/feeds) served by python3 -m http.server."""
import hashlib
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import unittest

from check_probes import ROOT, ProbeCase, run_probe

FEEDS = os.path.join(ROOT, "tests", "peers", "feeds")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Failing(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<h1>boom</h1>"
        self.send_response(500)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class FeedCase(ProbeCase):
    probe = "connector_probe"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                       "--directory", FEEDS], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      text=True)
        line = cls.server.stdout.readline()
        port = re.search(r"port (\d+)", line)
        if not port:
            cls.server.kill()
            raise RuntimeError("http.server did not start: %r" % line)
        cls.base = "http://127.0.0.1:%s" % port.group(1)
        cls.failing = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Failing)
        threading.Thread(target=cls.failing.serve_forever, daemon=True).start()
        cls.failing_url = "http://127.0.0.1:%d/feed.xml" % cls.failing.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.failing.shutdown()
        cls.failing.server_close()
        cls.server.kill()
        cls.server.wait()
        cls.server.stdout.close()
        super().tearDownClass()

    def run_connector(self, name, urls):
        r = run_probe(self.probe, ["run", "--connector", name, "--config", json.dumps({"urls": urls})])
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def docs(self, name, urls):
        code, out, err = self.run_connector(name, urls)
        self.assertEqual(code, 0, out + err[-3000:])
        return [json.loads(line) for line in out.splitlines()], err


class RSS(FeedCase):
    def test_rss_and_atom_items_with_a_failing_feed_between(self):
        docs, err = self.docs("rss", [self.base + "/rss.xml", self.failing_url, self.base + "/not-a-feed.html",
                                      self.base + "/atom.xml"])
        self.assertIn("Failed to parse RSS feed from URL [%s]" % self.failing_url, err)
        self.assertIn("/not-a-feed.html]", err)
        by_title = {d["title"]: d for d in docs}
        self.assertEqual(sorted(by_title), ["No guid", "Note one", "Release 1.0"])

        release = by_title["Release 1.0"]
        self.assertEqual(release["id"], md5("rss-probe-release-1"))
        self.assertEqual(release["type"], "rss")
        self.assertEqual(release["icon"], "default")
        self.assertEqual(release["summary"], "The first release.")
        self.assertEqual(release["content"], "<p>Everything about 1.0.</p>")
        self.assertEqual(release["url"], "https://blog.example/release-1")
        self.assertEqual(release["tags"], ["release", "news"])
        self.assertEqual(release["owner"]["username"], "Ann")
        self.assertEqual(release["source"], {"type": "connector", "name": "probe", "id": "probe"})
        self.assertTrue(release["created"].startswith("2024-01-02T09:00:00"), release["created"])
        self.assertEqual(release["updated"], release["created"])

        self.assertEqual(by_title["No guid"]["id"], md5("rss-probe-https://blog.example/no-guid"))
        self.assertNotIn("owner", by_title["No guid"])

        note = by_title["Note one"]
        self.assertEqual(note["id"], md5("rss-probe-urn:acme:note:1"))
        self.assertTrue(note["updated"].startswith("2024-02-01T08:30:00"), note["updated"])
        self.assertTrue(note["created"].startswith("2024-01-05T08:00:00"), note["created"])
        self.assertEqual(note["url"], "https://notes.example/1")

    def test_no_urls_sends_nothing(self):
        docs, _ = self.docs("rss", [])
        self.assertEqual(docs, [])


class HugoSite(FeedCase):
    def test_index_entries_resolve_from_the_site_root(self):
        seed = self.base + "/sub/index.json"
        docs, err = self.docs("hugo_site", [seed, self.base + "/sub/empty.json"])
        self.assertIn("fetched 0 docs from hugo site", err)
        urls = [d["url"] for d in docs]
        self.assertEqual(urls, [self.base + "/docs/a", self.base + "/docs/b/", "https://elsewhere.example/c"])
        a = docs[0]
        self.assertEqual(a["id"], md5("hugo_site-probe-" + self.base + "/docs/a"))
        self.assertEqual((a["type"], a["icon"], a["lang"], a["tags"]), ("web_page", "web", "en", ["x", "y"]))
        self.assertEqual((a["category"], a["subcategory"], a["summary"]), ("docs", "guides", "sa"))
        self.assertTrue(a["created"].startswith("2024-01-01T00:00:00"))
        self.assertNotIn("updated", a)

    def test_an_index_that_is_no_json_array_fails_the_run(self):
        code, out, err = self.run_connector("hugo_site", [self.base + "/not-a-feed.html"])
        self.assertEqual(code, 1, out + err[-2000:])
        self.assertTrue(out.startswith("Failed to parse JSON: "), out)

    def test_an_unreachable_index_fails_the_run(self):
        code, out, err = self.run_connector("hugo_site", ["http://127.0.0.1:1/index.json"])
        self.assertEqual(code, 1, out + err[-2000:])


if __name__ == "__main__":
    unittest.main()

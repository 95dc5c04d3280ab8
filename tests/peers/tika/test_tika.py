#!/usr/bin/env python3
"""Conformance of the stand-in text-extraction server: the answers of
PUT /tika (text, XHTML pages) and PUT /unpack/all (a ZIP) for made-up PDFs,
images and text, and its controls."""
import html
import io
import os
import re
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402
from harness import TikaProcess, missing_tools  # noqa: E402


class StandinTika(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if missing_tools():
            raise unittest.SkipTest("not installed: %s (scripts/install-deps.sh)" % ", ".join(missing_tools()))
        cls.tika = TikaProcess()
        cls.png = fixtures.text_png("HELLO 42")
        cls.pdf = fixtures.make_pdf([(["Alpha page"], None), (["Beta page"], cls.png), (["Gamma"], None)])

    @classmethod
    def tearDownClass(cls):
        cls.tika.stop()

    def setUp(self):
        self.tika.reset()

    def put(self, path, body, accept=None):
        return self.tika.call("PUT", path, body, {"Accept": accept} if accept else {})

    def test_pdf_as_pages_with_embedded_images(self):
        status, headers, body = self.put("/tika", self.pdf, "text/html")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers["content-type"])
        html = body.decode()
        pages = html.split('<div class="page">')[1:]
        self.assertEqual(len(pages), 3)
        self.assertIn("Alpha page", pages[0])
        self.assertIn('<img src="embedded:image0.png"', pages[1])
        self.assertNotIn("<img", pages[0] + pages[2])

    def test_pdf_and_image_as_text(self):
        status, _, body = self.put("/tika", self.pdf, "text/plain")
        self.assertEqual(status, 200)
        text = body.decode()
        self.assertLess(text.index("Alpha page"), text.index("Beta page"))
        status, _, body = self.put("/tika", self.png, "text/plain")
        self.assertEqual((status, body.decode().strip()), (200, "HELLO 42"))
        status, _, body = self.put("/tika", "plain <text> é".encode(), "text/html")
        self.assertIn("plain &lt;text&gt; é", body.decode())

    def test_unpack_all_holds_images_text_and_metadata(self):
        status, headers, body = self.put("/unpack/all", self.pdf)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/zip")
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertEqual(sorted(z.namelist()), ["__METADATA__", "__TEXT__", "image0.png"])
            self.assertTrue(z.read("image0.png").startswith(b"\x89PNG"))
            self.assertIn("Gamma", z.read("__TEXT__").decode())

    def test_faults_and_request_log(self):
        self.tika.fault("^/tika$", status=422, body=b"nope")
        self.assertEqual(self.put("/tika", b"x", "text/plain")[:1], (422,))
        self.assertEqual(self.put("/tika", b"x", "text/plain")[2], b"x")
        log = self.tika.requests()
        self.assertEqual([(r["method"], r["path"], r["length"]) for r in log], [("PUT", "/tika", 1)] * 2)
        self.assertEqual(log[0]["headers"]["accept"], "text/plain")
        self.assertEqual(self.tika.call("GET", "/tika")[0], 200)
        self.assertEqual(self.put("/nowhere", b"x")[0], 404)

    def test_a_delay_only_fault_answers_as_usual(self):
        self.tika.delay("^/tika$", 300)
        started = time.monotonic()
        status, _, body = self.put("/tika", b"plain words", "text/plain")
        self.assertEqual((status, body), (200, b"plain words"))
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_html_and_spreadsheets_as_their_text(self):
        page = (b'\xef\xbb\xbf<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN">\n<html><head>'
                b'<title>Head only</title><style>p { color: red }</style><script>var hidden = 1;</script></head>'
                b'<body><h1>Animals</h1><p>The numbat &amp; the <b>quokka</b>.</p>'
                b'<script type="text/javascript">alert("x")</script><noscript>no script</noscript></body></html>')
        cases = [
            ("html", page, ["Animals", "The numbat & the quokka."],
             ["<", "DOCTYPE", "color", "hidden", "alert", "Head only", "no script"]),
            ("html without doctype", b"<html><body><p>first</p><p>second</p></body></html>", ["first", "second"], ["<p>", "firstsecond"]),
            ("xlsx", fixtures.make_xlsx([[["Region", "Revenue"], ["north", "wallabyword"]], [["second sheet"]]]),
             ["Region\tRevenue", "north\twallabyword", "second sheet"], []),
            ("ods", fixtures.make_ods([["Region", "bilbyword"]]), ["Region\tbilbyword"], []),
        ]
        for name, body, present, absent in cases:
            for accept in ("text/plain", "text/html"):
                status, _, reply = self.put("/tika", body, accept)
                self.assertEqual(status, 200, "%s %s: %s" % (name, accept, reply))
                text = reply.decode()
                if accept == "text/html":
                    text = html.unescape(re.sub(r"<[^>]+>", "", text.split("<body>", 1)[1]))
                for want in present:
                    self.assertIn(want, text, "%s %s" % (name, accept))
                for unwanted in absent:
                    self.assertNotIn(unwanted, text, "%s %s" % (name, accept))

    def test_a_damaged_spreadsheet_names_the_failing_step(self):
        status, _, body = self.put("/tika", b"PK\x03\x04" + fixtures.make_xlsx([[["a"]]])[4:200], "text/plain")
        self.assertEqual(status, 422, body)
        self.assertNotIn(b"pdfimages", body)

    def test_broken_pdf_is_refused(self):
        status, _, body = self.put("/tika", b"%PDF-1.4 broken", "text/html")
        self.assertEqual(status, 422, body)


if __name__ == "__main__":
    unittest.main()

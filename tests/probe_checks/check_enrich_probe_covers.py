#!/usr/bin/env python3
"""enrich_probe with generate_document_cover on local_fs file documents: an
image's cover and thumbnail, a Markdown page photographed by the headless
browser (which fetches nothing), a PDF through the real pdftoppm, an
unsupported type and an office converter that hangs."""
import http.server
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile
import zlib

from check_probes import peer_skip, probe_path, run_probe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "tika"))
import fixtures  # noqa: E402

RED, GREEN, BLUE = (255, 0, 0), (0, 255, 0), (0, 0, 255)


def png(width, height, colour_at):
    """An RGB PNG whose pixel colours come from colour_at(x) (columns)."""
    row = b"\x00" + b"".join(bytes(colour_at(x)) for x in range(width))
    raw = row * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def docx(text):
    """A one-paragraph Word document in large type."""
    w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/'
                   '2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-'
                   'package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
                   'officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
                   'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="%s"><w:body><w:p><w:r><w:rPr>'
                   '<w:sz w:val="96"/></w:rPr><w:t>%s</w:t></w:r></w:p></w:body></w:document>' % (w, text))
    return buf.getvalue()


def decoded(path):
    """(width, height, rows of RGB tuples) of an image, decoded by libvips."""
    def field(name):
        return int(subprocess.run(["vipsheader", "-f", name, path], check=True, stdout=subprocess.PIPE).stdout)

    width, height, bands = field("width"), field("height"), field("bands")
    with tempfile.TemporaryDirectory() as d:
        raw = os.path.join(d, "pixels.raw")
        subprocess.run(["vips", "rawsave", path, raw], check=True)
        with open(raw, "rb") as f:
            data = f.read()
    rows = [[tuple(data[(y * width + x) * bands:(y * width + x) * bands + 3]) for x in range(width)]
            for y in range(height)]
    return width, height, rows


def near(c, want, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(c, want))


class CountingServer:
    """A local HTTP server that counts the requests it gets."""

    def __init__(self):
        self.count = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.count += 1
                body = png(4, 4, lambda x: RED)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class EnrichProbeCovers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(probe_path("enrich_probe"), os.X_OK):
            raise unittest.SkipTest("enrich_probe is not built")
        missing = [t for t in ("vips", "vipsheader", "pdftoppm", "chromium") if not shutil.which(t)]
        if missing:
            peer_skip.missing("not installed: %s (scripts/install-deps.sh)" % ", ".join(missing))

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="enrich-covers-root-")
        self.tmp = tempfile.mkdtemp(prefix="enrich-covers-tmp-")
        self.blobs = tempfile.mkdtemp(prefix="enrich-covers-blobs-")
        for d in (self.root, self.tmp, self.blobs):
            self.addCleanup(shutil.rmtree, d, True)

    def doc(self, name, data, **fields):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        d = {"id": "doc-" + name, "title": name, "type": "file", "source": {"id": "fs"}, "url": path}
        d.update(fields)
        return d

    def run_probe(self, doc, extra=(), env=None, timeout=None):
        ds = json.dumps({"id": "fs", "connector": {"id": "local_fs", "config": {"paths": [self.root]}}})
        full_env = {"TMPDIR": self.tmp}
        full_env.update(env or {})
        res = run_probe("enrich_probe", ["--datasource", ds, "--blobs", self.blobs] + list(extra) +
                        ["generate_document_cover", "{}"], json.dumps([doc]), env=full_env,
                        **({"timeout": timeout} if timeout else {}))
        err = res.stderr.decode("utf-8", "replace")
        self.assertEqual(res.returncode, 0, res.stdout.decode() + err)
        out = json.loads(res.stdout)
        self.assertIsNone(out["error"], err)
        return out["messages"][0], err

    def blob(self, ref):
        self.assertTrue(ref.startswith("attachment://"), ref)
        path = os.path.join(self.blobs, ref[len("attachment://"):])
        self.assertTrue(os.path.isfile(path), ref)
        return path

    def test_image_cover_shows_the_centre_and_thumbnail_the_whole(self):
        # The cover keeps the middle 1778 px: the 80 px red and blue edges go.
        bands = png(2000, 1000, lambda x: RED if x < 80 else BLUE if x >= 1920 else GREEN)
        out, err = self.run_probe(self.doc("bands.png", bands))
        width, height, rows = decoded(self.blob(out["cover"]))
        self.assertEqual((width, height), (320, 180), err)
        self.assertTrue(all(near(c, GREEN, 12) for row in rows for c in row), "the cover shows only green")
        width, height, rows = decoded(self.blob(out["thumbnail"]))
        self.assertEqual((width, height), (640, 320))
        self.assertTrue(near(rows[160][5], RED, 12) and near(rows[160][634], BLUE, 12))
        self.assertEqual(os.listdir(self.tmp), [], "working directories are removed")

    def test_markdown_cover_fetches_nothing(self):
        server = CountingServer()
        self.addCleanup(server.stop)
        url = "http://127.0.0.1:%d/pic.png" % server.port
        text = "# Title\n\nSome text ![pic](%s)\n\n![big](%s?2)\n" % (url, url)
        out, err = self.run_probe(self.doc("notes.md", text.encode()))
        self.assertIn("cover", out, err)
        width, height, rows = decoded(self.blob(out["cover"]))
        self.assertEqual((width, height), (320, 180), err)
        heading = [c for row in rows[:40] for c in row if near(c, (0x03, 0x66, 0xD6), 40)]
        self.assertTrue(heading, "the heading's colour in the top rows")
        self.assertFalse([c for row in rows[100:] for c in row if near(c, (0x03, 0x66, 0xD6), 40)])
        self.assertNotIn("thumbnail", out)
        self.assertEqual(server.count, 0, "the page made a request")
        self.assertEqual(os.listdir(self.tmp), [])

    def test_pdf_cover_through_pdftoppm(self):
        pdf = fixtures.make_pdf([(["First page"], None), (["Second page"], None)])
        out, err = self.run_probe(self.doc("report.pdf", pdf))
        width, height, rows = decoded(self.blob(out["cover"]))
        self.assertEqual((width, height), (320, 180), err)
        self.assertTrue(any(sum(c) < 300 for row in rows for c in row), "the page's text is on the cover")
        self.assertNotIn("thumbnail", out)

    def test_office_cover_through_soffice(self):
        if not shutil.which("soffice"):
            peer_skip.missing("soffice is not installed (scripts/install-deps.sh)")
        # soffice's first start builds its profile: on a loaded two-core
        # machine that alone can take a minute. The probe's own limit for
        # the converter (120 s) ends a hung one, so the test waits past it
        # and a failure shows the probe's output.
        out, err = self.run_probe(self.doc("letter.docx", docx("Hello cover")), timeout=240)
        self.assertIn("cover", out, err)
        width, height, rows = decoded(self.blob(out["cover"]))
        self.assertEqual((width, height), (320, 180))
        self.assertTrue(any(sum(c) < 300 for row in rows for c in row), "the text is on the cover")
        self.assertEqual(os.listdir(self.tmp), [], "the converter's profile is removed")

    def test_unsupported_type_keeps_the_old_cover(self):
        doc = self.doc("notes.txt", b"plain text", cover="attachment://old-cover")
        out, err = self.run_probe(doc)
        self.assertEqual(out, doc)
        self.assertIn("unsupported file type for cover generation: .txt", err)
        self.assertEqual(os.listdir(self.blobs), [])

    def test_hanging_office_converter_is_killed(self):
        bin_dir = tempfile.mkdtemp(prefix="enrich-covers-bin-")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        pid_file = os.path.join(bin_dir, "pid")
        fake = os.path.join(bin_dir, "soffice")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho $$ > %s\nexec sleep 1000000\n" % pid_file)
        os.chmod(fake, 0o755)
        doc = self.doc("deck.pptx", b"PK\x03\x04", cover="attachment://old-cover")
        out, err = self.run_probe(doc, ["--cover-step-limit", "1s"],
                                  env={"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
        self.assertEqual(out, doc)
        self.assertIn("soffice conversion failed", err)
        with open(pid_file) as f:
            pid = int(f.read())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)


if __name__ == "__main__":
    unittest.main()

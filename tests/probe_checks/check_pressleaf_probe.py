#!/usr/bin/env python3
"""Drives pressleaf_probe (the Markdown-to-PDF renderer): the HTML of a
fixture with headings, a table, code, a highlight and a formula; its PDF
through the real Chromium (page sizes, cover and table of contents read back
with poppler's tools, no browser process left); a page that would load an
image from a local HTTP server loads nothing; the input checks."""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check_probes import peer_skip, probe_path, run_probe  # noqa: E402

FIXTURE = """# Report

## Findings

| a | b |
|---|---|
| 1 | 2 |

```python
def f(x):
    return x * 2
```

A ==marked== word and $x$ inline.

### Details

More text.
"""

CHROMIUM = shutil.which("chromium") or (os.path.exists("/usr/bin/chromium") and "/usr/bin/chromium")
# The browser's sandbox cannot start as root (a container, CI).
BROWSER_ENV = {"PRESSLEAF_NO_SANDBOX": "1"} if os.geteuid() == 0 else {}


def descendants_named(name):
    """Pids of running processes whose command is `name`, below this process."""
    me = os.getpid()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        state, ppid = fields[0], int(fields[1])
        if comm == name and state != "Z":
            p = ppid
            while p > 1:
                if p == me:
                    found.append(int(pid))
                    break
                try:
                    with open("/proc/%d/stat" % p) as f:
                        s = f.read()
                    p = int(s[s.rindex(")") + 2:].split()[1])
                except OSError:
                    break
    return found


@unittest.skipUnless(os.access(probe_path("pressleaf_probe"), os.X_OK), "pressleaf_probe is not built")
class Pressleaf(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pressleaf_check_")
        self.md = os.path.join(self.dir, "in.md")
        with open(self.md, "w") as f:
            f.write(FIXTURE)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def probe(self, *args, env=None):
        return run_probe("pressleaf_probe", list(args), env=dict(BROWSER_ENV, **(env or {})))

    def test_html_only(self):
        out = os.path.join(self.dir, "out.html")
        # A browser that would record its start: it must not be started.
        marker = os.path.join(self.dir, "started")
        fake = os.path.join(self.dir, "browser.sh")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\ntouch %s\n" % marker)
        os.chmod(fake, 0o755)
        r = self.probe("--html-only", "--toc", '{"Title":"Contents"}', self.md, out,
                       env={"PRESSLEAF_BROWSER": fake})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out) as f:
            html = f.read()
        for piece in ("<mark>marked</mark>", '<span class="math-inline">x</span>', '<nav class="toc">',
                      "orphans: 2", "<table>", '<h2 id="findings">'):
            self.assertIn(piece, html)
        self.assertFalse(os.path.exists(marker))

    def test_input_checks(self):
        cases = [
            (["--page", "a5"], 'invalid page size: "a5"'),
            (["--page", "letter,up"], 'invalid orientation: "up"'),
            (["--watermark", '{"Text":"x","Color":"#GGG"}'], 'invalid watermark color: "#GGG"'),
            (["--toc", '{"MinDepth":7}'], "invalid TOC depth: MinDepth 7 (must be 1-6)"),
            (["--page", "A4,Landscape", "--html-only"], None),
            (["--style", "Academic", "--html-only"], 'style not found: "Academic"'),
        ]
        for args, want in cases:
            r = self.probe(*args, self.md, os.path.join(self.dir, "x"))
            if want is None:
                self.assertEqual(r.returncode, 0, (args, r.stdout))
            else:
                self.assertEqual(r.returncode, 2, (args, r.stdout))
                self.assertTrue(r.stdout.decode().startswith("error\t"), r.stdout)
                self.assertIn(want, r.stdout.decode(), args)

    def pdf(self, *args):
        out = os.path.join(self.dir, "out.pdf")
        r = self.probe(*args, self.md, out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return out

    def pdfinfo(self, path):
        return subprocess.run(["pdfinfo", path], stdout=subprocess.PIPE, check=True).stdout.decode()

    def page_text(self, path, page):
        return subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), path, "-"],
                              stdout=subprocess.PIPE, check=True).stdout.decode()

    @peer_skip.unless(CHROMIUM and shutil.which("pdfinfo"), "chromium or poppler-utils is not installed (scripts/install-deps.sh)")
    def test_pdf_with_cover_and_contents(self):
        # The themes put the cover and the contents on pages of their own.
        out = self.pdf("--style", "default", "--cover", '{"Title":"Quarterly Report"}', "--toc", '{"Title":"Contents"}',
                       "--footer", '{"ShowPageNumber":true}')
        self.assertIn("612 x 792 pts", self.pdfinfo(out))
        self.assertIn("Quarterly Report", self.page_text(out, 1))
        self.assertIn("Contents", self.page_text(out, 2))
        self.assertEqual(descendants_named("chromium"), [])

        landscape = self.pdf("--page", "a4,landscape")
        size = [line for line in self.pdfinfo(landscape).splitlines() if line.startswith("Page size:")][0]
        width, height = float(size.split()[2]), float(size.split()[4])
        self.assertAlmostEqual(width, 841.9, delta=1)
        self.assertAlmostEqual(height, 595.3, delta=1)

    @peer_skip.unless(CHROMIUM, "chromium is not installed (scripts/install-deps.sh)")
    def test_page_fetches_nothing_from_the_network(self):
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(404)
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            with open(self.md, "w") as f:
                f.write("# Image\n\n![](http://127.0.0.1:%d/x.png)\n\n![](file:///etc/hostname)\n"
                        % server.server_address[1])
            self.pdf()
        finally:
            server.shutdown()
        self.assertEqual(hits, [])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Drives the vfs_serve probe (the file server over the virtual file system,
the embedded web UI table and the generator's test table) with curl.

The probes directory comes from $RUVO_PROBES (default build/tests/probes);
the test bundle the table was made of lies in the build tree beside it. The
probe is skipped when it is not built, everything when curl is missing. Each
test starts the server in a fresh working directory and stops it with
SIGTERM (a clean stop exits 0).
"""
import email.utils
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import peer_skip  # noqa: E402

PROBES = os.environ.get("RUVO_PROBES", "build/tests/probes")
PROBE = os.path.abspath(os.path.join(PROBES, "vfs_serve"))
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(PROBES)))
BUNDLE = os.path.join(BUILD, "framework", "core", "vfs", "testing", "test_bundle")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The folder the embedded UI table was made of: the console built into the
# build tree, or .public/ alone in a tree built without it.
UI = os.path.join(BUILD, "web", "dist")
if not os.path.isdir(UI):
    UI = os.path.join(ROOT, ".public")
EPOCH = "Thu, 01 Jan 1970 00:00:00 GMT"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Server:
    def __init__(self, cwd, *args):
        self.proc = subprocess.Popen([PROBE] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise AssertionError("no listening line: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(line.split()[2])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code


def curl(*args):
    """(status, headers with lower-case names, body bytes) of one curl request."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "60"] + list(args), stdout=subprocess.PIPE,
                         timeout=90).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    return int(lines[0].split()[1]), headers, body


def multipart_parts(body, boundary):
    """[(headers, bytes)] of a multipart/byteranges body."""
    delim = b"--" + boundary.encode()
    assert body.endswith(delim + b"--\r\n"), body[-80:]
    parts = []
    for chunk in body.split(delim)[1:-1]:
        chunk = chunk[2:]  # the CRLF after the delimiter
        head, _, data = chunk.partition(b"\r\n\r\n")
        headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n"))
        parts.append((headers, data[:-2]))  # the CRLF before the next delimiter
    return parts


@unittest.skipUnless(os.path.exists(PROBE), "vfs_serve is not built")
@peer_skip.unless(shutil.which("curl"), "curl is not installed (scripts/install-deps.sh)")
class VfsServe(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="vfs_serve_")
        self.addCleanup(shutil.rmtree, self.cwd, True)

    def serve(self, *args):
        srv = Server(self.cwd, *args)
        self.addCleanup(lambda: srv.proc.poll() is None and srv.stop())
        return srv

    def test_paths_redirects_and_listings(self):
        srv = self.serve("--table", "test")
        status, headers, body = curl(srv.url("/"))
        self.assertEqual((status, body), (200, read(os.path.join(BUNDLE, "index.html"))))
        self.assertNotIn("location", headers)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        rows = [("/docs/index.html?x=1", "./?x=1"), ("/index.html", "./"), ("/docs", "docs/"),
                ("/app.js/", "../app.js"), ("/assets", "assets/")]
        for path, location in rows:
            status, headers, _ = curl(srv.url(path))
            self.assertEqual((status, headers.get("location")), (301, location), path)
        status, _, body = curl(srv.url("/docs/"))
        self.assertEqual((status, body), (200, read(os.path.join(BUNDLE, "docs", "index.html"))))
        status, headers, body = curl(srv.url("/assets/"))
        self.assertEqual((status, body), (200, b"<pre>\n</pre>\n"))
        self.assertEqual(headers["last-modified"], EPOCH)
        self.assertEqual(srv.stop(), 0)

    def test_ranges(self):
        srv = self.serve("--table", "test")
        ten = srv.url("/ten.txt")
        rows = [
            ("bytes=0-0", 206, b"0", "bytes 0-0/10"),
            ("bytes=-3", 206, b"789", "bytes 7-9/10"),
            ("bytes=0-5,3-9", 200, b"0123456789", None),
            ("bytes=20-", 416, b"invalid range: failed to overlap\n", "bytes */10"),
            ("bytes=5-2", 416, b"invalid range\n", None),
            ("items=0-1", 416, b"invalid range\n", None),
            ("bytes=--3", 416, b"invalid range\n", None),
        ]
        for header, want_status, want_body, want_range in rows:
            status, headers, body = curl("-H", "Range: " + header, ten)
            self.assertEqual((status, body, headers.get("content-range")), (want_status, want_body, want_range),
                             header)
        status, headers, _ = curl("-H", "Range: bytes=0-", srv.url("/empty.txt"))
        self.assertEqual((status, headers.get("content-range")), (416, "bytes */0"))

        status, headers, body = curl("-H", "Range: bytes=0-1,4-5,8-", ten)
        self.assertEqual(status, 206)
        self.assertEqual(int(headers["content-length"]), len(body))
        ctype, _, boundary = headers["content-type"].partition("; boundary=")
        self.assertEqual(ctype, "multipart/byteranges")
        parts = multipart_parts(body, boundary)
        self.assertEqual([(h["Content-Range"], h["Content-Type"], d) for h, d in parts],
                         [("bytes 0-1/10", "text/plain; charset=utf-8", b"01"),
                          ("bytes 4-5/10", "text/plain; charset=utf-8", b"45"),
                          ("bytes 8-9/10", "text/plain; charset=utf-8", b"89")])

    def test_conditional_requests_and_head(self):
        srv = self.serve("--table", "test")
        ten = srv.url("/ten.txt")
        status, get_headers, _ = curl(ten)
        modified = get_headers["last-modified"]
        earlier = email.utils.formatdate(email.utils.parsedate_to_datetime(modified).timestamp() - 1, usegmt=True)
        rows = [
            (["-H", "If-Modified-Since: " + modified], 304),
            (["-H", "If-Modified-Since: " + earlier], 200),
            (["-H", "If-None-Match: *"], 304),
            (["-X", "PUT", "-H", "If-None-Match: *"], 412),
            (["-H", 'If-Match: "abc"'], 412),
            (["-H", "If-Match: *"], 200),
        ]
        for args, want in rows:
            status, headers, body = curl(*(args + [ten]))
            self.assertEqual(status, want, args)
            if want == 304:
                self.assertNotIn("content-type", headers, args)
                self.assertNotIn("content-length", headers, args)
                self.assertEqual(body, b"", args)
            if want == 200:
                self.assertEqual(body, b"0123456789", args)

        status, headers, body = curl("-I", ten)
        self.assertEqual((status, body), (200, b""))
        for name in ("content-length", "content-type", "last-modified", "accept-ranges"):
            self.assertEqual(headers[name], get_headers[name], name)

    def test_missing_file_banner(self):
        srv = self.serve("--table", "test")
        status, headers, body = curl(srv.url("/no/such/file.js"))
        self.assertEqual(status, 404)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        lines = body.decode().split("\n")
        self.assertEqual(lines[:2], ["", ""])
        self.assertEqual(lines[12:14], ["", ""])
        self.assertTrue(all(lines[2:12]), lines)
        self.assertTrue(lines[14] and lines[15] == "" and len(lines) == 16, lines)

    def test_large_script_in_parallel(self):
        srv = self.serve("--table", "test")
        script = os.path.join(BUNDLE, "assets", "vendor-test.js")
        data = read(script)
        want = hashlib.sha256(data).hexdigest()
        results = [None] * 16

        def get(i):
            _, headers, body = curl(srv.url("/assets/vendor-test.js"))
            results[i] = (headers.get("content-length"), hashlib.sha256(body).hexdigest())

        threads = [threading.Thread(target=get, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [(str(len(data)), want)] * 16)
        status, headers, body = curl("-H", "Range: bytes=0-99", srv.url("/assets/vendor-test.js"))
        self.assertEqual((status, body), (206, data[:100]))
        self.assertEqual(headers["content-range"], "bytes 0-99/%d" % len(data))

    def test_ui_table(self):
        srv = self.serve()
        status, headers, body = curl(srv.url("/"))
        index = os.path.join(UI, "index.html")
        self.assertEqual((status, body), (200, read(index)) if os.path.exists(index) else (404, body))
        status, headers, body = curl(srv.url("/assets/"))
        self.assertEqual((status, body, headers["last-modified"]), (200, b"<pre>\n</pre>\n", EPOCH))
        for rel in ("favicon.ico", "widgets/searchbox/index.js", "widgets/fullscreen/index.css"):
            status, _, body = curl(srv.url("/" + rel))
            self.assertEqual((status, body), (200, read(os.path.join(UI, rel))), rel)

    def test_local_folder_first_and_switches(self):
        os.makedirs(os.path.join(self.cwd, ".public"))
        with open(os.path.join(self.cwd, ".public", "index.html"), "w") as f:
            f.write("local page\n")
        # A link out of the folder is not served from disk.
        with open(os.path.join(self.cwd, "secret.txt"), "w") as f:
            f.write("secret\n")
        os.symlink(os.path.join(self.cwd, "secret.txt"), os.path.join(self.cwd, ".public", "ten.txt"))
        srv = self.serve("--table", "test")
        self.assertEqual(curl(srv.url("/"))[2], b"local page\n")
        self.assertEqual(curl(srv.url("/ten.txt"))[2], b"0123456789")
        srv.stop()
        srv = self.serve("--table", "test", "--no-local")
        self.assertEqual(curl(srv.url("/"))[2], read(os.path.join(BUNDLE, "index.html")))
        srv.stop()
        srv = self.serve("--table", "test", "--no-vfs")
        self.assertEqual(curl(srv.url("/"))[2], b"local page\n")
        srv.stop()
        shutil.rmtree(os.path.join(self.cwd, ".public"))
        srv = self.serve("--table", "test", "--no-vfs")
        for path in ("/", "/ten.txt", "/assets/", "/docs", "/docs/"):
            self.assertEqual(curl(srv.url(path))[0], 404, path)

    def test_operating_system_folder(self):
        site = os.path.join(self.cwd, "site")
        os.makedirs(os.path.join(site, "sub dir"))
        with open(os.path.join(site, "a&b.txt"), "w") as f:
            f.write("ab\n")
        with open(os.path.join(self.cwd, "outside.txt"), "w") as f:
            f.write("outside\n")
        os.symlink(os.path.join(self.cwd, "outside.txt"), os.path.join(site, "link.txt"))
        srv = self.serve("--root", site)
        status, headers, body = curl(srv.url("/"))
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), '<pre>\n<a href="a&b.txt">a&amp;b.txt</a>\n<a href="link.txt">link.txt</a>\n'
                                        '<a href="sub%20dir/">sub dir/</a>\n</pre>\n')
        self.assertNotEqual(headers["last-modified"], EPOCH)
        status, _, body = curl(srv.url("/a&b.txt"))
        self.assertEqual((status, body), (200, b"ab\n"))
        self.assertEqual(curl(srv.url("/link.txt"))[0], 404)
        self.assertEqual(curl(srv.url("/sub%20dir"))[1].get("location"), "sub%20dir/")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Drives the brisk_serve probe (a running HTTP server) over loopback sockets.

The probes directory comes from $RUVO_PROBES (default build/tests/probes). The
probe is skipped when it is not built. Each test starts the server with its
own arguments, talks to it with raw sockets and stops it with SIGTERM (a clean
stop exits 0).
"""
import gzip
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

PROBES = os.environ.get("RUVO_PROBES", "build/tests/probes")
PROBE = os.path.abspath(os.path.join(PROBES, "brisk_serve"))

FORBIDDEN = (b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
             b"Connection: keep-alive\r\n\r\nAccess Forbidden.\n")
PANIC_BODY = b'{\n  "error": {\n    "reason": "panic in handler"\n  },\n  "status": 500\n}'


def get(path, extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: t\r\n" + extra + b"\r\n"


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen([PROBE] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise AssertionError("no listening line: %r" % line)
        self.port = int(line.split()[2])
        self.host = "::1" if any("[::1]" in a for a in args) else "127.0.0.1"

    def connect(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect((self.host, self.port))
        return s

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code


def read_all(s):
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk


def read_response(s, buf=b""):
    """One response (Content-Length framed): (status, headers dict, body, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("connection ended inside a header: %r" % buf)
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0"))
    while len(rest) < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:n], rest[n:]


@unittest.skipUnless(os.path.exists(PROBE), "brisk_serve is not built")
class BriskServe(unittest.TestCase):
    def serve(self, *args):
        srv = Server(*args)
        self.addCleanup(lambda: srv.proc.poll() is None and srv.stop())
        return srv

    def test_routes(self):
        srv = self.serve()
        rows = [
            ("/hello", 200, b"hello"),
            ("/panic", 500, PANIC_BODY),
            ("/nothing-here", 404, None),
        ]
        s = srv.connect()
        for path, want_status, want_body in rows:
            s.sendall(get(path))
            status, headers, body, _ = read_response(s)
            self.assertEqual(status, want_status, path)
            if want_body is not None:
                self.assertEqual(body, want_body, path)
            if path == "/panic":
                self.assertEqual(headers["content-type"], "application/json", path)
        s.close()
        self.assertEqual(srv.stop(), 0)

    def test_pipelined_requests_get_ordered_answers(self):
        srv = self.serve()
        s = srv.connect()
        s.sendall(get("/hello") + get("/missing"))
        first = read_response(s)
        second = read_response(s, first[3])
        self.assertEqual((first[0], first[2]), (200, b"hello"))
        self.assertEqual(second[0], 404)
        s.close()

    def test_big_header_gets_431(self):
        srv = self.serve()
        s = srv.connect()
        s.sendall(get("/hello", b"X-Big: " + b"a" * 5000 + b"\r\n"))
        status, headers, body, _ = read_response(s)
        self.assertEqual((status, body), (431, b"Too big request header"))
        self.assertEqual(headers.get("connection"), "close")
        s.close()

    def test_denied_addresses_get_the_exact_403(self):
        for args in (["--deny", "127.0.0.1"], ["--listen", "[::1]:0", "--deny", "::1"]):
            try:
                srv = self.serve(*args)
            except AssertionError:
                if "[::1]:0" in args:
                    self.skipTest("no IPv6 loopback")
                raise
            s = srv.connect()
            self.assertEqual(read_all(s), FORBIDDEN, args)
            s.close()
            self.assertEqual(srv.stop(), 0, args)

    def test_third_connection_from_one_address_gets_429(self):
        srv = self.serve("--max-conns-per-ip", "2")
        held = []
        for _ in range(2):
            s = srv.connect()
            s.sendall(get("/hello"))
            self.assertEqual(read_response(s)[0], 200)
            held.append(s)
        third = srv.connect()
        status, headers, body, _ = read_response(third)
        self.assertEqual(status, 429)
        self.assertEqual(body, b"The number of connections from your ip exceeds MaxConnsPerIP")
        self.assertEqual(headers.get("connection"), "close")
        third.close()
        for s in held:
            s.close()

    def static_root(self):
        """A temporary tree: root/docs/, root/f.txt (100 kB of text), root/passwd
        (a link to /etc/passwd) and, beside the root, a file named roota."""
        base = tempfile.mkdtemp(prefix="brisk_serve_")
        self.addCleanup(shutil.rmtree, base)
        root = os.path.join(base, "root")
        os.makedirs(os.path.join(root, "docs"))
        text = "".join("line %d of a compressible text\n" % i for i in range(5000)).encode()[:100 * 1024]
        with open(os.path.join(root, "f.txt"), "wb") as f:
            f.write(text)
        with open(os.path.join(base, "roota"), "wb") as f:
            f.write(b"outside the root")
        os.symlink("/etc/passwd", os.path.join(root, "passwd"))
        return root, text

    def test_static_files(self):
        root, text = self.static_root()
        srv = self.serve("--root", root, "--compress", "--byte-range")
        s = srv.connect()

        s.sendall(get("/docs"))
        status, headers, _, _ = read_response(s)
        self.assertEqual(status, 302)
        self.assertTrue(headers["location"].endswith("/docs/"), headers)

        s.sendall(get("/f.txt", b"Range: bytes=0-99\r\n"))
        status, headers, body, _ = read_response(s)
        self.assertEqual(status, 206)
        self.assertEqual(headers["content-range"], "bytes 0-99/%d" % len(text))
        self.assertEqual(body, text[:100])

        s.sendall(get("/f.txt", b"Range: bytes=-0\r\n"))
        self.assertEqual(read_response(s)[0], 416)

        s.sendall(get("/f.txt", b"Accept-Encoding: gzip\r\n"))
        status, headers, body, _ = read_response(s)
        self.assertEqual((status, headers.get("content-encoding")), (200, "gzip"))
        self.assertEqual(gzip.decompress(body), text)
        copy = os.path.join(root, "f.txt.briskhttp.gz")
        self.assertTrue(os.path.exists(copy))
        if shutil.which("gzip"):
            self.assertEqual(subprocess.run(["gzip", "-t", copy]).returncode, 0)

        # Neither a target without its leading slash nor a link may leave the root.
        for target in ("a", "/passwd"):
            s.sendall(get(target))
            status, _, body, _ = read_response(s)
            self.assertEqual((status, body), (404, b"Cannot open requested path"), target)
        s.close()
        self.assertEqual(srv.stop(), 0)

    def test_usage_and_listen_errors(self):
        rows = [
            (["--bogus"], 2),
            (["--max-conns-per-ip", "x"], 2),
            (["--listen"], 2),
            (["--root"], 2),
            (["--compress"], 2),
            (["--listen", "no-port"], 1),
        ]
        for args, want in rows:
            p = subprocess.run([PROBE] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(p.returncode, want, args)
            if want == 1:
                self.assertIn(b"missing port in address", p.stdout, args)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Drives the route_serve probe (route tables, web filters, standard replies
and the shared layers on the platform HTTP server) with curl and raw sockets.

The probes directory comes from $RUVO_PROBES (default build/tests/probes);
the probe is skipped when it is not built, curl cases when curl is missing.
Each test starts the server with its own arguments and stops it with SIGTERM
(a clean stop exits 0).
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from check_brisk_serve import read_response

sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import peer_skip  # noqa: E402

PROBES = os.environ.get("RUVO_PROBES", "build/tests/probes")
PROBE = os.path.abspath(os.path.join(PROBES, "route_serve"))
HSTS = "max-age=63072000; includeSubDomains"


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen([PROBE] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise AssertionError("no listening line: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(line.split()[2])
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append((time.monotonic(), raw.decode().rstrip("\n")))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        return s

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.reader.join(timeout=5)
        self.proc.stderr.close()
        return code


def curl(*args):
    """(status, headers with lower-case names, body) of one curl request."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20"] + list(args), stdout=subprocess.PIPE,
                         timeout=30).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    return status, headers, body.decode()


ROUTES = ["--route", "GET /document/_search", "--route", "GET /document/:doc_id",
          "--route", "DELETE /document/:doc_id", "--route", "GET /users/:id/", "--route", "POST /users/:id/",
          "--route", "GET /Items/:id", "--route", "GET /src/*rest"]


@unittest.skipUnless(os.path.exists(PROBE), "route_serve is not built")
@peer_skip.unless(shutil.which("curl"), "curl is not installed (scripts/install-deps.sh)")
class RouteServe(unittest.TestCase):
    def serve(self, *args):
        srv = Server(*args)
        self.addCleanup(lambda: srv.proc.poll() is None and srv.stop())
        return srv

    def test_router_cases(self):
        srv = self.serve(*ROUTES)
        status, _, body = curl(srv.url("/document/_search"))
        self.assertEqual((status, json.loads(body)["route"]), (200, 1))
        status, _, body = curl(srv.url("/document/abc"))
        self.assertEqual(json.loads(body)["params"], [["doc_id", "abc"]])
        self.assertEqual(json.loads(body)["route"], 2)
        status, _, body = curl(srv.url("/src/a/b"))
        self.assertEqual(json.loads(body)["params"], [["rest", "/a/b"]])

        for method, path, want_status in (("OPTIONS", "/document/abc", 200), ("PUT", "/document/abc", 405)):
            status, headers, _ = curl("-X", method, srv.url(path))
            self.assertEqual(status, want_status, method)
            allow = headers["allow"]
            self.assertTrue(allow.endswith(", OPTIONS"), allow)
            self.assertEqual(sorted(allow[:-len(", OPTIONS")].split(", ")), ["DELETE", "GET"], allow)

        rows = [
            ("GET", "/users/7", 301, "/users/7/"),
            ("POST", "/users/7", 307, "/users/7/"),
            ("GET", "/items/9", 301, "/Items/9"),
            ("GET", "/src", 301, "/src/"),
        ]
        for method, path, want_status, location in rows:
            status, headers, _ = curl("-X", method, srv.url(path))
            self.assertEqual((status, headers.get("location")), (want_status, location), (method, path))
        self.assertEqual(srv.stop(), 0)

    def test_filters_run_in_ascending_priority(self):
        srv = self.serve("--route", "GET /x", "--filter", "500", "--filter", "0", "--filter", "200")
        _, headers, _ = curl(srv.url("/x"))
        self.assertEqual(headers["x-order"], "0,200,500")

    def test_panics_and_errors(self):
        for verbose in (False, True):
            srv = self.serve(*(["--verbose-root-cause"] if verbose else []))
            status, _, body = curl(srv.url("/_probe/panic?kind=error&text=gone&status=404"))
            self.assertEqual(status, 404)
            doc = json.loads(body)
            if verbose:
                self.assertTrue(doc["error"].pop("root_cause"))
            self.assertEqual(doc, {"error": {"reason": "gone", "status": 404}})
            status, _, body = curl(srv.url("/_probe/reply/WriteError?message=boom&status=400"))
            self.assertEqual((status, body), (400, '{"error":{"reason":"boom"},"status":400}'))
            for path, want_status, want in (
                    ("/_probe/panic?kind=number", 500, {"reason": "", "status": 500}),
                    ("/_probe/panic?kind=text&text=t", 500, {"reason": "t", "status": 500}),
                    ("/_probe/must", 400, {"reason": "missing parameter id", "status": 400})):
                status, _, body = curl(srv.url(path))
                doc = json.loads(body)["error"]
                self.assertEqual("root_cause" in doc, verbose, path)
                doc.pop("root_cause", None)
                self.assertEqual((status, doc), (want_status, want), path)
            status, _, body = curl("-d", '{"name":"","email":"x@"}', srv.url("/_probe/validate"))
            self.assertEqual(status, 400)
            self.assertIn("accessing 'email'", json.loads(body)["error"]["reason"])
            self.assertEqual(srv.stop(), 0)

    def test_hsts_only_when_published(self):
        for publish in (False, True):
            srv = self.serve(*(["--publish-api-tls"] if publish else []))
            _, headers, _ = curl(srv.url("/_probe/reply/WriteAckOKJSON"))
            self.assertEqual(headers.get("strict-transport-security"), HSTS if publish else None, publish)

    def test_base_path(self):
        srv = self.serve("--base-path", "/api", "--route", "GET /x", "--route", "GET /apix")
        self.assertEqual(json.loads(curl(srv.url("/api/x"))[2])["route"], 1)
        self.assertEqual(json.loads(curl(srv.url("/x"))[2])["route"], 1)
        self.assertEqual(json.loads(curl(srv.url("/apix"))[2])["route"], 2, "/apix is not stripped")

    def test_basic_auth(self):
        srv = self.serve("--basic-auth", "admin:s3cret", "--route", "GET /x", "--plain", "/ui/")
        for path in ("/x", "/ui/"):
            status, headers, body = curl("-u", "admin:wrong", srv.url(path))
            self.assertEqual((status, headers.get("www-authenticate"), body),
                             (401, "Basic realm=Restricted", "Unauthorized\n"), path)
            self.assertEqual(curl("-u", "admin:s3cret", srv.url(path))[0], 200, path)

    def test_plain_handlers_bypass_cors(self):
        srv = self.serve("--plain", "/ui/")
        status, headers, body = curl(srv.url("/ui/page"))
        self.assertEqual((status, body), (200, "plain /ui/"))
        self.assertEqual(headers["access-control-allow-origin"], "*")
        status, _, body = curl("-X", "OPTIONS", srv.url("/ui/page"))
        self.assertEqual((status, body), (204, ""))
        status, _, body = curl(srv.url("/nothing"))
        self.assertEqual((status, body), (404, "404 page not found\n"))

    def test_stream_arrives_line_by_line(self):
        srv = self.serve()
        s = srv.connect()
        s.sendall(b"GET /_probe/stream?chunks=3&delay_ms=300 HTTP/1.1\r\nHost: t\r\n\r\n")
        buf, seen, start = b"", [], time.monotonic()
        while len(seen) < 3:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
            for i in range(len(seen), 3):
                if ("chunk %d\n" % i).encode() in buf:
                    seen.append(time.monotonic() - start)
        s.close()
        self.assertEqual(len(seen), 3, buf)
        self.assertIn(b"Transfer-Encoding: chunked", buf)
        # Each line comes on its own, about 300 ms after the one before (the
        # first at once; the bound is generous for a loaded machine).
        self.assertLess(seen[0], 2.0, seen)
        self.assertGreater(seen[1] - seen[0], 0.15, seen)
        self.assertGreater(seen[2] - seen[1], 0.15, seen)

    def test_leaving_cancels_the_request_context(self):
        srv = self.serve()
        s = srv.connect()
        s.sendall(b"GET /_probe/wait HTTP/1.1\r\nHost: t\r\n\r\n")
        time.sleep(0.3)
        left = time.monotonic()
        s.close()
        deadline = left + 5
        while time.monotonic() < deadline and not any(l == "cancelled /_probe/wait" for _, l in srv.lines):
            time.sleep(0.02)
        at = [t for t, l in srv.lines if l == "cancelled /_probe/wait"]
        self.assertTrue(at, srv.lines)
        self.assertLess(at[0] - left, 1.0)
        self.assertEqual(srv.stop(), 0)

    def test_pipelined_requests_get_ordered_replies(self):
        srv = self.serve("--route", "GET /one", "--route", "GET /two")
        s = srv.connect()
        s.sendall(b"GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n")
        first = read_response(s)
        second = read_response(s, first[3])
        s.close()
        self.assertEqual(json.loads(first[2])["route"], 1)
        self.assertEqual(json.loads(second[2])["route"], 2)

    def test_readers(self):
        srv = self.serve()
        _, _, body = curl("-H", "X-Probe: hi", srv.url("/_probe/args?int=12.9&bool=TRUE&param="))
        self.assertEqual(json.loads(body), {"int": 12, "bool": True, "param": "dflt", "header": "hi"})
        _, _, body = curl("-H", "X-Probe:   ", srv.url("/_probe/args?int=x&bool=1"))
        self.assertEqual(json.loads(body), {"int": -1, "bool": False, "param": "dflt", "header": "dflt"})

    def test_usage_and_refused_routes(self):
        rows = [
            (["--bogus"], 2, None),
            (["--route", "GET /x Bogus"], 2, None),
            (["--filter", "x"], 2, None),
            (["--route", "GET /a/:x", "--route", "GET /a/:y/b"], 1,
             "':y' in new path '/a/:y/b' conflicts with existing wildcard ':x' in existing prefix '/a/:x'"),
            (["--listen", "no-port"], 1, "missing port in address"),
        ]
        for args, want, text in rows:
            p = subprocess.run([PROBE] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(p.returncode, want, args)
            if text:
                self.assertIn(text, p.stdout.decode(), args)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Drives the servers_probe (the API and web servers with their websocket
endpoints and the application settings) over HTTP and websockets.

The probes directory comes from $RUVO_PROBES (default build/tests/probes);
the probe is skipped when it is not built, the websocket cases when Debian's
python3-websocket (websocket-client) cannot be imported. Each test writes a
configuration file, starts the probe on free loopback ports and stops it with
SIGTERM (a clean stop exits 0).
"""
import base64
import gzip
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from check_probes import ProbeCase, Row, peer_skip, table

try:
    import websocket
except ImportError:
    # Debian's package lives with Debian's interpreter; another python3 on
    # PATH finds the pure-Python module there.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import websocket
    except ImportError:
        websocket = None

PROBES = os.environ.get("RUVO_PROBES", "build/tests/probes")
PROBE = os.path.abspath(os.path.join(PROBES, "servers_probe"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config(api_port, web_port=None, api="", web=""):
    """A configuration: the API on api_port, the web server on web_port when given."""
    text = "api:\n  network:\n    binding: 127.0.0.1:%d\n%s" % (api_port, api)
    if web_port:
        text += "web:\n  enabled: true\n  network:\n    binding: 127.0.0.1:%d\n%s" % (web_port, web)
    return text


class Probe:
    def __init__(self, cfg, *args):
        self.dir = tempfile.TemporaryDirectory(prefix="servers_probe_")
        path = os.path.join(self.dir.name, "ruvo.yml")
        with open(path, "w") as f:
            f.write(cfg)
        self.proc = subprocess.Popen([PROBE, "--config", path] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.dir.name)
        self.stderr = []
        self.drain = threading.Thread(target=self._drain, daemon=True)
        self.drain.start()
        self.ports = {}
        while len(self.ports) < (2 if "web:" in cfg else 1):
            line = self.proc.stdout.readline().decode()
            if not line:
                self.proc.wait(timeout=30)
                raise AssertionError("probe ended: %r" % "".join(self.stderr))
            words = line.split()
            self.ports[words[0]] = int(words[-1])

    def _drain(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode())

    def logged(self, text, limit=10):
        """Whether stderr holds the text within the limit (log lines are written by another thread)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if text in "".join(self.stderr):
                return True
            time.sleep(0.05)
        return False

    def request(self, server, method, path, headers=None):
        """(status, headers with lower-case names, body bytes)."""
        c = http.client.HTTPConnection("127.0.0.1", self.ports[server], timeout=20)
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body

    def ws(self, server, path="/ws", **kwargs):
        return websocket.create_connection("ws://127.0.0.1:%d%s" % (self.ports[server], path), timeout=5, **kwargs)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.drain.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
        return code


@unittest.skipUnless(os.path.exists(PROBE), "servers_probe is not built")
class ServersProbe(unittest.TestCase):
    def start(self, cfg, *args):
        p = Probe(cfg, *args)
        self.addCleanup(lambda: p.proc.poll() is None and p.stop())
        return p

    def test_occupied_port_base_path_and_panics(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        self.addCleanup(held.close)
        port = held.getsockname()[1]
        p = self.start(config(port, api="  base_path: /api\n"))
        self.assertNotEqual(p.ports["api"], port)
        self.assertGreater(p.ports["api"], port)
        self.assertTrue(p.logged("api server listen at: http://127.0.0.1:%d\n" % p.ports["api"]), p.stderr)
        for path in ("/api/_info", "/_info"):
            status, _, body = p.request("api", "GET", path)
            self.assertEqual((status, json.loads(body)), (200, {"server": "api"}), path)
        status, _, body = p.request("api", "GET", "/apix")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        status, _, body = p.request("api", "GET", "/_probe/panic")
        self.assertEqual((status, body), (404, b'{"error":{"reason":"gone","status":404}}'))
        self.assertEqual(p.stop(), 0)

    def test_cors(self):
        preflight = {"Origin": "http://a.test", "Access-Control-Request-Method": "GET",
                     "Access-Control-Request-Headers": "content-type"}
        p = self.start(config(free_port(), api='  cors:\n    allowed_origins: ["http://a.test"]\n'))
        status, h, _ = p.request("api", "OPTIONS", "/_info", preflight)
        self.assertEqual(status, 204)
        self.assertEqual(h.get("access-control-allow-origin"), "http://a.test")
        self.assertEqual(h.get("access-control-allow-credentials"), "true")
        self.assertEqual(h.get("access-control-allow-methods"), "HEAD, GET, POST, DELETE, PUT, OPTIONS")
        self.assertEqual(h.get("access-control-allow-headers"), "Content-Type")
        status, h, _ = p.request("api", "GET", "/_info", {"Origin": "HTTP://A.TEST"})
        self.assertEqual((status, h.get("access-control-allow-origin")), (200, "HTTP://A.TEST"))
        self.assertIn("Origin", h.get("vary", ""))
        status, h, _ = p.request("api", "GET", "/_info", {"Origin": "http://b.test"})
        self.assertEqual(status, 200)
        self.assertFalse([k for k in h if k.startswith("access-control-")], h)
        status, h, _ = p.request("api", "OPTIONS", "/_info", dict(preflight, Origin="http://b.test"))
        self.assertNotEqual(status, 204)
        self.assertFalse([k for k in h if k.startswith("access-control-")], h)
        p.stop()

        rows = [("[]", None, None), ('["*"]', "*", None)]
        for origins, want_origin, want_credentials in rows:
            p = self.start(config(free_port(), api="  cors:\n    allowed_origins: %s\n" % origins))
            for method, headers in (("GET", {"Origin": "http://b.test"}), ("OPTIONS", dict(preflight))):
                _, h, _ = p.request("api", method, "/_info", headers)
                self.assertEqual(h.get("access-control-allow-origin"), want_origin, (origins, method))
                self.assertEqual(h.get("access-control-allow-credentials"), want_credentials, (origins, method))
            p.stop()

    def test_basic_authentication_guards_every_api_handler(self):
        security = "  security:\n    enabled: true\n    username: admin\n    password: s3cret\n"
        p = self.start(config(free_port(), free_port(), api=security, web="  embedding_api: true\n"))
        wrong = {"Authorization": "Basic " + base64.b64encode(b"admin:nope").decode()}
        right = {"Authorization": "Basic " + base64.b64encode(b"admin:s3cret").decode()}
        for path in ("/_info", "/ws"):
            status, h, body = p.request("api", "GET", path, wrong)
            self.assertEqual((status, h.get("www-authenticate"), body),
                             (401, "Basic realm=Restricted", b"Unauthorized\n"), path)
        self.assertEqual(p.request("api", "GET", "/_info", right)[0], 200)
        # Embedded in the web server the API handlers keep their filters.
        self.assertEqual(p.request("web", "GET", "/_probe/panic")[0], 401)
        self.assertEqual(p.request("web", "GET", "/_probe/panic", right)[0], 404)
        self.assertEqual(p.stop(), 0)

    def test_gzip(self):
        p = self.start(config(free_port(), free_port()))
        accept = {"Accept-Encoding": "gzip"}
        status, h, body = p.request("web", "GET", "/_probe/big?bytes=1400", accept)
        self.assertEqual((status, h.get("content-encoding"), h.get("vary")), (200, "gzip", "Accept-Encoding"))
        self.assertEqual(gzip.decompress(body), b"a" * 1400)
        self.assertEqual(h.get("content-type"), "text/plain; charset=utf-8")
        for path, headers in (("/_probe/big?bytes=1399", accept), ("/_probe/big?bytes=5000", {})):
            status, h, body = p.request("web", "GET", path, headers)
            self.assertEqual((status, h.get("content-encoding"), h.get("vary")), (200, None, "Accept-Encoding"), path)
            self.assertEqual(body, b"a" * int(path.split("=")[1]), path)

        # 20 chunks of 100 bytes, 200 ms apart: compressed, nothing can come
        # before the 14th chunk is written (2.6 s); plain, the first chunk comes
        # before the handler ends (3.8 s).
        def first_bytes_after(headers):
            c = http.client.HTTPConnection("127.0.0.1", p.ports["web"], timeout=20)
            start = time.monotonic()
            c.request("GET", "/_probe/stream?chunks=20&delay_ms=200", headers=headers)
            r = c.getresponse()
            r.read(1)
            took = time.monotonic() - start
            rest = r.read()
            c.close()
            return took, r.getheader("Content-Encoding")
        took, encoding = first_bytes_after(accept)
        self.assertEqual(encoding, "gzip")
        self.assertGreaterEqual(took, 2.5)
        took, encoding = first_bytes_after({})
        self.assertIsNone(encoding)
        self.assertLess(took, 3.8)
        self.assertEqual(p.stop(), 0)

    def test_embedding_api_and_stop_during_a_request(self):
        p = self.start(config(free_port(), free_port(), web="  embedding_api: true\n"))
        status, _, body = p.request("web", "GET", "/_probe/panic")
        self.assertEqual((status, body), (404, b'{"error":{"reason":"gone","status":404}}'))
        self.assertEqual(p.request("web", "GET", "/_info")[0], 401)
        status, _, body = p.request("web", "GET", "/_info", {"X-Probe-User": "u"})
        self.assertEqual((status, json.loads(body)), (200, {"server": "web"}))

        result = {}
        def slow():
            result["reply"] = p.request("web", "GET", "/_probe/slow?ms=3000")
        t = threading.Thread(target=slow)
        t.start()
        time.sleep(0.5)
        self.assertEqual(p.stop(), 0)
        t.join(timeout=30)
        self.assertEqual((result["reply"][0], result["reply"][2]), (200, b"slow done"))

    @peer_skip.unless(websocket is not None, "python3-websocket is not installed (scripts/install-deps.sh)")
    def test_websocket_sessions(self):
        p = self.start(config(free_port(), free_port(),
                              web='  websocket:\n    permitted_hosts: ["evil.test"]\n'))
        ws = p.ws("api")
        self.addCleanup(ws.close)
        first = ws.recv()
        self.assertRegex(first, r"^CONFIG websocket-session-id: [0-9a-v]{20}$")
        ws.settimeout(0.5)
        self.assertRaises(websocket.WebSocketTimeoutException, ws.recv)
        ws.settimeout(5)
        for message in ("HELP x", "help", "nosuch", " help", ""):
            ws.send(message)
            self.assertEqual(ws.recv(), "PRIVATE COMMAND LIST\nhelp, type `help` for more commands\n", message)
        ws.send("h" * 512)
        self.assertTrue(ws.recv().startswith("PRIVATE COMMAND LIST"))
        ws.send("h" * 513)
        with self.assertRaises((websocket.WebSocketConnectionClosedException, ConnectionError)):
            ws.recv()  # the close frame reads as ""; the next read finds the end
            ws.recv()

        # Origins: each server checks with its own settings.
        with self.assertRaises(websocket.WebSocketBadStatusException) as refused:
            p.ws("api", origin="http://evil.test")
        self.assertEqual(refused.exception.status_code, 403)
        plain = p.ws("api", suppress_origin=True)
        self.addCleanup(plain.close)
        self.assertTrue(plain.recv().startswith("CONFIG websocket-session-id: "))
        permitted = p.ws("web", origin="http://evil.test", header=["X-Probe-User: u"])
        self.addCleanup(permitted.close)
        self.assertTrue(permitted.recv().startswith("CONFIG websocket-session-id: "))
        # The web endpoint is a web route that requires login.
        with self.assertRaises(websocket.WebSocketBadStatusException) as anonymous:
            p.ws("web")
        self.assertEqual(anonymous.exception.status_code, 401)

        for text in ("", "hi"):
            self.assertEqual(p.request("api", "GET", "/_probe/broadcast?text=" + text)[0], 200)
        for session in (plain, permitted):
            self.assertEqual(session.recv(), "PUBLIC hi")  # the empty text reached nobody
        self.assertEqual(p.stop(), 0)

    def test_application_settings(self):
        p = self.start(config(free_port(), free_port()), "--setting", 'ui.theme="dark"',
                       "--setting-counter", "runs")
        status, _, body = p.request("web", "GET", "/setting/application")
        self.assertEqual((status, json.loads(body)), (200, {"auth_enabled": True, "runs": 1, "ui": {"theme": "dark"}}))
        status, _, body = p.request("web", "OPTIONS", "/setting/application")
        self.assertEqual((status, json.loads(body)), (200, {"auth_enabled": True, "runs": 2, "ui": {"theme": "dark"}}))
        status, _, body = p.request("api", "GET", "/setting/application")
        self.assertEqual((status, json.loads(body)["runs"]), (200, 3))
        self.assertEqual(p.stop(), 0)

        p = self.start(config(free_port(), free_port()))
        self.assertEqual(p.request("web", "GET", "/setting/application")[2], b'{"auth_enabled":true}')
        self.assertEqual(p.stop(), 0)


# Starts that fail: the text on stdout, exit 1.
@table([
    Row("empty_password_fails_the_start", ["--config", "{tmp}/empty_password.yml"], code=1,
        out="api.security is enabled without a username and a password"),
    Row("gzip_level_12_fails_the_start", ["--config", "{tmp}/level12.yml"], code=1,
        re=r"^api listening on \d+\ninvalid compression level requested: 12\n$"),
    Row("usage_without_config", [], code=2, out=""),
])
class ServersProbeFailures(ProbeCase):
    probe = "servers_probe"
    fixtures = {
        "empty_password.yml": config(free_port(), api="  security:\n    enabled: true\n    username: admin\n"),
        "level12.yml": config(free_port(), free_port(), web="  gzip:\n    level: 12\n"),
    }


if __name__ == "__main__":
    unittest.main()

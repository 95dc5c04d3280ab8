#!/usr/bin/env python3
"""servers_probe --modules with `api.tls` and `web.tls`: generated
certificates, client certificates, protocol and suite limits, HSTS and
Secure session cookies, driven with curl and openssl.

Each test keeps one home directory (data and key store) across restarts of
the probe; client certificates are made with openssl from "certs/ca.key".
"""
import glob
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import unittest

from check_servers_probe import PROBE, free_port, peer_skip

HSTS = "max-age=63072000; includeSubDomains"


class TLSNode:
    """One servers_probe --modules run in `home` with both servers on TLS."""

    def __init__(self, home, api_tls="", web_tls="", extra=""):
        self.home = home
        self.api_port = free_port()
        self.web_port = free_port()
        cfg = ("path:\n  data: ./data\n  logs: ./log\nconfigs:\n  auto_reload: false\nnode:\n  id: tls\n"
               "api:\n  network:\n    binding: 127.0.0.1:%d\n  tls:\n    enabled: true\n%s"
               "web:\n  enabled: true\n  network:\n    binding: 127.0.0.1:%d\n  tls:\n    enabled: true\n%s"
               "  cookie:\n    secure: false\n%s"
               % (self.api_port, api_tls, self.web_port, web_tls, extra))
        with open(os.path.join(home, "ruvo.yml"), "w") as f:
            f.write(cfg)
        env = dict(os.environ, KEYSTORE_PATH=home)
        self.proc = subprocess.Popen([PROBE, "--config", "ruvo.yml", "--modules"], cwd=home, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = 0
        self.lines = []
        while ready < 2:
            line = self.proc.stdout.readline().decode()
            if not line:
                self.code = self.proc.wait(timeout=30)
                return
            self.lines.append(line)
            ready += "listening on" in line
        self.code = None
        self.drain = threading.Thread(target=self.proc.stdout.read, daemon=True)
        self.drain.start()

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=30)
        self.drain.join(timeout=10)
        self.proc.stdout.close()
        return code


def certs_dir(home):
    found = glob.glob(os.path.join(home, "data", "**", "certs"), recursive=True)
    return found[0] if found else None


def make_client_cert(home, certs):
    """A client certificate signed by the generated CA: (cert, key)."""
    key, csr, crt = (os.path.join(home, n) for n in ("client.key", "client.csr", "client.crt"))
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", "/CN=client",
                    "-out", csr], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(certs, "ca.crt"),
                    "-CAkey", os.path.join(certs, "ca.key"), "-CAcreateserial", "-days", "2", "-out", crt],
                   check=True, capture_output=True, timeout=60)
    return crt, key


def curl(port, path, certs, client=None, extra=()):
    """(exit code, header text, body) of an HTTPS GET to localhost."""
    args = ["curl", "-sS", "-D", "-", "--max-time", "20", "--cacert", os.path.join(certs, "ca.crt")]
    if client:
        args += ["--cert", client[0], "--key", client[1]]
    args += list(extra) + ["https://localhost:%d%s" % (port, path)]
    out = subprocess.run(args, capture_output=True, text=True, timeout=30)
    head, _, body = out.stdout.partition("\n\n")
    return out.returncode, head, body


def s_client(port, *args):
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port] + list(args),
                         input="", capture_output=True, text=True, timeout=30)
    return out.returncode, out.stdout + out.stderr


def has_hsts(head):
    """Whether the reply header carries the HSTS field (HTTP/2 names are lower case)."""
    return any(line.lower() == "strict-transport-security: " + HSTS.lower() for line in head.splitlines())


def fingerprint(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@unittest.skipUnless(os.path.exists(PROBE), "servers_probe is not built")
@peer_skip.unless(shutil.which("curl") and shutil.which("openssl"),
                  "curl or openssl is not installed (scripts/install-deps.sh)")
class ServersTLS(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="servers_tls_")
        self.addCleanup(shutil.rmtree, self.home, True)

    def start(self, **kw):
        n = TLSNode(self.home, **kw)
        self.addCleanup(lambda: n.proc.poll() is None and n.stop())
        return n

    def test_generated_certificates_and_client_verification(self):
        n = self.start()
        self.assertIsNone(n.code, n.lines)
        certs = certs_dir(self.home)
        self.assertIsNotNone(certs)
        for name, mode in (("ca.crt", None), ("ca.key", 0o600), ("instance.crt", None), ("instance.key", 0o600)):
            path = os.path.join(certs, name)
            self.assertTrue(os.path.isfile(path), name)
            if mode is not None:
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, name)

        for port in (n.api_port, n.web_port):
            code, _ = s_client(port, "-tls1_1")
            self.assertNotEqual(code, 0, "TLS 1.1 accepted")
            code, out = s_client(port, "-tls1_2", "-cipher", "AES256-GCM-SHA384")
            self.assertNotEqual(code, 0, "static RSA suite accepted: " + out[-300:])
            code, _, _ = curl(port, "/_info", certs)
            self.assertNotEqual(code, 0, "handshake without a client certificate")

        client = make_client_cert(self.home, certs)
        code, head, body = curl(n.api_port, "/_info", certs, client)
        self.assertEqual(code, 0, head)
        self.assertIn(" 200", head.split("\n")[0])
        self.assertTrue(has_hsts(head), head)
        for port in (n.api_port, n.web_port):
            code, out, written = curl(port, "/_info", certs, client, ["--http2", "-o", "/dev/null", "-w",
                                                                      "\nversion %{http_version}\n"])
            self.assertEqual(code, 0, out)
            self.assertIn("version 2", written)
            self.assertTrue(has_hsts(out), out)

        code, head, _ = curl(n.web_port, "/_probe/session/set?key=user&value=ann", certs, client)
        self.assertEqual(code, 0, head)
        self.assertTrue(has_hsts(head), head)
        cookies = [line for line in head.split("\n") if line.lower().startswith("set-cookie:")]
        self.assertEqual(len(cookies), 1, head)
        self.assertIn("; Secure", cookies[0])

        code, _, body = curl(n.web_port, "/_probe/stream?chunks=3&delay_ms=50", certs, client)
        self.assertEqual((code, len(body)), (0, 300))

        ca = fingerprint(os.path.join(certs, "ca.crt"))
        self.assertEqual(n.stop(), 0)
        n = self.start()
        self.assertIsNone(n.code, n.lines)
        self.assertEqual(fingerprint(os.path.join(certs, "ca.crt")), ca)
        code, head, _ = curl(n.api_port, "/_info", certs, client)
        self.assertEqual(code, 0, head)

    def test_skip_insecure_verify_needs_no_client_certificate(self):
        skip = "    skip_insecure_verify: true\n"
        n = self.start(api_tls=skip, web_tls=skip)
        self.assertIsNone(n.code, n.lines)
        certs = certs_dir(self.home)
        for port in (n.api_port, n.web_port):
            code, head, _ = curl(port, "/_info", certs)
            self.assertEqual(code, 0, head)
            self.assertTrue(has_hsts(head), head)
        if shutil.which("h2load"):
            out = subprocess.run(["h2load", "-n", "4000", "-c", "4", "-m", "100",
                                  "https://127.0.0.1:%d/_probe/big?bytes=100" % n.web_port],
                                 capture_output=True, text=True, timeout=120).stdout
            self.assertIn("4000 succeeded", out)
            self.assertIn("status codes: 4000 2xx", out)
            # Bodies left unread (a GET route answers 405 to POST) must not
            # use up the connection's flow-control window: 20 uploads of
            # 256 KiB in turn on one connection all get their answer.
            body = os.path.join(self.home, "upload.bin")
            with open(body, "wb") as f:
                f.write(b"x" * (256 * 1024))
            out = subprocess.run(["h2load", "-n", "20", "-c", "1", "-m", "1", "-d", body,
                                  "https://127.0.0.1:%d/_probe/big?bytes=10" % n.web_port],
                                 capture_output=True, text=True, timeout=120).stdout
            self.assertIn("20 total, 20 started, 20 done", out)
            self.assertIn("status codes: 0 2xx, 0 3xx, 20 4xx", out)

    def test_streamed_reply_over_http2_arrives_chunk_by_chunk(self):
        skip = "    skip_insecure_verify: true\n"
        n = self.start(api_tls=skip, web_tls="%s  gzip:\n    enabled: false\n" % skip)
        self.assertIsNone(n.code, n.lines)
        certs = certs_dir(self.home)
        # Each chunk is flushed 1 s after the one before: it must come on its
        # own, long before the reply ends.
        proc = subprocess.Popen(["curl", "-sS", "-N", "--http2", "--max-time", "60", "--cacert",
                                 os.path.join(certs, "ca.crt"),
                                 "https://localhost:%d/_probe/stream?chunks=3&delay_ms=1000" % n.web_port],
                                stdout=subprocess.PIPE)
        self.addCleanup(proc.wait, 30)
        first = b""
        while len(first) < 100:
            piece = proc.stdout.read1(65536)
            if not piece:
                break
            first += piece
        self.assertGreaterEqual(len(first), 100)
        self.assertLess(len(first), 300, "the chunks came together at the end")
        rest = proc.stdout.read()
        proc.stdout.close()
        self.assertEqual(len(first) + len(rest), 300)

    def test_cert_file_without_key_file_fails_the_start(self):
        crt = os.path.join(self.home, "server.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(self.home, "server.key"), "-subj", "/CN=localhost", "-days", "2",
                        "-out", crt], check=True, capture_output=True, timeout=60)
        n = self.start(api_tls="    cert_file: %s\n    skip_insecure_verify: true\n" % crt)
        self.assertEqual(n.code, 1, n.lines)
        self.assertIsNone(certs_dir(self.home))


if __name__ == "__main__":
    unittest.main()

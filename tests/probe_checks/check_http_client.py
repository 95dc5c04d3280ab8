#!/usr/bin/env python3
"""http_client_probe against real peers started here: nginx with TLS and a
test CA (a certificate for the address 127.0.0.1; client certificates
verified on a second port), tinyproxy and microsocks.

Everything is made in one temporary directory with openssl; the peers
listen on free loopback ports and are stopped at the end.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import peer_skip  # noqa: E402

PROBES = os.environ.get("RUVO_PROBES", "build/tests/probes")
PROBE = os.path.abspath(os.path.join(PROBES, "http_client_probe"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=30):
    deadline = time.time() + limit
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("peer ended with %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("port %d never opened" % port)


def connects_logged(path):
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return f.read().count("CONNECT")


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


def make_pki(d):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/O=probe CA", cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    with open(os.path.join(d, "client.ext"), "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    for name in ("server", "client"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt", cwd=d)
    openssl("pkcs12", "-export", "-in", "client.crt", "-inkey", "client.key", "-out", "client.p12",
            "-passout", "pass:p12pass", cwd=d)


NGINX = """daemon off;
master_process off;
error_log {d}/nginx-error.log;
pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{tls} ssl;
    ssl_certificate {d}/server.crt;
    ssl_certificate_key {d}/server.key;
    location / {{ return 200 "hello"; }}
  }}
  server {{
    listen 127.0.0.1:{mtls} ssl;
    ssl_certificate {d}/server.crt;
    ssl_certificate_key {d}/server.key;
    ssl_client_certificate {d}/ca.crt;
    ssl_verify_client on;
    location / {{ return 200 "client ok"; }}
  }}
}}
"""

TINYPROXY = """Port {port}
Listen 127.0.0.1
Timeout 30
LogFile "{d}/tinyproxy.log"
LogLevel Info
MaxClients 10
Allow 127.0.0.1
"""


@unittest.skipUnless(os.path.exists(PROBE), "http_client_probe is not built")
@peer_skip.unless(all(shutil.which(t) for t in ("openssl", "nginx", "tinyproxy", "microsocks")),
                  "openssl, nginx, tinyproxy or microsocks is not installed (scripts/install-deps.sh)")
class HTTPClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="http_client_")
        d = cls.dir
        make_pki(d)
        cls.tls, cls.mtls, cls.tproxy, cls.socks = free_port(), free_port(), free_port(), free_port()
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(NGINX.format(d=d, tls=cls.tls, mtls=cls.mtls))
        with open(os.path.join(d, "tinyproxy.conf"), "w") as f:
            f.write(TINYPROXY.format(d=d, port=cls.tproxy))
        cls.procs = []
        for args, port in ((["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")], cls.tls),
                           (["tinyproxy", "-d", "-c", os.path.join(d, "tinyproxy.conf")], cls.tproxy),
                           (["microsocks", "-i", "127.0.0.1", "-p", str(cls.socks)], cls.socks)):
            p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.procs.append(p)
            wait_port(port, p)

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(cls.dir, True)

    def run_probe(self, cfg, *args):
        path = os.path.join(self.dir, "cfg_%d.yml" % free_port())
        with open(path, "w") as f:
            f.write(cfg)
        env = dict(os.environ)
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "SOCKS5_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                     "all_proxy", "ALL_PROXY", "no_proxy"):
            env.pop(name, None)
        out = subprocess.run([PROBE, "--config", path] + list(args), capture_output=True, text=True, timeout=60,
                             env=env)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.splitlines()

    def url(self, port):
        return "https://127.0.0.1:%d/" % port

    def entry(self, name, body):
        return "  %s:\n%s" % (name, body)

    def test_trusted_ca_client_certificates_and_default_client(self):
        d = self.dir
        cfg = ("http_client:\n"
               + self.entry("default", "    tls:\n      ca_file: %s/ca.crt\n" % d)
               + self.entry("ca", "    timeout: 10s\n    tls:\n      ca_file: %s/ca.crt\n" % d)
               + self.entry("noca", "    timeout: 10s\n")
               + self.entry("bypass", "    tls:\n      bypass_malformed_cert: true\n")
               + self.entry("insecure", "    tls:\n      skip_insecure_verify: true\n")
               + self.entry("p12", "    tls:\n      ca_file: %s/ca.crt\n      cert_file: %s/client.p12\n"
                                   "      cert_password: p12pass\n" % (d, d))
               + self.entry("pem", "    tls:\n      ca_file: %s/ca.crt\n      cert_file: %s/client.crt\n"
                                   "      key_file: %s/client.key\n" % (d, d, d)))
        rows = [
            ("ca", self.tls, "status 200 length 5"),
            ("p12", self.mtls, "status 200 length 9"),
            ("pem", self.mtls, "status 200 length 9"),
            ("nosuch", self.tls, "status 200 length 5"),  # the default client
        ]
        for name, port, want in rows:
            self.assertEqual(self.run_probe(cfg, name, self.url(port)), [want], name)
        got = self.run_probe(cfg, "ca", self.url(self.mtls))
        self.assertRegex(got[0], r"^status 400 ", "no client certificate")
        for name in ("noca", "bypass"):  # tolerating malformed certificates still verifies the chain
            got = self.run_probe(cfg, name, self.url(self.tls))
            self.assertRegex(got[0], r"^error .*(certificate|issuer)", name)
        self.assertEqual(self.run_probe(cfg, "insecure", self.url(self.tls)), ["status 200 length 5"])

    def test_proxies(self):
        d = self.dir
        target = "127.0.0.1:%d" % self.tls
        tls = "    tls:\n      ca_file: %s/ca.crt\n" % d

        def proxied(kind, value, permitted=True):
            allow = "      permitted:\n        - %s\n" % target if permitted else ""
            return ("    proxy:\n      enabled: true\n%s      default_config:\n        %s: %s\n" % (allow, kind, value)
                    + tls)
        cfg = ("http_client:\n"
               + self.entry("http", proxied("http_proxy", "http://127.0.0.1:%d" % self.tproxy))
               + self.entry("socks", proxied("socket5_proxy", "127.0.0.1:%d" % self.socks))
               + self.entry("deadsocks", proxied("socket5_proxy", "127.0.0.1:%d" % free_port()))
               + self.entry("direct", proxied("socket5_proxy", "127.0.0.1:%d" % free_port(), permitted=False)))
        log = os.path.join(d, "tinyproxy.log")
        before = connects_logged(log)
        self.assertEqual(self.run_probe(cfg, "http", self.url(self.tls)), ["status 200 length 5"])
        time.sleep(0.2)
        self.assertGreater(connects_logged(log), before, "no CONNECT through tinyproxy")
        self.assertEqual(self.run_probe(cfg, "socks", self.url(self.tls)), ["status 200 length 5"])
        self.assertRegex(self.run_probe(cfg, "deadsocks", self.url(self.tls))[0], r"^error ")
        # Loopback goes direct unless permitted.
        self.assertEqual(self.run_probe(cfg, "direct", self.url(self.tls)), ["status 200 length 5"])

    def test_override_system_proxy_env(self):
        cfg = ("http_client:\n"
               + self.entry("default", "    proxy:\n      enabled: true\n      override_system_proxy_env: true\n"
                                       "      default_config:\n        http_proxy: http://user:pw@127.0.0.1:%d\n"
                            % self.tproxy))
        got = self.run_probe(cfg, "--env", "default")
        want = "http://user:pw@127.0.0.1:%d" % self.tproxy
        self.assertEqual(got, ["HTTP_PROXY=" + want, "HTTPS_PROXY=" + want, "SOCKS5_PROXY=", "NO_PROXY="])
        got = self.run_probe("http_client:\n" + self.entry("default", "    timeout: 5s\n"), "--env", "default")
        self.assertEqual(got, ["HTTP_PROXY=", "HTTPS_PROXY=", "SOCKS5_PROXY=", "NO_PROXY="])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""servers_probe --modules with `api.tls.auto_issue`: certificates obtained
over ACME from Debian's pebble, the DNS-01 challenge answered through the
DNSPod stand-in (tests/peers/dnspod), which forwards TXT records to
pebble-challtestsrv, the DNS server pebble asks.

The set-up makes pebble's listen certificate with openssl; the probe trusts
its CA through RUVO_ACME_CA_FILE.
"""
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from check_servers_probe import PROBE, free_port, peer_skip

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STAND_IN = os.path.join(ROOT, "tests", "peers", "dnspod", "server.py")
SECRET_ID = "AKIDruvoprobe"
SECRET_KEY = "ruvo-probe-secret"


def wait_listening(port, proc, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("exited with %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("port %d not listening" % port)


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)


class Peers:
    """pebble-challtestsrv, pebble and the DNSPod stand-in, for one test class."""

    def __init__(self, work):
        self.work = work
        self.procs = []
        self.ca = os.path.join(work, "listen-ca.pem")
        key, csr, crt, cakey = (os.path.join(work, n) for n in ("listen.key", "listen.csr", "listen.crt", "ca.key"))
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cakey, "-out", self.ca, "-days", "2",
                "-subj", "/CN=probe listen CA")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
        ext = os.path.join(work, "san.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", cakey, "-CAcreateserial", "-days", "2",
                "-extfile", ext, "-out", crt)

        dns, mgmt = free_port(), free_port()
        self.challtestsrv = "http://127.0.0.1:%d" % mgmt
        self.start(["pebble-challtestsrv", "-dns01", "127.0.0.1:%d" % dns, "-management", "127.0.0.1:%d" % mgmt,
                    "-http01", "", "-https01", "", "-tlsalpn01", ""], mgmt)

        self.acme_port, self.pebble_mgmt = free_port(), free_port()
        cfg = os.path.join(work, "pebble.json")
        with open(cfg, "w") as f:
            json.dump({"pebble": {"listenAddress": "127.0.0.1:%d" % self.acme_port,
                                  "managementListenAddress": "127.0.0.1:%d" % self.pebble_mgmt,
                                  "certificate": crt, "privateKey": key, "httpPort": free_port(),
                                  "tlsPort": free_port(), "ocspResponderURL": "",
                                  "externalAccountBindingRequired": False}}, f)
        self.start(["pebble", "-config", cfg, "-dnsserver", "127.0.0.1:%d" % dns], self.acme_port,
                   dict(os.environ, PEBBLE_VA_NOSLEEP="1"))

        self.dnspod = subprocess.Popen([sys.executable, STAND_IN, "--port", "0", "--secret-id", SECRET_ID,
                                        "--secret-key", SECRET_KEY, "--zone", "ruvo.test",
                                        "--challtestsrv", self.challtestsrv],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(self.dnspod)
        first = self.dnspod.stdout.readline()
        self.dnspod_port = int(first.split()[-1])
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read_actions, daemon=True)
        self.reader.start()

    def start(self, argv, port, env=None):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.procs.append(p)
        wait_listening(port, p)

    def read_actions(self):
        for line in self.dnspod.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def actions(self):
        with self.lock:
            return list(self.lines)

    def intermediate_subject(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        pem = urllib.request.urlopen("https://127.0.0.1:%d/intermediates/0" % self.pebble_mgmt, context=ctx,
                                     timeout=30).read()
        path = os.path.join(self.work, "intermediate.pem")
        with open(path, "wb") as f:
            f.write(pem)
        out = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-subject", "-nameopt", "RFC2253"],
                             capture_output=True, text=True, timeout=30, check=True).stdout
        return out.strip().split("=", 1)[1]

    def env(self):
        return dict(os.environ, RUVO_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % self.acme_port,
                    RUVO_ACME_CA_FILE=self.ca, RUVO_ACME_PROPAGATION_DELAY="1s",
                    RUVO_DNSPOD_ENDPOINT="http://127.0.0.1:%d/" % self.dnspod_port)

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.reader.join(timeout=10)
        self.dnspod.stdout.close()


class Node:
    """One servers_probe --modules run in `home` with the API server on TLS."""

    def __init__(self, home, tls, env):
        self.port = free_port()
        cfg = ("path:\n  data: ./data\n  logs: ./log\nconfigs:\n  auto_reload: false\nnode:\n  id: acme\n"
               "api:\n  network:\n    binding: 127.0.0.1:%d\n  tls:\n    enabled: true\n%s" % (self.port, tls))
        with open(os.path.join(home, "ruvo.yml"), "w") as f:
            f.write(cfg)
        self.log = os.path.join(home, "stderr.log")
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([PROBE, "--config", "ruvo.yml", "--modules"], cwd=home,
                                         env=dict(env, KEYSTORE_PATH=home), stdout=subprocess.PIPE,
                                         stderr=log, text=True)
        self.lines = []
        self.code = None
        while True:
            line = self.proc.stdout.readline()
            if not line:
                self.code = self.proc.wait(timeout=120)
                return
            self.lines.append(line)
            if "listening on" in line:
                break
        self.drain = threading.Thread(target=self.proc.stdout.read, daemon=True)
        self.drain.start()

    def output(self):
        return "".join(self.lines)

    def logged(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        if self.code is None:
            self.drain.join(timeout=10)
        self.proc.stdout.close()


def auto_issue(store, domains=("ruvo.test",), key=SECRET_KEY, extra=""):
    listed = "".join("        - %s\n" % d for d in domains)
    return ("%s    auto_issue:\n      enabled: true\n      email: ops@ruvo.test\n"
            "      path: %s\n      domains:%s\n      provider:\n        tencent_dns:\n"
            "          secret_id: %s\n          secret_key: %s\n"
            % (extra, store, "\n" + listed if domains else " []\n", SECRET_ID, key))


def issuer(port, name="ruvo.test"):
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", name,
                          "-nameopt", "RFC2253"], input="", capture_output=True, text=True, timeout=30).stdout
    for line in out.splitlines():
        if line.startswith("issuer="):
            return line.split("=", 1)[1].strip()
    return ""


@unittest.skipUnless(os.path.exists(PROBE), "servers_probe is not built")
@peer_skip.unless(shutil.which("pebble") and shutil.which("pebble-challtestsrv") and shutil.which("openssl"),
                  "pebble or openssl is not installed (scripts/install-deps.sh)")
class ServersAcme(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="servers_acme_")
        cls.peers = Peers(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()
        shutil.rmtree(cls.work, True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="home_", dir=self.work)

    def start(self, tls):
        n = Node(self.home, tls, self.peers.env())
        self.addCleanup(n.stop)
        return n

    def test_issues_at_start_and_reuses_the_stored_certificate(self):
        store = os.path.join(self.home, "acme")
        before = len(self.peers.actions())
        n = self.start(auto_issue(store))
        self.assertIsNone(n.code, n.output())
        self.assertEqual(issuer(n.port), self.peers.intermediate_subject())
        actions = self.peers.actions()[before:]
        creates = [a for a in actions if a.startswith("CreateRecord ")]
        self.assertEqual(len(creates), 1, actions)
        body = json.loads(creates[0].split(" ", 1)[1])
        self.assertEqual((body["Domain"], body["SubDomain"], body["RecordType"], body["RecordLine"], body["TTL"]),
                         ("ruvo.test", "_acme-challenge", "TXT", "默认", 600))
        deletes = [i for i, a in enumerate(actions) if a.startswith("DeleteRecord ")]
        self.assertEqual(len(deletes), 1, actions)
        self.assertGreater(deletes[0], actions.index(creates[0]))
        for name in ("ruvo.test.key", "acme_account.key"):
            self.assertEqual(os.stat(os.path.join(store, name)).st_mode & 0o777, 0o600, name)
        n.stop()

        before = len(self.peers.actions())
        n = self.start(auto_issue(store))
        self.assertIsNone(n.code, n.output())
        self.assertEqual(issuer(n.port), self.peers.intermediate_subject())
        self.assertEqual(self.peers.actions()[before:], [])
        self.assertNotIn(SECRET_KEY, n.logged())

    def test_one_order_for_several_domains_picked_by_server_name(self):
        store = os.path.join(self.home, "acme")
        before = len(self.peers.actions())
        n = self.start(auto_issue(store, domains=("ruvo.test", "alt.ruvo.test")))
        self.assertIsNone(n.code, n.output())
        inter = self.peers.intermediate_subject()
        self.assertEqual(issuer(n.port, "ruvo.test"), inter)
        self.assertEqual(issuer(n.port, "alt.ruvo.test"), inter)
        self.assertEqual(issuer(n.port, "other.test"), "")
        actions = self.peers.actions()[before:]
        subs = sorted(json.loads(a.split(" ", 1)[1])["SubDomain"] for a in actions if a.startswith("CreateRecord "))
        self.assertEqual(subs, ["_acme-challenge", "_acme-challenge.alt"])
        self.assertEqual(len([a for a in actions if a.startswith("DeleteRecord ")]), 2, actions)
        out = subprocess.run(["openssl", "x509", "-in", os.path.join(store, "ruvo.test.crt"), "-noout", "-ext",
                              "subjectAltName"], capture_output=True, text=True, timeout=30).stdout
        self.assertIn("DNS:ruvo.test", out)
        self.assertIn("DNS:alt.ruvo.test", out)

    def test_start_failures(self):
        rows = [
            ("wrong secret key", auto_issue(os.path.join(self.home, "a"), key="not-the-key"),
             "AuthFailure.SignatureFailure: "),
            ("no domains", auto_issue(os.path.join(self.home, "b"), domains=()), "please setup domain for auto issue"),
        ]
        for name, tls, want in rows:
            with self.subTest(name):
                n = self.start(tls)
                self.assertEqual(n.code, 1, n.output())
                self.assertTrue(n.output().startswith(want), n.output())
                self.assertNotIn("not-the-key", n.output() + n.logged())

    def test_configured_certificate_issues_nothing(self):
        key, crt = os.path.join(self.home, "own.key"), os.path.join(self.home, "own.crt")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-days", "2",
                "-subj", "/CN=own.ruvo.test")
        store = os.path.join(self.home, "acme")
        before = len(self.peers.actions())
        n = self.start(auto_issue(store, extra="    skip_insecure_verify: true\n    cert_file: %s\n    key_file: %s\n" % (crt, key)))
        self.assertIsNone(n.code, n.output())
        self.assertIn("CN=own.ruvo.test", issuer(n.port))
        self.assertEqual(self.peers.actions()[before:], [])
        self.assertFalse(os.path.exists(store))


if __name__ == "__main__":
    unittest.main()

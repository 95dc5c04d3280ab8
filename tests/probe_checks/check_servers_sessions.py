#!/usr/bin/env python3
"""servers_probe --modules: browser sessions on the web server, driven with
curl and its cookie jar.

Each test keeps one data directory and key store (KEYSTORE_PATH) across
restarts of the probe; after a stop, kv_probe reads the node's local store.
"""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from check_servers_probe import PROBE, PROBES, free_port, peer_skip

KV_PROBE = os.path.abspath(os.path.join(PROBES, "kv_probe"))
SESSION = "OSTREL-SESSION-"


class Node:
    """One servers_probe --modules run with node.id `node` in `home`."""

    def __init__(self, home, node, cookie=""):
        self.home = home
        self.port = free_port()
        cfg = ("path:\n  data: ./data\n  logs: ./log\nconfigs:\n  auto_reload: false\n"
               "node:\n  id: %s\napi:\n  network:\n    binding: 127.0.0.1:%d\n"
               "web:\n  enabled: true\n  network:\n    binding: 127.0.0.1:%d\n%s"
               % (node, free_port(), self.port, cookie))
        with open(os.path.join(home, "ruvo.yml"), "w") as f:
            f.write(cfg)
        env = dict(os.environ, KEYSTORE_PATH=home)
        self.proc = subprocess.Popen([PROBE, "--config", "ruvo.yml", "--modules"], cwd=home, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = 0
        while ready < 2:
            line = self.proc.stdout.readline().decode()
            if not line:
                raise AssertionError("probe ended with %s" % self.proc.wait(timeout=30))
            ready += line.endswith("listening on %d\n" % self.port) or line.startswith("api listening")
        self.drain = threading.Thread(target=self.proc.stdout.read, daemon=True)
        self.drain.start()

    def curl(self, path, jar, cookie=None):
        """(JSON answer, Set-Cookie values) of a GET with the cookie jar."""
        args = ["curl", "-s", "-D", "-", "-c", jar, "-b", jar, "http://127.0.0.1:%d%s" % (self.port, path)]
        if cookie is not None:
            args[1:1] = ["-H", "Cookie: " + cookie]
        out = subprocess.run(args, capture_output=True, text=True, timeout=30, check=True).stdout
        head, _, body = out.partition("\n\n")  # text mode reads CRLF as "\n"
        sets = [line.split(":", 1)[1].strip() for line in head.split("\n")
                if line.lower().startswith("set-cookie:")]
        return json.loads(body), sets

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=30)
        self.drain.join(timeout=10)
        self.proc.stdout.close()
        return code


def jar_cookie(jar, name):
    """The value of the named cookie of a curl cookie jar, or None."""
    with open(jar) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 7 and fields[5] == name:
                return fields[6]
    return None


@unittest.skipUnless(os.path.exists(PROBE) and os.path.exists(KV_PROBE), "servers_probe or kv_probe is not built")
@peer_skip.unless(shutil.which("curl"), "curl is not installed (scripts/install-deps.sh)")
class ServersSessions(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="servers_sessions_")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.jar = os.path.join(self.home, "jar")

    def start(self, node="alpha", cookie="", home=None):
        n = Node(home or self.home, node, cookie)
        self.addCleanup(lambda: n.proc.poll() is None and n.stop())
        return n

    def test_session_lasts_across_restarts_with_sealed_secrets(self):
        n = self.start()
        answer, sets = n.curl("/_probe/session/set?key=user&value=ann", self.jar)
        self.assertEqual(answer, {"ok": True, "found": False, "value": None})
        self.assertEqual(len(sets), 1, sets)
        self.assertTrue(sets[0].startswith(SESSION + "alpha="), sets)
        self.assertIn("; HttpOnly", sets[0])
        self.assertIn("; SameSite=Lax", sets[0])
        self.assertNotIn("Max-Age", sets[0])
        self.assertEqual(n.curl("/_probe/session/get?key=user", self.jar)[0],
                         {"ok": True, "found": True, "value": "ann"})
        n.stop()

        n = self.start()
        self.assertEqual(n.curl("/_probe/session/get?key=user", self.jar)[0]["value"], "ann")
        answer, sets = n.curl("/_probe/session/destroy", self.jar)
        self.assertEqual(answer["ok"], True)
        self.assertIn("Max-Age=0", sets[0])
        self.assertEqual(n.curl("/_probe/session/get?key=user", self.jar)[0]["found"], False)
        n.stop()

        data = os.path.join(self.home, "data", "ruvo", "nodes", "alpha")
        out = subprocess.run([KV_PROBE, "--data", data, "get", "cookiestore_alpha", "AuthSecret",
                              "--", "get", "cookiestore_alpha", "EncryptSecret"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout)
        kept = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual(len(kept), 2, out.stdout)
        for value in kept:
            self.assertIsInstance(value, str)
            self.assertNotRegex(value, r"^[a-z0-9]{32}$", "a secret kept in clear")

    def test_cookie_of_other_secrets_is_replaced(self):
        n = self.start()
        n.curl("/_probe/session/set?key=user&value=ann", self.jar)
        n.stop()
        other = tempfile.mkdtemp(prefix="servers_sessions_other_")
        self.addCleanup(shutil.rmtree, other, True)
        n = self.start(home=other)  # another key store and local store: other secrets
        answer, sets = n.curl("/_probe/session/get?key=user", self.jar)
        self.assertEqual(answer, {"ok": True, "found": False, "value": None})
        self.assertEqual(len(sets), 2, sets)
        self.assertTrue(sets[0].startswith(SESSION + "alpha=;") and "Max-Age=0" in sets[0], sets)
        self.assertTrue(sets[1].startswith(SESSION + "alpha=") and "Max-Age=0" not in sets[1], sets)

    def test_fresh_session_holds_only_its_key(self):
        n = self.start()
        n.curl("/_probe/session/set?key=user&value=ann", self.jar)
        answer, sets = n.curl("/_probe/session/set?key=state&value=s1&fresh=1", self.jar)
        self.assertEqual(answer["ok"], True)
        self.assertEqual(len(sets), 2, sets)
        self.assertIn("Max-Age=0", sets[0])
        self.assertEqual(n.curl("/_probe/session/get?key=state", self.jar)[0]["value"], "s1")
        self.assertEqual(n.curl("/_probe/session/get?key=user", self.jar)[0]["found"], False)

    def test_other_nodes_cookies_cleared_from_6144_bytes(self):
        n = self.start()
        n.curl("/_probe/session/set?key=user&value=ann", self.jar)
        own = "%salpha=%s" % (SESSION, jar_cookie(self.jar, SESSION + "alpha"))
        for length, cleared in ((6143, False), (6144, True)):
            header = own + "; " + SESSION + "beta=b; pad="
            header += "x" * (length - len(header))
            answer, sets = n.curl("/_probe/session/get?key=user", os.devnull, cookie=header)
            self.assertEqual(answer["value"], "ann", length)
            beta = [s for s in sets if s.startswith(SESSION + "beta=")]
            self.assertEqual(len(beta), 1 if cleared else 0, (length, sets))
            self.assertEqual([s for s in sets if s.startswith(SESSION + "alpha")], [], length)
            if cleared:
                self.assertIn("Max-Age=0", beta[0])

    def test_cookie_settings(self):
        store = os.path.join(self.home, "sessions")
        n = self.start(cookie="  cookie:\n    store: Cookie\n    store_path: %s\n    max_age: -1\n" % store)
        answer, sets = n.curl("/_probe/session/set?key=user&value=ann", self.jar)
        self.assertEqual(answer["ok"], True)
        self.assertIn("; Max-Age=86400", sets[0])
        files = os.listdir(store)
        self.assertEqual(len(files), 1, files)
        self.assertEqual(os.stat(os.path.join(store, files[0])).st_mode & 0o777, 0o600)
        self.assertEqual(n.curl("/_probe/session/get?key=user", self.jar)[0]["value"], "ann")
        n.curl("/_probe/session/destroy", self.jar)
        self.assertEqual(os.listdir(store), [])


if __name__ == "__main__":
    unittest.main()

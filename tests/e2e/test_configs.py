#!/usr/bin/env python3
"""The configuration-file routes and the configuration manager's client,
against the ruvo binary and the stand-in manager."""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MANAGER = os.path.join(harness.ROOT, "tests", "peers", "config_manager", "server.py")


def error_text(body):
    return json.dumps(body) if not isinstance(body, str) else body


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class ConfigFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ruvo_e2e_configs_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.conf = os.path.join(self.dir, "config")
        os.makedirs(self.conf)
        with open(os.path.join(self.conf, "a.yml"), "w") as f:
            f.write("# a0\n")
        self.ruvo = harness.Ruvo(workdir=self.dir, env={"OPENAI_API_KEY": "sk-e2e-secret"})
        self.addCleanup(self.ruvo.close)
        self.assertTrue(self.ruvo.wait_up(), self.ruvo.tail())

    def backups(self):
        return sorted(glob.glob(os.path.join(self.conf, "a.yml.*.bak")))

    def test_files_are_written_listed_refused_and_deleted(self):
        r = self.ruvo
        for content in ("# a1\n", "# a2\n"):
            status, body = r.request("PUT", "/config/", {"configs": {"a.yml": content}})
            self.assertEqual(status, 200, body)
            time.sleep(0.01)
        with open(os.path.join(self.conf, "a.yml")) as f:
            self.assertEqual(f.read(), "# a2\n")
        self.assertEqual(len(self.backups()), 2, os.listdir(self.conf))

        outside = os.path.realpath(self.dir)
        conf = os.path.join(outside, "config")
        refused = [
            (".x.yml", "invalid config filename"),
            ("x.txt", "invalid config file: %s/x.txt, only support: [.tpl .json .yml .yaml]" % conf),
            ("../x.yml", "invalid config file: %s/x.yml, outside of path: %s" % (outside, conf)),
        ]
        for name, want in refused:
            status, body = r.request("PUT", "/config/", {"configs": {name: "# x\n"}})
            self.assertNotEqual(status, 200, name)
            self.assertIn(want, error_text(body), name)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x.yml")))
        status, body = r.request("PUT", "/config/", {"configs": {"x.json5": "{}"}})
        self.assertEqual(status, 200, body)

        status, listed = r.request("GET", "/config/")
        self.assertEqual(status, 200, listed)
        self.assertEqual(listed["main"]["name"], "ruvo.yml")
        self.assertTrue(listed["main"]["readonly"])
        a = listed["configs"]["a.yml"]
        self.assertEqual((a["managed"], a["version"], a["content"]), (True, -1, "# a2\n"))
        self.assertFalse([k for k in listed["configs"] if k.endswith(".bak")], listed["configs"].keys())

        status, body = r.request("DELETE", "/config/", {"configs": ["x.json5", "missing.yml"]})
        self.assertNotEqual(status, 200)
        self.assertIn("file not exists: %s/missing.yml" % conf, error_text(body))
        self.assertFalse(os.path.exists(os.path.join(self.conf, "x.json5")))

        status, body = r.request("POST", "/config/_reload")
        self.assertEqual(status, 200, body)
        self.assertEqual(body.get("acknowledged"), True, body)

    def test_environment_and_runtime_hide_secrets(self):
        status, env = self.ruvo.request("GET", "/environments")
        self.assertEqual(status, 200, env)
        self.assertIn("OPENAI_API_KEY=******", env)
        self.assertNotIn("sk-e2e-secret", json.dumps(env))
        status, runtime = self.ruvo.request("GET", "/config/runtime")
        self.assertEqual(status, 200, runtime)
        self.assertIn("api", runtime)


class Manager:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, MANAGER], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline().split()[-1])
        self.url = "http://127.0.0.1:%d" % self.port

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read().decode())

    def requests(self, path):
        return [r for r in self.call("GET", "/_requests") if r["path"] == path]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class ConfigManager(unittest.TestCase):
    def test_a_managed_node_registers_syncs_and_applies_changes(self):
        manager = Manager()
        self.addCleanup(manager.close)
        manager.call("POST", "/_script", {"path": "/configs/_sync", "status": 200, "body": json.dumps({
            "changed": True,
            "configs": {"created": {"b.yml": {"name": "b.yml", "content": "# b", "version": 3, "managed": True}}},
            "secrets": {"keystore": {"k1": {"type": "plaintext", "value": "v1"},
                                     "k2": {"type": "sealed", "value": "v2"}}},
        })})
        workdir = tempfile.mkdtemp(prefix="ruvo_e2e_managed_")
        self.addCleanup(shutil.rmtree, workdir, True)
        os.makedirs(os.path.join(workdir, "config"))
        config = ("configs:\n  managed: true\n  interval: nonsense\n  servers:\n"
                  "    - http://127.0.0.1:%d\n    - %s\n" % (harness.free_port(), manager.url))
        r = harness.Ruvo(config=config, workdir=workdir)
        self.addCleanup(r.close)
        self.assertTrue(r.wait_up(), r.tail())

        registered = manager.requests("/instance/_register")
        self.assertEqual(len(registered), 1, r.tail())
        self.assertIn('"id":', registered[0]["body"])
        synced = manager.requests("/configs/_sync")
        self.assertGreaterEqual(len(synced), 1, r.tail())
        body = json.loads(synced[0]["body"])
        self.assertEqual(body["hash"], synced[0]["configs_md5"])
        with open(os.path.join(workdir, "config", "b.yml")) as f:
            self.assertEqual(f.read(), "# b\n#MANAGED_CONFIG_VERSION: 3\n#MANAGED: true")
        self.assertEqual(r.stop(), 0, r.tail())

        # A restart finds the registration in the key-value store.
        again = harness.Ruvo(config=config, workdir=workdir, log_name="again.log")
        self.addCleanup(again.close)
        self.assertTrue(again.wait_up(), again.tail())
        self.assertIn("already registered to config manager", again.output())
        self.assertEqual(len(manager.requests("/instance/_register")), 1)
        self.assertEqual(again.stop(), 0, again.tail())

        listed = harness.Ruvo(config="", workdir=workdir, args=["keystore", "list"], log_name="list.log")
        self.addCleanup(listed.close)
        self.assertEqual(listed.wait_exit(30), 0, listed.tail())
        names = listed.output().split()
        self.assertIn("k1", names, listed.tail())
        self.assertNotIn("k2", names)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""connector_probe run --connector network_drive: a share of a real Samba
server (smbd, started here with its own smb.conf in a fresh directory on a
free port, one share and one user added with smbpasswd) walked below a
configured path, and a wrong password failing the run as a failed dial."""
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

from check_probes import ProbeCase, free_port, peer_skip, run_probe

SMBD = shutil.which("smbd") or "/usr/sbin/smbd"
SMBPASSWD = shutil.which("smbpasswd") or "/usr/bin/smbpasswd"
# smbd serves as root; its share user is mapped to an existing account.
USER = "nobody"
PASSWORD = "probe-secret-1"

CONF = """[global]
  server role = standalone server
  smb ports = {port}
  bind interfaces only = yes
  interfaces = lo
  private dir = {d}/private
  state directory = {d}/state
  cache directory = {d}/cache
  lock directory = {d}/lock
  pid directory = {d}/pid
  ncalrpc dir = {d}/state/ncalrpc
  log file = {d}/log/smbd.log
  passdb backend = tdbsam:{d}/private/passdb.tdb
  load printers = no
  disable spoolss = yes
  server min protocol = SMB2
  rpc start on demand helpers = false
[data]
  path = {d}/share
  read only = yes
  valid users = {user}
"""


@unittest.skipUnless(os.geteuid() == 0, "smbd cannot run as root here")
@peer_skip.unless(os.access(SMBD, os.X_OK) and os.access(SMBPASSWD, os.X_OK),
                  "Samba is not installed (scripts/install-deps.sh)")
class SmbShare(ProbeCase):
    probe = "connector_probe"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = os.path.join(cls.tmp, "smb")
        for sub in ("private", "state", "cache", "lock", "pid", "log", "share/docs/sub", "share/other"):
            os.makedirs(os.path.join(d, sub))
        for rel, body in (("docs/sub/a.txt", "hello"), ("docs/b.md", "no"), ("other/c.txt", "x")):
            with open(os.path.join(d, "share", rel), "w") as f:
                f.write(body)
        for root, dirs, files in os.walk(d):
            os.chmod(root, 0o755)
            for f in files:
                os.chmod(os.path.join(root, f), 0o644)
        os.chmod(cls.tmp, 0o755)
        cls.port = free_port()
        conf = os.path.join(d, "smb.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(port=cls.port, d=d, user=USER))
        subprocess.run([SMBPASSWD, "-c", conf, "-s", "-a", USER], input=("%s\n%s\n" % (PASSWORD, PASSWORD)).encode(),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        # A session of its own, so that its helpers end with it.
        out_path = os.path.join(d, "log", "smbd.out")
        with open(out_path, "wb") as out:
            cls.peer = subprocess.Popen([SMBD, "--foreground", "--no-process-group", "-s", conf],
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or cls.peer.poll() is not None:
                    cls.not_serving(d, out_path, "")
                time.sleep(0.1)
        # Listening is not yet serving: on a loaded machine the first walk after
        # the port opened has failed. smbd serves once a walk passes.
        while True:
            code, out, err = cls.run_smb(paths=["docs"])
            if code == 0:
                break
            if time.monotonic() > deadline or cls.peer.poll() is not None:
                cls.not_serving(d, out_path, "the last walk: %s%s\n" % (out, err[-2000:]))
            time.sleep(0.2)

    @classmethod
    def not_serving(cls, d, out_path, said):
        """Installed but not serving: a failure, with what smbd said."""
        for path in (out_path, os.path.join(d, "log", "smbd.log")):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    said += "%s:\n%s\n" % (os.path.basename(path), f.read()[-4000:])
        code = cls.peer.poll()
        cls.tearDownClass()
        raise AssertionError("smbd did not start (%s):\n%s" %
                             ("exit %s" % code if code is not None else "not serving in 60 s", said))

    @classmethod
    def tearDownClass(cls):
        try:
            os.killpg(cls.peer.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        cls.peer.wait()
        super().tearDownClass()

    @classmethod
    def run_smb(cls, **extra):
        s = {"endpoint": "127.0.0.1:%d" % cls.port, "share": "data", "username": USER, "password": PASSWORD}
        s.update(extra)
        r = run_probe(cls.probe, ["run", "--connector", "network_drive", "--config", json.dumps(s)])
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def docs(self, **extra):
        code, out, err = self.run_smb(**extra)
        self.assertEqual(code, 0, out + err[-3000:])
        return [json.loads(line) for line in out.splitlines()]

    def test_a_configured_path_is_walked_with_its_folders(self):
        docs = self.docs(paths=["docs"], extensions=["txt"])
        files = [d for d in docs if d["type"] == "file"]
        self.assertEqual([f["title"] for f in files], ["a.txt"])
        a = files[0]
        self.assertEqual(a["category"], "/docs/sub/")
        self.assertEqual(a["categories"], ["docs", "sub"])
        self.assertEqual(a["url"], "//127.0.0.1:%d/data/docs/sub/a.txt" % self.port)
        self.assertEqual(a["size"], 5)
        self.assertEqual(a["created"], a["updated"])
        folders = {d["title"]: d for d in docs if d["type"] == "folder"}
        self.assertEqual(sorted(folders), ["docs", "sub"], "the share root gets no document")
        self.assertEqual(folders["docs"]["category"], "/")
        self.assertEqual(folders["sub"]["category"], "/docs/")

    def test_the_root_a_missing_path_and_nested_paths(self):
        docs = self.docs(paths=["nope", ".", "docs/sub"])
        files = sorted(d["url"].split("/data/")[1] for d in docs if d["type"] == "file")
        self.assertEqual(files, ["docs/b.md", "docs/sub/a.txt", "docs/sub/a.txt", "other/c.txt"])

    def test_refusals(self):
        start = time.monotonic()
        code, out, _ = self.run_smb(password="wrong", paths=["docs"])
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("failed to dial SMB server 127.0.0.1:%d for data source: [probe]: " % self.port),
                        out)
        code, out, _ = self.run_smb(share="absent", paths=["."])
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("failed to mount SMB share 'absent'"), out)
        code, out, _ = self.run_smb(endpoint="127.0.0.1")
        self.assertEqual(code, 1)
        self.assertIn("missing port in address", out)


if __name__ == "__main__":
    unittest.main()

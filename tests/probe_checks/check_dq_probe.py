#!/usr/bin/env python3
"""dq_probe: the disk-queue module started as the program starts it; pushes
with acknowledgements, consumers reading to the end and committing, segment
archives made by the event thread, and a removed segment restored from its
archive.

Each test runs the probe several times on a data directory of its own."""
import glob
import json
import os
import socket
import subprocess
import time
import unittest

from check_probes import S3RVER, ProbeCase, free_port, peer_skip, run_probe


class DqRuns(ProbeCase):
    probe = "dq_probe"

    def config(self, name, extra=""):
        data = os.path.join(self.tmp, name)
        path = os.path.join(self.tmp, name + ".yml")
        with open(path, "w") as f:
            f.write("path:\n  data: %s\n  logs: %s/logs\n%s" % (data, data, extra))
        return path, data

    def run_ok(self, cfg, *args, stdin=b""):
        r = run_probe(self.probe, ["-config", cfg] + list(args), stdin=stdin)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode()[-3000:])
        lines = r.stdout.decode().splitlines()
        return json.loads(lines[0]), lines[1:]


class DqProbe(DqRuns):

    def test_push_read_and_commit(self):
        cfg, _ = self.config("basic")
        head, acks = self.run_ok(cfg, "push", "q1", "3", "12", "--producers", "2")
        self.assertEqual(head["name"], "q1")
        self.assertEqual(sorted(a.split()[1] for a in acks), ["p0-0", "p0-1", "p0-2", "p1-0", "p1-1", "p1-2"])
        again, _ = self.run_ok(cfg, "stats", head["id"])
        self.assertEqual(again, head, "found by identifier as well")

        _, lines = self.run_ok(cfg, "read", "q1")
        msgs = [l.split(" ", 3) for l in lines if l.startswith("msg ")]
        self.assertEqual(len(msgs), 6)
        for p in ("p0", "p1"):
            mine = [json.loads(m[3]) for m in msgs if json.loads(m[3]).startswith(p)]
            self.assertEqual(mine, ["%s-%d:%s" % (p, k, "." * (12 - 5 - len(p) + 2)) for k in range(3)])
        self.assertEqual({m[2] for m in msgs}, {"12"})
        # Reopened with its segment partly written, the queue writes on in
        # segment 1: the reader ends at its start.
        self.assertEqual(lines[-1], "end 1,0")
        _, lines = self.run_ok(cfg, "read", "q1")
        self.assertEqual(lines, ["end 1,0"], "the commit holds")
        _, lines = self.run_ok(cfg, "read", "q1", "--group", "other")
        self.assertEqual(len([l for l in lines if l.startswith("msg ")]), 6, "another group reads from the start")

    def test_stdin_messages_and_errors(self):
        cfg, _ = self.config("stdin")
        _, acks = self.run_ok(cfg, "push", "q2", "--stdin", stdin=b'"one"\n"two\\nlines"\n')
        self.assertEqual(acks, ["ack 0 0,7", "ack 1 0,20"])
        r = run_probe(self.probe, ["-config", cfg, "push", "q2", "--stdin"], stdin=b'""\n')
        self.assertEqual(r.returncode, 1)
        self.assertIn("invalid message size: 0, should between: 1 TO 104857600", r.stdout.decode())
        r = run_probe(self.probe, ["-config", cfg, "push", "q2", "x", "10"])
        self.assertEqual(r.returncode, 2)
        r = run_probe(self.probe, ["-config", cfg, "read", "never-written"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode().splitlines()[-1], "empty queue")

    def test_completed_segments_become_archives(self):
        cfg, data = self.config("events", "disk_queue:\n  max_bytes_per_file: 65536\n")
        head, acks = self.run_ok(cfg, "push", "ev", "256", "4096")
        self.assertEqual(len(acks), 256)
        qdirs = glob.glob(os.path.join(data, "**", "queue", head["id"]), recursive=True)
        self.assertEqual(len(qdirs), 1, qdirs)
        qdir = qdirs[0]
        segments = sorted(glob.glob(os.path.join(qdir, "*.dat")))
        segments = [s for s in segments if not s.endswith("meta.dat")]
        last = int(os.path.basename(segments[-1])[:9])
        self.assertGreaterEqual(last, 15)
        archives = sorted(os.path.basename(a) for a in glob.glob(os.path.join(qdir, "*.dat.zstd")))
        self.assertEqual(archives, ["%09d.dat.zstd" % n for n in range(0, last - 3 + 1)][:len(archives)])
        self.assertGreaterEqual(len(archives), last - 3 - 1, "archived up to the last segment minus the idle threshold")
        for a in archives:
            with open(os.path.join(qdir, a[:-5]), "rb") as f:
                raw = f.read()
            out = subprocess.run(["zstd", "-dc", os.path.join(qdir, a)], stdout=subprocess.PIPE, check=True).stdout
            self.assertEqual(out, raw, a)

        # A segment file removed behind its archive comes back for the consumer.
        os.remove(os.path.join(qdir, "000000000.dat"))
        _, lines = self.run_ok(cfg, "read", "ev")
        msgs = [json.loads(l.split(" ", 3)[3]) for l in lines if l.startswith("msg ")]
        self.assertEqual([m.split(":")[0] for m in msgs], ["p0-%d" % k for k in range(256)])


@peer_skip.unless(os.access(S3RVER, os.X_OK), "s3rver is not installed (scripts/install-deps.sh)")
class DqProbeObjectStore(DqRuns):
    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.tmp, "s3")
        os.makedirs(self.store, exist_ok=True)
        port = free_port()
        self.peer = subprocess.Popen([S3RVER, "-d", self.store, "-a", "127.0.0.1", "-p", str(port), "-s",
                                      "--configure-bucket", "segments"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.peer.wait)
        self.addCleanup(self.peer.kill)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        self.s3 = ("disk_queue:\n  max_bytes_per_file: 65536\n  upload_to_s3: true\n%s"
                   "  s3:\n    server: local\n    bucket: segments\n    endpoint: http://127.0.0.1:%d\n"
                   "    access_key: S3RVER\n    secret_key: S3RVER\n")
        self.port = port

    def objects(self, qid):
        found = glob.glob(os.path.join(self.store, "segments", "*", "queue", qid, "*.dat.zstd._S3rver_object"))
        return sorted(os.path.basename(f)[:-len("._S3rver_object")] for f in found)

    def test_completed_segments_are_uploaded_and_fetched_back(self):
        cfg, data = self.config("up", self.s3 % ("", self.port))
        head, _ = self.run_ok(cfg, "push", "up", "128", "4096")
        first = self.objects(head["id"])
        self.assertGreater(len(first), 0)
        self.assertEqual(first, ["%09d.dat.zstd" % n for n in range(len(first))])
        self.run_ok(cfg, "push", "up", "128", "4096")
        second = self.objects(head["id"])
        self.assertGreater(len(second), len(first), "the upload record grows with the queue")
        self.assertEqual(second, ["%09d.dat.zstd" % n for n in range(len(second))])

        # A segment gone locally, archive and all, comes back from the store.
        cfg, _ = self.config("up", self.s3 % ("  always_download: true\n", self.port))
        qdir = glob.glob(os.path.join(data, "**", "queue", head["id"]), recursive=True)[0]
        os.remove(os.path.join(qdir, "000000000.dat"))
        os.remove(os.path.join(qdir, "000000000.dat.zstd"))
        _, lines = self.run_ok(cfg, "read", "up")
        msgs = [json.loads(l.split(" ", 3)[3]).split(":")[0] for l in lines if l.startswith("msg ")]
        self.assertEqual(msgs[:3], ["p0-0", "p0-1", "p0-2"])
        self.assertEqual(len(msgs), 256)


if __name__ == "__main__":
    unittest.main()

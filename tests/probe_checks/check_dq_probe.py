#!/usr/bin/env python3
"""dq_probe: the disk-queue module started as the program starts it; pushes
with acknowledgements, consumers reading to the end and committing, segment
archives made by the event thread, and a removed segment restored from its
archive.

Each test runs the probe several times on a data directory of its own."""
import glob
import json
import os
import subprocess
import unittest

from check_probes import ProbeCase, run_probe


class DqProbe(ProbeCase):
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
        self.assertEqual(lines[-1], "end 0,96")
        _, lines = self.run_ok(cfg, "read", "q1")
        self.assertEqual(lines, ["end 0,96"], "the commit holds")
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


if __name__ == "__main__":
    unittest.main()

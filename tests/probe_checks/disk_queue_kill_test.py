#!/usr/bin/env python3
"""dq_probe killed with SIGKILL while four producers push: whatever was
acknowledged before the kill is read back exactly once, each producer's
messages in the order it pushed them. One kill lands right after a segment
switch; each round runs in a data directory of its own."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_probes import probe_path  # noqa: E402

PRODUCERS = 4
COUNT = 5000
TIMEOUT = 300


class DiskQueueKill(unittest.TestCase):
    def setUp(self):
        if not os.access(probe_path("dq_probe"), os.X_OK):
            self.skipTest("dq_probe is not built")
        self.tmp = tempfile.mkdtemp(prefix="dq_kill_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def config(self, name):
        data = os.path.join(self.tmp, name)
        path = os.path.join(self.tmp, name + ".yml")
        with open(path, "w") as f:
            f.write("path:\n  data: %s\n  logs: %s/logs\ndisk_queue:\n  max_bytes_per_file: 65536\n" % (data, data))
        return path

    def push_and_kill(self, cfg, should_kill):
        """The acknowledged labels, in order, of a push killed once should_kill(acks, previous, ack) says so."""
        proc = subprocess.Popen([probe_path("dq_probe"), "-config", cfg, "push", "kq", str(COUNT), "1000-5000",
                                 "--producers", str(PRODUCERS)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        acked = []
        previous = None
        killed = False
        try:
            for raw in proc.stdout:
                line = raw.decode().strip()
                if not line.startswith("ack "):
                    continue
                _, label, offset = line.split()
                seg = int(offset.split(",")[0])
                acked.append(label)
                if should_kill(len(acked), previous, seg):
                    proc.send_signal(signal.SIGKILL)
                    killed = True
                    break
                previous = seg
        finally:
            proc.stdout.close()
            proc.wait(TIMEOUT)
        self.assertTrue(killed, "the push ended before the kill point")
        return acked

    def read_all(self, cfg):
        r = subprocess.run([probe_path("dq_probe"), "-config", cfg, "read", "kq"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout.decode()[-2000:] + r.stderr.decode()[-2000:])
        lines = r.stdout.decode().splitlines()
        self.assertTrue(lines[-1].startswith("end "), lines[-3:])
        return [json.loads(l.split(" ", 3)[3]).split(":")[0] for l in lines if l.startswith("msg ")]

    def check_round(self, name, should_kill):
        cfg = self.config(name)
        acked = self.push_and_kill(cfg, should_kill)
        got = self.read_all(cfg)
        self.assertEqual(len(got), len(set(got)), "a message read twice")
        missing = set(acked) - set(got)
        self.assertFalse(missing, "acknowledged and lost: %s" % sorted(missing)[:10])
        for p in range(PRODUCERS):
            ks = [int(label.split("-")[1]) for label in got if label.startswith("p%d-" % p)]
            self.assertEqual(ks, list(range(len(ks))), "producer %d out of order or with a gap" % p)

    def test_kill_early(self):
        self.check_round("early", lambda n, prev, seg: n >= 300)

    def test_kill_in_the_middle(self):
        self.check_round("middle", lambda n, prev, seg: n >= 9000)

    def test_kill_at_a_segment_switch(self):
        self.check_round("switch", lambda n, prev, seg: n >= 2000 and prev is not None and seg != prev)


if __name__ == "__main__":
    unittest.main()

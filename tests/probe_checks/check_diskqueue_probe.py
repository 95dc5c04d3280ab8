#!/usr/bin/env python3
"""diskqueue_probe: segment files, metadata, reopening, consumers, and a
producer killed after its acknowledgements.

Rows run in their own data directory under the class's temporary
directory; the other tests run the probe several times on one directory.
"""
import json
import os
import signal
import subprocess
import unittest

from check_probes import ProbeCase, Row, probe_path, run_probe, table

X60 = "x" * 60


@table([
    Row("two_records", ["--data", "{tmp}/a", "put", "q", "hello", "hello"], out="0,9\n0,18"),
    Row("roll_after_the_threshold", ["--data", "{tmp}/b", "--set", "max_bytes_per_file=100", "put", "q", X60, X60],
        out="0,64\n1,0"),
    Row("empty_payload", ["--data", "{tmp}/c", "put", "q", ""],
        out="error invalid message write size (0) minMsgSize=1 maxMsgSize=104857600", code=1),
    Row("invalid_queue_id", ["--data", "{tmp}/d", "put", "../x", "a"], out="invalid queue id [../x]", code=1),
    Row("readonly_when_full", ["--data", "{tmp}/e", "--set", "max_used_bytes=1", "--check-capacity",
                               "put", "q", "a"], re=r"capacity: disk usage \[.*\] > threshold \[1B?\]\nerror readonly",
        code=1),
    Row("usage_without_command", ["--data", "{tmp}/f"], code=2),
    Row("usage_unknown_command", ["--data", "{tmp}/f", "shift", "q"], code=2),
])
class DiskQueueProbe(ProbeCase):
    probe = "diskqueue_probe"

    def run_ok(self, data, *args):
        r = run_probe(self.probe, ["--data", data] + list(args))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.decode()

    def test_segment_and_metadata_bytes(self):
        data = os.path.join(self.tmp, "bytes")
        self.run_ok(data, "put", "q", "hello", "hello")
        q = os.path.join(data, "queue", "q")
        with open(os.path.join(q, "000000000.dat"), "rb") as f:
            self.assertEqual(f.read(), b"\x00\x00\x00\x05hello" * 2)
        with open(os.path.join(q, "meta.dat"), "rb") as f:
            self.assertEqual(f.read(), b"2\n0,0\n0,18\n")

    def test_rolled_segment_and_reopening(self):
        data = os.path.join(self.tmp, "roll")
        self.run_ok(data, "--set", "max_bytes_per_file=100", "put", "q", X60, X60)
        self.assertEqual(os.path.getsize(os.path.join(data, "queue", "q", "000000000.dat")), 128)
        self.assertEqual(self.run_ok(data, "--set", "max_bytes_per_file=100", "put", "q", "hello"), "1,9\n")
        self.assertEqual(json.loads(self.run_ok(data, "pop", "q", "5", "--timeout", "200ms")), [X60, X60, "hello"])
        self.assertEqual(self.run_ok(data, "depth", "q"), "0\n")

    def test_consumer_fetch_and_commit(self):
        data = os.path.join(self.tmp, "consumer")
        self.run_ok(data, "put", "q", "aaaaa", "bbbbb", "ccccc")
        self.assertEqual(self.run_ok(data, "register-consumer", "q", "g", "c", "--fetch-max-messages", "10",
                                     "--eof-retry-delay-in-ms", "10"), "true\n")
        got = json.loads(self.run_ok(data, "fetch", "q", "g", "c", "--commit"))
        self.assertEqual([(m["offset"], m["next_offset"], m["size"], m["data"]) for m in got["messages"]],
                         [("0,0", "0,9", 9, "aaaaa"), ("0,9", "0,18", 9, "bbbbb"), ("0,18", "0,27", 9, "ccccc")])
        self.assertEqual((got["init_offset"], got["next_offset"], got["message_count"], got["timeout"], got["error"]),
                         ("0,0", "0,27", 3, False, None))
        # The commit lasts: the next run starts behind it and an older offset is refused.
        again = json.loads(self.run_ok(data, "fetch", "q", "g", "c"))
        self.assertEqual((again["messages"], again["init_offset"]), ([], "0,27"))
        r = run_probe(self.probe, ["--data", data, "commit", "q", "g", "c", "0,9"])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"current offset({0 27 0}) is larger than committed value({0 9 0})", r.stdout)
        self.assertEqual(self.run_ok(data, "commit", "q", "g", "c", "0,0,1"), "true\n")

    def test_acknowledged_records_survive_a_kill(self):
        data = os.path.join(self.tmp, "kill")
        first = ["%02d" % i for i in range(10)]
        self.run_ok(data, "put", "q", *first)
        self.assertEqual(json.loads(self.run_ok(data, "pop", "q", "10")), first)
        count, size = 200, 16
        proc = subprocess.Popen([os.path.abspath(probe_path(self.probe)), "--data", data,
                                 "--set", "sync_timeout_in_ms=60000", "put-loop", "q", str(count), str(size),
                                 "--hold"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            acked = 0
            for line in proc.stdout:
                self.assertTrue(line.startswith(b"ack %d " % acked), line)
                acked += 1
                if acked == count:
                    break
            self.assertEqual(acked, count)
            proc.send_signal(signal.SIGKILL)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        self.run_ok(data, "put", "q", "after")
        want = [str(i).zfill(size) for i in range(count)] + ["after"]
        self.assertEqual(json.loads(self.run_ok(data, "pop", "q", str(count + 5), "--timeout", "300ms")), want)


if __name__ == "__main__":
    unittest.main()

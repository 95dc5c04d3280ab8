#!/usr/bin/env python3
"""diskqueue_probe: segment files, metadata, reopening, consumers, a
producer killed after its acknowledgements, and the segment upkeep
(archives, clean-up, restoring ahead).

Rows run in their own data directory under the class's temporary
directory; the other tests run the probe several times on one directory.
"""
import json
import os
import shutil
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


def segment_names(directory, suffix):
    """The segment numbers of the files in directory ending in suffix."""
    return sorted(int(n[:9]) for n in os.listdir(directory) if n[:9].isdigit() and n[9:] == ".dat" + suffix)


class DiskQueueUpkeep(ProbeCase):
    """Segments hold one record each (max_bytes_per_file 50), so put i gives
    segment i."""
    probe = "diskqueue_probe"

    def run_ok(self, data, *args):
        r = run_probe(self.probe, ["--data", data] + list(args))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.decode()

    def segments(self, name, count):
        data = os.path.join(self.tmp, name)
        self.run_ok(data, "--set", "max_bytes_per_file=50", "put", "q", *[X60] * count)
        return data, os.path.join(data, "queue", "q")

    def test_archives_behind_the_idle_threshold(self):
        data, q = self.segments("archive", 10)
        self.assertEqual(self.run_ok(data, "last-compress", "q"), "-1\n")
        self.run_ok(data, "compress", "q", "9")
        self.assertEqual(segment_names(q, ".zstd"), list(range(7)))
        self.assertEqual(self.run_ok(data, "last-compress", "q"), "6\n")
        self.assertEqual(segment_names(q, ""), list(range(10)))
        if shutil.which("zstd"):
            r = subprocess.run("zstd -dc 000000003.dat.zstd | cmp - 000000003.dat", shell=True, cwd=q,
                               capture_output=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.run_ok(data, "compress", "q", "10")
        self.assertEqual(segment_names(q, ".zstd"), list(range(8)))
        self.assertEqual(self.run_ok(data, "last-compress", "q"), "7\n")

    def test_compression_off(self):
        data, q = self.segments("off", 10)
        off = ["--set", "compress.segment.enabled=false"]
        self.run_ok(data, *off, "compress", "q", "9")
        self.assertEqual(segment_names(q, ".zstd"), [])
        self.assertEqual(self.run_ok(data, *off, "prepare", "q", "4"), "-1\n")

    def test_restores_one_segment_ahead(self):
        data, q = self.segments("prepare", 10)
        self.run_ok(data, "compress", "q", "9")
        self.run_ok(data, "compress", "q", "10")
        for s in (5, 7):
            os.remove(os.path.join(q, "%09d.dat" % s))
        self.assertEqual(self.run_ok(data, "prepare", "q", "4"), "4\n")
        self.assertEqual(segment_names(q, ""), [0, 1, 2, 3, 4, 5, 6, 8, 9])
        with open(os.path.join(q, "000000005.dat"), "rb") as f:
            self.assertEqual(f.read(), b"\x00\x00\x00\x3c" + X60.encode())

    def cleanup_case(self, name, committed, *settings):
        data, q = self.segments(name, 21)
        self.run_ok(data, "compress", "q", "20")
        for i, offset in enumerate(committed):
            self.assertEqual(self.run_ok(data, "register-consumer", "q", "g", "c%d" % i), "true\n")
            self.assertEqual(self.run_ok(data, "commit", "q", "g", "c%d" % i, offset), "true\n")
        self.run_ok(data, *settings, "cleanup", "q", "20")
        return segment_names(q, ""), segment_names(q, ".zstd")

    def test_cleanup(self):
        all_files = list(range(21))
        for name, committed, settings, files, archives in [
            ("consumer_in_12", ["12,0"], [], list(range(8, 21)), list(range(8, 18))),
            ("earliest_consumer_in_4", ["4,0", "15,0"], [], all_files, list(range(18))),
            ("no_consumers", [], [], all_files, list(range(18))),
            ("s3_without_upload", ["12,0"], ["--set", "upload_to_s3=true"], all_files, list(range(18))),
        ]:
            with self.subTest(name):
                got_files, got_archives = self.cleanup_case(name, committed, *settings)
                self.assertEqual(got_files, files)
                self.assertEqual(got_archives, archives)

    def test_usage(self):
        data = os.path.join(self.tmp, "usage")
        for args in (["compress", "q"], ["cleanup", "q", "x"], ["last-compress"]):
            with self.subTest(args):
                self.assertEqual(run_probe(self.probe, ["--data", data] + args).returncode, 2)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The in-process stats module from the outside: the snapshot across a
restart, the JSON and Prometheus documents, the diagnostic routes and the
file routes below the data directory."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

DQ_PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "dq_probe")
OUTSIDE = re.compile(r"^invalid operator file: \.\., outside of path: (.+)$")


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Stats(unittest.TestCase):
    def start(self, workdir=None):
        r = harness.Ruvo("", workdir=workdir)
        self.addCleanup(r.close)
        self.assertTrue(r.wait_up(), r.tail())
        return r

    def data_dir(self, r):
        status, body = r.request("GET", "/_local/files/_list?file=..")
        self.assertEqual(status, 500, body)
        self.assertEqual(body["disk"], [], body)
        m = OUTSIDE.match(body["error"])
        self.assertIsNotNone(m, body)
        return os.path.join(r.workdir, m.group(1))

    def test_snapshot_survives_a_restart_and_reaches_both_documents(self):
        first = self.start()
        data = self.data_dir(first)
        self.assertTrue(os.path.realpath(data).startswith(os.path.realpath(first.workdir)), data)
        self.assertEqual(first.stop(), 0, first.tail())
        snapshot = os.path.join(data, "stats", "simple")
        self.assertTrue(os.path.isfile(snapshot), first.tail())
        with open(snapshot) as f:
            json.load(f)
        with open(snapshot, "w") as f:
            f.write('{"queue":{"q1.push":7}}')

        again = self.start(workdir=first.workdir)
        status, doc = again.request("GET", "/stats")
        self.assertEqual(status, 200, doc)
        self.assertEqual(doc["stats"]["queue"]["q1.push"], 7, doc)
        for key in ("uptime_in_ms", "cpu", "mem", "goroutines", "objects", "gc", "store"):
            self.assertIn(key, doc["system"], doc)
        self.assertGreater(doc["system"]["goroutines"], 1, doc)
        self.assertIn("disk", doc)

        status, text = again.request("GET", "/stats/prometheus")
        self.assertEqual(status, 200, text)
        push = [l for l in text.splitlines() if l.startswith("stats_queue_q1_push{")]
        self.assertEqual(len(push), 1, text)
        self.assertRegex(push[0], r'^stats_queue_q1_push\{type="ruvo", ip="[^"]*", name="[^"]*", id="[^"]*"\} 7$')
        self.assertRegex(text, r'(?m)^system_uptime_in_ms\{type="ruvo", .*\} \d')

        status, text = again.request("GET", "/stats?format=prometheus")
        self.assertEqual(status, 200, text)
        self.assertIsInstance(text, str)
        self.assertIn("stats_queue_q1_push{", text)
        status, doc = again.request("GET", "/stats?format=Prometheus")
        self.assertEqual(status, 200, doc)
        self.assertIsInstance(doc, dict)
        self.assertEqual(again.stop(), 0, again.tail())

    @unittest.skipUnless(os.access(DQ_PROBE, os.X_OK), "dq_probe is not built")
    def test_pushes_of_an_earlier_process_are_counted_from_its_snapshot(self):
        workdir = tempfile.mkdtemp(prefix="ruvo_e2e_")
        pushed = subprocess.run([DQ_PROBE, "push", "q1", "7", "100"], cwd=workdir, capture_output=True, text=True,
                                timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(pushed.returncode, 0, pushed.stderr)
        queue_id = json.loads(pushed.stdout.splitlines()[0])["id"]

        r = self.start(workdir=workdir)
        r.owns_dir = True
        status, doc = r.request("GET", "/stats")
        self.assertEqual(status, 200, doc)
        self.assertEqual(doc["stats"]["queue"][queue_id + ".push"], 7, doc)
        status, text = r.request("GET", "/stats/prometheus")
        self.assertEqual(status, 200, text)
        self.assertRegex(text, r"(?m)^stats_queue_%s_push\{type=\"ruvo\", .*\} 7$" % re.escape(queue_id))

        # Reading through the queue API counts its consumer's acquire and release.
        status, body = r.request("GET", "/queue/%s/_scroll?offset=0,0&size=2" % queue_id)
        self.assertEqual(status, 200, body)
        status, doc = r.request("GET", "/stats")
        self.assertEqual(status, 200, doc)
        consumer = doc["stats"].get("consumer", {})
        for action in ("acquired", "released"):
            counted = [v for k, v in consumer.items() if k.startswith(queue_id + ".") and k.endswith("." + action)]
            self.assertEqual(counted, [1], consumer)
        self.assertEqual(r.stop(), 0, r.tail())

    def test_file_routes(self):
        r = self.start()
        data = self.data_dir(r)
        status, body = r.request("DELETE", "/_local/files/x.dat")
        self.assertEqual((status, body), (500, {"error": "File must be in the queue directory."}))

        segment_dir = os.path.join(data, "queue", "q1")
        os.makedirs(segment_dir, exist_ok=True)
        segment = os.path.join(segment_dir, "000000000.dat")
        with open(segment, "w") as f:
            f.write("x")
        status, body = r.request("GET", "/_local/files/queue/_list")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["disk"][0]["name"], "queue", body)
        self.assertEqual([c["name"] for c in body["disk"][0]["children"]], ["q1"], body)

        status, body = r.request("DELETE", "/_local/files/queue%2Fq1%2F000000000.dat")
        self.assertEqual((status, body), (200, {}))
        self.assertFalse(os.path.exists(segment))
        status, body = r.request("DELETE", "/_local/files/queue%2F..%2F..%2Foutside.dat")
        self.assertEqual(status, 500, body)

    def test_diagnostic_routes(self):
        r = self.start()
        status, blocks = r.request("GET", "/debug/goroutines")
        self.assertEqual(status, 200, blocks)
        self.assertTrue(blocks, blocks)
        counts = [b["count"] for b in blocks]
        self.assertEqual(counts, sorted(counts, reverse=True), blocks)
        for b in blocks:
            self.assertRegex(b["goroutine"], r"^goroutine _id_ \[[a-z ]+\]:\n", b)
        status, pools = r.request("GET", "/debug/pool/bytes")
        self.assertEqual(status, 200, pools)


if __name__ == "__main__":
    unittest.main()

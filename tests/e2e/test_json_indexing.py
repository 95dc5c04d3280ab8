#!/usr/bin/env python3
"""The document-merging processors in the running program: "json_indexing"
sends queued JSON documents to the stand-in engine as bulk requests, and
"indexing_merge" puts them as bulk bodies on a labelled queue. Documents are
queued beforehand with dq_probe in the same data directory, and queues are
read back with it after ruvo stopped."""
import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

DQ_PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "dq_probe")
META = '{ "index" : { "_index" : "idx" } }'


def wait_for(what, fn, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class Run:
    """One stand-in engine and data directory, dq_probe over it, and ruvo runs."""

    def __init__(self, test):
        self.test = test
        self.peers = harness.Peers("es8")
        test.addCleanup(self.peers.close)
        self.probe_cfg = os.path.join(self.peers.dir, "probe.yml")
        with open(self.probe_cfg, "w") as f:
            f.write("path:\n  data: %s\n  logs: %s\n" % (os.path.join(self.peers.dir, "data"),
                                                         os.path.join(self.peers.dir, "log")))

    def probe(self, *args, stdin=None):
        out = subprocess.run([DQ_PROBE, "-config", self.probe_cfg, *args], input=stdin, capture_output=True,
                             text=True, timeout=60)
        self.test.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.splitlines()

    def push(self, queue, docs):
        self.probe("push", queue, "--stdin", stdin="".join(json.dumps(d) + "\n" for d in docs))

    def read(self, queue):
        """(size, first 64 bytes) of each message of the queue."""
        out = []
        for line in self.probe("read", queue):
            m = re.match(r"^msg \S+ (\d+) (.*)$", line)
            if m:
                out.append((int(m.group(1)), json.loads(m.group(2))))
        return out

    def ruvo(self, pipeline):
        r = harness.Ruvo(settings=self.peers.settings([{"pipeline": [pipeline]}]))
        self.test.addCleanup(r.close)
        self.test.assertTrue(r.wait_up(), r.tail())
        return r

    def stop(self, r):
        self.test.assertEqual(r.stop(), 0, r.tail())

    def bulks(self):
        return [q["body"] for q in self.peers.requests() if q["path"].endswith("/_bulk")]

    def fault(self, spec):
        req = urllib.request.Request(self.peers.engine_url + "/_standin/faults", data=json.dumps(spec).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=30).read()


def pipeline(name, processor):
    return {"name": name, "auto_start": True, "keep_running": True, "retry_delay_in_ms": 500,
            "processor": [processor]}


@unittest.skipUnless(os.access(harness.BIN, os.X_OK) and os.access(DQ_PROBE, os.X_OK), "ruvo is not built")
class JSONIndexingTest(unittest.TestCase):
    def test_batches_by_size_and_the_last_one_at_shutdown(self):
        run = Run(self)
        docs = []
        for k in range(25):
            doc = '{"n":%d,%s"pad":"%s"}' % (k, "\n" if k % 8 == 3 else "", "x" * 90)
            docs.append(doc)
        run.push("in", docs)
        r = run.ruvo(pipeline("ji", {"json_indexing": {
            "input_queue": "in", "index_name": "idx", "elasticsearch": "default", "bulk_size_in_kb": 1,
            "idle_timeout_in_seconds": 30}}))
        # Every full batch goes out at once; the half-full last one waits for the idle time.
        wait_for("the full batches", lambda: sum(b.count("\n") // 2 for b in run.bulks()) >= 20)
        sent = sum(b.count("\n") // 2 for b in run.bulks())
        self.assertLess(sent, 25)
        run.stop(r)
        bodies = run.bulks()
        lines = []
        for i, body in enumerate(bodies):
            if i + 1 < len(bodies):
                self.assertGreater(len(body), 1024, body)
            self.assertTrue(body.endswith("\n\n"), body)
            lines += body[:-1].splitlines()
        self.assertEqual(lines[0::2], [META] * 25)
        self.assertEqual(lines[1::2], [d.replace("\n", " ") for d in docs])

    def test_a_failed_bulk_parks_the_batch(self):
        run = Run(self)
        run.push("in", ['{"a":1}', '{"a":2}'])
        run.fault({"method": "POST", "path": "_bulk", "status": 500, "body": {"error": "injected"}, "count": 100})
        r = run.ruvo(pipeline("ji", {"json_indexing": {
            "input_queue": "in", "index_name": "idx", "elasticsearch": "default", "idle_timeout_in_seconds": 1}}))
        wait_for("the failed bulk request", lambda: "error on bulk indexing" in r.output() or None)
        run.stop(r)
        parked = run.read("in_failure")
        body = META + '\n{"a":1}\n' + META + '\n{"a":2}\n\n'
        self.assertEqual(parked, [(len(body), body[:64])])


@unittest.skipUnless(os.access(harness.BIN, os.X_OK) and os.access(DQ_PROBE, os.X_OK), "ruvo is not built")
class IndexingMergeTest(unittest.TestCase):
    def test_key_field_and_the_failure_queue(self):
        run = Run(self)
        run.push("in", ['{"user":{"id":42}}', '{"user":{"name":"x"}}'])
        r = run.ruvo(pipeline("im", {"indexing_merge": {
            "input_queue": "in", "index_name": "idx", "elasticsearch": "default", "key_field": "user.id",
            "idle_timeout_in_seconds": 1,
            "output_queue": {"name": "out", "label": {"tag": "a"}}}}))
        wait_for("the failed document", lambda: "error in json indexing worker" in r.output() or None)
        run.stop(r)
        body = '{ "index" : { "_index" : "idx"  , "_id":"42" } }\n{"user":{"id":42}}\n\n'
        self.assertEqual(run.read("out"), [(len(body), body[:64])])
        self.assertEqual(run.read("in_failure"), [(21, '{"user":{"name":"x"}}')])


if __name__ == "__main__":
    unittest.main()

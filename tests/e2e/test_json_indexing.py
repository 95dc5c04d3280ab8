#!/usr/bin/env python3
"""The document-merging processors in the running program: "json_indexing"
sends queued JSON documents to the stand-in engine as bulk requests, and
"indexing_merge" puts them as bulk bodies on a labelled queue. Documents are
queued beforehand with dq_probe in the same data directory; queues are read
back through the queue API's "_scroll" or with dq_probe after ruvo stopped."""
import hashlib
import json
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import queue_run  # noqa: E402

META = '{ "index" : { "_index" : "idx" } }'


class Run(queue_run.Run):
    """The shared run with the engine's view of what was sent."""

    def bulks(self):
        return [q["body"] for q in self.peers.requests() if q["path"].endswith("/_bulk")]

    def fault(self, spec):
        req = urllib.request.Request(self.peers.engine_url + "/_standin/faults", data=json.dumps(spec).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=30).read()


@unittest.skipUnless(queue_run.built(), "ruvo is not built")
class JSONIndexingTest(unittest.TestCase):
    def test_batches_by_size_and_the_last_one_at_shutdown(self):
        run = Run(self)
        docs = []
        for k in range(25):
            doc = '{"n":%d,%s"pad":"%s"}' % (k, "\n" if k % 8 == 3 else "", "x" * 90)
            docs.append(doc)
        run.push("in", docs)
        r = run.ruvo({"json_indexing": {
            "input_queue": "in", "index_name": "idx", "elasticsearch": "default", "bulk_size_in_kb": 1,
            "idle_timeout_in_seconds": 30}})
        # Every full batch goes out at once; the half-full last one waits for the idle time.
        queue_run.wait_for("the full batches", lambda: sum(b.count("\n") // 2 for b in run.bulks()) >= 20)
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
        r = run.ruvo({"json_indexing": {
            "input_queue": "in", "index_name": "idx", "elasticsearch": "default", "idle_timeout_in_seconds": 1}})
        body = META + '\n{"a":1}\n' + META + '\n{"a":2}\n\n'
        qid = hashlib.md5(b"in_failure").hexdigest()

        def parked():
            status, answer = r.request("GET", "/queue/%s/_scroll?offset=0,0&size=10" % qid)
            if status != 200 or not isinstance(answer, dict):
                return None
            return [m["message"] for m in answer.get("messages", [])] or None

        self.assertEqual(queue_run.wait_for("the parked batch", parked), [body])
        run.stop(r)


@unittest.skipUnless(queue_run.built(), "ruvo is not built")
class IndexingMergeTest(unittest.TestCase):
    def test_key_field_and_the_failure_queue(self):
        run = Run(self)
        run.push("in", ['{"user":{"id":42}}', '{"user":{"name":"x"}}'])
        r = run.ruvo({"indexing_merge": {
            "input_queue": "in", "index_name": "idx", "elasticsearch": "default", "key_field": "user.id",
            "idle_timeout_in_seconds": 1,
            "output_queue": {"name": "out", "label": {"tag": "a"}}}})
        queue_run.wait_for("the failed document", lambda: "error in json indexing worker" in r.output() or None)
        run.stop(r)
        body = '{ "index" : { "_index" : "idx"  , "_id":"42" } }\n{"user":{"id":42}}\n\n'
        self.assertEqual(run.read("out"), [(len(body), body[:64])])
        self.assertEqual(run.read("in_failure"), [(21, '{"user":{"name":"x"}}')])


if __name__ == "__main__":
    unittest.main()

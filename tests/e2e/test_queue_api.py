#!/usr/bin/env python3
"""The queue module and its routes inside the ruvo binary, over a queue that
dq_probe filled beforehand in the same working directory; and a pipeline whose
"consumer" processor drains such a queue."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

DQ_PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "dq_probe")


def dq_probe(workdir, *args):
    r = subprocess.run([DQ_PROBE] + list(args), cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    if r.returncode != 0:
        raise AssertionError("dq_probe %s: %s\n%s" % (args, r.stdout.decode(), r.stderr.decode()[-2000:]))
    return r.stdout.decode().splitlines()


def wait_for(what, fn, timeout=20):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


@unittest.skipUnless(os.access(harness.BIN, os.X_OK) and os.access(DQ_PROBE, os.X_OK), "ruvo or dq_probe is not built")
class QueueAPI(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ruvo_e2e_queue_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        first = dq_probe(self.dir, "push", "q1", "7", "100")
        self.qid = json.loads(first[0])["id"]
        self.assertEqual(len([l for l in first if l.startswith("ack ")]), 7)
        self.ruvo = harness.Ruvo(workdir=self.dir)
        self.addCleanup(self.ruvo.close)
        self.assertTrue(self.ruvo.wait_up(), self.ruvo.tail())

    def test_stats_scroll_and_deletes(self):
        r = self.ruvo
        status, body = r.request("GET", "/queue/stats")
        self.assertEqual(status, 200, body)
        stats = body["queue"]["disk"][self.qid]
        self.assertEqual(stats["depth"], 7, body)
        self.assertEqual(stats["metadata"]["name"], "q1", body)
        self.assertEqual(stats["metadata"]["id"], self.qid, body)
        self.assertGreater(stats["storage"]["local_usage_in_bytes"], 0, body)
        self.assertNotIn("consumers", stats)

        # Reading from the start gives five messages and commits nothing.
        status, body = r.request("GET", "/queue/%s/_scroll?offset=0,0&size=5" % self.qid)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(body["messages"]), 5, body)
        positions = [int(m["offset"].split(",")[1]) for m in body["messages"]]
        self.assertEqual(positions, sorted(positions), body)
        self.assertEqual(len(set(positions)), 5, body)
        self.assertTrue(all(m["message"].startswith("p0-") and len(m["message"]) == 100 for m in body["messages"]), body)
        self.assertEqual(body["context"]["message_count"], 5, body)
        self.assertIn("timeout", body)
        status, again = r.request("GET", "/queue/%s/_scroll?offset=0,0&size=5" % self.qid)
        self.assertEqual(again["messages"], body["messages"])
        status, stats = r.request("GET", "/queue/%s/stats" % self.qid)
        self.assertEqual(stats[self.qid]["depth"], 7, stats)

        # From the end there is nothing; a missing queue is an error.
        end = body["context"]["next_offset"]
        status, body = r.request("GET", "/queue/%s/_scroll?offset=%d,%d&size=5" % (
            self.qid, end["segment"], end["position"] + 2 * 104))
        self.assertEqual(status, 200, body)
        self.assertNotIn("messages", body)
        status, body = r.request("GET", "/queue/nope/_scroll")
        self.assertEqual(status, 500, body)
        self.assertEqual(body["error"], "queue [nope] not exists")
        status, body = r.request("GET", "/queue/nope/stats")
        self.assertEqual((status, body), (200, {}))

        # Selectors and a missing queue.
        status, body = r.request("DELETE", "/queue/_search", {})
        self.assertEqual(status, 400, body)
        self.assertEqual(body["error"]["reason"], "no selector specified")
        status, body = r.request("DELETE", "/queue/consumer/_search", {"other": 1})
        self.assertEqual(status, 400, body)
        status, body = r.request("DELETE", "/queue/nope")
        self.assertEqual(status, 200, body)
        self.assertTrue(body["acknowledged"], body)

        # Deleting the queue by a selector of its name removes its data.
        def queue_dirs():
            return [d for _, dirs, _ in os.walk(os.path.join(self.dir, "data")) for d in dirs if d == self.qid]
        self.assertEqual(len(queue_dirs()), 1)
        status, body = r.request("DELETE", "/queue/_search", {"selector": {"KEYS": ["q1"]}})
        self.assertEqual(status, 200, body)
        status, body = r.request("GET", "/queue/stats")
        self.assertNotIn(self.qid, body["queue"].get("disk", {}), body)
        status, body = r.request("GET", "/queue/q1/_scroll")
        self.assertEqual((status, body.get("error")), (500, "queue [q1] not exists"), body)
        self.assertEqual(queue_dirs(), [])

    def test_consumer_offsets_and_stop(self):
        r = self.ruvo
        self.assertEqual(r.stop(), 0, r.tail())
        read = dq_probe(self.dir, "read", "q1")
        self.assertEqual(len([l for l in read if l.startswith("msg ")]), 7, read)
        end = read[-1].split()[1]
        self.ruvo = harness.Ruvo(workdir=self.dir)
        self.addCleanup(self.ruvo.close)
        r = self.ruvo
        self.assertTrue(r.wait_up(), r.tail())

        status, body = r.request("GET", "/queue/stats?metadata=false")
        self.assertEqual(status, 200, body)
        stats = body["queue"]["disk"]["q1"]
        self.assertNotIn("metadata", stats)
        self.assertNotIn("depth", stats)
        self.assertEqual(stats["messages"], 7, stats)
        consumer = [c for c in stats["consumers"] if c["group"] == "probe"][0]
        self.assertEqual(consumer["offset"], end + ",0", stats)
        self.assertEqual(stats["earliest_consumer_offset"], end, stats)
        self.assertEqual(stats["synchronization"], {"latest_segment": -1})
        cid = consumer["id"]
        self.assertTrue(consumer["offset"].endswith(",0"), consumer)

        path = "/queue/%s/consumer/%s" % (self.qid, cid)
        status, body = r.request("PUT", path + "/offset?offset=3,100")
        self.assertEqual(status, 200, body)
        self.assertTrue(body["acknowledged"], body)
        status, body = r.request("GET", path + "/offset")
        self.assertEqual((status, body), (200, {"found": True, "result": {"segment": 3, "position": 100, "version": 1}}))
        status, body = r.request("GET", "/queue/%s/consumer/nope/offset" % self.qid)
        self.assertEqual((status, body), (404, {"found": False}))
        status, body = r.request("PUT", "/queue/%s/consumer/nope/offset" % self.qid)
        self.assertEqual(status, 404, body)
        self.assertFalse(body["acknowledged"], body)

        status, body = r.request("DELETE", path)
        self.assertEqual((status, body), (200, {"result": "ok"}))
        status, body = r.request("DELETE", path)
        self.assertEqual((status, body), (404, {"result": "not_found"}))
        status, body = r.request("GET", "/queue/%s/stats" % self.qid)
        self.assertEqual(body[self.qid]["depth"], 7, body)

        self.assertEqual(r.stop(), 0, r.tail())
        found = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(self.dir, "data")) for f in fs
                 if os.path.basename(d) == "queue" and f in ("configs", "configs.bak")]
        self.assertEqual(sorted(os.path.basename(f) for f in found), ["configs", "configs.bak"], found)
        for f in found:
            with open(f) as fh:
                self.assertIn("q1", json.load(fh))


PIPELINE = """pipeline:
  - name: drain
    auto_start: true
    keep_running: false
    processor:
      - consumer:
          queue_selector:
            keys: [q2]
          num_of_slices: 2
          consumer:
            fetch_max_wait_ms: 100
            eof_retry_delay_in_ms: 10
          processor:
            - echo:
                message: batch
"""


@unittest.skipUnless(os.access(harness.BIN, os.X_OK) and os.access(DQ_PROBE, os.X_OK), "ruvo or dq_probe is not built")
class ConsumerPipeline(unittest.TestCase):
    def test_a_pipeline_drains_a_queue(self):
        wd = tempfile.mkdtemp(prefix="ruvo_e2e_drain_")
        self.addCleanup(shutil.rmtree, wd, True)
        qid = json.loads(dq_probe(wd, "push", "q2", "50", "10-300")[0])["id"]
        r = harness.Ruvo(config=PIPELINE, workdir=wd)
        self.addCleanup(r.close)
        self.assertTrue(r.wait_up(), r.tail())

        def drained():
            status, body = r.request("GET", "/queue/%s/stats" % qid)
            stats = body.get(qid, {})
            consumers = stats.get("consumers", [])
            if len(consumers) != 2:
                return None
            offsets = {c.get("offset", "").rsplit(",", 1)[0] for c in consumers}
            if offsets == {stats["earliest_consumer_offset"]} and stats["earliest_consumer_offset"] != "0,0":
                return stats
            return None

        stats = wait_for("both slices to reach the end", drained)
        self.assertEqual(sorted(c["group"] for c in stats["consumers"]),
                         ["group-001-%s-0" % qid, "group-001-%s-1" % qid], stats)
        self.assertIn("] message:batch", r.output())
        self.assertEqual(r.stop(), 0, r.tail())
        # Where a reader of every message ends is where both slices ended.
        read = dq_probe(wd, "read", "q2", "--group", "check")
        self.assertEqual(len([l for l in read if l.startswith("msg ")]), 50, read)
        self.assertEqual(read[-1], "end " + stats["earliest_consumer_offset"], stats)


if __name__ == "__main__":
    unittest.main()

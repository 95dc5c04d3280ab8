#!/usr/bin/env python3
"""The processor "bulk_indexing" inside ruvo against the stand-in engine:
documents queued on a disk queue reach the engine slice by slice, an engine
that answers 429 for a while loses nothing, and a slice that owns no
message still moves its committed offset to the end of the queue."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import bulk_indexing_support as bi  # noqa: E402


def documents(total, deleted):
    """Messages of 1 to 3 index operations over doc-0 .. doc-<total-1>, then
    one message that deletes `deleted`."""
    msgs, i, size = [], 0, 1
    while i < total:
        ops = []
        for n in range(i, min(total, i + size)):
            ops += [bi.index_line("doc-%d" % n), bi.source_line(n)]
        msgs.append("\n".join(ops) + "\n")
        i += size
        size = size % 3 + 1
    msgs.append(json.dumps({"delete": {"_index": bi.INDEX, "_id": deleted}}) + "\n")
    return msgs


def refused(peers):
    """How many requests the engine's one injected fault has answered."""
    left = bi.engine_send(peers, "GET", "/_standin/faults")
    return FAULT_COUNT - left[0]["count"] if left else FAULT_COUNT


FAULT_COUNT = 1000000

PROCESSOR = {
    "num_of_slices": 2,
    "document_level_slicing": True,
    "idle_timeout_in_seconds": 1,
    "queue_selector": {"keys": [bi.QUEUE]},
    "bulk": {"batch_size_in_docs": 500},
}


@unittest.skipUnless(os.access(harness.BIN, os.X_OK) and os.access(bi.DQ_PROBE, os.X_OK), "ruvo is not built")
class BulkIndexing(unittest.TestCase):
    def setUp(self):
        self.peers = harness.Peers("es8")
        self.ruvo = None
        bi.engine_send(self.peers, "PUT", "/" + bi.INDEX,
                       {"settings": {"number_of_shards": 1, "number_of_replicas": 0}})
        self.probe_cfg = bi.probe_config(self.peers, {bi.QUEUE: {"elasticsearch": "es1"}})

    def tearDown(self):
        if self.ruvo is not None:
            self.ruvo.close()
        self.peers.close()

    def start(self, processor):
        self.ruvo = harness.Ruvo(settings=bi.settings(self.peers, processor))
        self.assertTrue(self.ruvo.wait_up(), self.ruvo.tail())

    def stop(self):
        self.assertEqual(self.ruvo.stop(), 0, self.ruvo.tail())

    def wait_drained(self, queue_id, slices=2):
        """Through the queue API while ruvo runs: every slice's committed offset is the queue's "offset"."""
        bi.wait_offsets_at_end(self.ruvo, queue_id, ["group-001-%s-%d" % (queue_id, s) for s in range(slices)])

    def assert_drained(self, queue_id, slices=2):
        """Every slice's committed offset is the end of the queue."""
        latest = bi.latest_offset(self.probe_cfg, bi.QUEUE)
        for s in range(slices):
            at_end, end, pending = bi.committed_offset_is_latest(self.probe_cfg, bi.QUEUE,
                                                                 "group-001-%s-%d" % (queue_id, s))
            self.assertTrue(at_end, "slice %d has %d messages left" % (s, pending))
            self.assertEqual(end, latest, "slice %d" % s)

    def test_documents_reach_the_engine_slice_by_slice(self):
        total = 10000
        queue_id = bi.push(self.probe_cfg, bi.QUEUE, documents(total, "doc-7"))
        self.start(PROCESSOR)
        seen_success = []

        def drained():
            status, task = self.ruvo.request("GET", "/pipeline/task/bulk_indexer")
            if status == 200:
                success = task.get("context", {}).get("bulk_indexing", {}).get("success")
                if success:
                    seen_success.append(success)
            return bi.count(self.peers) == total - 1

        bi.wait_until("%d documents in the engine" % (total - 1), drained, 180)
        self.wait_drained(queue_id)
        self.stop()

        self.assertEqual(bi.count(self.peers), total - 1)
        self.assertTrue(seen_success, "bulk_indexing.success never showed in the pipeline context")
        self.assertGreater(seen_success[-1]["count"], 0)

        slice_of_id = {}
        requests = bi.bulk_requests(self.peers)
        self.assertTrue(requests)
        for ids in requests:
            slices = {bi.xxh32(i.encode()) % 2 for i in ids}
            self.assertEqual(len(slices), 1, "one bulk request mixes slices: %s" % ids[:20])
            for i in ids:
                slice_of_id.setdefault(i, set()).update(slices)
        self.assertEqual(set(slice_of_id), {"doc-%d" % n for n in range(total)})
        self.assertTrue(all(len(s) == 1 for s in slice_of_id.values()))
        self.assertEqual({next(iter(s)) for s in slice_of_id.values()}, {0, 1})
        self.assert_drained(queue_id)

    def test_a_busy_engine_loses_nothing(self):
        total = 40000
        queue_id = bi.push(self.probe_cfg, bi.QUEUE, documents(total, "doc-11"))
        self.start(PROCESSOR)
        first = bi.wait_until("the first documents", lambda: bi.count(self.peers), 120, every=0.05)
        bi.engine_send(self.peers, "POST", "/_standin/faults",
                       {"method": "POST", "path": "_bulk", "status": 429, "count": FAULT_COUNT,
                        "body": {"error": "too many requests", "status": 429}})
        self.assertLess(first, total - 1, "the run ended before the outage")
        # The outage lasts until both slices have been refused and have come
        # back for more at least twice (three rounds of refusals).
        bi.wait_until("three rounds of refused bulk requests", lambda: refused(self.peers) >= 6, 120)
        during = bi.count(self.peers)
        bi.engine_send(self.peers, "DELETE", "/_standin/faults")
        self.assertTrue(self.ruvo.wait_for("code 429, [es1] is too busy", 5), self.ruvo.tail())
        bi.wait_until("%d documents after the outage" % (total - 1),
                      lambda: bi.count(self.peers) == total - 1, 240)
        self.assertLess(during, total - 1)
        self.wait_drained(queue_id)
        self.stop()
        self.assertIn("bulk failed", self.ruvo.output())
        self.assert_drained(queue_id)

    def test_a_slice_without_messages_reaches_the_end(self):
        # Equal even lengths put every message at an even position, so with
        # message-level slicing slice 1 of 2 owns none of them.
        msgs = [bi.index_line("s%05d" % n) + "\n" + bi.source_line(n + 10000) + "\n" for n in range(300)]
        if len(msgs[0]) % 2:
            msgs = [m[:-1] + " \n" for m in msgs]
        self.assertEqual(len({len(m) for m in msgs}), 1)
        self.assertEqual(len(msgs[0]) % 2, 0)
        queue_id = bi.push(self.probe_cfg, bi.QUEUE, msgs)
        self.start({"num_of_slices": 2, "idle_timeout_in_seconds": 1, "queue_selector": {"keys": [bi.QUEUE]},
                    "bulk": {"batch_size_in_docs": 100}})
        bi.wait_until("300 documents", lambda: bi.count(self.peers) == 300, 120)
        self.wait_drained(queue_id)
        self.stop()
        self.assert_drained(queue_id)


if __name__ == "__main__":
    unittest.main()

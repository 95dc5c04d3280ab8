#!/usr/bin/env python3
"""ruvo killed with -9 while it drains a queue into the engine: after a
restart every queued document reaches the engine (offsets are committed only
after the engine took the documents before them)."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import bulk_indexing_support as bi  # noqa: E402

TOTAL = 50000
KILL_AT = 10000
PROCESSOR = {
    "num_of_slices": 2,
    "document_level_slicing": True,
    "idle_timeout_in_seconds": 1,
    "queue_selector": {"keys": [bi.QUEUE]},
    "bulk": {"batch_size_in_docs": 500},
}


@unittest.skipUnless(os.access(harness.BIN, os.X_OK) and os.access(bi.DQ_PROBE, os.X_OK), "ruvo is not built")
class KilledWhileDraining(unittest.TestCase):
    def test_every_document_arrives_after_a_restart(self):
        peers = harness.Peers("es8")
        runs = []
        try:
            bi.engine_send(peers, "PUT", "/" + bi.INDEX,
                           {"settings": {"number_of_shards": 1, "number_of_replicas": 0}})
            cfg = bi.probe_config(peers, {bi.QUEUE: {"elasticsearch": "es1"}})
            msgs = [bi.index_line("k%d" % n) + "\n" + bi.source_line(n) + "\n" for n in range(TOTAL)]
            bi.push(cfg, bi.QUEUE, msgs)
            settings = bi.settings(peers, PROCESSOR)

            first = harness.Ruvo(settings=settings)
            runs.append(first)
            self.assertTrue(first.wait_up(), first.tail())
            held = bi.wait_until("%d documents before the kill" % KILL_AT,
                                 lambda: (lambda c: c if c >= KILL_AT else 0)(bi.count(peers)), 180, every=0.05)
            os.killpg(first.proc.pid, signal.SIGKILL)
            first.proc.wait()
            self.assertLess(held, TOTAL, "everything arrived before the kill")

            second = harness.Ruvo(settings=settings)
            runs.append(second)
            self.assertTrue(second.wait_up(), second.tail())
            bi.wait_until("all %d documents" % TOTAL, lambda: bi.count(peers) >= TOTAL, 300)
            self.assertEqual(bi.count(peers), TOTAL)
            self.assertEqual(second.stop(), 0, second.tail())
        finally:
            for r in runs:
                r.close()
            peers.close()


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The outbound processors inside a consumer's chain: "merge_to_bulk" cuts a
drained batch into bulk bodies on a labelled queue, and "http" sends every
message to the first host that takes it, again when a host refuses it."""
import hashlib
import json
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import queue_run  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RECORDER = os.path.join(ROOT, "tests", "peers", "http_recording_peer.py")


def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Recorder:
    def __init__(self, test):
        self.proc = subprocess.Popen([sys.executable, RECORDER], stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        self.port = int(self.proc.stdout.readline().split()[0])
        self.host = "127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def requests(self):
        with urllib.request.urlopen("http://%s/_recorded" % self.host, timeout=30) as r:
            return json.load(r)


def consumer(queue, chain):
    return {"consumer": {"queue_selector": {"keys": [queue]},
                         "consumer": {"fetch_max_wait_ms": 100, "eof_retry_delay_in_ms": 10},
                         "processor": chain}}


@unittest.skipUnless(queue_run.built(), "ruvo is not built")
class OutboundTest(unittest.TestCase):
    def setUp(self):
        self.run = queue_run.Run(self)

    def probe(self, *args):
        return self.run.probe(*args)

    def ruvo(self, name, processor):
        return self.run.ruvo(processor, name)

    def test_merge_to_bulk_cuts_the_batch_by_size(self):
        self.probe("push", "docs", "3", "600")
        r = self.ruvo("m", consumer("docs", [{"merge_to_bulk": {
            "elasticsearch": "default", "index_name": "idx", "bulk_size_in_kb": 1,
            "output_queue": {"name": "bulk_out"}}}]))
        qid = hashlib.md5(b"bulk_out").hexdigest()

        def bodies():
            status, body = r.request("GET", "/queue/%s/_scroll?offset=0,0&size=10" % qid)
            return [m["message"] for m in body.get("messages", [])] if status == 200 and isinstance(body, dict) else []

        got = queue_run.wait_for("two bodies", lambda: bodies() if len(bodies()) >= 2 else None)
        time.sleep(1)
        got = bodies()
        self.assertEqual(r.stop(), 0, r.tail())
        meta = '{ "index" : { "_index" : "idx" } }\n'
        self.assertEqual(len(got), 2, got)
        self.assertEqual([b.count(meta) for b in got], [2, 1])
        self.assertEqual([len(b) for b in got], [2 * (len(meta) + 601), len(meta) + 601])

    def test_http_delivers_each_body_once_to_the_first_host_that_answers(self):
        rec = Recorder(self)
        self.probe("push", "ev", "1", "1023")
        self.probe("push", "ev", "1", "1024")
        r = self.ruvo("h", consumer("ev", [{"http": {
            "method": "POST", "path": "/in/$[[queue_name]]", "compress": True,
            "hosts": ["127.0.0.1:%d" % closed_port(), rec.host]}}]))
        got = queue_run.wait_for("both bodies", lambda: rec.requests() if len(rec.requests()) >= 2 else None)
        time.sleep(1)
        self.assertEqual(r.stop(), 0, r.tail())
        got = rec.requests()
        self.assertEqual([len(g["body"]) for g in got], [1023, 1024])
        self.assertEqual([g["path"] for g in got], ["/in/ev", "/in/ev"])
        self.assertNotIn("content-encoding", got[0]["headers"])
        self.assertEqual(got[1]["headers"].get("content-encoding"), "gzip")

    def test_a_refused_batch_is_not_committed_and_comes_again(self):
        rec = Recorder(self)
        self.probe("push", "ev", "1", "10")
        r = self.ruvo("h", consumer("ev", [{"http": {"method": "POST", "path": "/status/404", "hosts": [rec.host]}}]))
        queue_run.wait_for("the batch twice", lambda: len(rec.requests()) >= 2)
        self.assertEqual(r.stop(), 0, r.tail())
        self.assertIn("http request validated failed, status code: 404, ", r.output())
        bodies = {g["body"] for g in rec.requests()}
        self.assertEqual(len(bodies), 1, bodies)

    def test_the_sending_rate_is_bounded(self):
        rec = Recorder(self)
        self.probe("push", "ev", "20", "10")
        r = self.ruvo("h", consumer("ev", [{"http": {"method": "POST", "max_sending_qps": 5, "hosts": [rec.host]}}]))
        got = queue_run.wait_for("20 requests", lambda: rec.requests() if len(rec.requests()) >= 20 else None,
                                 timeout=60)
        self.assertEqual(r.stop(), 0, r.tail())
        self.assertGreaterEqual(got[19]["time"] - got[0]["time"], 2.8)


if __name__ == "__main__":
    unittest.main()

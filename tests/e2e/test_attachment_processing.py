#!/usr/bin/env python3
"""Attachment processing against the ruvo binary after first-run setup: a
pipeline consumes the queue "attachment_processing" with
"process_attachments", which runs the stored pipeline named by
`default_pipeline_for_attachment` ("attachment_text_extraction" against the
stand-in text-extraction server) and moves the upload's "initial_parsing"
from "pending" through "processing" to "completed", or to "failed" when that
pipeline does not exist.

Run directly, the script starts itself again through `harness.py --setup`
with the consuming pipeline configured (not started: the test starts it),
which hands over RUVO_URL, RUVO_WEB_URL and RUVO_TOKEN."""
import importlib.util
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
TIKA_DIR = os.path.join(os.path.dirname(HERE), "peers", "tika")


def _load(name, path):
    # The e2e harness and the stand-in's share the module name "harness".
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


e2e = _load("e2e_harness", os.path.join(HERE, "harness.py"))
tika_harness = _load("tika_harness", os.path.join(TIKA_DIR, "harness.py"))
peer_skip = _load("peer_skip", os.path.join(HERE, "peer_skip.py"))
sys.path.insert(0, TIKA_DIR)
import fixtures  # noqa: E402

TASK = "attachment_processor"
CONSUMER = {"pipeline": [{
    "name": TASK,
    "auto_start": False,
    "keep_running": True,
    "retry_delay_in_ms": 500,
    "processor": [{"consumer": {
        "queue_selector": {"keys": ["attachment_processing"]},
        "consumer": {"fetch_max_wait_ms": 100, "eof_retry_delay_in_ms": 10},
        "processor": [{"process_attachments": {"message_field": "messages"}}],
    }}],
}]}
FINAL = ("completed", "failed", "canceled")


def multipart(filename, data):
    boundary = "----ruvo" + uuid.uuid4().hex
    body = ("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"%s\"\r\n"
            "Content-Type: application/pdf\r\n\r\n" % (boundary, filename)).encode()
    body += data + ("\r\n--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


class AttachmentProcessing(unittest.TestCase):
    web = os.environ.get("RUVO_WEB_URL", "")
    api = os.environ.get("RUVO_URL", "")
    token = os.environ.get("RUVO_TOKEN", "")

    @classmethod
    def setUpClass(cls):
        missing = tika_harness.missing_tools()
        if missing:
            peer_skip.missing("not installed: %s (scripts/install-deps.sh)" % ", ".join(missing))
        cls.tika = tika_harness.TikaProcess()
        cls.pdf = fixtures.make_pdf([(["Alpha page"], None), ([], fixtures.text_png("PICTURE")),
                                     (["Gamma end"], None)])

    @classmethod
    def tearDownClass(cls):
        cls.tika.stop()

    def call(self, method, path, body=None, raw=None, ctype=None, base=None):
        """(status, decoded JSON or None) of one call; web calls as the administrator."""
        headers = {} if base else {"Authorization": "Bearer " + self.token}
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if ctype:
            headers["Content-Type"] = ctype
        req = urllib.request.Request((base or self.web) + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                out = r.read()
                status = r.status
        except urllib.error.HTTPError as e:
            out, status = e.read(), e.code
        return status, json.loads(out.decode()) if out else None

    def set_attachment_pipeline(self, name):
        status, body = self.call("PUT", "/settings", {"document_processing": {"default_pipeline_for_attachment": name}})
        self.assertEqual(status, 200, body)

    def upload(self, filename):
        raw, ctype = multipart(filename, self.pdf)
        status, body = self.call("POST", "/attachment/_upload", raw=raw, ctype=ctype)
        self.assertEqual(status, 200, body)
        return body["attachments"][0]

    def status(self, attachment_id):
        code, body = self.call("GET", "/attachment/%s/status" % attachment_id)
        self.assertEqual(code, 200, body)
        return body.get("initial_parsing")

    def statuses_until_final(self, attachment_id, limit=90):
        """Every distinct status seen, polling, until a final one."""
        seen = []
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            s = self.status(attachment_id)
            if not seen or seen[-1] != s:
                seen.append(s)
            if s in FINAL:
                return seen
            time.sleep(0.05)
        self.fail("no final status within %ds: %s" % (limit, seen))

    def record(self, attachment_id):
        status, body = self.call("POST", "/attachment/_search", {"attachments": [attachment_id]})
        self.assertEqual(status, 200, body)
        hits = body["hits"]["hits"]
        return hits[0]["_source"] if hits else None

    def start_consumer(self):
        status, body = self.call("POST", "/pipeline/task/%s/_start" % TASK, base=self.api)
        self.assertEqual(status, 200, body)

    def test_text_extraction_and_the_status_road(self):
        status, created = self.call("POST", "/pipelines/", {
            "name": "attachment text",
            "processor": [{"attachment_text_extraction": {"tika_endpoint": self.tika.url,
                                                          "tika_timeout_in_seconds": 60}}]})
        self.assertEqual(status, 200, created)
        self.set_attachment_pipeline(created["_id"])

        # The consumer is not running yet: the upload waits as "pending".
        attachment_id = self.upload("reports/2024/report.pdf")
        self.assertEqual(self.status(attachment_id), "pending")
        # The rendering takes a while, so "processing" is seen.
        self.tika.delay("^/tika$", 1500)
        self.start_consumer()
        self.assertEqual(self.statuses_until_final(attachment_id), ["pending", "processing", "completed"])
        record = self.record(attachment_id)
        self.assertIsNotNone(record)
        # The second page holds only a picture: its text is empty, so two spaces.
        self.assertEqual(record["text"], "Alpha page  Gamma end")
        self.assertEqual(record["name"], "report.pdf")
        renders = [r for r in self.tika.requests() if r["path"] == "/tika"]
        self.assertEqual(len(renders), 1, renders)
        self.assertEqual(renders[0]["length"], len(self.pdf))
        self.assertIn("text/html", renders[0]["headers"].get("accept", ""))

        # A setting that names no stored pipeline fails the next upload.
        self.set_attachment_pipeline("no-such-pipeline")
        other = self.upload("other.pdf")
        seen = self.statuses_until_final(other)
        self.assertEqual(seen[-1], "failed", seen)
        self.assertNotIn("processing", seen)
        self.assertFalse((self.record(other) or {}).get("text"))


def main():
    if not AttachmentProcessing.web:
        if not os.access(e2e.BIN, os.X_OK):
            print("ruvo is not built; skipped")
            return 0
        return subprocess.call([sys.executable, os.path.join(HERE, "harness.py"), "--setup",
                                "--config", json.dumps(CONSUMER), "--", sys.executable, os.path.abspath(__file__)])
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

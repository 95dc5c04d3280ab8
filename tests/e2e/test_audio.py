#!/usr/bin/env python3
"""The audio service through the ruvo binary after first-run setup, against
the stand-in speech vendor: synthesis streamed as audio, a vendor failure
before any audio, a client that leaves mid-stream, and transcription tasks
that only their submitter can read."""
import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import peer_skip  # noqa: E402

sys.path.insert(0, os.path.join(harness.ROOT, "tests", "peers"))
from child_process import ChildProcess  # noqa: E402

NPM = os.path.join(os.path.dirname(harness.BIN), "npm", "speech")
SPEECH = os.path.join(harness.ROOT, "tests", "peers", "speech", "speech.mjs")


def vendor_available():
    return shutil.which("node") and os.path.isfile(os.path.join(NPM, "node_modules", "ws", "package.json"))


class Vendor(ChildProcess):
    def __init__(self):
        super().__init__(["env", "SPEECH_NPM_DIR=" + NPM, "node", SPEECH, "--port", "0"], "stand-in speech vendor")
        self.url = "http://127.0.0.1:%d" % self.port

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)

    def messages(self, action):
        return [e["message"] for e in self.control("GET", "/_standin/requests")
                if e["kind"] == "message" and e["message"]["header"]["action"] == action]


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Audio(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not vendor_available():
            peer_skip.missing("node or the ws package is missing (scripts/install-deps.sh)")
        cls.vendor = Vendor()
        cls.peers = harness.Peers("es8")
        cls.uploads = harness.tempfile.mkdtemp(prefix="ruvo_e2e_audio_")
        audio = {"service": {"audio": {
            "synthesize": {"token": "tk", "endpoint": "ws://127.0.0.1:%d/api-ws/v1/inference" % cls.vendor.port},
            "transcription": {"enabled": True, "token": "tt", "endpoint": cls.vendor.url,
                              "temp_store_path": cls.uploads, "temp_store_url_base": "https://files.test/up"}}}}
        cls.ruvo = harness.Ruvo(settings=cls.peers.settings([harness.SETUP_CONFIG, audio]), env=cls.peers.env())
        if not cls.ruvo.wait_up():
            raise RuntimeError(cls.ruvo.tail())
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        cls.token = harness.setup_and_login(cls.web)

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()
        cls.vendor.stop()
        shutil.rmtree(cls.uploads, ignore_errors=True)

    def setUp(self):
        self.vendor.control("DELETE", "/_standin/mode")
        self.vendor.control("DELETE", "/_standin/requests")

    def call(self, method, path, body=None, token=None):
        return harness.web_request(self.web, method, path, body, token=token or self.token)

    def synthesize(self, content):
        conn = http.client.HTTPConnection("127.0.0.1", self.peers.web_port, timeout=30)
        conn.request("POST", "/services/audio/synthesize", json.dumps({"content": content}),
                     {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        return conn, conn.getresponse()

    def test_synthesis_streams_the_frames(self):
        conn, res = self.synthesize("Hello, world! `x`")
        body = res.read()
        conn.close()
        self.assertEqual(res.status, 200, body)
        self.assertEqual(res.getheader("Content-Type"), "audio/mpeg")
        self.assertEqual(body, b"A1:Hello worldA2:Hello world")
        texts = [m["payload"]["input"]["text"] for m in self.vendor.messages("continue-task")]
        self.assertEqual(texts, ["Hello world"])

    def test_a_vendor_that_closes_after_start_gives_502(self):
        self.vendor.control("POST", "/_standin/mode", {"synthesis": "close_after_started"})
        conn, res = self.synthesize("hello")
        body = res.read()
        conn.close()
        self.assertEqual(res.status, 502, body)

    def test_a_client_that_leaves_mid_stream_leaves_no_thread_behind(self):
        pid = self.ruvo.proc.pid
        before = threads(pid)
        self.vendor.control("POST", "/_standin/mode", {"frame_bytes": 4 << 20})
        conn, res = self.synthesize("hello there")
        self.assertEqual(res.status, 200)
        res.read(1024)
        conn.sock.close()
        conn.close()
        deadline = time.time() + 10
        while time.time() < deadline and threads(pid) > before:
            time.sleep(0.2)
        self.assertLessEqual(threads(pid), before)

    def test_transcription_is_read_only_by_its_submitter(self):
        audio = base64.b64encode(b"RIFF0000WAVEfmt ").decode()
        status, body, _ = self.call("POST", "/services/audio/transcription", {"type": "wav", "content": audio})
        self.assertEqual(status, 200, body)
        self.assertIs(body["acknowledged"], True)
        task = body["task_id"]

        status, created, _ = self.call("POST", "/security/user/",
                                       {"name": "other", "email": "other@example.com", "roles": ["admin"]})
        self.assertEqual(status, 200, created)
        status, login, _ = harness.web_request(self.web, "POST", "/account/login",
                                               {"email": "other@example.com", "password": created["password"]})
        self.assertEqual(status, 200, login)
        status, body, _ = self.call("GET", "/services/audio/task/" + task, token=login["access_token"])
        self.assertEqual(status, 404, body)

        status, body, _ = self.call("GET", "/services/audio/task/" + task)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["task_id"], task)
        self.assertEqual(body["results"][0]["transcription"]["transcripts"][0]["text"], "hello world")

    def test_a_vendor_refusing_the_key_gives_502(self):
        self.vendor.control("POST", "/_standin/mode", {"rest_status": 401})
        audio = base64.b64encode(b"abc").decode()
        status, body, _ = self.call("POST", "/services/audio/transcription", {"content": audio})
        self.assertEqual(status, 502, body)
        self.assertIn("Invalid API-key provided.", json.dumps(body))

    def test_routes_need_a_login(self):
        status, _, _ = harness.web_request(self.web, "POST", "/services/audio/synthesize", {"content": "x"})
        self.assertEqual(status, 401)


if __name__ == "__main__":
    unittest.main()

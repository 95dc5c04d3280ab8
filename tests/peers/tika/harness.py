"""Starting the stand-in text-extraction server as a child process and
talking to its controls; shared by its conformance test and the probe
checks."""

import base64
import http.client
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from child_process import ChildProcess  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "tika.py")
TOOLS = ("pdfinfo", "pdftotext", "pdfimages", "tesseract", "vips", "vipsheader")


def missing_tools():
    """The tools the stand-in and the fixtures need that are not installed."""
    return [t for t in TOOLS if shutil.which(t) is None]


class TikaProcess(ChildProcess):
    def __init__(self, timeout=20):
        super().__init__([sys.executable, SERVER, "--port", "0"], "stand-in tika", timeout)
        self.url = "http://127.0.0.1:%d" % self.port

    def call(self, method, path, body=b"", headers=None):
        """(status, lower-cased headers, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def fault(self, path, status=200, body=b"", count=1, delay_ms=0, content_type="text/plain"):
        spec = {"path": path, "status": status, "count": count, "delay_ms": delay_ms,
                "content_type": content_type, "body_b64": base64.b64encode(body).decode()}
        status, _, out = self.call("POST", "/_standin/faults", json.dumps(spec).encode())
        assert status == 200, out

    def delay(self, path, delay_ms, count=1):
        """The next `count` requests matching `path` are answered as usual after `delay_ms`."""
        spec = {"path": path, "count": count, "delay_ms": delay_ms, "pass": True}
        status, _, out = self.call("POST", "/_standin/faults", json.dumps(spec).encode())
        assert status == 200, out

    def requests(self):
        return json.loads(self.call("GET", "/_standin/requests")[2])

    def reset(self):
        for what in ("faults", "requests"):
            self.call("DELETE", "/_standin/" + what)

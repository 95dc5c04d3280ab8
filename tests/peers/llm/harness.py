"""Starting the stand-in LLM server as a child process and talking to it;
shared by its conformance test, its client check and its benchmark."""

import http.client
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from child_process import ChildProcess  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "llm.py")


class LLMProcess(ChildProcess):
    """One stand-in child process; `stop` ends it (also when the test fails)."""

    def __init__(self, *extra, timeout=20, wait=True):
        super().__init__([sys.executable, SERVER, "--port", "0"] + list(extra), "stand-in LLM", timeout, wait)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port


class Client:
    """A keep-alive HTTP client for one stand-in, with its control calls."""

    def __init__(self, port, timeout=30):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.connects = 0

    def close(self):
        self.conn.close()

    def open(self, method, path, body=None, headers=None):
        """Sends a request and returns the response unread (for streams)."""
        hdrs = {"Content-Type": "application/json"}
        hdrs.update(headers or {})
        data = body if isinstance(body, bytes) or body is None else \
            json.dumps(body).encode("utf-8")
        if self.conn.sock is None:
            self.connects += 1
        self.conn.request(method, path, body=data, headers=hdrs)
        return self.conn.getresponse()

    def call(self, method, path, body=None, headers=None):
        """(status, lower-cased headers, body bytes)."""
        resp = self.open(method, path, body, headers)
        raw = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, raw

    def json(self, method, path, body=None, headers=None):
        status, _, raw = self.call(method, path, body, headers)
        return status, json.loads(raw) if raw else None

    # -- controls ------------------------------------------------------------------
    def script(self, *rules):
        status, out = self.json("POST", "/_standin/script", {"rules": list(rules)})
        assert status == 200, out

    def fault(self, **spec):
        status, out = self.json("POST", "/_standin/faults", spec)
        assert status == 200, out

    def requests(self):
        return self.json("GET", "/_standin/requests")[1]

    def reset(self):
        for what in ("script", "faults", "requests"):
            self.call("DELETE", "/_standin/" + what)


def sse_events(raw):
    """The data texts of a server-sent-event body, in order."""
    out = []
    for line in raw.decode("utf-8").split("\n"):
        if line.startswith("data: "):
            out.append(line[len("data: "):])
    return out

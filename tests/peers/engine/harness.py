"""Starting the stand-in engine as a child process and talking to it over
plain HTTP; shared by the conformance test and the benchmark."""

import base64
import gzip
import http.client
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from child_process import ChildProcess  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.join(HERE, "engine.py")


class EngineProcess(ChildProcess):
    """One engine child process; `stop` ends it (also when the test fails)."""

    def __init__(self, flavour, *extra, timeout=20, wait=True):
        super().__init__([sys.executable, ENGINE, "--port", "0", "--flavour", flavour] + list(extra),
                         "engine %s" % flavour, timeout, wait)


class Response:
    def __init__(self, status, headers, raw):
        self.status = status
        self.headers = headers
        self.raw = raw

    @property
    def json(self):
        return json.loads(self.raw.decode("utf-8")) if self.raw else None

    def __repr__(self):
        return "<%d %s>" % (self.status, self.raw[:300])


class Client:
    """A keep-alive HTTP client for one engine."""

    def __init__(self, port, host="127.0.0.1", auth=None, token=None):
        self.host = host
        self.port = port
        self.auth = auth
        self.token = token
        self.conn = http.client.HTTPConnection(host, port, timeout=30)
        self.connects = 0

    def close(self):
        self.conn.close()

    def __del__(self):
        self.conn.close()

    def request(self, method, path, body=None, headers=None, gzip_body=False,
                accept_gzip=False):
        hdrs = {"Content-Type": "application/json"}
        if isinstance(body, (dict, list)) and not isinstance(body, bytes):
            if isinstance(body, list):
                data = ("\n".join(json.dumps(x) for x in body) + "\n").encode("utf-8")
                hdrs["Content-Type"] = "application/x-ndjson"
            else:
                data = json.dumps(body).encode("utf-8")
        elif isinstance(body, str):
            data = body.encode("utf-8")
        else:
            data = body
        if gzip_body and data is not None:
            data = gzip.compress(data)
            hdrs["Content-Encoding"] = "gzip"
        if accept_gzip:
            hdrs["Accept-Encoding"] = "gzip"
        if self.auth:
            hdrs["Authorization"] = "Basic " + base64.b64encode(
                self.auth.encode("utf-8")).decode()
        if self.token:
            hdrs["X-API-TOKEN"] = self.token
        hdrs.update(headers or {})
        for attempt in range(2):
            try:
                if self.conn.sock is None:
                    self.connects += 1
                self.conn.request(method, path, body=data, headers=hdrs)
                resp = self.conn.getresponse()
                raw = resp.read()
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.conn.close()
                if attempt:
                    raise
        headers_out = {k.lower(): v for k, v in resp.getheaders()}
        if headers_out.get("content-encoding") == "gzip" and raw:
            raw = gzip.decompress(raw)
        return Response(resp.status, headers_out, raw)

    def get(self, path, body=None, **kw):
        return self.request("GET", path, body, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body, **kw)

    def put(self, path, body=None, **kw):
        return self.request("PUT", path, body, **kw)

    def delete(self, path, body=None, **kw):
        return self.request("DELETE", path, body, **kw)

    def head(self, path, **kw):
        return self.request("HEAD", path, None, **kw)

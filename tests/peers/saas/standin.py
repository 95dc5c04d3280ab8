"""Starts tests/peers/saas/saas.py for a test and talks to its control API
(Python 3 standard library only).

    with SaaS("github") as peer:
        peer.fault(path="/users/acme", status=401)
        ... run the code under test against peer.url ...
        seen = peer.requests()
"""

import json
import os
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class SaaS:
    def __init__(self, service, fixtures=HERE):
        self.service = service
        self.fixtures = fixtures
        self.proc = None
        self.port = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "saas.py"), "--port", "0", "--service",
                                      self.service, "--fixtures", self.fixtures],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError("stand-in did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(line.split()[2])

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
            self.proc = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    return json.loads(r.read() or b"{}")
            except ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def requests(self):
        return self.call("GET", "/_standin/requests")["requests"]

    def reset(self):
        self.call("DELETE", "/_standin/requests")
        self.call("DELETE", "/_standin/faults")
        self.call("DELETE", "/_standin/script")

    def fault(self, **spec):
        self.call("POST", "/_standin/faults", spec)

    def add_routes(self, *routes):
        self.call("POST", "/_standin/script", {"routes": list(routes)})

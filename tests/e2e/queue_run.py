"""What the end-to-end tests of queue-draining pipelines share: a stand-in
engine and data directory that dq_probe fills before ruvo starts and reads
after it stopped, and ruvo runs with one pipeline over them."""
import json
import os
import re
import subprocess
import time

import harness

DQ_PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "dq_probe")


def built():
    return os.access(harness.BIN, os.X_OK) and os.access(DQ_PROBE, os.X_OK)


def wait_for(what, fn, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def pipeline(name, processor):
    return {"name": name, "auto_start": True, "keep_running": True, "retry_delay_in_ms": 500,
            "processor": [processor]}


class Run:
    """One stand-in engine and data directory, dq_probe over it, and ruvo runs."""

    def __init__(self, test):
        self.test = test
        self.peers = harness.Peers("es8")
        test.addCleanup(self.peers.close)
        self.probe_cfg = os.path.join(self.peers.dir, "probe.yml")
        with open(self.probe_cfg, "w") as f:
            f.write("path:\n  data: %s\n  logs: %s\n" % (os.path.join(self.peers.dir, "data"),
                                                         os.path.join(self.peers.dir, "log")))

    def probe(self, *args, stdin=None):
        out = subprocess.run([DQ_PROBE, "-config", self.probe_cfg, *args], input=stdin, capture_output=True,
                             text=True, timeout=60)
        self.test.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout.splitlines()

    def push(self, queue, docs):
        self.probe("push", queue, "--stdin", stdin="".join(json.dumps(d) + "\n" for d in docs))

    def read(self, queue):
        """(size, first 64 bytes) of each message of the queue."""
        out = []
        for line in self.probe("read", queue):
            m = re.match(r"^msg \S+ (\d+) (.*)$", line)
            if m:
                out.append((int(m.group(1)), json.loads(m.group(2))))
        return out

    def ruvo(self, processor, name="p"):
        r = harness.Ruvo(settings=self.peers.settings([{"pipeline": [pipeline(name, processor)]}]))
        self.test.addCleanup(r.close)
        self.test.assertTrue(r.wait_up(), r.tail())
        return r

    def stop(self, r):
        self.test.assertEqual(r.stop(), 0, r.tail())

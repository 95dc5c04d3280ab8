"""Starts a stand-in peer of tests/peers as a child process that prints
"listening on PORT" and stops it again: the connectors' tests share it."""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class PeerProcess:
    def __init__(self, script, *args):
        self.script = os.path.join(ROOT, "tests", "peers", script)
        self.args = [str(a) for a in args]
        self.proc = None
        self.port = None

    def start(self, timeout=20):
        self.proc = subprocess.Popen([sys.executable, self.script, "--port", "0"] + self.args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + timeout
        line = ""
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if line.startswith("listening on "):
                self.port = int(line.split()[2])
                return self
            if not line and self.proc.poll() is not None:
                break
        self.stop()
        raise RuntimeError("%s did not start: %s" % (self.script, line))

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait(timeout=10)
            self.proc.stdout.close()
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

"""A stand-in peer run as a child process: started with "--port 0", it
prints "listening on PORT" first; the child ends with the test process
(SIGTERM from the kernel, or at exit), also when a test fails."""

import atexit
import select
import subprocess
import time

_RUNNING = []


def _die_with_parent():
    # Linux: the child gets SIGTERM when the test process goes away, even when
    # the test process itself is killed.
    try:
        import ctypes
        import signal
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)
    except Exception:
        pass


@atexit.register
def _stop_all():
    for proc in list(_RUNNING):
        proc.stop()


class ChildProcess:
    """Starts `args`, waits up to `timeout` seconds for its first line and
    takes the port from it; `what` names the peer in the start failure.
    With wait=False it returns at once and `wait_listening` waits, so that
    several peers start side by side."""

    def __init__(self, args, what, timeout=20, wait=True):
        self.args = list(args)
        self.what = what
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, text=True, preexec_fn=_die_with_parent)
        _RUNNING.append(self)
        self.deadline = time.time() + timeout
        self.port = None
        if wait:
            self.wait_listening()

    def wait_listening(self):
        """Waits for the first line, "listening on PORT"; the start failure raises."""
        if self.port is not None:
            return
        deadline, what = self.deadline, self.what
        line = ""
        while time.time() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                line = self.proc.stdout.readline()
                break
            if self.proc.poll() is not None:
                break
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("%s did not start: %r" % (what, line))
        self.port = int(line.split()[2])

    def stop(self):
        if self in _RUNNING:
            _RUNNING.remove(self)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.proc.stdout:
            self.proc.stdout.close()

#!/usr/bin/env python3
"""Manual check of brisk_serve under clients that trickle their request headers.

Not a ctest case (it measures time): run it by hand against a built tree,

    python3 tests/probe_checks/slow_clients_brisk_serve.py [CONNS] [SECONDS]

It starts build/tests/probes/brisk_serve (or $RUVO_PROBES/brisk_serve), opens
CONNS (default 3000) connections, waits for a first request to be answered
behind their accepts (its time is printed apart), then has each send one byte
of a request header a second for SECONDS (default 20), and meanwhile opens a
fresh connection every
100 ms that asks for /hello, recording how long its answer takes. It samples
the server's thread count, then sends SIGTERM and times the exit. It prints the
figures and exits 1 when a fresh client waited longer than 50 ms, the threads
grew past the worker cap plus a handful, or the exit took longer than the
server's shutdown limit (5 s) plus a second.
"""
import os
import resource
import signal
import socket
import subprocess
import sys
import time

PROBES = os.environ.get("RUVO_PROBES", "build/tests/probes")
PROBE = os.path.abspath(os.path.join(PROBES, "brisk_serve"))
SHUTDOWN_LIMIT = 5.0
HANDFUL = 8


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def worker_cap():
    # As the server derives it: half the process thread limit, within [16, 4096].
    limit = 8192
    soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    if soft != resource.RLIM_INFINITY:
        limit = min(limit, soft)
    try:
        with open("/proc/sys/kernel/threads-max") as f:
            limit = min(limit, int(f.read()))
    except OSError:
        pass
    return max(16, min(4096, limit // 2))


def fetch_hello(port):
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    took = time.monotonic() - start
    return took, data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"hello")


def main():
    conns = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    proc = subprocess.Popen([PROBE], stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    if not line.startswith("listening on "):
        proc.kill()
        print("no listening line: %r" % line)
        return 1
    port = int(line.split()[2])
    idle_threads = threads(proc.pid)

    header = b"GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"a" * 4000
    slow = []
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.setblocking(False)
        slow.append(s)

    # The kernel completes the handshakes before the server accepts them: a
    # first request waits behind the whole listen backlog. It is answered
    # once all of them are accepted; the trickle is measured from then on.
    backlog_took, backlog_ok = fetch_hello(port)

    latencies, failures, max_threads = [], 0 if backlog_ok else 1, 0
    start = time.monotonic()
    next_byte = start
    sent = 0
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if now >= next_byte:
            b = header[sent:sent + 1]
            sent += 1
            for s in slow:
                try:
                    s.send(b)
                except OSError:
                    failures += 1
            next_byte += 1.0
        took, ok = fetch_hello(port)
        latencies.append(took)
        if not ok:
            failures += 1
        max_threads = max(max_threads, threads(proc.pid))
        time.sleep(0.1)

    stop = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(timeout=60)
    exit_took = time.monotonic() - stop
    for s in slow:
        s.close()

    latencies.sort()
    cap = worker_cap()
    p50 = latencies[len(latencies) // 2]
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print("slow connections: %d, bytes each: %d, fresh requests: %d, failed: %d"
          % (conns, sent, len(latencies), failures))
    print("first answer behind the %d accepts: %.1f ms" % (conns, backlog_took * 1000))
    print("fresh answer ms: median %.1f, p99 %.1f, max %.1f"
          % (p50 * 1000, p99 * 1000, latencies[-1] * 1000))
    print("server threads: idle %d, max under load %d, worker cap %d" % (idle_threads, max_threads, cap))
    print("SIGTERM to exit: %.2f s (exit code %d), shutdown limit %.0f s" % (exit_took, code, SHUTDOWN_LIMIT))
    bad = (latencies[-1] > 0.05 or failures or max_threads > cap + HANDFUL
           or exit_took > SHUTDOWN_LIMIT + 1 or code != 0)
    print("FAIL" if bad else "OK")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

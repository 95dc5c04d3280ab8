#!/usr/bin/env bash
# Ingestion end to end, as a user meets it: for each N, scripts/run.sh's
# instance (the try-out engine, the local text-extraction server, the
# shipped pipelines) in a fresh directory, N small text files in a folder,
# a local-folder datasource made through the API, and the time until the
# engine holds all N documents; then the same N documents sent straight to
# the same engine's "_bulk" (1,000 per request, one client) for the limit.
# The two alternate per N (ruvo, then the engine), so both meet the same
# machine. Printed per N:
#   - documents/s of each and their ratio (target at 10,000: 0.5x or more);
#   - ruvo's resident memory (and its anonymous part) after going idle for
#     IDLE_S seconds (target after 50,000: 150 MB or less);
#   - the engine HTTP requests ruvo sent per document while it ingested
#     (each "_bulk" counts once; target 0.5 or less), from the engine's
#     request log, the benchmark's own polls taken out, and the paths most
#     asked for;
#   - ruvo's own bulk requests (read back from its bulk queue's files) sent
#     again into a copy of the document index, refresh included: the rate
#     the engine indexes ruvo's documents at, ruvo's own limit (they carry
#     chunks, hierarchy and metadata, and cost the engine more than the
#     three fields of the direct round).
# Then RESYNCS (default 20) re-syncs of one folder of 10 files on one
# instance: ruvo's resident memory after the first sync and after the last,
# each after IDLE_S idle (target: within 10 MB).
#
#   bench/ingest_bench.sh [build]       # default: build
#
# NS (default "1000 10000 50000"; "" for none) lists the sizes, RESYNCS=0
# leaves the re-syncs out; IDLE_S defaults to 20,
# TIMEOUT_S (per size) to 1800.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$build/ruvo" ] || { echo "ingest_bench: $build/ruvo is not built (ninja -C $build ruvo)" >&2; exit 1; }

RUVO_BIN="$(cd "$build" && pwd)/ruvo" NS="${NS-1000 10000 50000}" IDLE_S="${IDLE_S:-20}" RESYNCS="${RESYNCS:-20}" \
  TIMEOUT_S="${TIMEOUT_S:-1800}" python3 - "$root" <<'PY'
import collections
import glob
import json
import os
import shutil
import struct
import sys
import tempfile
import time
import urllib.request

root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import harness  # noqa: E402
import test_tryout_run as tryout  # noqa: E402

idle_s = float(os.environ["IDLE_S"])
timeout_s = float(os.environ["TIMEOUT_S"])
sizes = [int(n) for n in os.environ["NS"].split()]
resyncs = int(os.environ["RESYNCS"])
WORDS = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()


def text_of(i):
    return "# Note %d\n\nword%d %s\n" % (i, i, " ".join(WORDS[(i + k) % len(WORDS)] for k in range(8)))


def engine(port, method, path, body=None, raw=None, ctype="application/json"):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                 headers={"Content-Type": ctype})
    with urllib.request.urlopen(req, timeout=300) as r:
        return json.load(r)


def ruvo_pid(run_dir):
    """The ruvo process working in run_dir."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if os.path.basename(exe) == "ruvo" and cwd.startswith(run_dir):
            return int(pid)
    return None


def memory_mb(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                fields[key] = int(value.split()[0]) / 1024.0
    return fields.get("VmRSS", 0.0), fields.get("RssAnon", 0.0)


def document_index(port):
    """The name of the document index once it exists, else None."""
    for i in engine(port, "GET", "/_cat/indices?format=json"):
        if i["index"].endswith("document-v2"):
            return i["index"]
    return None


def count_docs(port, index):
    try:
        return engine(port, "GET", "/%s/_count" % index)["count"]
    except Exception:  # not made yet
        return 0


def start_ruvo(n, top):
    """A fresh instance, logged in, and a folder of n notes: (run, web, token, engine port, folder)."""
    folder = os.path.join(top, "docs")
    os.makedirs(folder)
    for i in range(n):
        with open(os.path.join(folder, "note_%06d.txt" % i), "w") as f:
            f.write(text_of(i))
    run_dir = os.path.join(top, "run")
    web_port, api_port = harness.free_port(), harness.free_port()
    run = tryout.Run(run_dir, web_port, api_port, os.path.join(top, "run.log"))
    try:
        if not run.wait_for(harness.UP, tryout.UP_S):
            sys.exit("ruvo did not start: " + run.output()[-3000:])
        web = "http://127.0.0.1:%d" % web_port
        status, reply, _ = harness.web_request(web, "POST", "/setup/_initialize", harness.SETUP_ADMIN)
        assert status == 200, reply
        status, reply, _ = harness.web_request(web, "POST", "/account/login", {
            "email": harness.SETUP_ADMIN["email"], "password": harness.SETUP_ADMIN["password"]})
        assert status == 200, reply
        return run, web, reply["access_token"], run.engine_port(), folder
    except BaseException:
        run.close()
        raise


def sync_folder(run, web, token, port, folder, n):
    """Makes the datasource over folder and waits until the engine holds n documents: (id, seconds)."""
    started = time.monotonic()
    status, reply, _ = harness.web_request(web, "POST", "/datasource/", {
        "name": "bench", "type": "connector", "enabled": True,
        "connector": {"id": "local_fs", "config": {"paths": [folder]}},
        "sync": {"enabled": True, "interval": "1h"}}, token=token)
    assert status == 200, reply
    index, got = None, 0
    while time.monotonic() - started < timeout_s:
        index = index or document_index(port)
        got = count_docs(port, index) if index else 0
        if got >= n:
            break
        time.sleep(0.25)
    elapsed = time.monotonic() - started
    if got < n:
        sys.exit("ruvo indexed %d of %d documents in %.0f s: %s" % (got, n, elapsed, run.output()[-3000:]))
    return reply["_id"], elapsed


def ruvo_round(n, top):
    run, web, token, port, folder = start_ruvo(n, top)
    run_dir = os.path.join(top, "run")
    try:
        engine(port, "DELETE", "/_standin/requests")
        _, elapsed = sync_folder(run, web, token, port, folder, n)
        seen = engine(port, "GET", "/_standin/requests")
        engine(port, "DELETE", "/_standin/requests")
        theirs = [r for r in seen if not (r["path"].endswith("/_count") or r["path"].startswith("/_standin")
                                          or r["path"].startswith("/_cat/indices"))]
        by_path = collections.Counter("%s %s" % (r["method"], r["path"].split("?")[0]) for r in theirs)
        time.sleep(idle_s)
        pid = ruvo_pid(run_dir)
        rss, anon = memory_mb(pid) if pid else (float("nan"), float("nan"))
        return {"rate": n / elapsed, "elapsed": elapsed, "requests": len(theirs), "rss": rss, "anon": anon,
                "top": by_path.most_common(4), "port": port, "run": run}
    except BaseException:
        run.close()
        raise


def resync_round(times, top):
    """RSS (MB) after the first sync of 10 files and after `times` more, each followed by IDLE_S idle."""
    run, web, token, port, folder = start_ruvo(10, top)
    try:
        ds, _ = sync_folder(run, web, token, port, folder, 10)
        pid = ruvo_pid(os.path.join(top, "run"))
        time.sleep(idle_s)
        first = memory_mb(pid)
        for _ in range(times):
            engine(port, "DELETE", "/_standin/requests")
            for method, path in (("DELETE", "/datasource/%s/reset_last_modified_time" % ds),
                                 ("POST", "/datasource/%s/_reset_sync" % ds)):
                status, reply, _ = harness.web_request(web, method, path, token=token)
                assert status == 200, reply
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if any(r["path"].split("?")[0].endswith("/_bulk") for r in engine(port, "GET", "/_standin/requests")):
                    break
                time.sleep(0.25)
            else:
                sys.exit("a re-sync sent nothing to the engine in 60 s: " + run.output()[-3000:])
        time.sleep(idle_s)
        return first, memory_mb(pid)
    finally:
        run.stop()
        run.close()


def direct_round(n, port):
    index = "ingest_bench_direct"
    engine(port, "PUT", "/" + index, {"settings": {"number_of_shards": 1, "number_of_replicas": 0}})
    bodies = []
    for start in range(0, n, 1000):
        lines = []
        for i in range(start, min(n, start + 1000)):
            lines.append(json.dumps({"index": {"_index": index, "_id": "d%d" % i}}))
            lines.append(json.dumps({"title": "note_%06d.txt" % i, "content": text_of(i), "type": "file"}))
        bodies.append(("\n".join(lines) + "\n").encode())
    started = time.monotonic()
    for body in bodies:
        engine(port, "POST", "/_bulk", raw=body, ctype="application/x-ndjson")
    engine(port, "POST", "/%s/_refresh" % index)
    elapsed = time.monotonic() - started
    assert count_docs(port, index) == n
    return n / elapsed


def replay_round(top, port):
    """ruvo's bulk requests, from its bulk queue's segment files, sent again into a copy of the
    document index with its mapping: (documents, requests, bytes, docs/s)."""
    index = document_index(port)
    copy = index + "-replay"
    mapping = engine(port, "GET", "/%s/_mapping" % index)[index]["mappings"]
    engine(port, "PUT", "/" + copy, {"settings": {"number_of_shards": 1, "number_of_replicas": 0},
                                     "mappings": mapping})
    bodies = []
    queues = os.path.join(top, "run", "data", "ruvo", "nodes", "*", "queue", "*", "*.dat")
    for path in sorted(glob.glob(queues)):
        if os.path.basename(path) == "meta.dat":
            continue
        with open(path, "rb") as f:
            data = f.read()
        if not data[4:64].lstrip().startswith(b'{ "index"'):
            continue
        at = 0
        while at + 4 <= len(data):  # records: a 4-byte big-endian length, then the bytes
            (length,) = struct.unpack(">I", data[at:at + 4])
            if length == 0 or at + 4 + length > len(data):
                break
            bodies.append(data[at + 4:at + 4 + length].replace(('"%s"' % index).encode(), ('"%s"' % copy).encode()))
            at += 4 + length
    docs = sum(b.count(b'{ "index"') for b in bodies)
    started = time.monotonic()
    for body in bodies:
        engine(port, "POST", "/_bulk", raw=body, ctype="application/x-ndjson")
    engine(port, "POST", "/%s/_refresh" % copy)
    return docs, len(bodies), sum(len(b) for b in bodies), docs / (time.monotonic() - started)


for n in sizes:
    top = tempfile.mkdtemp(prefix="ruvo_ingest_bench_")
    try:
        r = ruvo_round(n, top)
        try:
            direct = direct_round(n, r["port"])
            replayed = replay_round(top, r["port"])
        finally:
            r["run"].stop()
            r["run"].close()
        print("N=%d: ruvo %.0f docs/s (%.1f s), engine _bulk %.0f docs/s, ratio %.2fx%s" % (
            n, r["rate"], r["elapsed"], direct, r["rate"] / direct, " (target 0.5x)" if n == 10000 else ""))
        print("N=%d: ruvo's own %d bulk requests (%d documents, %.1f MB) sent again: %.0f docs/s, %.2fx of the direct"
              " _bulk" % (n, replayed[1], replayed[0], replayed[2] / 1e6, replayed[3], replayed[3] / direct))
        print("N=%d: ruvo RSS after %.0f s idle %.0f MB (anonymous %.0f MB)%s" % (
            n, idle_s, r["rss"], r["anon"], " (target <= 150 MB)" if n == 50000 else ""))
        print("N=%d: engine requests %d = %.2f per document (target <= 0.5); most: %s" % (
            n, r["requests"], r["requests"] / n, ", ".join("%s x%d" % kv for kv in r["top"])))
        sys.stdout.flush()
    finally:
        shutil.rmtree(top, True)

if resyncs > 0:
    top = tempfile.mkdtemp(prefix="ruvo_ingest_bench_")
    try:
        (rss0, anon0), (rss1, anon1) = resync_round(resyncs, top)
        print("re-syncs: RSS after the first sync %.0f MB (anonymous %.0f), after %d more %.0f MB (anonymous %.0f), "
              "%+.1f MB (target within 10 MB)" % (rss0, anon0, resyncs, rss1, anon1, rss1 - rss0))
    finally:
        shutil.rmtree(top, True)
PY

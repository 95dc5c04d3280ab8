#!/usr/bin/env bash
# The cost that ruvo's document search adds to the engine's: the harness
# with 1,000 documents in five datasources; the engine requests of one
# "/query/_search" are taken from the stand-in's request log, and one
# keep-alive libcurl client then interleaves ROUNDS searches through ruvo
# with ROUNDS direct replays of those requests against the engine, one after
# another and in the stages ruvo sent them, and prints p50 and p99 of each
# (target: p50(ruvo) - p50(staged replay) <= 1 ms).
# Beside them:
#   - the engine requests per search and the stages they ran in (requests
#     that overlap in time share a stage; from the stand-in's timestamps,
#     each search request held STAGE_DELAY_MS first), medians over SAMPLES
#     searches;
#   - requests/s of the search through ruvo under wrk with 64 connections
#     (WRK_SECONDS), and of the bare document search against the engine;
#   - ruvo's own instructions per search: ruvo restarted under callgrind,
#     CG_SEARCHES searches counted between a zeroing and a dump of its
#     counters (every thread of the process), divided by their number.
#     CG_SEARCHES=0 skips it; CG_OUT=file keeps the dump for callgrind_annotate.
# RUVO_CPUS and PEER_CPUS (taskset lists, e.g. 0,1 and 2-7) pin ruvo apart
# from the stand-in engine, the client and wrk, so neither times the other's
# load; unset, everything runs where the script was started.
#
#   bench/search_bench.sh [build]        # default: build
set -euo pipefail
build="${1:-build}"
rounds="${ROUNDS:-500}"
for tool in wrk valgrind callgrind_control; do
  command -v "$tool" >/dev/null || { echo "search_bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
root="$(cd "$(dirname "$0")/.." && pwd)"
client="$build/bench/servers/search_bench_client"
for f in "$build/ruvo" "$client"; do
  [ -x "$f" ] || { echo "search_bench: $f is not built (ninja -C $build ruvo search_bench_client)" >&2; exit 1; }
done
RUVO_BIN="$(cd "$build" && pwd)/ruvo" CLIENT="$(cd "$(dirname "$client")" && pwd)/$(basename "$client")" \
  ROUNDS="$rounds" python3 - "$root" <<'PY'
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request

root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import harness  # noqa: E402


def engine(peers, method, path, body=None, raw=None):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(peers.engine_url + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.load(r)


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def staged(reqs):
    """The requests in order of their start, each with its stage: one more than
    the latest stage of the requests that had ended before it started."""
    reqs = sorted(reqs, key=lambda r: r["start"])
    depth = []
    for i, r in enumerate(reqs):
        before = [depth[j] for j in range(i) if reqs[j].get("end", reqs[j]["start"]) <= r["start"]]
        depth.append(1 + max(before, default=0))
    return list(zip(reqs, depth))


def searches_of(seen):
    # Only the searches: the cluster module's own polling may fall in between.
    return [r for r in seen if r["path"].endswith("/_search")]


def wrk(url, headers=(), script=None, seconds=10):
    args = ["wrk", "-t4", "-c64", "-d%ds" % seconds, "--latency"]
    for h in headers:
        args += ["-H", h]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [url], check=True, capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    p99 = re.search(r"\s99%\s+(\S+)", out)
    return float(m.group(1)) if m else 0.0, p99.group(1) if p99 else "?"


def login_bench(web, password):
    _, body, _ = harness.web_request(web, "POST", "/account/login",
                                     {"email": "bench@example.com", "password": password})
    return body["access_token"]


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


if os.environ.get("PEER_CPUS"):
    os.sched_setaffinity(0, cpu_list(os.environ["PEER_CPUS"]))  # inherited by the engine, client and wrk
real_bin = harness.BIN
if os.environ.get("RUVO_CPUS"):
    pin_dir = tempfile.mkdtemp(prefix="search_bench_pin.")
    pinned = os.path.join(pin_dir, "ruvo")
    with open(pinned, "w") as f:
        f.write('#!/bin/sh\nexec taskset -c %s "%s" "$@"\n' % (os.environ["RUVO_CPUS"], real_bin))
    os.chmod(pinned, 0o755)
    harness.BIN = pinned

peers = harness.Peers("es8")
ruvo = harness.Ruvo(settings=peers.settings([harness.SETUP_CONFIG]), env=peers.env())
try:
    if not ruvo.wait_up():
        raise SystemExit("search_bench: ruvo did not start\n" + ruvo.tail())
    web = "http://127.0.0.1:%d" % peers.web_port
    admin = harness.setup_and_login(web)
    keys = ["ruvo#search/search", "ruvo#document/read"]
    harness.web_request(web, "POST", "/security/role/", {"name": "reader", "grants": {"permissions": keys}},
                        token=admin)
    _, made, _ = harness.web_request(web, "POST", "/security/user/",
                                     {"name": "bench", "email": "bench@example.com", "roles": ["reader"]},
                                     token=admin)
    _, login, _ = harness.web_request(web, "POST", "/account/login",
                                      {"email": "bench@example.com", "password": made["password"]})
    token, owner = login["access_token"], made["id"]
    lines = []
    for d in range(5):
        engine(peers, "PUT", "/ruvo_datasource-v2/_doc/ds%d?refresh=true" % d,
               {"id": "ds%d" % d, "name": "ds%d" % d, "enabled": True, "_system": {"owner_id": owner}})
    for i in range(1000):
        lines.append(json.dumps({"index": {"_index": "ruvo_document-v2", "_id": "doc%d" % i}}))
        lines.append(json.dumps({"id": "doc%d" % i, "title": "report %d" % i, "summary": "quarterly report",
                                 "source": {"id": "ds%d" % (i % 5)}, "_system": {"owner_id": owner}}))
    engine(peers, "POST", "/_bulk?refresh=true", raw=("\n".join(lines) + "\n").encode())
    search = "/query/_search?query=report"
    status, body, _ = harness.web_request(web, "GET", search, token=token)
    if status != 200 or not body["hits"].get("hits"):
        raise SystemExit("search_bench: the search failed: %s %s" % (status, body))
    counts, depths = [], []
    # The stand-in answers under one lock, so its requests barely overlap even
    # when ruvo sends them at once: while sampling, each search request first
    # waits STAGE_DELAY_MS outside that lock, and requests sent together overlap.
    samples = int(os.environ.get("SAMPLES", "20"))
    engine(peers, "POST", "/_standin/faults", {"path": "_search$", "pass": True, "count": 100 * samples,
                                               "delay_ms": int(os.environ.get("STAGE_DELAY_MS", "20"))})
    for _ in range(samples):
        engine(peers, "DELETE", "/_standin/requests")
        harness.web_request(web, "GET", search, token=token)
        found = staged(searches_of(peers.requests()))
        counts.append(len(found))
        depths.append(max((stage for _, stage in found), default=0))
    engine(peers, "DELETE", "/_standin/faults")
    engine(peers, "DELETE", "/_standin/requests")
    # The last sampled search is the one replayed, in its stages.
    with tempfile.NamedTemporaryFile("w", suffix=".requests", delete=False) as f:
        f.write("0\tGET\t%s%s\tBearer %s\t\n" % (web, search, token))
        for r, stage in found:
            url = peers.engine_url + r["path"] + ("?" + r["query"] if r.get("query") else "")
            f.write("%d\t%s\t%s\t-\t%s\n" % (stage, r["method"], url, escape(r.get("body", ""))))
        requests_file = f.name
    subprocess.run([os.environ["CLIENT"], requests_file, os.environ["ROUNDS"]], check=True)
    os.unlink(requests_file)
    print("engine requests per search: median %s (of %d searches)" % (statistics.median(counts), len(counts)))
    print("engine stages in sequence per search: median %s, max %d" % (statistics.median(depths), max(depths)))

    seconds = int(os.environ.get("WRK_SECONDS", "10"))
    rps, p99 = wrk(web + search, ["Authorization: Bearer " + token], seconds=seconds)
    print("wrk -c64 through ruvo: %.0f requests/s (p99 %s)" % (rps, p99))
    bare = max((r for r, _ in found), key=lambda r: len(r.get("body", "")))
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write('wrk.method = "%s"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n'
                % (bare["method"], json.dumps(bare.get("body", ""))))
        lua = f.name
    url = peers.engine_url + bare["path"] + ("?" + bare["query"] if bare.get("query") else "")
    rps, p99 = wrk(url, script=lua, seconds=seconds)
    os.unlink(lua)
    print("wrk -c64 bare document search against the engine: %.0f requests/s (p99 %s)" % (rps, p99))

    n = int(os.environ.get("CG_SEARCHES", "50"))
    if n > 0:
        ruvo.close()
        cgdir = tempfile.mkdtemp(prefix="search_bench_cg.")
        wrapper = os.path.join(cgdir, "ruvo")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=%s/cg.%%p '
                    '--dump-instr=no --collect-jumps=no "%s" "$@"\n' % (cgdir, real_bin))
        os.chmod(wrapper, 0o755)
        harness.BIN = wrapper
        ruvo = harness.Ruvo(settings=peers.settings([harness.SETUP_CONFIG]), env=peers.env())
        if not ruvo.wait_up(timeout=900):
            raise SystemExit("search_bench: ruvo did not start under callgrind\n" + ruvo.tail())
        token = login_bench(web, made["password"])
        for _ in range(3):
            harness.web_request(web, "GET", search, token=token)
        pid = str(ruvo.proc.pid)
        subprocess.run(["callgrind_control", "-z", pid], check=True, capture_output=True)
        for _ in range(n):
            status, _, _ = harness.web_request(web, "GET", search, token=token)
            if status != 200:
                raise SystemExit("search_bench: a search under callgrind failed: %s" % status)
        subprocess.run(["callgrind_control", "-d", pid], check=True, capture_output=True)
        dumps = sorted(glob.glob(os.path.join(cgdir, "cg.%s.*" % pid)), key=os.path.getmtime)
        total = 0
        with open(dumps[-1]) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        print("ruvo instructions per search (callgrind, %d searches): %.0f" % (n, total / n))
        if os.environ.get("CG_OUT"):
            shutil.copy(dumps[-1], os.environ["CG_OUT"])  # for callgrind_annotate
        ruvo.close()
        shutil.rmtree(cgdir, ignore_errors=True)
finally:
    ruvo.close()
    peers.close()
PY

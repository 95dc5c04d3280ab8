#!/usr/bin/env bash
# Bulk indexing throughput: the stand-in engine's own bulk rate, then the
# rate at which ruvo's "bulk_indexing" drains the same documents from a disk
# queue into a fresh stand-in, and the ratio of the two (target: 0.9 or more).
#
#   bench/bulk_indexing_bench.sh [build]        # default: build
#
# DOCS (default 200000) sets the number of documents. ruvo's rate is taken
# between the moments the smaller committed offset of the two slices passes
# 10% and 90% of the queue, polled from "/queue/<id>/stats"; without that
# route, from the documents the engine acknowledged (ruvo's "/stats").
set -euo pipefail
build="${1:-build}"
docs="${DOCS:-200000}"
root="$(cd "$(dirname "$0")/.." && pwd)"
for f in "$build/ruvo" "$build/tests/probes/dq_probe"; do
  [ -x "$f" ] || { echo "bulk_indexing_bench: $f is not built (ninja -C $build ruvo dq_probe)" >&2; exit 1; }
done

engine_out=$(python3 "$root/tests/peers/engine/bench_engine.py" --docs "$docs" --batch 1000 --clients 2)
echo "$engine_out"
engine_rate=$(echo "$engine_out" | sed -n 's/^bulk: .* = \([0-9]*\) docs\/s.*/\1/p')
[ -n "$engine_rate" ] || { echo "bulk_indexing_bench: no rate from bench_engine.py" >&2; exit 1; }

RUVO_BIN="$(cd "$build" && pwd)/ruvo" ENGINE_RATE="$engine_rate" DOCS="$docs" python3 - "$root" <<'EOF'
import json
import os
import sys
import time

root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import harness  # noqa: E402  (the e2e harness; the engine's own has the same name)
import bulk_indexing_support as bi  # noqa: E402
# bench_engine imports the engine's harness by the same name: load it aside.
import importlib.util  # noqa: E402
e2e_harness = sys.modules.pop("harness")
spec = importlib.util.spec_from_file_location(
    "bench_engine", os.path.join(root, "tests", "peers", "engine", "bench_engine.py"))
bench_engine = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bench_engine)
sys.modules["harness"] = e2e_harness
batch_body = bench_engine.batch_body

docs = int(os.environ["DOCS"])
engine_rate = float(os.environ["ENGINE_RATE"])
index = "bench"


def split_messages():
    # bench_engine's documents, one operation (two lines) per message.
    body = batch_body(0, docs, index, False).decode()
    lines = body.splitlines()
    return [lines[i] + "\n" + lines[i + 1] + "\n" for i in range(0, len(lines), 2)]


def queue_bytes(peers, queue_id):
    """The bytes of the queue's one segment file; None when there are several."""
    import glob
    files = [f for f in glob.glob(os.path.join(peers.dir, "data", "**", "queue", queue_id, "*.dat"), recursive=True)
             if os.path.basename(f) != "meta.dat"]
    return os.path.getsize(files[0]) if len(files) == 1 else None


def committed_fraction(ruvo, queue_id, total_bytes):
    """How far the smaller committed offset of the slices is through the queue; None without the route."""
    if not total_bytes:
        return None
    latest, offsets = bi.api_offsets(ruvo, queue_id)
    if latest is None or len(offsets) < 2 or not all(offsets.values()):
        return None
    low = min(bi._pos(o) for o in offsets.values())
    return 1.0 if low[0] > 0 else low[1] / total_bytes


peers = harness.Peers("es7")
ruvo = None
try:
    bi.engine_send(peers, "PUT", "/" + index, {"settings": {"number_of_shards": 1, "number_of_replicas": 0}})
    cfg = bi.probe_config(peers, {bi.QUEUE: {"elasticsearch": "es1"}})
    queue_id = bi.push(cfg, bi.QUEUE, split_messages())
    total_bytes = queue_bytes(peers, queue_id)
    ruvo = harness.Ruvo(settings=bi.settings(peers, {
        "num_of_slices": 2, "document_level_slicing": True, "idle_timeout_in_seconds": 1,
        "queue_selector": {"keys": [bi.QUEUE]}, "bulk": {"batch_size_in_docs": 1000}}))
    if not ruvo.wait_up():
        sys.exit("ruvo did not start: " + ruvo.tail())
    marks, source = {}, None
    deadline = time.monotonic() + 900
    while len(marks) < 2 and time.monotonic() < deadline:
        now = time.monotonic()
        fraction = committed_fraction(ruvo, queue_id, total_bytes)
        if fraction is not None:
            source = "committed offsets in /queue/<id>/stats"
        else:
            # Without the queue route: the documents the engine acknowledged,
            # from ruvo's own statistics (asking the engine would slow it).
            source = source or "acknowledged documents in /stats"
            status, st = ruvo.request("GET", "/stats")
            acked = 0
            if status == 200 and isinstance(st, dict):
                for key, value in ((st.get("stats") or {}).get("queue") or {}).items():
                    if key.startswith(queue_id + ".docs_status_code.") and isinstance(value, (int, float)):
                        acked += value
            fraction = acked / docs
        for mark in (0.1, 0.9):
            if fraction >= mark and mark not in marks:
                marks[mark] = now
        time.sleep(0.05)
    if len(marks) < 2:
        sys.exit("ruvo did not drain the queue in time: " + ruvo.tail())
    rate = docs * 0.8 / (marks[0.9] - marks[0.1])
    print("ruvo bulk_indexing: %.0f docs/s (2 slices, document-level slicing, 1000 per request; "
          "10%%-90%% by %s)" % (rate, source))
    print("stand-in engine: %.0f docs/s" % engine_rate)
    print("ratio: %.2fx (target 0.9x)" % (rate / engine_rate))
finally:
    if ruvo is not None:
        ruvo.stop()
        ruvo.close()
    peers.close()
EOF

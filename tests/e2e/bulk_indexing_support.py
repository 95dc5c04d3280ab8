"""Shared pieces of the bulk indexing end-to-end tests: queue documents with
dq_probe into ruvo's data directory before ruvo starts, read committed
offsets back with dq_probe after it stopped, ask the stand-in engine, and
XXH32 (seed 0), the hash that assigns documents to slices."""
import json
import os
import subprocess
import time
import urllib.request

import harness

DQ_PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "dq_probe")
INDEX = "bulkdocs"
QUEUE = "bq"

_P1, _P2, _P3, _P4, _P5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
_M = 0xFFFFFFFF


def _rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & _M


def xxh32(data, seed=0):
    """XXH32 of bytes, as libxxhash computes it."""
    n, i = len(data), 0
    if n >= 16:
        v = [(seed + _P1 + _P2) & _M, (seed + _P2) & _M, seed & _M, (seed - _P1) & _M]
        while i + 16 <= n:
            for k in range(4):
                lane = int.from_bytes(data[i + 4 * k:i + 4 * k + 4], "little")
                v[k] = (_rotl((v[k] + lane * _P2) & _M, 13) * _P1) & _M
            i += 16
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & _M
    else:
        h = (seed + _P5) & _M
    h = (h + n) & _M
    while i + 4 <= n:
        h = (_rotl((h + int.from_bytes(data[i:i + 4], "little") * _P3) & _M, 17) * _P4) & _M
        i += 4
    while i < n:
        h = (_rotl((h + data[i] * _P5) & _M, 11) * _P1) & _M
        i += 1
    h ^= h >> 15
    h = (h * _P2) & _M
    h ^= h >> 13
    h = (h * _P3) & _M
    h ^= h >> 16
    return h


def index_line(doc_id, index=INDEX):
    return json.dumps({"index": {"_index": index, "_id": doc_id}})


def source_line(n):
    return json.dumps({"title": "document %d" % n, "n": n})


def probe_config(peers, queues):
    """A dq_probe configuration over ruvo's data directory with `queues` (name -> labels)."""
    path = os.path.join(peers.dir, "dq_probe.yml")
    with open(path, "w") as f:
        f.write("path:\n  data: %s\n  logs: %s\n" % (os.path.join(peers.dir, "data"),
                                                      os.path.join(peers.dir, "probe_logs")))
        f.write("queue:\n")
        for name, labels in queues.items():
            f.write("  - name: %s\n    label:\n" % name)
            for k, v in labels.items():
                f.write("      %s: %s\n" % (k, v))
    return path


def dq_probe(config, *args, stdin=None, timeout=600):
    r = subprocess.run([DQ_PROBE, "-config", config] + list(args), input=stdin, capture_output=True,
                       timeout=timeout, text=True)
    if r.returncode != 0:
        raise AssertionError("dq_probe %s failed (%d): %s %s" % (args, r.returncode, r.stdout, r.stderr[-3000:]))
    return r.stdout.splitlines()


def push(config, queue, messages):
    """Queues each message (bytes of bulk lines); returns the queue's identifier."""
    lines = "".join(json.dumps(m) + "\n" for m in messages)
    out = dq_probe(config, "push", queue, "--stdin", stdin=lines)
    return json.loads(out[0])["id"]


def latest_offset(config, queue):
    return json.loads(dq_probe(config, "stats", queue)[1])["latest_offset"]


def committed_offset_is_latest(config, queue, group, name="consumer-001"):
    """(True, end) when the consumer's committed offset is the end of the queue:
    reading from it finds no message."""
    out = dq_probe(config, "read", queue, "--group", group, "--name", name)
    msgs = [line for line in out if line.startswith("msg ")]
    end = [line for line in out if line.startswith("end ")]
    return not msgs, end[0][4:] if end else None, len(msgs)


def _pos(text):
    """(segment, position) of an offset text "seg,pos[,version]"."""
    seg, pos = str(text).split(",")[:2]
    return int(seg), int(pos)


def api_offsets(ruvo, queue_id):
    """(the queue's "offset", {group: committed offset}) from "/queue/<id>/stats"."""
    status, body = ruvo.request("GET", "/queue/%s/stats" % queue_id)
    if status != 200 or not isinstance(body, dict) or len(body) != 1:
        return None, {}
    stats = next(iter(body.values()))
    consumers = stats.get("consumers") or []
    return stats.get("offset"), {c["group"]: c.get("offset") for c in consumers if isinstance(c, dict)}


def wait_offsets_at_end(ruvo, queue_id, groups, timeout=60):
    """Waits until every group's committed offset is the queue's "offset"; returns both."""
    last = {}

    def at_end():
        latest, offsets = api_offsets(ruvo, queue_id)
        last.update(latest=latest, offsets=offsets)
        return latest is not None and all(offsets.get(g) and _pos(offsets[g]) == _pos(latest) for g in groups)

    try:
        wait_until("committed offsets at the end of the queue", at_end, timeout)
    except AssertionError:
        raise AssertionError("committed offsets never reached the queue's offset: %s" % last)
    return last


def engine_get(peers, path):
    with urllib.request.urlopen(peers.engine_url + path, timeout=30) as r:
        return json.load(r)


def engine_send(peers, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(peers.engine_url + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)


def count(peers, index=INDEX):
    try:
        engine_send(peers, "POST", "/%s/_refresh" % index)
        return engine_get(peers, "/%s/_count" % index)["count"]
    except Exception:  # the index may not exist yet
        return 0


def wait_until(what, fn, timeout, every=0.5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(every)
    raise AssertionError("timed out waiting for " + what)


def bulk_requests(peers):
    """The ids of every bulk request the engine received, one list per request."""
    out = []
    for req in peers.requests():
        if req["method"] != "POST" or not req["path"].split("?")[0].endswith("_bulk"):
            continue
        ids = []
        for line in req["body"].splitlines():
            if not line.strip():
                continue
            obj = json.loads(line)
            action = next(iter(obj))
            if action in ("index", "create", "update", "delete") and isinstance(obj[action], dict) \
                    and "_index" in obj[action]:
                ids.append(obj[action].get("_id"))
        if ids:
            out.append(ids)
    return out


def settings(peers, pipeline_processor, extra=None):
    """ruvo's settings: the e2e defaults, the cluster es1 on the stand-in and
    one pipeline running `pipeline_processor`."""
    cfg = {
        "elasticsearch": [
            {"id": "default", "name": "default", "enabled": True, "endpoint": peers.engine_url},
            {"id": "es1", "name": "es1", "enabled": True, "endpoint": peers.engine_url},
        ],
        "pipeline": [{
            "name": "bulk_indexer",
            "auto_start": True,
            "keep_running": True,
            "retry_delay_in_ms": 1000,
            "processor": [{"bulk_indexing": pipeline_processor}],
        }],
    }
    return peers.settings([cfg] + ([extra] if extra else []))

#!/usr/bin/env bash
# The cost that ruvo's document search adds to the engine's: the harness
# with 1,000 documents in five datasources; the engine requests of one
# "/query/_search" are taken from the stand-in's request log, and one
# keep-alive libcurl client then interleaves ROUNDS searches through ruvo
# with ROUNDS direct replays of that request sequence against the engine,
# and prints p50 and p99 of both (target: p50(ruvo) - p50(direct) <= 1 ms).
#
#   bench/search_bench.sh [build]        # default: build
set -euo pipefail
build="${1:-build}"
rounds="${ROUNDS:-500}"
root="$(cd "$(dirname "$0")/.." && pwd)"
client="$build/bench/servers/search_bench_client"
for f in "$build/ruvo" "$client"; do
  [ -x "$f" ] || { echo "search_bench: $f is not built (ninja -C $build ruvo search_bench_client)" >&2; exit 1; }
done
RUVO_BIN="$(cd "$build" && pwd)/ruvo" CLIENT="$(cd "$(dirname "$client")" && pwd)/$(basename "$client")" \
  ROUNDS="$rounds" python3 - "$root" <<'PY'
import json
import os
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
    engine(peers, "DELETE", "/_standin/requests")
    harness.web_request(web, "GET", search, token=token)
    seen = peers.requests()
    with tempfile.NamedTemporaryFile("w", suffix=".requests", delete=False) as f:
        f.write("GET\t%s%s\tBearer %s\t\n" % (web, search, token))
        for r in seen:
            # Only the searches: the cluster module's own polling may fall in between.
            if not r["path"].endswith("/_search"):
                continue
            url = peers.engine_url + r["path"] + ("?" + r["query"] if r.get("query") else "")
            f.write("%s\t%s\t-\t%s\n" % (r["method"], url, escape(r.get("body", ""))))
        requests_file = f.name
    out = subprocess.run([os.environ["CLIENT"], requests_file, os.environ["ROUNDS"]], check=True)
    os.unlink(requests_file)
finally:
    ruvo.close()
    peers.close()
PY

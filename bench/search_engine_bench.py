#!/usr/bin/env python3
"""The try-out engine (tests/peers/engine) under ruvo's own searches, at
several corpus sizes, today's engine beside the engine as it was before
(BASE_REV, by default the commit before its indexes got sublinear searches).

  bench/search_engine_bench.py [build]      # default: build

1. Capture: ruvo (build/ruvo) runs against the stand-in with five datasources
   and a few documents; one "/query/_search" per query word is sent, and the
   engine requests each search made (the search route's whole set: the
   document search, the assistant and sharing look-ups, any aggregations) are
   taken from the stand-in's request log, with the indexes ruvo made (their
   mappings, settings and documents).
2. Per size (SIZES, default 10000,100000): each engine starts pinned to one
   core (ENGINE_CPU, default the last one), gets those indexes and SIZE small
   documents in ruvo's document index, and the two engines then take turns:
   each round replays one search's requests, in order, on one keep-alive
   connection, ROUNDS rounds (default 30; BASE_ROUNDS for the old engine,
   default 5). Printed: p50 and p99 in ms of the whole set per query word,
   p50 of GET /_cluster/health and GET /<index>/_count, and each engine's RSS;
   beside the p50, the first search of a word after the load and the engine's
   mean CPU time a search (the wall clock of a shared machine includes waiting).
   "common" matches every document, "rare" one of every RARE_EVERY (100).
3. RSS with embeddings: each engine alone gets EMBED_SIZE (default the largest
   size) documents with EMBED_DIMS-d (1024) embeddings; its RSS is printed
   (BASE_EMBED_SIZE, default 10000, for the old engine, whose float lists take
   several GB at 100,000).
CAPTURE=file keeps what step 1 took; SNAPSHOT=file replays such a file instead
of starting ruvo.
"""

import http.client
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

WORDS = {"common": "quarterly report", "rare": "zephyrine"}
POLLING = ("/_cluster", "/_nodes", "/_cat", "/_standin")


def env_int(name, default):
    return int(os.environ.get(name, default))


# -- capture ---------------------------------------------------------------------

def capture(build):
    import harness
    harness.BIN = os.path.abspath(os.path.join(build, "ruvo"))
    if not os.access(harness.BIN, os.X_OK):
        raise SystemExit("search_engine_bench: %s is not built (ninja -C %s ruvo)" % (harness.BIN, build))
    peers = harness.Peers("es8")
    ruvo = harness.Ruvo(settings=peers.settings([harness.SETUP_CONFIG]), env=peers.env())
    try:
        if not ruvo.wait_up():
            raise SystemExit("search_engine_bench: ruvo did not start\n" + ruvo.tail())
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
        for d in range(5):
            engine_call(peers.engine_url, "PUT", "/ruvo_datasource-v2/_doc/ds%d?refresh=true" % d,
                        {"id": "ds%d" % d, "name": "ds%d" % d, "enabled": True, "_system": {"owner_id": owner}})
        lines = []
        for i in range(20):
            lines.append({"index": {"_index": DOC_INDEX, "_id": "seed%d" % i}})
            lines.append(document(i, owner, 0))
        engine_call(peers.engine_url, "POST", "/_bulk?refresh=true", lines)
        searches = {}
        for name, word in WORDS.items():
            path = "/query/_search?" + urllib_quote(word)
            harness.web_request(web, "GET", path, token=token)  # caches warmed
            engine_call(peers.engine_url, "DELETE", "/_standin/requests")
            status, body, _ = harness.web_request(web, "GET", path, token=token)
            if status != 200:
                raise SystemExit("search_engine_bench: the search failed: %s %s" % (status, body))
            reqs = [r for r in peers.requests() if not r["path"].startswith(POLLING)]
            searches[name] = [{"method": r["method"], "path": r["path"] + ("?" + r["query"] if r.get("query") else ""),
                               "body": r.get("body", "")} for r in reqs]
        indexes = {}
        for name, meta in engine_call(peers.engine_url, "GET", "/_all").items():
            if name.startswith("."):
                continue
            docs = [] if name == DOC_INDEX else engine_call(
                peers.engine_url, "POST", "/%s/_search" % name, {"size": 10000})["hits"]["hits"]
            indexes[name] = {"aliases": meta.get("aliases", {}), "mappings": meta.get("mappings", {}),
                             "settings": kept_settings(meta.get("settings", {}).get("index", {})),
                             "docs": [[h["_id"], h["_source"]] for h in docs]}
        return {"owner": owner, "searches": searches, "indexes": indexes}
    finally:
        ruvo.close()
        peers.close()


DOC_INDEX = "ruvo_document-v2"


def urllib_quote(word):
    import urllib.parse
    return urllib.parse.urlencode({"query": word})


def kept_settings(index_settings):
    keep = ("number_of_shards", "number_of_replicas", "analysis", "max_result_window", "refresh_interval")
    return {"index": {k: v for k, v in index_settings.items() if k in keep}}


def document(i, owner, dims, rng=None):
    """A small document; every one holds "quarterly report", one in RARE_EVERY the rare word."""
    rare = " " + WORDS["rare"] if i % env_int("RARE_EVERY", 100) == 0 else ""
    doc = {"id": "doc%d" % i, "title": "report %d%s" % (i, rare),
           "summary": "quarterly report number %d" % i,
           "content": "the quarterly report of team %d covers sales, costs and plans%s" % (i % 97, rare),
           "source": {"id": "ds%d" % (i % 5)}, "_system": {"owner_id": owner}}
    if dims:
        doc["ai_insights"] = {"embedding": {"embedding%d" % dims: [round(rng.uniform(-1, 1), 6)
                                                                  for _ in range(dims)]}}
    return doc


# -- one engine --------------------------------------------------------------------

def engine_call(url, method, path, body=None):
    import urllib.request
    if isinstance(body, list):
        data = ("\n".join(json.dumps(x) for x in body) + "\n").encode()
    else:
        data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.load(r)


class Engine:
    """One engine.py (from `folder`) pinned to one core, with a keep-alive connection."""

    def __init__(self, label, folder, cpu):
        self.label = label
        args = [sys.executable, os.path.join(folder, "engine.py"), "--port", "0", "--flavour", "es8"]
        if cpu is not None:
            args = ["taskset", "-c", str(cpu)] + args
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            raise SystemExit("search_engine_bench: the %s engine did not start: %s" % (label, line))
        self.port = int(line.split()[2])
        self.url = "http://127.0.0.1:%d" % self.port
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def send(self, method, path, body):
        data = body.encode() if isinstance(body, str) else body
        self.conn.request(method, path, body=data or None, headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        raw = resp.read()
        if resp.status >= 300 and resp.status != 404:
            raise SystemExit("search_engine_bench: %s %s answered %d: %s" % (method, path, resp.status, raw[:300]))
        return raw

    def cpu_ms(self):
        """The engine's CPU time so far (user and system): on a shared machine the wall-clock
        figures include waiting for a core, this does not."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")

    def rss_mb(self):
        pid = self.proc.pid
        try:
            # taskset execs the engine, so the pid is the engine's own.
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return float("nan")

    def load(self, snapshot, size, dims, batch=2000):
        for name, ix in snapshot["indexes"].items():
            self.send("PUT", "/" + name, json.dumps({"settings": ix["settings"], "mappings": ix["mappings"],
                                                    "aliases": ix["aliases"]}))
            if ix["docs"]:
                lines = []
                for doc_id, src in ix["docs"]:
                    lines.append(json.dumps({"index": {"_index": name, "_id": doc_id}}))
                    lines.append(json.dumps(src))
                self.send("POST", "/_bulk", "\n".join(lines) + "\n")
        rng = random.Random(7)
        for start in range(0, size, batch):
            lines = []
            for i in range(start, min(size, start + batch)):
                lines.append(json.dumps({"index": {"_index": DOC_INDEX, "_id": "doc%d" % i}}))
                lines.append(json.dumps(document(i, snapshot["owner"], dims, rng)))
            out = self.send("POST", "/_bulk", "\n".join(lines) + "\n")
            if b'"errors":true' in out[:64]:
                raise SystemExit("search_engine_bench: bulk errors in the %s engine: %s" % (self.label, out[:400]))
        self.send("POST", "/_refresh", "")
        count = json.loads(self.send("GET", "/%s/_count" % DOC_INDEX, ""))["count"]
        if count != size:
            raise SystemExit("search_engine_bench: the %s engine holds %d documents, not %d" % (self.label, count, size))

    def timed(self, requests):
        started = time.perf_counter()
        for r in requests:
            self.send(r["method"], r["path"], r["body"])
        return (time.perf_counter() - started) * 1000.0

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def base_engine(rev):
    """The engine's files at rev, in a temporary folder."""
    folder = tempfile.mkdtemp(prefix="search_engine_bench_base.")
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev, "tests/peers/engine", "tests/peers/child_process.py"],
                             check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", folder], input=archive, check=True)
    return folder, os.path.join(folder, "tests", "peers", "engine")


def default_base_rev():
    added = subprocess.run(["git", "-C", ROOT, "log", "--diff-filter=A", "--format=%H", "--",
                            "tests/peers/engine/test_answers.py"], check=True, capture_output=True,
                           text=True).stdout.split()
    return (added[-1] + "^") if added else "HEAD"


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def latency(engines, snapshot, size, rounds):
    for e in engines:
        started = time.time()
        e.load(snapshot, size, 0)
        print("  %s engine: %d documents loaded in %.1fs" % (e.label, size, time.time() - started), flush=True)
    probes = {"health": [{"method": "GET", "path": "/_cluster/health", "body": ""}],
              "count": [{"method": "GET", "path": "/%s/_count" % DOC_INDEX, "body": ""}]}
    times = {(e.label, k): [] for e in engines for k in list(snapshot["searches"]) + list(probes)}
    cpu = {key: 0.0 for key in times}
    first = {}
    for e in engines:  # one warm-up round each, reported: the first search of a word after a load
        for name, reqs in snapshot["searches"].items():
            first[(e.label, name)] = e.timed(reqs)
    for rnd in range(max(r for r in rounds.values())):
        for e in engines:
            if rnd >= rounds[e.label]:
                continue
            for name, reqs in list(snapshot["searches"].items()) + list(probes.items()):
                before = e.cpu_ms()
                times[(e.label, name)].append(e.timed(reqs))
                cpu[(e.label, name)] += e.cpu_ms() - before
    for e in engines:
        parts = []
        for name in snapshot["searches"]:
            t = times[(e.label, name)]
            parts.append("%s p50 %.1f ms p99 %.1f ms (first %.0f ms, CPU %.0f ms a search)"
                         % (name, statistics.median(t), pct(t, 99), first[(e.label, name)],
                            cpu[(e.label, name)] / len(t)))
        for name in probes:
            parts.append("%s p50 %.2f ms" % (name, statistics.median(times[(e.label, name)])))
        print("  %-6s %d docs: %s; RSS %.0f MB" % (e.label, size, ", ".join(parts), e.rss_mb()), flush=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    cpu = os.environ.get("ENGINE_CPU", str(os.cpu_count() - 1))
    sizes = [int(x) for x in os.environ.get("SIZES", "10000,100000").split(",")]
    rev = os.environ.get("BASE_REV") or default_base_rev()
    if os.environ.get("SNAPSHOT"):
        with open(os.environ["SNAPSHOT"]) as f:
            snapshot = json.load(f)
    else:
        snapshot = capture(build)
    if os.environ.get("CAPTURE"):
        with open(os.environ["CAPTURE"], "w") as f:
            json.dump(snapshot, f, indent=1)
    for name, reqs in snapshot["searches"].items():
        print("engine requests of one search (%s, %r): %s" % (name, WORDS[name], ", ".join(
            "%s %s" % (r["method"], r["path"].split("?")[0]) for r in reqs)))
    tmp, base_folder = base_engine(rev)
    here = os.path.join(ROOT, "tests", "peers", "engine")
    rounds = {"today": env_int("ROUNDS", 30), "before": env_int("BASE_ROUNDS", 5)}
    try:
        for size in sizes:
            print("%d documents, one core (cpu %s), before = %s:" % (size, cpu, rev), flush=True)
            engines = [Engine("today", here, cpu), Engine("before", base_folder, cpu)]
            try:
                latency(engines, snapshot, size, rounds)
            finally:
                for e in engines:
                    e.stop()
        dims = env_int("EMBED_DIMS", 1024)
        for label, folder, size in (("today", here, env_int("EMBED_SIZE", max(sizes))),
                                    ("before", base_folder, env_int("BASE_EMBED_SIZE", 10000))):
            if size <= 0:
                continue
            e = Engine(label, folder, cpu)
            try:
                started = time.time()
                e.load(snapshot, size, dims, batch=500)
                print("RSS with %d-d embeddings, %s engine, %d documents: %.0f MB (loaded in %.0fs)"
                      % (dims, label, size, e.rss_mb(), time.time() - started), flush=True)
            finally:
                e.stop()
    finally:
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()

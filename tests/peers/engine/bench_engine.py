#!/usr/bin/env python3
"""Bulk throughput of the stand-in engine.

Indexes small documents through _bulk (default 200 000 in batches of 1 000)
over one keep-alive connection, refreshes, and prints documents per second,
so that benchmarks of the system's bulk path know the stand-in's own limit.

  python3 tests/peers/engine/bench_engine.py [--docs N] [--batch N] [--flavour F]
      [--clients N]
"""

import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Client, EngineProcess  # noqa: E402

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango").split()


def batch_body(start, count, index, typed):
    lines = []
    for i in range(start, start + count):
        meta = {"_index": index, "_id": str(i)}
        if typed:
            meta["_type"] = "doc"
        lines.append(json.dumps({"index": meta}))
        lines.append(json.dumps({"title": "%s %s %d" % (WORDS[i % 20], WORDS[(i * 7) % 20], i),
                                 "n": i, "tag": WORDS[i % 5],
                                 "ts": "2024-01-%02dT00:00:00Z" % (i % 28 + 1)}))
    return ("\n".join(lines) + "\n").encode("utf-8")


def run(docs, batch, flavour, clients):
    eng = EngineProcess(flavour)
    typed = flavour in ("es1", "es2", "es5", "es6")
    index = "bench"
    try:
        c = Client(eng.port)
        r = c.put("/" + index, {"settings": {"number_of_shards": 1, "number_of_replicas": 0}})
        assert r.status == 200, r
        bodies = [batch_body(s, min(batch, docs - s), index, typed)
                  for s in range(0, docs, batch)]
        errors = []

        def worker(part):
            cl = Client(eng.port)
            for body in part:
                resp = cl.post("/_bulk", body, headers={"Content-Type": "application/x-ndjson"})
                if resp.status != 200 or b'"errors":true' in resp.raw[:64]:
                    errors.append(resp)
            cl.close()

        started = time.time()
        threads = [threading.Thread(target=worker, args=(bodies[i::clients],))
                   for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bulk_done = time.time()
        c.post("/%s/_refresh" % index)
        refreshed = time.time()
        count = c.get("/%s/_count" % index).json["count"]
        c.close()
        if errors:
            print("bulk errors: %d batches, first: %r" % (len(errors), errors[0]))
            return 1
        if count != docs:
            print("expected %d documents, found %d" % (docs, count))
            return 1
        bulk_s = bulk_done - started
        total_s = refreshed - started
        print("bulk: %d docs in %.2fs = %.0f docs/s (through _bulk, %d per request, %d client%s)"
              % (docs, bulk_s, docs / bulk_s, batch, clients, "" if clients == 1 else "s"))
        print("searchable: %d docs in %.2fs = %.0f docs/s (bulk plus the final refresh)"
              % (docs, total_s, docs / total_s))
        return 0
    finally:
        eng.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=200000)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--flavour", default="es7")
    ap.add_argument("--clients", type=int, default=1)
    args = ap.parse_args()
    return run(args.docs, args.batch, args.flavour, args.clients)


if __name__ == "__main__":
    sys.exit(main())

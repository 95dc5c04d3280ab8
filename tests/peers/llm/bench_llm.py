#!/usr/bin/env python3
"""The stand-in LLM server's own share of a streamed call: first-event latency
(request sent to the first event read, p50 and p99) of short streamed chats,
and events per second of a 2,000-piece stream, all over one keep-alive
connection. The toolkit's benchmarks subtract these figures.

  python3 tests/peers/llm/bench_llm.py [--rounds N] [--pieces N]
"""

import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Client, LLMProcess  # noqa: E402


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--pieces", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    peer = LLMProcess()
    c = Client(peer.port)
    try:
        body = {"model": "m", "stream": True, "messages": [{"role": "user", "content": "x"}]}
        c.script({"match": {"prompt": "^short$"},
                  "reply": {"content": ["p%d " % i for i in range(20)]}},
                 {"match": {"prompt": "^long$"},
                  "reply": {"content": ["p%d " % i for i in range(args.pieces)]}})
        firsts = []
        for _ in range(args.rounds):
            body["messages"][0]["content"] = "short"
            start = time.perf_counter()
            resp = c.open("POST", "/v1/chat/completions", body)
            line = resp.readline()
            firsts.append(time.perf_counter() - start)
            assert line.startswith(b"data: "), line
            resp.read()
        rates = []
        for _ in range(args.repeats):
            body["messages"][0]["content"] = "long"
            start = time.perf_counter()
            resp = c.open("POST", "/v1/chat/completions", body)
            events = resp.read().count(b"data: ")
            rates.append(events / (time.perf_counter() - start))
        print(json.dumps({
            "first_event_ms": {"p50": round(statistics.median(firsts) * 1000, 3),
                               "p99": round(percentile(firsts, 99) * 1000, 3),
                               "rounds": args.rounds},
            "events_per_second": {"median": round(statistics.median(rates)),
                                  "pieces": args.pieces, "repeats": args.repeats},
            "connections": c.connects}))
    finally:
        c.close()
        peer.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

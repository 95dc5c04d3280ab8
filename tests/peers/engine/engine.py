#!/usr/bin/env python3
"""Stand-in search engine for tests: an in-memory engine that speaks the
Elasticsearch / OpenSearch / Lorvane REST API of one engine generation.

  python3 engine.py --port 0 --flavour es7 [--version 7.17.18]
      [--basic-auth user:password] [--api-token TOKEN] [--tls CERT KEY] [--data DIR]

With --data the indexes are kept in DIR (one file each, written on refresh
and at shutdown, read back at start). Prints "listening on PORT" once it accepts connections. Test controls live
under /_standin/ (request log, health, state version, nodes, faults).
"""

import argparse
import gc
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import flavours  # noqa: E402
import persist  # noqa: E402
import server  # noqa: E402
from engine_state import Engine  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--flavour", default="es7", choices=sorted(flavours.DEFAULT_VERSIONS))
    ap.add_argument("--version")
    ap.add_argument("--basic-auth", dest="basic_auth")
    ap.add_argument("--api-token", dest="api_token")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--data", metavar="DIR", help="keep the indexes in DIR across restarts")
    args = ap.parse_args(argv)
    # Millions of small long-lived objects (postings, sources): full collections
    # would dominate bulk indexing, so collect rarely.
    gc.set_threshold(200000, 50, 1000)
    if args.basic_auth is not None and ":" not in args.basic_auth:
        ap.error("--basic-auth takes user:password")
    fl = flavours.Flavour(args.flavour, args.version)
    engine = Engine(fl, host=args.host)
    store = None
    if args.data:
        store = persist.Store(engine, args.data)
        store.load()
    options = {"basic_auth": args.basic_auth, "api_token": args.api_token}
    httpd = server.Server((args.host, args.port), engine, options)
    if args.tls:
        ctx = server.make_tls(args.tls[0], args.tls[1])
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True,
                                       do_handshake_on_connect=False)
    port = httpd.server_address[1]
    engine.port = port
    stop = threading.Event()
    bg = threading.Thread(target=server.refresher, args=(engine, stop, store), daemon=True)
    bg.start()

    def on_signal(signum, frame):
        stop.set()
        threading.Thread(target=httpd.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print("listening on %d" % port, flush=True)
    try:
        httpd.serve_forever(poll_interval=0.2)
    finally:
        stop.set()
        bg.join(timeout=5)
        # Before closing: that waits for the threads of open keep-alive connections.
        if store is not None:
            with engine.lock:
                store.save()
        httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

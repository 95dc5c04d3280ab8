#!/usr/bin/env python3
"""Stand-in configuration manager (standard library only).

Prints "listening on PORT" on the first line of stdout, then serves until killed.
  POST /instance/_register, POST /configs/_sync   recorded, answered as scripted
  POST /_script   {"path": P, "status": S, "body": TEXT}: the answer to P from now on
                  (default: 200 with {} for the registration, {"changed":false} for a sync)
  GET  /_requests JSON list of the recorded requests: path, headers (lower-case), body,
                  and for a sync "configs_md5": the MD5 of the compact JSON of its "configs"
  POST /_reset    forgets the recorded requests and the scripts
Optional argument: --port N (default: any free port).
"""
import hashlib
import json
import sys
import threading
from collections import OrderedDict
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []
SCRIPTS = {}
DEFAULTS = {
    "/instance/_register": (200, "{}"),
    "/configs/_sync": (200, '{"changed":false}'),
}


def configs_md5(body):
    try:
        doc = json.loads(body, object_pairs_hook=OrderedDict)
    except ValueError:
        return ""
    if not isinstance(doc, dict) or "configs" not in doc:
        return ""
    text = json.dumps(doc["configs"], separators=(",", ":"), ensure_ascii=False)
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n > 0 else ""

    def _send(self, status, text, ctype="application/json"):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                self._send(200, json.dumps(REQUESTS))
            return
        self._send(404, '{"error":"not found"}')

    def do_POST(self):
        body = self._body()
        if self.path == "/_script":
            s = json.loads(body)
            with LOCK:
                SCRIPTS[s["path"]] = (int(s.get("status", 200)), s.get("body", ""))
            self._send(200, "{}")
            return
        if self.path == "/_reset":
            with LOCK:
                REQUESTS.clear()
                SCRIPTS.clear()
            self._send(200, "{}")
            return
        if self.path not in DEFAULTS:
            self._send(404, '{"error":"not found"}')
            return
        entry = {
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        }
        if self.path == "/configs/_sync":
            entry["configs_md5"] = configs_md5(body)
        with LOCK:
            REQUESTS.append(entry)
            status, text = SCRIPTS.get(self.path, DEFAULTS[self.path])
        self._send(status, text)


def main():
    port = 0
    if "--port" in sys.argv:
        port = int(sys.argv[sys.argv.index("--port") + 1])
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print("listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

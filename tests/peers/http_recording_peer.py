#!/usr/bin/env python3
"""An HTTP/1.1 server that records what it receives, for outbound tests.

Listens on 127.0.0.1 (port 0 = any) and prints the port on stdout.
  GET /_recorded    -> JSON list of {"method","path","headers","body","size","time"} in
                       arrival order; header names lower-case, a gzip body
                       decoded ("size" is the size as received, "time" the
                       arrival in seconds since the epoch)
  DELETE /_recorded -> clears the list
  any other request -> recorded; answered with the status named by a path
                       segment "status/<code>" (200 without one), body "ok"
"""
import gzip
import http.server
import json
import re
import socketserver
import sys
import threading
import time

lock = threading.Lock()
recorded = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status, body, content_type="text/plain"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        if self.path == "/_recorded":
            with lock:
                if self.command == "DELETE":
                    recorded.clear()
                    return self._answer(200, "[]", "application/json")
                return self._answer(200, json.dumps(recorded), "application/json")
        body = raw
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
            body = gzip.decompress(raw)
        with lock:
            recorded.append({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", errors="replace"),
                "size": len(raw),
                "time": time.time(),
            })
        m = re.search(r"status/(\d{3})", self.path)
        self._answer(int(m.group(1)) if m else 200, "ok")

    do_GET = do_POST = do_PUT = do_DELETE = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = Server(("127.0.0.1", port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

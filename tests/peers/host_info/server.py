#!/usr/bin/env python3
"""Stand-in node answering /_info for agent version lookups.

Binds 127.0.0.1 on a free port, prints the port on one line of stdout, then
serves until it is terminated. The first path segment picks the answer:
  /ok/_info       200 {"name": ..., "version": {"number": "1.2.3", ...}}
  /missing/_info  404
  /text/_info     200 {"version": "1.2.3"}
  /broken/_info   200 with a body that is not JSON
  /array/_info    200 a JSON list
"""
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWERS = {
    "/ok/_info": (200, json.dumps({"name": "node-a", "version": {"number": "1.2.3", "build_number": "42"}})),
    "/missing/_info": (404, "not found"),
    "/text/_info": (200, json.dumps({"version": "1.2.3"})),
    "/broken/_info": (200, "{not json"),
    "/array/_info": (200, "[1,2]"),
}


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        status, body = ANSWERS.get(self.path, (500, "unexpected path " + self.path))
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

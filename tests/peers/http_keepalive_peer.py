#!/usr/bin/env python3
"""A small HTTP/1.1 keep-alive server for client tests.

Listens on 127.0.0.1 (port 0 = any) and prints the port on stdout.
  GET /port        -> body is the client's source port (shows connection reuse)
  GET /sleep/<ms>  -> waits <ms> milliseconds, then answers "slept"
  GET /close       -> answers with "Connection: close" and closes
  GET /redirect/<n> -> 302 to /redirect/<n-1>; /redirect/0 answers "done"
  GET /noloc       -> 302 without Location
  GET /other       -> 302 to the same server under the name "localhost"
  GET /headers     -> body "auth=<Authorization>;cookie=<Cookie>"
  POST /post303    -> 303 to /echo; POST /sleep/<ms> waits, then echoes; POST /echo -> body "<method>:<body>"
Every answer carries Content-Length.
"""
import http.server
import socketserver
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out as two writes

    def log_message(self, *args):
        pass

    def _answer(self, body, close=False):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        if close:
            self.close_connection = True

    def _redirect(self, code, location):
        self.send_response(code)
        if location is not None:
            self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode()
        if self.path.startswith("/sleep/"):
            time.sleep(int(self.path[len("/sleep/"):]) / 1000.0)
        if self.path == "/post303":
            self._redirect(303, "/echo")
        else:
            self._answer("POST:" + body)

    def do_GET(self):
        if self.path.startswith("/redirect/"):
            n = int(self.path[len("/redirect/"):])
            if n == 0:
                self._answer("done")
            else:
                self._redirect(302, "/redirect/%d" % (n - 1))
        elif self.path == "/noloc":
            self._redirect(302, None)
        elif self.path == "/other":
            self._redirect(302, "http://localhost:%d/headers" % self.server.server_address[1])
        elif self.path == "/headers":
            self._answer("auth=%s;cookie=%s" % (self.headers.get("Authorization", ""), self.headers.get("Cookie", "")))
        elif self.path == "/port":
            self._answer(str(self.client_address[1]))
        elif self.path.startswith("/sleep/"):
            time.sleep(int(self.path[len("/sleep/"):]) / 1000.0)
            self._answer("slept")
        elif self.path == "/close":
            self._answer("bye", close=True)
        else:
            self._answer("ok")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that gave up (time-out tests) close early


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    srv = Server(("127.0.0.1", port), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

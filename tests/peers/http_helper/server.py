#!/usr/bin/env python3
"""Stand-in HTTP server for the request helper's tests (standard library only).

Prints its port on the first line of stdout, then serves until killed:
  /echo          JSON of the request: method, path, headers (lower-case name -> list), body
  /gzip?enc=E    "hello gzip" gzip-compressed, sent with Content-Encoding E
  /badgzip       Content-Encoding gzip over bytes that are not gzip
  /redirect?to=U&code=C   answers C (default 302) with Location U
  /self          302 whose Location is this very URL
  /slow?s=N      answers after N seconds
"""
import gzip
import json
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=None):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/echo":
            headers = {}
            for k, v in self.headers.items():
                headers.setdefault(k.lower(), []).append(v)
            doc = {"method": self.command, "path": self.path, "headers": headers,
                   "body": body.decode("utf-8", "replace")}
            self.reply(200, json.dumps(doc).encode(), {"Content-Type": "application/json", "X-Multi": "1"})
        elif url.path == "/gzip":
            self.reply(200, gzip.compress(b"hello gzip"), {"Content-Encoding": q.get("enc", "gzip")})
        elif url.path == "/badgzip":
            self.reply(200, b"notgzip", {"Content-Encoding": "gzip"})
        elif url.path == "/redirect":
            self.reply(int(q.get("code", "302")), b"", {"Location": q["to"]})
        elif url.path == "/self":
            self.reply(302, b"", {"Location": "http://" + self.headers["Host"] + self.path})
        elif url.path == "/slow":
            time.sleep(float(q.get("s", "1")))
            self.reply(200, b"late")
        else:
            self.reply(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

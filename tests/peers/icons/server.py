#!/usr/bin/env python3
"""Stand-in icon host for the icon embedding tests (standard library only).

  python3 server.py        prints "listening on PORT", serves until killed

  /icon.png      a PNG with "Content-Type: image/png"
  /sniffed       the same bytes without a Content-Type (sniffed as image/png)
  /page          an HTML page with "Content-Type: text/html"
  /big.png       2 MiB with "Content-Type: image/png"
  /moved         302 to /icon.png
  anything else  404 with an image body
"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, content_type=None, extra=()):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/icon.png":
            self.answer(200, PNG, "image/png")
        elif self.path == "/sniffed":
            self.answer(200, PNG)
        elif self.path == "/page":
            self.answer(200, b"<html><body>internal</body></html>", "text/html")
        elif self.path == "/big.png":
            self.answer(200, PNG + b"\x00" * (2 << 20), "image/png")
        elif self.path == "/moved":
            self.answer(302, b"", None, [("Location", "/icon.png")])
        else:
            self.answer(404, PNG, "image/png")

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("listening on %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

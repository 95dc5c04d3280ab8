#!/usr/bin/env python3
"""A fixture web site for the scraper's tests; prints "listening on PORT".

  python3 site.py [--port 0] [--page-delay SECONDS]

Pages: "/" (title, meta description, a table, relative and absolute links,
a link listed twice, "/user/login", "/Login", a 404 link, a PDF link, a link
to another host, a link that redirects), "/about", "/dup", "/Login",
"/user/login", "/moved" (302 to "/target"), "/target", "/app" (content only
inside a template, so its Markdown is empty), "/files/report.pdf"; anything
else is 404. Every page answer waits --page-delay seconds (default 0.2), so
that overlapping requests show in the log.

GET /_site/requests     [{"path","begin","end"}] (seconds, one clock) in arrival order
DELETE /_site/requests  clears the log
"""
import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

HOME = """<!DOCTYPE html>
<html><head><title>Fixture Home</title>
<meta name="description" content="A fixture site for the scraper">
</head><body>
<h1>Welcome</h1>
<p>This site has <a href="/about">an about page</a> and <a href="{origin}/dup">a page listed twice</a>.</p>
<table>
<thead><tr><th>Item</th><th>Price</th><th>Link</th></tr></thead>
<tbody>
<tr><td>Tea</td><td>3</td><td><a href="/dup">again</a></td></tr>
<tr><td>Cake</td><td>5</td><td><a href="docs/../Login">sign in</a></td></tr>
</tbody></table>
<ul>
<li><a href="/user/login">log in</a></li>
<li><a href="/missing">a missing page</a></li>
<li><a href="/files/report.pdf">the report</a></li>
<li><a href="http://other.example/page">another host</a></li>
<li><a href="/moved">a moved page</a></li>
<li><a href="/app">the app</a></li>
<li><a href="#top">top</a></li>
</ul>
</body></html>"""

SUB = """<!DOCTYPE html><html><head><title>{title}</title></head>
<body><h2>{title}</h2><p>Back <a href="/">home</a>.</p></body></html>"""

APP = """<!DOCTYPE html><html><head><title>App</title></head>
<body><template><h1>App shell</h1><p>Loading the app.</p></template><script>start()</script></body></html>"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    log = []
    delay = 0.2

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="text/html; charset=utf-8", extra=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_DELETE(self):
        with self.lock:
            Handler.log.clear()
        self.send(200, "{}", "application/json")

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/_site/requests":
            with self.lock:
                entries = list(Handler.log)
            return self.send(200, json.dumps(entries), "application/json")
        begin = time.time()
        time.sleep(self.delay)
        self.page(path)
        with self.lock:
            Handler.log.append({"path": self.path, "begin": begin, "end": time.time(),
                                "user_agent": self.headers.get("User-Agent", "")})

    def page(self, path):
        origin = "http://%s" % self.headers.get("Host", "127.0.0.1")
        if path in ("/", "/index.html"):
            return self.send(200, HOME.replace("{origin}", origin))
        if path in ("/about", "/dup", "/Login", "/user/login", "/target"):
            return self.send(200, SUB.replace("{title}", path.strip("/").replace("/", " ").title()))
        if path == "/moved":
            return self.send(302, "", extra={"Location": "/target"})
        if path == "/app":
            return self.send(200, APP)
        if path == "/files/report.pdf":
            return self.send(200, b"%PDF-1.4\n%fixture\n", "application/pdf")
        self.send(404, "<html><body>not here</body></html>")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--page-delay", type=float, default=0.2)
    args = parser.parse_args()
    Handler.delay = args.page_delay
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("listening on %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Stand-in for DuckDuckGo's HTML result page and the MediaWiki Action API,
answered from a fixture JSON file, with a request log.

  python3 websearch.py --port 0 [--fixture FILE]      prints "listening on PORT"

GET /html/?q=NAME            the result page of fixture["duckduckgo"][NAME]:
                             {"results": [{"title","snippet","href"}...]} or
                             {"count": N} (N generated results), or
                             {"status": S, "body": TEXT}, or {"html": TEXT}
GET /w/api.php?list=search&srsearch=NAME&srlimit=N
                             hits with the page ids fixture["wikipedia"]["search"][NAME]
                             (at most srlimit), or {"status": S} for an error answer
GET /w/api.php?pageids=ID&prop=extracts
                             {"query":{"pages":{ID: page}}} from fixture["wikipedia"]["pages"];
                             a page with "extract_len" gets that many bytes of "extract_char";
                             an id listed under "absent" answers an empty pages map
POST /search                 Tavily's search API: the JSON body's "query" names
                             fixture["tavily"][NAME]: {"results": [...]} answered
                             as it stands, or {"status": S, "body": TEXT}
GET /_requests               [{"method","path","query","headers"[,"body"]}] in arrival order
DELETE /_requests            clears the log
"""
import argparse
import html
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))


class State:
    def __init__(self, fixture):
        self.fixture = fixture
        self.lock = threading.Lock()
        self.requests = []

    def log(self, entry):
        with self.lock:
            self.requests.append(entry)

    def take_log(self):
        with self.lock:
            return list(self.requests)

    def clear(self):
        with self.lock:
            self.requests.clear()


def result_page(entries):
    blocks = []
    for e in entries:
        blocks.append(
            '<div class="result results_links results_links_deep web-result">'
            '<div class="links_main links_deep result__body">'
            '<h2 class="result__title"><a rel="nofollow" class="result__a" href="%s">%s</a></h2>'
            '<a class="result__snippet" href="%s">%s</a>'
            '</div></div>' % (html.escape(e.get("href", ""), quote=True), html.escape(e.get("title", "")),
                              html.escape(e.get("href", ""), quote=True), html.escape(e.get("snippet", ""))))
    return ('<!DOCTYPE html><html><head><title>results</title></head><body><div id="links" class="results">'
            + "".join(blocks) + "</div></body></html>")


def generated(n):
    return [{"title": "Result %d" % i, "snippet": "Snippet %d" % i,
             "href": "/l/?kh=-1&uddg=https%%3A%%2F%%2Fexample.com%%2Fpage%d" % i} for i in range(1, n + 1)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="text/html; charset=utf-8"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, status, value):
        self.reply(status, json.dumps(value), "application/json")

    def do_DELETE(self):
        if urlsplit(self.path).path == "/_requests":
            self.state.clear()
            return self.reply_json(200, {})
        self.reply(404, "not found")

    def do_POST(self):
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or "0")
        body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
        self.state.log({"method": "POST", "path": parts.path, "query": parts.query,
                        "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        if parts.path != "/search":
            return self.reply(404, "not found")
        try:
            name = json.loads(body).get("query", "")
        except (ValueError, AttributeError):
            return self.reply_json(400, {"detail": "bad body"})
        scenario = self.state.fixture.get("tavily", {}).get(name, {"results": []})
        if "status" in scenario:
            return self.reply(scenario["status"], scenario.get("body", ""), "application/json")
        self.reply_json(200, scenario)

    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/_requests":
            return self.reply_json(200, self.state.take_log())
        query = parse_qs(parts.query, keep_blank_values=True)
        self.state.log({"method": "GET", "path": parts.path, "query": parts.query,
                        "headers": {k.lower(): v for k, v in self.headers.items()}})
        if parts.path == "/html/":
            return self.duckduckgo(query.get("q", [""])[0])
        if parts.path == "/w/api.php":
            return self.wikipedia(query)
        self.reply(404, "not found")

    def duckduckgo(self, name):
        scenario = self.state.fixture.get("duckduckgo", {}).get(name, {"results": []})
        if "status" in scenario:
            return self.reply(scenario["status"], scenario.get("body", ""), "text/plain")
        if "html" in scenario:
            return self.reply(200, scenario["html"])
        entries = generated(scenario["count"]) if "count" in scenario else scenario.get("results", [])
        self.reply(200, result_page(entries))

    def wikipedia(self, query):
        wiki = self.state.fixture.get("wikipedia", {})
        one = lambda key: query.get(key, [""])[0]  # noqa: E731
        if one("list") == "search":
            hits = wiki.get("search", {}).get(one("srsearch"), [])
            if isinstance(hits, dict):
                return self.reply_json(hits.get("status", 500), {"error": {"code": "bad"}})
            limit = int(one("srlimit") or "10")
            return self.reply_json(200, {"batchcomplete": "", "query": {"searchinfo": {"totalhits": len(hits)}, "search": [
                {"ns": 0, "title": "Page %d" % i, "pageid": i, "size": 10, "wordcount": 2,
                 "snippet": "s", "timestamp": "2024-05-01T10:00:00Z"} for i in hits[:limit]]}})
        if one("prop") == "extracts":
            pid = one("pageids")
            if pid in wiki.get("absent", []):
                return self.reply_json(200, {"query": {"pages": {}}})
            page = dict(wiki.get("pages", {}).get(pid, {"title": "?", "extract": ""}))
            if "extract_len" in page:
                page["extract"] = page.get("extract_char", "a") * page.pop("extract_len")
                page.pop("extract_char", None)
            return self.reply_json(200, {"batchcomplete": "", "query": {"pages": {pid: dict(page, pageid=int(pid))}}})
        self.reply_json(400, {"error": {"code": "badvalue"}})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--fixture", default=os.path.join(HERE, "fixture.json"))
    args = parser.parse_args()
    with open(args.fixture) as f:
        fixture = json.load(f)
    Handler.state = State(fixture)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("listening on %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

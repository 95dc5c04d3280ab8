#!/usr/bin/env python3
"""Stand-in for the REST APIs of hosted services (code hosting, issue
trackers, wikis, document services, CRMs), answering from fixture files
(Python 3 standard library only).

    python3 tests/peers/saas/saas.py --port 0 --service NAME --fixtures DIR

Prints "listening on PORT". The routes come from DIR/NAME/routes.json when
that file exists, else from DIR/routes.json: a JSON list of

  {"method": "GET",                      default GET
   "path": "/repos/([^/]+)/issues",      regular expression, matched whole
                                         against the percent-decoded path
   "raw_path": "...",                    the same against the path as sent
   "query": {"state": "all"},            each must be present; the value is
                                         a regular expression matched whole
   "headers": {"PRIVATE-TOKEN": "t.*"},  request headers the route requires
                                         (regular expressions); a missing or
                                         different one answers 401
   "status": 200, "reply_headers": {...},
   "body": ... | "body_file": "x.json",  JSON (body_file relative to the
                                         routes file; a .json file is read
                                         as JSON, any other as text)
   "paginate": {...}}                    see below

Paging ("paginate"), where the body (or its list under "items") is cut into
pages as the real service does:

  {"style": "link", "per_page_param": "per_page", "page_param": "page",
   "per_page": 30 (default page size), "max_per_page": 100}
      the body is a list; the page is its slice; the reply carries an RFC 8288
      Link header (rel "next", "prev", "first", "last") and X-Page,
      X-Per-Page, X-Next-Page, X-Total, X-Total-Pages, X-Total-Count.
  {"style": "next_url", "items": "results", "per_page_param": "limit",
   "page_param": "start", "next_field": "_links.next"}
      the body is an object with the list under "items"; page_param is the
      offset of the first entry; the reply holds the slice and, when more
      follow, the path with query of the next page under next_field (a
      dotted path, such as "_links.next" or "nextRecordsUrl"); with
      "done_field" (such as "done") that member says whether it was the last.
  {"style": "cursor", "items": "results", "per_page_param": "page_size",
   "page_param": "start_cursor"}
      the reply holds the slice, "has_more" and "next_cursor" (an opaque
      text, null on the last page); a POST takes page_param and
      per_page_param from its JSON body object when the query lacks them.
  {"style": "offset", "items": "issues", "per_page_param": "maxResults",
   "page_param": "startAt"}
      the reply holds the slice, startAt, maxResults, total and isLast.

Control (as the other stand-ins):
  GET /_standin/requests       {"requests":[{"method","path","raw_path",
                               "query","headers","body"}]}; DELETE forgets
  POST /_standin/faults        {"path" (expression), "query" (as in routes),
                               "method", "status",
                               "body", "headers", "delay" (seconds), "count"
                               (how many requests it answers, default 1;
                               0 = every one)} or a list of them; a fault
                               answers before the routes; DELETE removes all
  POST /_standin/script        {"routes":[...]} added before the fixture
                               routes (the last added wins); DELETE drops
                               them again
"""

import argparse
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import time
import urllib.parse

MAX_BODY = 4 << 20


def with_body_params(route, query, raw_body):
    """The query, for a cursor page searched by POST, with the paging
    members of the JSON body added where the query lacks them."""
    if route.paginate.get("style") != "cursor" or not raw_body:
        return query
    try:
        body = json.loads(raw_body)
    except ValueError:
        return query
    if not isinstance(body, dict):
        return query
    out = dict(query)
    for key in (route.paginate.get("page_param", "page"), route.paginate.get("per_page_param", "per_page")):
        if key not in out and isinstance(body.get(key), (str, int)):
            out[key] = str(body[key])
    return out


class Invalid(ValueError):
    """A control request or fixture the stand-in cannot take (400)."""


def compile_whole(expr, what):
    try:
        return re.compile(expr)
    except (re.error, TypeError) as e:
        raise Invalid("bad %s expression %r: %s" % (what, expr, e))


class Route:
    def __init__(self, spec, base_dir):
        if not isinstance(spec, dict) or ("path" not in spec and "raw_path" not in spec):
            raise Invalid("a route is an object with a path")
        self.method = spec.get("method", "GET").upper()
        self.path = compile_whole(spec["path"], "path") if "path" in spec else None
        self.raw_path = compile_whole(spec["raw_path"], "raw_path") if "raw_path" in spec else None
        self.query = {k: compile_whole(v, "query") for k, v in (spec.get("query") or {}).items()}
        self.headers = {k: compile_whole(v, "header") for k, v in (spec.get("headers") or {}).items()}
        self.status = int(spec.get("status", 200))
        self.reply_headers = dict(spec.get("reply_headers") or {})
        self.paginate = spec.get("paginate")
        if self.paginate is not None and self.paginate.get("style") not in ("link", "next_url", "cursor",
                                                                             "offset"):
            raise Invalid("unknown paginate style %r" % self.paginate.get("style"))
        if "body_file" in spec:
            name = os.path.join(base_dir, spec["body_file"])
            with open(name, encoding="utf-8") as f:
                self.body = json.load(f) if name.endswith(".json") else f.read()
        else:
            self.body = spec.get("body", {})

    def matches(self, method, path, raw_path, query):
        if method != self.method and not (method == "HEAD" and self.method == "GET"):
            return False
        if self.path is not None and not self.path.fullmatch(path):
            return False
        if self.raw_path is not None and not self.raw_path.fullmatch(raw_path):
            return False
        for k, expr in self.query.items():
            if k not in query or not expr.fullmatch(query[k]):
                return False
        return True

    def authorised(self, headers):
        for k, expr in self.headers.items():
            value = headers.get(k)
            if value is None or not expr.fullmatch(value):
                return False
        return True


class Fault:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise Invalid("a fault is an object")
        self.path = compile_whole(spec.get("path", ".*"), "path")
        self.method = spec.get("method")
        self.query = {k: compile_whole(v, "query") for k, v in (spec.get("query") or {}).items()}
        self.status = int(spec.get("status", 500))
        self.body = spec.get("body", {"message": "injected fault"})
        self.headers = dict(spec.get("headers") or {})
        self.delay = float(spec.get("delay", 0) or 0)
        self.count = int(spec.get("count", 1))
        self.unlimited = self.count == 0

    def take(self, method, path, query):
        if self.method and self.method.upper() != method:
            return False
        if not self.path.fullmatch(path):
            return False
        for k, expr in self.query.items():
            if k not in query or not expr.fullmatch(query[k]):
                return False
        if self.unlimited:
            return True
        if self.count <= 0:
            return False
        self.count -= 1
        return True


def int_param(query, name, default):
    try:
        return int(query.get(name, default))
    except (TypeError, ValueError):
        return default


def dotted_set(obj, path, value):
    keys = path.split(".")
    for k in keys[:-1]:
        obj = obj.setdefault(k, {})
    obj[keys[-1]] = value


class State:
    def __init__(self, routes):
        self.lock = threading.Lock()
        self.fixture_routes = routes
        self.script_routes = []
        self.faults = []
        self.requests = []

    def routes(self):
        return list(reversed(self.script_routes)) + self.fixture_routes


def load_routes(fixtures, service):
    candidates = [os.path.join(fixtures, service, "routes.json"), os.path.join(fixtures, "routes.json")]
    for name in candidates:
        if os.path.exists(name):
            with open(name, encoding="utf-8") as f:
                specs = json.load(f)
            base = os.path.dirname(name)
            return [Route(s, base) for s in specs]
    raise SystemExit("no routes.json for service %r under %s" % (service, fixtures))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "saas-standin"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def reply(self, status, body, headers=None):
        if isinstance(body, (bytes, str)):
            data = body.encode() if isinstance(body, str) else body
            ctype = "text/plain; charset=utf-8"
        else:
            data = json.dumps(body).encode()
            ctype = "application/json; charset=utf-8"
        self.send_response(status)
        headers = dict(headers or {})
        headers.setdefault("Content-Type", ctype)
        for k, v in headers.items():
            self.send_header(k, str(v))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def read_body(self):
        if self.headers.get("Transfer-Encoding"):
            raise Invalid("chunked request bodies are not taken")
        n = int(self.headers.get("Content-Length") or 0)
        if n < 0 or n > MAX_BODY:
            raise Invalid("body too large")
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def handle_any(self):
        try:
            raw_body = self.read_body()
        except (Invalid, ValueError) as e:
            self.close_connection = True
            return self.reply(400, {"message": str(e)})
        split = urllib.parse.urlsplit(self.path)
        raw_path = split.path
        path = urllib.parse.unquote(raw_path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(split.query, keep_blank_values=True).items()}
        if path.startswith("/_standin/"):
            try:
                return self.control(path, raw_body)
            except Invalid as e:
                return self.reply(400, {"message": str(e)})
        method = self.command
        with self.state.lock:
            self.state.requests.append({"method": method, "path": path, "raw_path": raw_path, "query": query,
                                        "headers": {k: v for k, v in self.headers.items()}, "body": raw_body})
            fault = next((f for f in self.state.faults if f.take(method, path, query)), None)
            route = None if fault else next(
                (r for r in self.state.routes() if r.matches(method, path, raw_path, query)), None)
        if fault:
            if fault.delay:
                time.sleep(fault.delay)
            return self.reply(fault.status, fault.body, fault.headers)
        if route is None:
            return self.reply(404, {"message": "Not Found"})
        if not route.authorised(self.headers):
            return self.reply(401, {"message": "Bad credentials"})
        if route.paginate:
            status, body, headers = self.page(route, split, with_body_params(route, query, raw_body))
        else:
            status, body, headers = route.status, route.body, {}
        headers.update(route.reply_headers)
        return self.reply(status, body, headers)

    def origin(self):
        return "http://%s" % (self.headers.get("Host") or "127.0.0.1:%d" % self.server.server_address[1])

    def page(self, route, split, query):
        p = route.paginate
        style = p["style"]
        size_param = p.get("per_page_param", "per_page")
        page_param = p.get("page_param", "page")
        size = int_param(query, size_param, int(p.get("per_page", 30)))
        size = max(1, min(size, int(p.get("max_per_page", 100))))
        body = route.body
        items_key = p.get("items", "results")
        items = body if style == "link" else (body.get(items_key) or [])
        if style == "link":
            return self.link_page(route, split, query, items, size, page_param, size_param)
        if style == "cursor":
            start = int_param(query, page_param, 0) if query.get(page_param) else 0
            chunk = items[start:start + size]
            more = start + size < len(items)
            out = dict(body)
            out.update({items_key: chunk, "has_more": more, "next_cursor": str(start + size) if more else None})
            return route.status, out, {}
        start = max(0, int_param(query, page_param, 0))
        chunk = items[start:start + size]
        more = start + size < len(items)
        out = dict(body)
        out[items_key] = chunk
        if style == "offset":
            out.update({"startAt": start, "maxResults": size, "total": len(items), "isLast": not more})
            return route.status, out, {}
        # next_url
        next_field = p.get("next_field", "_links.next")
        if more:
            q = dict(query)
            q[page_param] = str(start + size)
            q[size_param] = str(size)
            dotted_set(out, next_field, split.path + "?" + urllib.parse.urlencode(q))
        if p.get("done_field"):
            out[p["done_field"]] = not more
        return route.status, out, {}

    def link_page(self, route, split, query, items, size, page_param, size_param):
        page = max(1, int_param(query, page_param, 1))
        total_pages = max(1, (len(items) + size - 1) // size)
        chunk = items[(page - 1) * size:page * size]

        def url(n):
            q = dict(query)
            q[page_param] = str(n)
            q[size_param] = str(size)
            return "%s%s?%s" % (self.origin(), split.path, urllib.parse.urlencode(q))

        links = []
        if page < total_pages:
            links.append('<%s>; rel="next"' % url(page + 1))
            links.append('<%s>; rel="last"' % url(total_pages))
        if page > 1:
            links.append('<%s>; rel="first"' % url(1))
            links.append('<%s>; rel="prev"' % url(min(page - 1, total_pages)))
        headers = {"X-Page": page, "X-Per-Page": size, "X-Total": len(items), "X-Total-Pages": total_pages,
                   "X-Total-Count": len(items), "X-Next-Page": page + 1 if page < total_pages else ""}
        if links:
            headers["Link"] = ", ".join(links)
        return route.status, chunk, headers

    def control(self, path, raw_body):
        method = self.command
        st = self.state
        if path == "/_standin/requests":
            with st.lock:
                if method == "DELETE":
                    st.requests = []
                    return self.reply(200, {"acknowledged": True})
                return self.reply(200, {"requests": list(st.requests)})
        if path in ("/_standin/faults", "/_standin/script"):
            if method == "DELETE":
                with st.lock:
                    if path.endswith("faults"):
                        st.faults = []
                    else:
                        st.script_routes = []
                return self.reply(200, {"acknowledged": True})
            if method != "POST":
                return self.reply(405, {"message": "method not allowed"})
            try:
                spec = json.loads(raw_body or "{}")
            except ValueError as e:
                raise Invalid("bad JSON: %s" % e)
            if path.endswith("faults"):
                faults = [Fault(s) for s in (spec if isinstance(spec, list) else [spec])]
                with st.lock:
                    st.faults.extend(faults)
            else:
                if not isinstance(spec, dict) or not isinstance(spec.get("routes"), list):
                    raise Invalid("a script is {\"routes\": [...]}")
                routes = [Route(s, self.server.fixtures) for s in spec["routes"]]
                with st.lock:
                    st.script_routes.extend(routes)
            return self.reply(200, {"acknowledged": True})
        return self.reply(404, {"message": "Not Found"})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--service", required=True)
    ap.add_argument("--fixtures", default=os.path.dirname(os.path.abspath(__file__)))
    args = ap.parse_args()
    try:
        routes = load_routes(args.fixtures, args.service)
    except Invalid as e:
        raise SystemExit(str(e))
    srv = Server(("127.0.0.1", args.port), Handler)
    srv.state = State(routes)
    srv.fixtures = os.path.join(args.fixtures, args.service) if os.path.isdir(
        os.path.join(args.fixtures, args.service)) else args.fixtures
    print("listening on %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

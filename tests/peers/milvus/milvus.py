#!/usr/bin/env python3
"""A stand-in Milvus server speaking the REST API version 2 for the
connector's tests (Python 3 standard library only).

    python3 milvus.py --port 0 --fixtures DIR [--token USER:PASSWORD]

prints "listening on PORT" once it serves on 127.0.0.1. Each DIR/NAME.json
is one collection: {"fields": [{"name", "type", "primaryKey", "autoId"}],
"rows": [{...}], "loaded": bool}. Routes (POST, JSON bodies, answers
{"code": 0, "data": ...} or {"code": N, "message": ...}):
  /v2/vectordb/collections/describe   the schema and "load" state
  /v2/vectordb/collections/load       marks it loaded
  /v2/vectordb/collections/release    marks it not loaded
  /v2/vectordb/entities/query         filter, outputFields, limit, offset over the
                                      rows in fixture order (loaded collections only)
The filter language: comparisons (== != > >= < <=, in, not in) of fields and
literals (integers, floats, "strings" with backslash escapes, true/false,
[lists]), joined by and/&&, or/||, not/!, with parentheses. With --token,
requests without "Authorization: Bearer TOKEN" are refused.
Test endpoints, as the other stand-ins have them:
  GET/DELETE /_standin/requests   [{"method","path","query","headers","body"}] in arrival order
  POST /_standin/faults {"path": REGEX, "count": N, "status", "body", "repeat_last": bool}
      the next N matching requests get that answer; with repeat_last a query
      answers exactly what the previous query answered
  DELETE /_standin/faults
"""
import argparse
import http.server
import json
import os
import re
import sys
import threading
import urllib.parse


class ExprError(Exception):
    pass


TOKEN = re.compile(r"""\s*(?:
    (?P<num>-?\d+\.\d*(?:[eE][-+]?\d+)?|-?\d+[eE][-+]?\d+|-?\.\d+(?:[eE][-+]?\d+)?|-?\d+)
  | (?P<str>"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')
  | (?P<op>==|!=|>=|<=|&&|\|\||[><!()\[\],])
  | (?P<word>[A-Za-z_][A-Za-z0-9_]*)
)""", re.X)


def tokenize(text):
    out, pos = [], 0
    text = text.rstrip()
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise ExprError("cannot parse expression at %d: %r" % (pos, text[pos:pos + 20]))
        pos = m.end()
        if m.group("num") is not None:
            t = m.group("num")
            out.append(("lit", float(t) if any(c in t for c in ".eE") else int(t)))
        elif m.group("str") is not None:
            out.append(("lit", _unquote(m.group("str"))))
        elif m.group("op") is not None:
            out.append(("op", m.group("op")))
        else:
            w = m.group("word")
            lw = w.lower()
            if lw in ("and", "or", "not", "in"):
                out.append(("op", lw))
            elif lw in ("true", "false"):
                out.append(("lit", lw == "true"))
            else:
                out.append(("field", w))
    return out


def _unquote(s):
    body, out, i = s[1:-1], [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            nxt = body[i + 1]
            out.append({"n": "\n", "t": "\t"}.get(nxt, nxt))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


class Parser:
    def __init__(self, text):
        self.toks = tokenize(text)
        self.i = 0

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else (None, None)

    def take(self):
        t = self.peek()
        self.i += 1
        return t

    def expect(self, op):
        t = self.take()
        if t != ("op", op):
            raise ExprError("expected %r" % op)

    def parse(self):
        node = self.or_expr()
        if self.i != len(self.toks):
            raise ExprError("unexpected %r" % (self.peek()[1],))
        return node

    def or_expr(self):
        node = self.and_expr()
        while self.peek() in (("op", "or"), ("op", "||")):
            self.take()
            node = ("or", node, self.and_expr())
        return node

    def and_expr(self):
        node = self.not_expr()
        while self.peek() in (("op", "and"), ("op", "&&")):
            self.take()
            node = ("and", node, self.not_expr())
        return node

    def not_expr(self):
        if self.peek() in (("op", "not"), ("op", "!")):
            self.take()
            return ("not", self.not_expr())
        return self.comparison()

    def comparison(self):
        left = self.primary()
        kind, val = self.peek()
        if kind == "op" and val in ("==", "!=", ">", ">=", "<", "<="):
            self.take()
            return ("cmp", val, left, self.primary())
        if (kind, val) == ("op", "in"):
            self.take()
            return ("in", left, self.primary())
        if (kind, val) == ("op", "not") and self.i + 1 < len(self.toks) and self.toks[self.i + 1] == ("op", "in"):
            self.i += 2
            return ("not", ("in", left, self.primary()))
        return left

    def primary(self):
        kind, val = self.take()
        if (kind, val) == ("op", "("):
            node = self.or_expr()
            self.expect(")")
            return node
        if (kind, val) == ("op", "["):
            items = []
            while self.peek() != ("op", "]"):
                k, v = self.take()
                if k != "lit":
                    raise ExprError("lists hold literals only")
                items.append(v)
                if self.peek() == ("op", ","):
                    self.take()
            self.take()
            return ("lit", items)
        if kind in ("lit", "field"):
            return (kind, val)
        raise ExprError("unexpected %r" % (val,))


MISSING = object()


def _value(node, row):
    if node[0] == "lit":
        return node[1]
    if node[0] == "field":
        if node[1] not in row:
            raise ExprError("field %s not exist" % node[1])
        return row[node[1]]
    return evaluate(node, row)


def _comparable(a, b):
    num = (int, float)
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool)
    if isinstance(a, num) and isinstance(b, num):
        return True
    return isinstance(a, str) and isinstance(b, str)


def evaluate(node, row):
    kind = node[0]
    if kind == "or":
        return bool(evaluate(node[1], row)) or bool(evaluate(node[2], row))
    if kind == "and":
        return bool(evaluate(node[1], row)) and bool(evaluate(node[2], row))
    if kind == "not":
        return not evaluate(node[1], row)
    if kind == "in":
        left, items = _value(node[1], row), _value(node[2], row)
        return left in items
    if kind == "cmp":
        op, a, b = node[1], _value(node[2], row), _value(node[3], row)
        if a is None or b is None:
            return False
        if not _comparable(a, b):
            raise ExprError("cannot compare %s with %s" % (type(a).__name__, type(b).__name__))
        return {"==": a == b, "!=": a != b, ">": a > b, ">=": a >= b, "<": a < b, "<=": a <= b}[op]
    if kind in ("lit", "field"):
        return bool(_value(node, row))
    raise ExprError("bad node")


class State:
    def __init__(self, fixtures, token):
        self.lock = threading.Lock()
        self.collections = {}
        self.requests = []
        self.faults = []
        self.last_query = None
        self.token = token
        for name in sorted(os.listdir(fixtures)):
            if name.endswith(".json"):
                with open(os.path.join(fixtures, name), encoding="utf-8") as f:
                    spec = json.load(f)
                spec.setdefault("loaded", True)
                self.collections[name[:-5]] = spec

    def take_fault(self, path):
        with self.lock:
            for f in self.faults:
                if f["count"] > 0 and re.search(f["path"], path):
                    f["count"] -= 1
                    return dict(f)
        return None


def _error(code, message):
    return {"code": code, "message": message}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n < 0 or n > 64 * 1024 * 1024:
            raise ValueError("bad length")
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        st = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_standin/requests":
            with st.lock:
                return self.reply(200, list(st.requests))
        self.reply(404, _error(404, "not found"))

    def do_DELETE(self):
        st = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        self.read_body()
        with st.lock:
            if path == "/_standin/requests":
                st.requests.clear()
                return self.reply(200, {"acknowledged": True})
            if path == "/_standin/faults":
                st.faults.clear()
                st.last_query = None
                return self.reply(200, {"acknowledged": True})
        self.reply(404, _error(404, "not found"))

    def do_POST(self):
        st = self.server.state
        parts = urllib.parse.urlsplit(self.path)
        raw = self.read_body()
        if parts.path == "/_standin/faults":
            spec = json.loads(raw or b"{}")
            spec.setdefault("path", ".*")
            spec.setdefault("count", 1)
            with st.lock:
                st.faults.append(spec)
            return self.reply(200, {"acknowledged": True})
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = None
        with st.lock:
            st.requests.append({"method": "POST", "path": parts.path, "query": parts.query,
                                "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        fault = st.take_fault(parts.path)
        if fault and not fault.get("repeat_last"):
            return self.reply(fault.get("status", 200), fault.get("body", _error(1, "injected fault")))
        if not isinstance(body, dict):
            return self.reply(200, _error(1802, "invalid JSON body"))
        if st.token and self.headers.get("Authorization") != "Bearer " + st.token:
            return self.reply(200, _error(1800, "user hasn't authenticated"))
        name = body.get("collectionName")
        with st.lock:
            coll = st.collections.get(name)
            if coll is None:
                return self.reply(200, _error(100, "collection not found[collection=%s]" % name))
            if parts.path == "/v2/vectordb/collections/describe":
                return self.reply(200, {"code": 0, "data": {
                    "collectionName": name, "fields": coll["fields"],
                    "load": "LoadStateLoaded" if coll["loaded"] else "LoadStateNotLoad"}})
            if parts.path == "/v2/vectordb/collections/load":
                coll["loaded"] = True
                return self.reply(200, {"code": 0, "data": {}})
            if parts.path == "/v2/vectordb/collections/release":
                coll["loaded"] = False
                return self.reply(200, {"code": 0, "data": {}})
            if parts.path == "/v2/vectordb/entities/query":
                if fault and fault.get("repeat_last") and st.last_query is not None:
                    return self.reply(200, st.last_query)
                answer = self.query(coll, body)
                if answer.get("code") == 0:
                    st.last_query = answer
                return self.reply(200, answer)
        self.reply(404, _error(404, "not found"))

    @staticmethod
    def query(coll, body):
        if not coll["loaded"]:
            return _error(101, "collection not loaded")
        try:
            tree = Parser(body["filter"]).parse() if body.get("filter", "").strip() else None
            rows = [r for r in coll["rows"] if tree is None or evaluate(tree, r)]
        except ExprError as e:
            return _error(1100, "failed to create query plan: %s" % e)
        offset, limit = int(body.get("offset", 0)), int(body.get("limit", 100))
        rows = rows[offset:offset + limit] if limit > 0 else rows[offset:]
        wanted = body.get("outputFields") or []
        if wanted and wanted != ["*"]:
            pk = [f["name"] for f in coll["fields"] if f.get("primaryKey")]
            keep = set(wanted) | set(pk)
            rows = [{k: v for k, v in r.items() if k in keep} for r in rows]
        return {"code": 0, "cost": 0, "data": rows}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--token")
    args = ap.parse_args()
    srv = Server(("127.0.0.1", args.port), Handler)
    srv.state = State(args.fixtures, args.token)
    print("listening on %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

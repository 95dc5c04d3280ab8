"""REST routing: path templates with {params}, literal segments preferred over
parameters, 405 for a known path with another method, and the request and
reply objects the handlers use."""

import json
import urllib.parse

from errors import EngineError, PlainError


class Request:
    def __init__(self, method, raw_path, query, headers, body):
        self.method = method
        self.raw_path = raw_path
        self.query = query
        self.headers = headers
        self.body = body
        self.params = {}
        for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True):
            self.params[key] = value
        self.path_params = {}
        self.flavour = None

    def param(self, name, default=None):
        return self.params.get(name, default)

    def flag(self, name, default=False):
        v = self.params.get(name)
        if v is None:
            return default
        return v in ("", "true")

    def has_body(self):
        return bool(self.body and self.body.strip())

    def json(self, required=False, default=None):
        if not self.has_body():
            if required:
                raise EngineError(400, "parse_exception", "request body is required")
            return {} if default is None else default
        try:
            text = self.body.decode("utf-8")
        except UnicodeDecodeError:
            raise EngineError(400, "not_x_content_exception",
                              "Compressor detection can only be called on some xcontent bytes "
                              "or compressed xcontent bytes")
        try:
            value = json.loads(text)
        except ValueError as e:
            raise json_error(self.flavour, e)
        return value

    def json_object(self, required=False):
        value = self.json(required)
        if not isinstance(value, dict):
            raise EngineError(400, "parse_exception",
                              "request body or source parameter is required"
                              if value in (None, "") else "Malformed content, must start with "
                              "an object")
        return value


def json_error(flavour, e):
    line = getattr(e, "lineno", 1)
    col = getattr(e, "colno", 1)
    msg = getattr(e, "msg", str(e))
    if flavour is not None and flavour.es_major >= 7:
        return EngineError(400, "x_content_parse_exception", "[%d:%d] %s" % (line, col, msg),
                           {"line": line, "col": col} if False else None)
    return EngineError(400, "json_parse_exception",
                       "%s\n at [Source: org.elasticsearch.transport.netty4.ByteBufStreamInput; "
                       "line: %d, column: %d]" % (msg, line, col))


class Reply:
    def __init__(self, status=200, body=None, content_type="application/json; charset=UTF-8",
                 headers=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or {}


class Router:
    def __init__(self):
        self.routes = {}     # segment count -> list of (template, methods->handler)

    def add(self, methods, template, handler):
        segs = [s for s in template.split("/") if s]
        bucket = self.routes.setdefault(len(segs), [])
        for tmpl, table in bucket:
            if tmpl == segs:
                for m in methods.split(","):
                    table[m] = handler
                return
        bucket.append((segs, {m: handler for m in methods.split(",")}))

    def match(self, method, segments):
        best = None
        for tmpl, table in self.routes.get(len(segments), []):
            params = {}
            rank = []
            ok = True
            for t, s in zip(tmpl, segments):
                if t.startswith("{"):
                    params[t[1:-1]] = s
                    rank.append(1)
                elif t == s:
                    rank.append(0)
                else:
                    ok = False
                    break
            if not ok:
                continue
            if best is None or rank < best[0]:
                best = (rank, tmpl, table, params)
        if best is None:
            return None, None, None
        rank, tmpl, table, params = best
        handler = table.get(method)
        if handler is None and method == "HEAD":
            handler = table.get("GET")
        if handler is not None:
            return handler, params, None
        # As the engines do: a method that another matching route serves falls
        # through to that route; otherwise the answer is 405 with every method
        # the path knows.
        allowed = set()
        candidates = []
        for tmpl2, table2 in self.routes.get(len(segments), []):
            params2 = {}
            rank2 = []
            ok = True
            for t, s in zip(tmpl2, segments):
                if t.startswith("{"):
                    params2[t[1:-1]] = s
                    rank2.append(1)
                elif t != s:
                    ok = False
                    break
                else:
                    rank2.append(0)
            if not ok:
                continue
            allowed.update(table2)
            if method in table2:
                candidates.append((rank2, table2[method], params2))
        if candidates:
            candidates.sort(key=lambda c: c[0])
            return candidates[0][1], candidates[0][2], None
        return None, params, sorted(allowed)


def split_path(raw_path):
    path = raw_path
    if len(path) > 1 and path.endswith("/"):
        path = path[:-1]
    return [urllib.parse.unquote(s) for s in path.split("/") if s != ""]


def no_handler(method, path):
    return PlainError(400, "no handler found for uri [%s] and method [%s]" % (path, method),
                      with_status=False)


def wrong_method(method, path, allowed):
    return PlainError(405, "Incorrect HTTP method for uri [%s] and method [%s], allowed: [%s]"
                      % (path, method, ", ".join(allowed)))

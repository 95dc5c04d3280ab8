"""The HTTP side: a threaded HTTP/1.1 server with keep-alive, gzip request
bodies and answers, credentials, the request log, injected faults and the
/_standin/ control endpoints."""

import base64
import collections
import gzip
import hmac
import http.server
import json
import re
import socketserver
import ssl
import sys
import threading
import time
import traceback
import zlib

import api_cluster
import api_docs
import jsonutil
import routes
from errors import EngineError, PlainError
from rest import Reply, Request, no_handler, split_path, wrong_method


class Fault:
    def __init__(self, spec):
        self.method = spec.get("method")
        self.path = re.compile(spec.get("path", ".*"))
        self.status = int(spec.get("status", 500))
        self.body = spec.get("body")
        self.count = int(spec.get("count", 1))
        self.delay_ms = int(spec.get("delay_ms", 0) or 0)
        # Only the delay: the request is then answered as usual.
        self.passes = bool(spec.get("pass", False))
        self.bulk_item_status = spec.get("bulk_item_status")
        self.bulk_item_error = bool(spec.get("bulk_item_error", True))
        self.bulk_errors_last = bool(spec.get("bulk_errors_last", False))

    def matches(self, method, path):
        if self.count <= 0:
            return False
        if self.method and self.method.upper() != method:
            return False
        return self.path.search(path) is not None


# The request log keeps the newest requests whose bodies add up to at most this many bytes:
# a try-out engine that is fed a corpus must not keep every bulk body it was sent.
REQUEST_LOG_BYTES = 64 * 1024 * 1024


# A logged body at least this long is kept compressed (a bulk body of embeddings in less than
# half its size) and given back as it came when the log is read.
COMPRESSED_BODY_CHARS = 64 * 1024


class CompressedBody:
    """A long logged body, kept compressed; `len` is its length in characters, as the text's."""
    __slots__ = ("data", "chars")

    def __init__(self, raw, chars):
        self.data = zlib.compress(raw, 1)
        self.chars = chars

    def __len__(self):
        return self.chars

    def text(self):
        return zlib.decompress(self.data).decode("utf-8", "replace")


def _logged_body(body):
    if not body:
        return ""
    text = body.decode("utf-8", "replace")
    if len(text) < COMPRESSED_BODY_CHARS:
        return text
    return CompressedBody(body, len(text))


class Control:
    """State of the /_standin/ endpoints."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = collections.deque()
        self.logged_bytes = 0
        self.faults = []

    def record(self, method, path, query, headers, body):
        entry = {"method": method, "path": path, "query": query,
                 "headers": {k.lower(): v for k, v in headers.items()},
                 "body": _logged_body(body),
                 "start": time.monotonic()}
        with self.lock:
            self.requests.append(entry)
            self.logged_bytes += len(entry["body"])
            while self.logged_bytes > REQUEST_LOG_BYTES and len(self.requests) > 1:
                self.logged_bytes -= len(self.requests.popleft()["body"])
        return entry

    def logged_requests(self):
        """The log as its readers see it: each body as text."""
        with self.lock:
            entries = list(self.requests)
        return [dict(e, body=e["body"].text()) if type(e["body"]) is CompressedBody else e
                for e in entries]

    def clear_requests(self):
        with self.lock:
            self.requests.clear()
            self.logged_bytes = 0

    def take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if f.matches(method, path):
                    f.count -= 1
                    return f
        return None


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, addr, engine, options):
        self.engine = engine
        self.options = options
        self.control = Control()
        self.router = routes.build(engine)
        self.tls = None
        super().__init__(addr, Handler)


def _auth_failure(engine, uri, user=None):
    fl = engine.flavour
    if fl.family == "opensearch":
        return Reply(401, b"Unauthorized", "text/plain; charset=UTF-8",
                     {"WWW-Authenticate": 'Basic realm="OpenSearch Security"'})
    if user is None:
        reason = "missing authentication credentials for REST request [%s]" % uri
        if fl.es_major <= 5:
            reason = "missing authentication token for REST request [%s]" % uri
    else:
        reason = "unable to authenticate user [%s] for REST request [%s]" % (user, uri)
    header = {"WWW-Authenticate": ['Basic realm="security" charset="UTF-8"', "ApiKey"]}
    err = EngineError(401, "security_exception", reason, {"header": header})
    return Reply(401, err.body(fl), headers={"WWW-Authenticate": header["WWW-Authenticate"][0]})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_PUT(self):
        self._serve("PUT")

    def do_DELETE(self):
        self._serve("DELETE")

    def do_HEAD(self):
        self._serve("HEAD")

    def do_PATCH(self):
        self._serve("PATCH")

    def do_OPTIONS(self):
        self._serve("OPTIONS")

    # -- reading ------------------------------------------------------------------
    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            body = b"".join(chunks)
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
        enc = (self.headers.get("Content-Encoding") or "").lower()
        if body and enc == "gzip":
            body = gzip.decompress(body)
        elif body and enc == "deflate":
            body = zlib.decompress(body)
        return body

    # -- serving ------------------------------------------------------------------
    def _serve(self, method):
        srv = self.server
        engine = srv.engine
        try:
            body = self._read_body()
        except (OSError, EOFError, zlib.error, ValueError) as e:
            self._write(method, Reply(400, EngineError(400, "parse_exception",
                                                       "failed to decode the request body: %s"
                                                       % e).body(engine.flavour)), {})
            return
        raw_path, _, query = self.path.partition("?")
        if raw_path.startswith("/_standin/") or raw_path == "/_standin":
            reply = self._control(method, raw_path, body)
            self._write(method, reply, {})
            return
        entry = srv.control.record(method, raw_path, query, dict(self.headers.items()), body)
        req = Request(method, raw_path, query, self.headers, body)
        req.flavour = engine.flavour
        fault = srv.control.take_fault(method, raw_path)
        if fault is not None and fault.passes:
            time.sleep(fault.delay_ms / 1000.0)  # outside the engine's lock: delayed requests overlap
            fault = None
        if fault is not None:
            if fault.delay_ms:
                time.sleep(fault.delay_ms / 1000.0)
            if fault.bulk_item_status is not None:
                statuses = fault.bulk_item_status
                statuses = [int(x) for x in statuses] if isinstance(statuses, list) else int(statuses)
                reply = Reply(200, api_docs.bulk_fault(engine, req, statuses, fault.body,
                                                       with_error=fault.bulk_item_error,
                                                       errors_last=fault.bulk_errors_last))
            else:
                fb = fault.body if fault.body is not None else {}
                if isinstance(fb, str):
                    reply = Reply(fault.status, fb.encode("utf-8"), "text/plain; charset=UTF-8")
                else:
                    reply = Reply(fault.status, fb)
            self._write(method, reply, req.params)
            return
        denied = self._authenticate(engine, srv.options)
        if denied is not None:
            self._write(method, denied, req.params)
            return
        refused = self._check_content_type(engine, body)
        if refused is not None:
            self._write(method, refused, req.params)
            return
        reply = self._dispatch(engine, req, method, raw_path)
        self._write(method, reply, req.params)
        # With "start", when requests overlapped (benchmarks count the stages).
        entry["end"] = time.monotonic()

    def _check_content_type(self, engine, body):
        """From 6.0 the engines refuse a body without a supported content type."""
        if not body or engine.flavour.es_major < 6:
            return None
        ctype = self.headers.get("Content-Type")
        if not ctype:
            return Reply(406, {"error": "Content-Type header is missing", "status": 406})
        base = ctype.split(";")[0].strip().lower()
        if base not in _MEDIA_TYPES:
            return Reply(406, {"error": "Content-Type header [%s] is not supported" % ctype,
                               "status": 406})
        return None

    def _authenticate(self, engine, options):
        user_pass = options.get("basic_auth")
        token = options.get("api_token")
        if not user_pass and not token:
            return None
        uri = self.path
        auth = self.headers.get("Authorization")
        if auth and auth.lower().startswith("basic "):
            try:
                decoded = base64.b64decode(auth[6:].strip()).decode("utf-8")
            except (ValueError, UnicodeDecodeError):
                decoded = ""
            user, _, password = decoded.partition(":")
            if user_pass and hmac.compare_digest(decoded.encode("utf-8"),
                                                 user_pass.encode("utf-8")):
                return None
            with engine.lock:
                if user_pass and api_cluster.check_user(engine, user, password):
                    return None
            return _auth_failure(engine, uri, user)
        given = self.headers.get("X-API-TOKEN")
        if token and given is not None:
            if hmac.compare_digest(given.encode("utf-8"), token.encode("utf-8")):
                return None
            return _auth_failure(engine, uri, "_token")
        return _auth_failure(engine, uri)

    def _dispatch(self, engine, req, method, raw_path):
        fl = engine.flavour
        try:
            segments = split_path(raw_path)
            handler, params, allowed = self.server.router.match(method, segments)
            if handler is None:
                if allowed and fl.es_major >= 6:
                    raise wrong_method(method, raw_path, allowed)
                raise no_handler(method, raw_path)
            req.path_params = params
            with engine.lock:
                return handler(req, **params)
        except (EngineError, PlainError) as e:
            return Reply(e.status, e.body(fl))
        except RecursionError:
            return Reply(400, EngineError(400, "parsing_exception", "query too deeply nested")
                         .body(fl))
        except Exception as e:  # a fault of the stand-in itself
            traceback.print_exc(file=sys.stderr)
            err = EngineError(500, "exception", "%s: %s" % (type(e).__name__, e))
            return Reply(500, err.body(fl))

    def _control(self, method, path, body):
        srv = self.server
        engine = srv.engine
        ctl = srv.control
        try:
            data = json.loads(body) if body and body.strip() else {}
        except ValueError:
            return Reply(400, {"error": "invalid JSON body"})
        name = path[len("/_standin/"):].strip("/")
        if name == "requests":
            if method == "GET":
                return Reply(200, ctl.logged_requests())
            if method == "DELETE":
                ctl.clear_requests()
                return Reply(200, {"acknowledged": True})
        elif name == "health" and method == "PUT":
            status = data.get("status")
            if status not in ("green", "yellow", "red", None):
                return Reply(400, {"error": "status must be green, yellow or red"})
            with engine.lock:
                engine.health_override = status
            return Reply(200, {"acknowledged": True})
        elif name == "state_version" and method == "PUT":
            with engine.lock:
                engine.state_version = int(data.get("version", engine.state_version))
            return Reply(200, {"acknowledged": True})
        elif name == "nodes" and method == "PUT":
            nodes = data.get("nodes")
            if not isinstance(nodes, list) or not nodes:
                return Reply(400, {"error": "nodes must be a non-empty list"})
            cleaned = []
            for n in nodes:
                if "id" not in n or "name" not in n:
                    return Reply(400, {"error": "each node needs an id and a name"})
                entry = {"id": n["id"], "name": n["name"], "ip": n.get("ip", "127.0.0.1"),
                         "http_address": n.get("http_address",
                                               "%s:%d" % (n.get("ip", "127.0.0.1"),
                                                          engine.port)),
                         "roles": n.get("roles", ["data", "ingest", "master"])}
                cleaned.append(entry)
            with engine.lock:
                engine.nodes = cleaned
                engine.bump_state()
            return Reply(200, {"acknowledged": True})
        elif name == "faults":
            if method == "POST":
                try:
                    fault = Fault(data)
                except (re.error, ValueError, TypeError) as e:
                    return Reply(400, {"error": "invalid fault: %s" % e})
                with ctl.lock:
                    ctl.faults.append(fault)
                return Reply(200, {"acknowledged": True})
            if method == "DELETE":
                with ctl.lock:
                    ctl.faults.clear()
                return Reply(200, {"acknowledged": True})
            if method == "GET":
                with ctl.lock:
                    return Reply(200, [{"method": f.method, "path": f.path.pattern,
                                        "status": f.status, "count": f.count}
                                       for f in ctl.faults if f.count > 0])
        return Reply(404, {"error": "unknown control endpoint [%s %s]" % (method, path)})

    # -- writing ------------------------------------------------------------------
    def _write(self, method, reply, params):
        engine = self.server.engine
        fl = engine.flavour
        body = reply.body
        ctype = reply.content_type
        if body is None:
            data = b""
        elif isinstance(body, bytes):
            data = body
        else:
            fp = params.get("filter_path") if params else None
            if fp:
                body = jsonutil.filter_path(body, fp)
            data = jsonutil.dumps(body, pretty=bool(params) and params.get("pretty") in
                                  ("", "true"))
        headers = dict(reply.headers)
        if fl.family == "elasticsearch" and fl.version >= (7, 14, 0):
            headers["X-elastic-product"] = "Elasticsearch"
        accept = (self.headers.get("Accept-Encoding") or "").lower()
        if data and "gzip" in accept and method != "HEAD":
            data = gzip.compress(data, 1)
            headers["Content-Encoding"] = "gzip"
            headers["Vary"] = "Accept-Encoding"
        lines = ["HTTP/1.1 %d %s" % (reply.status, _REASONS.get(reply.status, "Unknown"))]
        if body is not None or reply.status != 200 or method != "HEAD":
            lines.append("content-type: %s" % ctype)
        lines.append("content-length: %d" % (0 if method == "HEAD" and not data else len(data)))
        for k, v in headers.items():
            lines.append("%s: %s" % (k, v))
        if self.close_connection:
            lines.append("connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        try:
            if method == "HEAD":
                self.wfile.write(head)
            else:
                self.wfile.write(head + data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


_MEDIA_TYPES = {"application/json", "application/x-ndjson", "application/smile",
                "application/cbor", "application/yaml",
                "application/vnd.elasticsearch+json", "application/vnd.elasticsearch+x-ndjson"}

_REASONS = {406: "Not Acceptable", 200: "OK", 201: "Created", 400: "Bad Request", 401: "Unauthorized",
            403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed", 408: "Request Timeout",
            409: "Conflict", 413: "Request Entity Too Large", 429: "Too Many Requests",
            500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
            504: "Gateway Timeout"}


def make_tls(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def refresher(engine, stop, store=None):
    """Applies each index's refresh interval, as the engines do in the background;
    with a `store` (persist.Store) what changed is written out about once a second."""
    ticks = 0
    while not stop.wait(0.1):
        changes = None
        with engine.lock:
            engine.refresh_due()
            engine.scrolls.expire()
            ticks += 1
            if store is not None and ticks % 10 == 0:
                changes = store.changes()
        # Written without the lock: a large index takes seconds, and requests go on meanwhile.
        if changes:
            try:
                store.write(changes)
            except OSError as e:
                sys.stderr.write("failed to save the indexes: %s\n" % e)

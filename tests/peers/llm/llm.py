#!/usr/bin/env python3
"""Stand-in LLM server for tests: OpenAI-compatible chat completions (whole or
streamed as server-sent events), embeddings and models under any path prefix,
and the Ollama API (chat, generate, embed, pull, tags, version), answering
from scripts and injecting faults.

  python3 llm.py --port 0 [--api-key KEY] [--ollama-models NAMES] [--dims N]

Prints "listening on PORT" once it accepts connections; stops on SIGTERM.
Test controls: /_standin/script, /_standin/faults, /_standin/requests
(see README.md beside this file).
"""

import argparse
import hmac
import http.server
import json
import os
import select
import signal
import socket
import socketserver
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ollama_api  # noqa: E402
import openai_api  # noqa: E402
from control import Control, Invalid  # noqa: E402
from streams import Reply, Stream  # noqa: E402

MAX_BODY = 64 << 20
HANG_LIMIT_S = 600


class BadRequest(Exception):
    pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, addr, options):
        self.options = options
        self.control = Control()
        self.models = ollama_api.Models(options["ollama_models"])
        self.stopping = threading.Event()
        super().__init__(addr, Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin-llm"
    sys_version = ""

    def setup(self):
        super().setup()
        # Every event goes out as written; Nagle would hold small ones back.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self._serve("GET")

    def do_HEAD(self):
        self._serve("HEAD")

    def do_POST(self):
        self._serve("POST")

    def do_PUT(self):
        self._serve("PUT")

    def do_DELETE(self):
        self._serve("DELETE")

    # -- reading ------------------------------------------------------------------
    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks, total = [], 0
            while True:
                line = self.rfile.readline(1024)
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BadRequest("bad chunk size")
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_BODY:
                    raise BadRequest("body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(1024)
            return b"".join(chunks)
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise BadRequest("bad Content-Length")
        if length < 0 or length > MAX_BODY:
            raise BadRequest("bad Content-Length")
        data = self.rfile.read(length) if length else b""
        if len(data) != length:
            raise BadRequest("body ended early")
        return data

    # -- serving ------------------------------------------------------------------
    def _serve(self, method):
        srv = self.server
        try:
            raw = self._read_body()
        except BadRequest as e:
            self.close_connection = True
            self._write_reply(method, Reply(400, {"error": str(e)}))
            return
        path, _, query = self.path.partition("?")
        try:
            body = json.loads(raw) if raw.strip() else None
        except ValueError:
            body = None
            parsed = False
        else:
            parsed = True
        if path == "/_standin" or path.startswith("/_standin/"):
            self._write_reply(method, self._control(method, path, body if parsed else False))
            return
        srv.control.record({"method": method, "path": path, "query": query,
                            "headers": {k.lower(): v for k, v in self.headers.items()},
                            "body": body if parsed else raw.decode("utf-8", "replace")})
        fault = srv.control.take_fault(path)
        if fault is not None and fault.delay_ms:
            time.sleep(fault.delay_ms / 1000.0)
        if fault is not None and fault.stream is None:
            fb = fault.body
            if isinstance(fb, str):
                ctype = fault.content_type or "text/plain; charset=utf-8"
            else:
                fb = b"" if fb is None else fb
                ctype = fault.content_type or "application/json"
            self._write_reply(method, Reply(fault.status, fb, ctype))
            return
        try:
            answer = self._route(method, path, body)
        except Exception as e:  # a fault of the stand-in itself
            traceback.print_exc(file=sys.stderr)
            answer = Reply(500, {"error": {"message": "stand-in failure: %s" % e}})
        if isinstance(answer, Stream):
            self._write_stream(answer, fault.stream if fault is not None else {})
        else:
            self._write_reply(method, answer)

    def _route(self, method, path, body):
        srv = self.server
        opts = srv.options
        if path == "/" and method in ("GET", "HEAD"):
            return Reply(200, "Ollama is running", "text/plain; charset=utf-8")
        if path.startswith("/api/"):
            routes = {("POST", "/api/chat"): lambda: ollama_api.chat(body, srv.control, srv.models),
                      ("POST", "/api/generate"):
                          lambda: ollama_api.generate(body, srv.control, srv.models),
                      ("POST", "/api/embed"):
                          lambda: ollama_api.embed_(body, srv.control, srv.models, opts["dims"]),
                      ("POST", "/api/pull"): lambda: ollama_api.pull(body, srv.control, srv.models),
                      ("GET", "/api/tags"): lambda: ollama_api.tags(srv.models),
                      ("GET", "/api/version"): ollama_api.version}
            handler = routes.get((method, path.rstrip("/")))
            if handler is None:
                return Reply(404, "404 page not found", "text/plain")
            return handler()
        for suffix, want, run in (
                ("/chat/completions", "POST", lambda: openai_api.chat(body, srv.control)),
                ("/embeddings", "POST",
                 lambda: openai_api.embeddings(body, srv.control, opts["dims"])),
                ("/models", "GET", lambda: openai_api.models(opts["model_names"]))):
            if path.rstrip("/").endswith(suffix) and method == want:
                if not self._authorised():
                    return openai_api.unauthorized()
                return run()
        return openai_api.not_found(method, path)

    def _authorised(self):
        key = self.server.options["api_key"]
        if not key:
            return True
        given = self.headers.get("Authorization") or ""
        return hmac.compare_digest(given.encode("utf-8"), ("Bearer " + key).encode("utf-8"))

    def _control(self, method, path, body):
        ctl = self.server.control
        if body is False:
            return Reply(400, {"error": "invalid JSON body"})
        name = path[len("/_standin/"):].strip("/")
        try:
            if name == "script" and method == "POST":
                ctl.add_rules((body or {}).get("rules"))
            elif name == "script" and method == "DELETE":
                ctl.clear_rules()
            elif name == "faults" and method == "POST":
                ctl.add_fault(body or {})
            elif name == "faults" and method == "DELETE":
                ctl.clear_faults()
            elif name == "requests" and method == "GET":
                return Reply(200, ctl.requests())
            elif name == "requests" and method == "DELETE":
                ctl.clear_requests()
            else:
                return Reply(404, {"error": "unknown control endpoint [%s %s]" % (method, path)})
        except (Invalid, ValueError, TypeError, AttributeError) as e:
            return Reply(400, {"error": "invalid control request: %s" % e})
        return Reply(200, {"acknowledged": True})

    # -- writing ------------------------------------------------------------------
    def _write_reply(self, method, reply):
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.content_type)
            self.send_header("Content-Length", str(len(reply.body)))
            for k, v in reply.headers.items():
                self.send_header(k, v)
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            if method != "HEAD":
                self.wfile.write(reply.body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _write_stream(self, stream, fs):
        drop_after = fs.get("drop_after")
        hang_after = fs.get("hang_after")
        events = stream.with_faults(fs)
        try:
            self.send_response(200)
            self.send_header("Content-Type", stream.dialect.content_type)
            self.send_header("Transfer-Encoding", "chunked")
            if stream.dialect.name == "sse":
                self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            written = 0
            for kind, data in events:
                if self._cut(written, drop_after, hang_after):
                    return
                if kind != "keepalive":
                    wait = stream.first_delay_ms if written == 0 else stream.delay_ms
                    if wait:
                        time.sleep(wait / 1000.0)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                if kind != "keepalive":
                    written += 1
            if self._cut(written, drop_after, hang_after):
                return
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _cut(self, written, drop_after, hang_after):
        """Applies drop_after / hang_after once `written` events have gone out."""
        if drop_after is not None and written >= int(drop_after):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if hang_after is not None and written >= int(hang_after):
            self.close_connection = True
            self._hang()
            return True
        return False

    def _hang(self):
        """Sends nothing more but keeps the connection open until the client
        goes away or the stand-in stops."""
        deadline = time.monotonic() + HANG_LIMIT_S
        stopping = self.server.stopping
        while time.monotonic() < deadline and not stopping.is_set():
            ready, _, _ = select.select([self.connection], [], [], 0.2)
            if ready:
                try:
                    if not self.connection.recv(65536):
                        return
                except OSError:
                    return


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--api-key", dest="api_key")
    ap.add_argument("--ollama-models", dest="ollama_models",
                    help="comma-separated models that Ollama has; others answer 404 until pulled")
    ap.add_argument("--dims", type=int, default=8)
    args = ap.parse_args(argv)
    if args.dims < 1:
        ap.error("--dims must be positive")
    ollama_models = None
    if args.ollama_models is not None:
        ollama_models = [n.strip() for n in args.ollama_models.split(",") if n.strip()]
    options = {"api_key": args.api_key, "ollama_models": ollama_models, "dims": args.dims,
               "model_names": ["standin-chat", "standin-embed"] + (ollama_models or [])}
    httpd = Server((args.host, args.port), options)

    def on_signal(signum, frame):
        httpd.stopping.set()
        threading.Thread(target=httpd.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print("listening on %d" % httpd.server_address[1], flush=True)
    try:
        httpd.serve_forever(poll_interval=0.2)
    finally:
        httpd.stopping.set()
        httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

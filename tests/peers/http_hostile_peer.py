#!/usr/bin/env python3
"""An HTTP/1.1 server that answers as a hostile peer would, for client tests.

Listens on 127.0.0.1 (port 0 = any) and prints the port on stdout. Requests
are read up to the end of their header (bodies are not expected).
  /silent                 -> reads the request, never answers
  /drop                   -> closes the connection without answering
  /length/<n>[?endless]   -> claims Content-Length <n>, sends 64 KiB of it and
                             closes (endless: keeps sending)
  /chunk/<hex>            -> one chunk claiming <hex> bytes, 64 KiB of it, close
  /endless-chunked        -> 16 KiB chunks without end
  /endless-close          -> a body without length, sent without end
  /dup-length             -> two Content-Length headers, 2 and 3, then "abc"
  /redirect?to=<location> -> 302 with that Location (percent-decoded)
  /slow-redirect/<n>      -> after 100 ms, 302 to /slow-redirect/<n-1>; 0 answers "done"
  /hits?path=<p>          -> how many requests for <p> arrived so far
  anything else           -> 200, the body is the request target
Endless bodies stop after 30 s, so that a client that never stops reading
cannot keep the peer busy forever.
"""
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

ENDLESS_LIMIT_S = 30
hits = {}
hits_lock = threading.Lock()


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        more = conn.recv(65536)
        if not more:
            return None, b""
        buf += more
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


def send_endless(conn, piece):
    end = time.monotonic() + ENDLESS_LIMIT_S
    while time.monotonic() < end:
        conn.sendall(piece)


class Handler(socketserver.BaseRequestHandler):
    def answer(self, status, body, extra=b""):
        self.request.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: " + str(len(body)).encode() +
                             b"\r\n" + extra + b"\r\n" + body)

    def handle(self):
        conn = self.request
        buf = b""
        try:
            while True:
                head, buf = read_head(conn, buf)
                if head is None:
                    return
                target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
                url = urllib.parse.urlsplit(target)
                path = url.path
                with hits_lock:
                    hits[path] = hits.get(path, 0) + 1
                if not self.serve(conn, target, path, urllib.parse.parse_qs(url.query, keep_blank_values=True)):
                    return
        except OSError:
            return

    def serve(self, conn, target, path, query):
        """Answers one request; False ends the connection."""
        if path == "/silent":
            while conn.recv(65536):
                pass
            return False
        if path == "/drop":
            return False
        if path.startswith("/length/"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + path[len("/length/"):].encode() + b"\r\n\r\n")
            if "endless" in query:
                send_endless(conn, b"x" * 65536)
            else:
                conn.sendall(b"x" * 65536)
            return False
        if path.startswith("/chunk/"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         path[len("/chunk/"):].encode() + b"\r\n" + b"x" * 65536)
            return False
        if path == "/endless-chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            send_endless(conn, b"4000\r\n" + b"x" * 16384 + b"\r\n")
            return False
        if path == "/endless-close":
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            send_endless(conn, b"x" * 65536)
            return False
        if path == "/dup-length":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc")
            return True
        if path == "/redirect":
            self.answer(b"302 Found", b"", b"Location: " + query.get("to", [""])[0].encode() + b"\r\n")
            return True
        if path.startswith("/slow-redirect/"):
            time.sleep(0.1)
            n = int(path[len("/slow-redirect/"):])
            if n == 0:
                self.answer(b"200 OK", b"done")
            else:
                self.answer(b"302 Found", b"", b"Location: /slow-redirect/%d\r\n" % (n - 1))
            return True
        if path == "/hits":
            with hits_lock:
                n = hits.get(query.get("path", [""])[0], 0)
            self.answer(b"200 OK", str(n).encode())
            return True
        self.answer(b"200 OK", target.encode())
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    srv = Server(("127.0.0.1", port), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A stand-in HTTP/1.1 server that answers with hand-made chunked responses.

Usage: http_chunked_peer.py [--port N] [--mode MODE]

Prints the port it listens on (127.0.0.1) as the first line of stdout, then
serves connections until it is killed. For each request it reads the header
block (and a Content-Length body, if any) and answers according to MODE, or
to the mode named by a request path "/mode/NAME":

  continue-chunked  "100 Continue", then a chunked 200 whose chunk size lines
                    carry extensions, ending with the trailer "X-Sum: 1"
                    (the default)
  big-hex           a chunked 200 whose first chunk size has 16 hex digits
  two-chunks        a chunked 200 of two 5-byte chunks ("hello", "world")
  bad-crlf          a chunked 200 whose 4-byte chunk is followed by "xx"
  until-close       a 200 without Content-Length or chunking; the body ends
                    when the connection closes (1001 bytes)
  reset             a 200 with Content-Length 100, 10 body bytes, then a
                    connection reset
"""
import argparse
import socket
import struct
import sys
import threading

RESPONSES = {
    "continue-chunked": (
        b"HTTP/1.1 100 Continue\r\n\r\n"
        b"HTTP/1.1 200 OK\r\n"
        b"Content-Type: text/plain\r\n"
        b"Transfer-Encoding: chunked\r\n"
        b"Trailer: X-Sum\r\n"
        b"\r\n"
        b"5;name=value\r\nhello\r\n"
        b"6;quoted=\"a;b\";flag\r\n world\r\n"
        b"0\r\n"
        b"X-Sum: 1\r\n"
        b"\r\n"
    ),
    "big-hex": (
        b"HTTP/1.1 200 OK\r\n"
        b"Transfer-Encoding: chunked\r\n"
        b"\r\n"
        b"0000000000000005\r\nhello\r\n"
        b"0\r\n\r\n"
    ),
    "two-chunks": (
        b"HTTP/1.1 200 OK\r\n"
        b"Transfer-Encoding: chunked\r\n"
        b"\r\n"
        b"5\r\nhello\r\n"
        b"5\r\nworld\r\n"
        b"0\r\n\r\n"
    ),
    "bad-crlf": (
        b"HTTP/1.1 200 OK\r\n"
        b"Transfer-Encoding: chunked\r\n"
        b"\r\n"
        b"4\r\nabcdxx"
        b"0\r\n\r\n"
    ),
    "until-close": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"x" * 1001,
    "reset": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"0123456789",
}

CLOSE_AFTER = {"until-close", "reset", "big-hex", "bad-crlf"}


def read_request(conn):
    """Reads one request header block and its Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        rest += chunk
    return head


def mode_of(head, default):
    parts = head.split(b"\r\n", 1)[0].split(b" ")
    if len(parts) >= 2 and parts[1].startswith(b"/mode/"):
        name = parts[1][len(b"/mode/"):].decode("ascii", "replace")
        if name in RESPONSES:
            return name
    return default


def serve(conn, default_mode):
    with conn:
        while True:
            head = read_request(conn)
            if head is None:
                return
            mode = mode_of(head, default_mode)
            conn.sendall(RESPONSES[mode])
            if mode == "reset":
                # SO_LINGER with a zero timeout makes close send a RST.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if mode in CLOSE_AFTER:
                conn.shutdown(socket.SHUT_WR)
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=sorted(RESPONSES), default="continue-chunked")
    args = parser.parse_args()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, args.mode), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

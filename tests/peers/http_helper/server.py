#!/usr/bin/env python3
"""Stand-in HTTP server for the request helper's tests (standard library only).

Prints its port on the first line of stdout, then serves until killed:
  /echo          JSON of the request: method, path, headers (lower-case name -> list), body
  /gzip?enc=E    "hello gzip" gzip-compressed, sent with Content-Encoding E
  /badgzip       Content-Encoding gzip over bytes that are not gzip
  /redirect?to=U&code=C   answers C (default 302) with Location U
  /self          302 whose Location is this very URL
  /slow?s=N      answers after N seconds
  /big?n=N[&chunked=1]   N bytes of "x", with Content-Length or chunked
  /gzipbig?n=N   N bytes of "x" gzip-compressed
  /gzipbomb?mib=M   a gzip stream of M MiB of zeros (about 1 KiB per MiB), sent as it is made
"""
import gzip
import struct
import zlib
import json
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def _gf2_times(mat, vec):
    out, i = 0, 0
    while vec:
        if vec & 1:
            out ^= mat[i]
        vec >>= 1
        i += 1
    return out


def crc32_combine(crc1, crc2, len2):
    """zlib's crc32_combine: the CRC-32 of A+B from those of A and B and B's length."""
    if len2 == 0:
        return crc1
    odd = [0xEDB88320] + [1 << n for n in range(31)]
    even = [_gf2_times(odd, odd[n]) for n in range(32)]
    odd = [_gf2_times(even, even[n]) for n in range(32)]
    while True:
        even = [_gf2_times(odd, odd[n]) for n in range(32)]
        if len2 & 1:
            crc1 = _gf2_times(even, crc1)
        len2 >>= 1
        if not len2:
            break
        odd = [_gf2_times(even, even[n]) for n in range(32)]
        if len2 & 1:
            crc1 = _gf2_times(odd, crc1)
        len2 >>= 1
        if not len2:
            break
    return crc1 ^ crc2


def crc32_of_zeros(block_crc, block_len, count):
    """The CRC-32 of `count` blocks of zeros whose one block has CRC `block_crc`."""
    total, total_len, piece, piece_len = 0, 0, block_crc, block_len
    while count:
        if count & 1:
            total = crc32_combine(total, piece, piece_len) if total_len else piece
            total_len += piece_len
        piece = crc32_combine(piece, piece, piece_len)
        piece_len *= 2
        count >>= 1
    return total


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=None):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/echo":
            headers = {}
            for k, v in self.headers.items():
                headers.setdefault(k.lower(), []).append(v)
            doc = {"method": self.command, "path": self.path, "headers": headers,
                   "body": body.decode("utf-8", "replace")}
            self.reply(200, json.dumps(doc).encode(), {"Content-Type": "application/json", "X-Multi": "1"})
        elif url.path == "/gzip":
            self.reply(200, gzip.compress(b"hello gzip"), {"Content-Encoding": q.get("enc", "gzip")})
        elif url.path == "/badgzip":
            self.reply(200, b"notgzip", {"Content-Encoding": "gzip"})
        elif url.path == "/redirect":
            self.reply(int(q.get("code", "302")), b"", {"Location": q["to"]})
        elif url.path == "/self":
            self.reply(302, b"", {"Location": "http://" + self.headers["Host"] + self.path})
        elif url.path == "/slow":
            time.sleep(float(q.get("s", "1")))
            self.reply(200, b"late")
        elif url.path == "/big":
            n = int(q["n"])
            if q.get("chunked"):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"x" * 65536
                left = n
                while left > 0:
                    piece = chunk[:min(left, len(chunk))]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    left -= len(piece)
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.reply(200, b"x" * n)
        elif url.path == "/gzipbig":
            self.reply(200, gzip.compress(b"x" * int(q["n"])), {"Content-Encoding": "gzip"})
        elif url.path == "/gzipbomb":
            self.gzip_bomb(int(q.get("mib", "10240")))
        else:
            self.reply(404, b"not found")

    def gzip_bomb(self, mib):
        # One MiB of zeros compressed after a full flush decodes the same
        # wherever it stands, so the stream is that segment repeated.
        zeros = b"\0" * (1 << 20)
        segment = zlib.compressobj(9, zlib.DEFLATED, -15)
        seg = segment.compress(zeros) + segment.flush(zlib.Z_FULL_FLUSH)
        last = zlib.compressobj(9, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)
        header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
        self.send_response(200)
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(header) + len(seg) * mib + len(last) + 8))
        self.end_headers()
        try:
            self.wfile.write(header)
            for _ in range(mib):
                self.wfile.write(seg)
            crc = crc32_of_zeros(zlib.crc32(zeros), 1 << 20, mib)
            self.wfile.write(last + struct.pack("<II", crc, (mib << 20) & 0xFFFFFFFF))
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

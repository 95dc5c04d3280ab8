#!/usr/bin/env python3
"""A stand-in graph database speaking Bolt 5 (and 4.4); prints "listening on PORT".

  python3 bolt.py --port 0 --data FILE.json [--log FILE] [--tls-cert PEM --tls-key PEM]

The fixture (JSON):
  {"rows": [{"n": {"$node": {...}}, "name": "a", ...}, ...],   columns in the key order of the first row
   "property": "updated", "tie": "id",       row keys that give ruvo_property / ruvo_tie
   "auth": {"scheme": "basic", "principal": "neo4j", "credentials": "pw"},   optional: the one accepted token
   "version": "4.4",                          optional: the only version agreed (default the highest offered 5.x)
   "faults": [...]}                           optional, see below

Values use a JSON form of PackStream: plain JSON, and one-key maps
  {"$node": {"id", "element_id", "labels", "properties"}}
  {"$rel": {"id", "element_id", "start_id", "start_element_id", "end_id", "end_element_id", "type", "properties"}}
  {"$path": {"nodes": [$node...], "relationships": [$rel...]}}
  {"$date": "2024-01-02"} {"$time": "10:00:00.5+01:00"} {"$localtime": "10:00:00"}
  {"$datetime": "2024-01-02T03:04:05.5Z"} (any offset) {"$datetimezone": "2024-01-02T03:04:05[Europe/Berlin]"}
  {"$localdatetime": "2024-01-02T03:04:05"} {"$duration": {"months", "days", "seconds", "nanos"}}
  {"$point": {"srid", "x", "y"[, "z"]}} {"$bytes": "base64"} {"$struct": {"tag": 65, "fields": [...]}}
Decoded parameters are logged in the same form.

Queries: only what the connector's wrapping adds is evaluated. A text with
"SKIP $__ruvo_skip LIMIT $__ruvo_limit" pages the rows; one with
"AS ruvo_property" and "AS ruvo_tie" adds those columns from the fixture's
"property" and "tie" keys, keeps rows after the cursor
("ruvo_property > $__ruvo_cursor_property", datetime(...) when wrapped so,
and the tie comparison when present), orders by both and applies
"LIMIT $__ruvo_limit". Any other text returns every row.

Faults, each {"kind", "on": "HELLO"|"LOGON"|"BEGIN"|"RUN"|"PULL", "nth": N (default 1)}:
  "failure" (with "code", "message"): a FAILURE answers that message;
  "close": the connection is closed instead of answering; "stall": no answer;
  "garbage": an unknown PackStream marker is sent instead of the answer;
  {"kind": "ignore_cursor"}: the cursor comparison is skipped (each page repeats).

--log FILE: one JSON line per RUN: {"text", "parameters", "extra", "begin"} and
one per LOGON/HELLO authentication {"auth": scheme, "principal", "credentials_ok"}.
"""
import argparse
import base64
import datetime as dt
import json
import re
import socket
import ssl
import struct
import sys
import threading
import traceback

try:
    import zoneinfo
except ImportError:  # pragma: no cover
    zoneinfo = None

EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)


class Struct:
    def __init__(self, tag, fields):
        self.tag = tag
        self.fields = fields


# ---- PackStream ----------------------------------------------------------

def pack(v, out):
    if v is None:
        out.append(0xC0)
    elif v is True:
        out.append(0xC3)
    elif v is False:
        out.append(0xC2)
    elif isinstance(v, int):
        if -16 <= v <= 127:
            out += struct.pack(">b", v)
        elif -128 <= v <= 127:
            out += b"\xC8" + struct.pack(">b", v)
        elif -32768 <= v <= 32767:
            out += b"\xC9" + struct.pack(">h", v)
        elif -2**31 <= v < 2**31:
            out += b"\xCA" + struct.pack(">i", v)
        else:
            out += b"\xCB" + struct.pack(">q", v)
    elif isinstance(v, float):
        out += b"\xC1" + struct.pack(">d", v)
    elif isinstance(v, str):
        b = v.encode("utf-8")
        sized(out, len(b), 0x80, 0xD0)
        out += b
    elif isinstance(v, (bytes, bytearray)):
        sized(out, len(v), None, 0xCC)
        out += v
    elif isinstance(v, list):
        sized(out, len(v), 0x90, 0xD4)
        for x in v:
            pack(x, out)
    elif isinstance(v, dict):
        sized(out, len(v), 0xA0, 0xD8)
        for k, x in v.items():
            pack(k, out)
            pack(x, out)
    elif isinstance(v, Struct):
        out.append(0xB0 | len(v.fields))
        out.append(v.tag)
        for x in v.fields:
            pack(x, out)
    else:
        raise TypeError(type(v))


def sized(out, n, tiny, m8):
    if tiny is not None and n < 16:
        out.append(tiny | n)
    elif n < 0x100:
        out += bytes([m8, n])
    elif n < 0x10000:
        out += bytes([m8 + 1]) + struct.pack(">H", n)
    else:
        out += bytes([m8 + 2]) + struct.pack(">I", n)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def value(self):
        m = self.take(1)[0]
        if m < 0x80:
            return m
        if m >= 0xF0:
            return m - 0x100
        if 0x80 <= m <= 0x8F:
            return self.take(m & 0x0F).decode("utf-8")
        if 0x90 <= m <= 0x9F:
            return [self.value() for _ in range(m & 0x0F)]
        if 0xA0 <= m <= 0xAF:
            return self.map(m & 0x0F)
        if 0xB0 <= m <= 0xBF:
            tag = self.take(1)[0]
            return Struct(tag, [self.value() for _ in range(m & 0x0F)])
        widths = {0: 1, 1: 2, 2: 4}
        if m == 0xC0:
            return None
        if m == 0xC1:
            return struct.unpack(">d", self.take(8))[0]
        if m == 0xC2:
            return False
        if m == 0xC3:
            return True
        if m in (0xC8, 0xC9, 0xCA, 0xCB):
            fmt = {0xC8: ">b", 0xC9: ">h", 0xCA: ">i", 0xCB: ">q"}[m]
            return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]
        for base, kind in ((0xCC, "bytes"), (0xD0, "str"), (0xD4, "list"), (0xD8, "map")):
            if base <= m <= base + 2:
                w = widths[m - base]
                n = int.from_bytes(self.take(w), "big")
                if kind == "bytes":
                    return bytes(self.take(n))
                if kind == "str":
                    return self.take(n).decode("utf-8")
                if kind == "list":
                    return [self.value() for _ in range(n)]
                return self.map(n)
        raise ValueError("unknown marker 0x%02x" % m)

    def map(self, n):
        d = {}
        for _ in range(n):
            k = self.value()
            d[k] = self.value()
        return d


# ---- the JSON form -------------------------------------------------------

def parse_offset(text):
    if text in ("Z", "z"):
        return 0
    sign = -1 if text[0] == "-" else 1
    h, m = text[1:].split(":")[:2]
    return sign * (int(h) * 3600 + int(m) * 60)


def split_fraction(text):
    """'03:04:05.5' -> ('03:04:05', nanos)."""
    if "." in text:
        whole, frac = text.split(".", 1)
        return whole, int((frac + "000000000")[:9])
    return text, 0


def day_seconds(hms):
    h, m, s = (int(x) for x in hms.split(":"))
    return h * 3600 + m * 60 + s


def datetime_parts(text):
    """'2024-01-02T03:04:05.5+01:00' -> (local seconds since epoch, nanos, offset or None)."""
    mt = re.fullmatch(r"(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2}(?:\.\d+)?)(Z|z|[+-]\d{2}:\d{2})?", text)
    if not mt:
        raise ValueError("bad date-time %r" % text)
    date = dt.date.fromisoformat(mt.group(1))
    hms, nanos = split_fraction(mt.group(2))
    local = (date - dt.date(1970, 1, 1)).days * 86400 + day_seconds(hms)
    return local, nanos, (parse_offset(mt.group(3)) if mt.group(3) else None)


def node_of(d):
    return Struct(0x4E, [d.get("id", 0), d.get("labels", []), to_wire(d.get("properties", {})),
                         d.get("element_id", str(d.get("id", 0)))])


def to_wire(v):
    if isinstance(v, list):
        return [to_wire(x) for x in v]
    if not isinstance(v, dict):
        return v
    if len(v) == 1:
        (k, x), = v.items()
        if k == "$node":
            return node_of(x)
        if k == "$rel":
            return Struct(0x52, [x.get("id", 0), x.get("start_id", 0), x.get("end_id", 0), x.get("type", ""),
                                 to_wire(x.get("properties", {})), x.get("element_id", str(x.get("id", 0))),
                                 x.get("start_element_id", str(x.get("start_id", 0))),
                                 x.get("end_element_id", str(x.get("end_id", 0)))])
        if k == "$path":
            return path_of(x)
        if k == "$date":
            return Struct(0x44, [(dt.date.fromisoformat(x) - dt.date(1970, 1, 1)).days])
        if k == "$time":
            mt = re.fullmatch(r"(\d{2}:\d{2}:\d{2}(?:\.\d+)?)(Z|[+-]\d{2}:\d{2})", x)
            hms, nanos = split_fraction(mt.group(1))
            return Struct(0x54, [day_seconds(hms) * 10**9 + nanos, parse_offset(mt.group(2))])
        if k == "$localtime":
            hms, nanos = split_fraction(x)
            return Struct(0x74, [day_seconds(hms) * 10**9 + nanos])
        if k == "$datetime":
            local, nanos, off = datetime_parts(x)
            off = off or 0
            return Struct(0x49, [local - off, nanos, off])
        if k == "$datetimezone":
            mt = re.fullmatch(r"(.*)\[(.+)\]", x)
            local, nanos, _ = datetime_parts(mt.group(1))
            naive = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=local)
            off = int(naive.replace(tzinfo=zoneinfo.ZoneInfo(mt.group(2))).utcoffset().total_seconds())
            return Struct(0x69, [local - off, nanos, mt.group(2)])
        if k == "$localdatetime":
            local, nanos, _ = datetime_parts(x)
            return Struct(0x64, [local, nanos])
        if k == "$duration":
            return Struct(0x45, [x.get("months", 0), x.get("days", 0), x.get("seconds", 0), x.get("nanos", 0)])
        if k == "$point":
            if "z" in x:
                return Struct(0x59, [x["srid"], float(x["x"]), float(x["y"]), float(x["z"])])
            return Struct(0x58, [x["srid"], float(x["x"]), float(x["y"])])
        if k == "$bytes":
            return base64.b64decode(x)
        if k == "$struct":
            return Struct(x["tag"], [to_wire(f) for f in x["fields"]])
    return {k: to_wire(x) for k, x in v.items()}


def path_of(x):
    nodes, rels, indices = [], [], []
    ids = []
    for n in x["nodes"]:
        n = n["$node"]
        if n.get("id") not in ids:
            ids.append(n.get("id"))
            nodes.append(node_of(n))
    rel_ids = []
    seq = [n["$node"].get("id") for n in x["nodes"]]
    for i, r in enumerate(x["relationships"]):
        r = r["$rel"]
        if r.get("id") not in rel_ids:
            rel_ids.append(r.get("id"))
            rels.append(Struct(0x72, [r.get("id", 0), r.get("type", ""), to_wire(r.get("properties", {})),
                                      r.get("element_id", str(r.get("id", 0)))]))
        index = rel_ids.index(r.get("id")) + 1
        indices.append(index if r.get("start_id") == seq[i] else -index)
        indices.append(ids.index(seq[i + 1]))
    return Struct(0x50, [nodes, rels, indices])


def from_wire(v):
    """Decoded parameters in the JSON form (what the log shows)."""
    if isinstance(v, list):
        return [from_wire(x) for x in v]
    if isinstance(v, dict):
        return {k: from_wire(x) for k, x in v.items()}
    if isinstance(v, (bytes, bytearray)):
        return {"$bytes": base64.b64encode(v).decode()}
    if isinstance(v, Struct):
        if v.tag == 0x49 and len(v.fields) == 3:
            secs, nanos, off = v.fields
            t = EPOCH + dt.timedelta(seconds=secs + off)
            sign = "+" if off >= 0 else "-"
            return {"$datetime": t.strftime("%Y-%m-%dT%H:%M:%S") + (".%09d" % nanos if nanos else "") +
                    ("Z" if off == 0 else "%s%02d:%02d" % (sign, abs(off) // 3600, abs(off) % 3600 // 60))}
        return {"$struct": {"tag": v.tag, "fields": [from_wire(f) for f in v.fields]}}
    return v


def comparable(v):
    """A fixture value as something Python orders: date-times as UTC instants."""
    if isinstance(v, dict) and len(v) == 1:
        (k, x), = v.items()
        if k == "$datetime":
            local, nanos, off = datetime_parts(x)
            return (local - (off or 0)) * 10**9 + nanos
    return v


def cypher_datetime(text):
    local, nanos, off = datetime_parts(text)
    return (local - (off or 0)) * 10**9 + nanos


# ---- the server ----------------------------------------------------------

class Server:
    def __init__(self, data, log_path):
        self.data = data
        self.log_path = log_path
        self.lock = threading.Lock()
        self.counts = {}

    def log(self, entry):
        if not self.log_path:
            return
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry, sort_keys=True) + "\n")

    def fault(self, message):
        """The fault scripted for this occurrence of the message, if any."""
        with self.lock:
            self.counts[message] = self.counts.get(message, 0) + 1
            nth = self.counts[message]
        for f in self.data.get("faults", []):
            if f.get("on") == message and f.get("nth", 1) == nth:
                return f
        return None

    def ignores_cursor(self):
        return any(f.get("kind") == "ignore_cursor" for f in self.data.get("faults", []))

    def evaluate(self, text, params):
        rows = [dict(r) for r in self.data.get("rows", [])]
        columns = list(rows[0].keys()) if rows else list(self.data.get("columns", []))
        if "SKIP $__ruvo_skip LIMIT $__ruvo_limit" in text:
            skip, limit = params.get("__ruvo_skip", 0), params.get("__ruvo_limit", 0)
            return columns, rows[skip:skip + limit]
        if "AS ruvo_property" not in text:
            return columns, rows
        prop, tie = self.data.get("property"), self.data.get("tie")
        for r in rows:
            r["ruvo_property"] = r.get(prop)
            r["ruvo_tie"] = r.get(tie)
        columns = columns + ["ruvo_property", "ruvo_tie"]
        if " WHERE ruvo_property > " in text and not self.ignores_cursor():
            wrapped = "datetime($__ruvo_cursor_property)" in text
            cursor = params.get("__ruvo_cursor_property")
            cursor = cypher_datetime(cursor) if wrapped else cursor
            with_tie = "ruvo_tie > $__ruvo_cursor_tie" in text
            tie_cursor = params.get("__ruvo_cursor_tie")

            def after(r):
                p = comparable(r["ruvo_property"])
                if p > cursor:
                    return True
                return with_tie and p == cursor and comparable(r["ruvo_tie"]) > tie_cursor
            rows = [r for r in rows if after(r)]
        if "ORDER BY ruvo_property ASC, ruvo_tie ASC" in text:
            rows.sort(key=lambda r: (comparable(r["ruvo_property"]), comparable(r["ruvo_tie"])))
        if "LIMIT $__ruvo_limit" in text:
            rows = rows[:params.get("__ruvo_limit", 0)]
        return columns, rows


class Conn:
    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.buf = b""
        self.failed = False
        self.version = (0, 0)
        self.pending = []   # records of the current result
        self.columns = []

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_message(self):
        body = b""
        while True:
            size = struct.unpack(">H", self.recv_exact(2))[0]
            if size == 0:
                if body:
                    return body
                continue
            body += self.recv_exact(size)

    def send(self, tag, *fields):
        out = bytearray()
        pack(Struct(tag, list(fields)), out)
        wire = bytearray()
        for i in range(0, len(out), 65535):
            part = out[i:i + 65535]
            wire += struct.pack(">H", len(part)) + part
        wire += b"\x00\x00"
        self.sock.sendall(wire)

    def handshake(self):
        hs = self.recv_exact(20)
        if hs[:4] != b"\x60\x60\xB0\x17":
            raise EOFError
        only = self.server.data.get("version")
        chosen = (0, 0)
        for i in range(4):
            _, rng, minor, major = hs[4 + 4 * i:8 + 4 * i]
            if only:
                want = tuple(int(x) for x in only.split("."))
                if major == want[0] and minor - rng <= want[1] <= minor:
                    chosen = want
                    break
            elif major == 5:
                chosen = (5, min(minor, 4))
                break
            elif (major, minor) == (4, 4):
                chosen = (4, 4)
                break
        self.sock.sendall(bytes([0, 0, chosen[1], chosen[0]]))
        self.version = chosen
        if chosen == (0, 0):
            raise EOFError

    def check_auth(self, token):
        want = self.server.data.get("auth")
        ok = want is None or all(token.get(k) == v for k, v in want.items())
        self.server.log({"auth": token.get("scheme"), "principal": token.get("principal"), "credentials_ok": ok})
        return ok

    def scripted(self, name):
        """Applies a scripted fault; True when it answered for the message."""
        f = self.server.fault(name)
        if not f or f.get("kind") == "ignore_cursor":
            return False
        kind = f.get("kind")
        if kind == "failure":
            self.send(0x7F, {"code": f.get("code", "Neo.ClientError.General.Unknown"), "message": f.get("message", "")})
            self.failed = True
            return True
        if kind == "close":
            raise EOFError
        if kind == "stall":
            threading.Event().wait()
        if kind == "garbage":
            self.sock.sendall(b"\x00\x02\xB1\xE5\x00\x00")
            return True
        return False

    def serve(self):
        self.handshake()
        names = {0x01: "HELLO", 0x6A: "LOGON", 0x11: "BEGIN", 0x10: "RUN", 0x3F: "PULL"}
        while True:
            msg = Reader(self.read_message()).value()
            tag, fields = msg.tag, msg.fields
            if tag == 0x02:  # GOODBYE
                return
            if tag == 0x0F:  # RESET
                self.failed = False
                self.pending = []
                self.send(0x70, {})
                continue
            if self.failed:
                self.send(0x7E)
                continue
            if tag in names and self.scripted(names[tag]):
                continue
            if tag == 0x01:
                extra = fields[0]
                if self.version < (5, 1) and not self.check_auth(extra):
                    self.send(0x7F, {"code": "Neo.ClientError.Security.Unauthorized",
                                     "message": "The client is unauthorized due to authentication failure."})
                    return
                meta = {"server": "Neo4j/5.20.0", "connection_id": "bolt-1"}
                if self.version == (4, 4) and "utc" in extra.get("patch_bolt", []):
                    meta["patch_bolt"] = ["utc"]
                self.send(0x70, meta)
            elif tag == 0x6A:
                if not self.check_auth(fields[0]):
                    self.send(0x7F, {"code": "Neo.ClientError.Security.Unauthorized",
                                     "message": "The client is unauthorized due to authentication failure."})
                    return
                self.send(0x70, {})
            elif tag == 0x11:
                self.begin = fields[0]
                self.send(0x70, {})
            elif tag == 0x10:
                text, params, extra = fields[0], fields[1], fields[2] if len(fields) > 2 else {}
                self.server.log({"text": text, "parameters": from_wire(params), "extra": from_wire(extra),
                                 "begin": from_wire(getattr(self, "begin", {}))})
                columns, rows = self.server.evaluate(text, params)
                self.columns = columns
                self.pending = [[to_wire(r.get(c)) for c in columns] for r in rows]
                self.send(0x70, {"fields": columns, "t_first": 0})
            elif tag == 0x3F:
                n = fields[0].get("n", -1) if fields else -1
                batch = self.pending if n < 0 else self.pending[:n]
                self.pending = self.pending[len(batch):]
                for rec in batch:
                    self.send(0x71, rec)
                if self.pending:
                    self.send(0x70, {"has_more": True})
                else:
                    self.send(0x70, {"t_last": 0, "type": "r", "db": "neo4j"})
            elif tag == 0x2F:  # DISCARD
                self.pending = []
                self.send(0x70, {})
            elif tag in (0x12, 0x13):  # COMMIT, ROLLBACK
                self.send(0x70, {"bookmark": "bm-1"} if tag == 0x12 else {})
            else:
                self.send(0x7F, {"code": "Neo.ClientError.Request.Invalid", "message": "unknown message"})
                self.failed = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--data", required=True)
    ap.add_argument("--log")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    with open(args.data) as f:
        data = json.load(f)
    server = Server(data, args.log)
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.port))
    lsock.listen(16)
    print("listening on %d" % lsock.getsockname()[1], flush=True)

    def handle(sock):
        try:
            if tls:
                sock = tls.wrap_socket(sock, server_side=True)
            Conn(server, sock).serve()
        except (EOFError, OSError, ssl.SSLError):
            pass
        except Exception:  # a fixture the stand-in cannot serve: say why
            traceback.print_exc()
        finally:
            try:
                sock.close()
            except OSError:
                pass

    while True:
        sock, _ = lsock.accept()
        threading.Thread(target=handle, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    main()

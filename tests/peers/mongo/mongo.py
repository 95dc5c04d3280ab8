#!/usr/bin/env python3
"""A stand-in MongoDB server for the connector's tests (Python 3 standard
library only): the wire protocol's OP_MSG, and the legacy OP_QUERY that
drivers use for their first handshake, over a small BSON codec.

    python3 mongo.py --port 0 --data DB.COLL=FILE.jsonl ... [--log FILE]

prints "listening on PORT" once it serves on 127.0.0.1. Each data file holds
one document per line in extended JSON ({"$oid": hex}, {"$date": ISO text or
milliseconds}, {"$numberLong": text}, {"$numberDecimal": text}, ...).
Commands: hello / isMaster, ping, buildInfo, find (filter, sort, skip, limit,
projection, batchSize), getMore, killCursors, endSessions. Filters know
implicit equality, $eq $ne $gt $gte $lt $lte $in $nin $exists, $and $or $nor,
with MongoDB's order of types (a comparison matches values of the same type
class only). With --log every received command is appended as one JSON line
{"command", "db", "body"}, the body in extended JSON.
"""
import argparse
import base64
import datetime
import itertools
import json
import socket
import socketserver
import struct
import sys
import threading

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
MAX_MESSAGE = 48 * 1000 * 1000


# ---- values ------------------------------------------------------------------

class ObjectId:
    def __init__(self, raw):
        self.raw = bytes(raw)

    def __eq__(self, o):
        return isinstance(o, ObjectId) and o.raw == self.raw

    def __hash__(self):
        return hash(self.raw)


class DateTime:
    def __init__(self, ms):
        self.ms = int(ms)

    def __eq__(self, o):
        return isinstance(o, DateTime) and o.ms == self.ms

    def __hash__(self):
        return hash(self.ms)


class Int64(int):
    pass


class Binary:
    def __init__(self, data, subtype=0):
        self.data, self.subtype = bytes(data), subtype

    def __eq__(self, o):
        return isinstance(o, Binary) and (o.data, o.subtype) == (self.data, self.subtype)


class Timestamp:
    def __init__(self, t, i):
        self.t, self.i = t, i

    def __eq__(self, o):
        return isinstance(o, Timestamp) and (o.t, o.i) == (self.t, self.i)


class Regex:
    def __init__(self, pattern, options=""):
        self.pattern, self.options = pattern, options


class Decimal128:
    def __init__(self, raw=None, text=None):
        self.raw, self.text = raw, text


class Special:
    """MinKey, MaxKey, undefined: kept by name."""
    def __init__(self, name):
        self.name = name

    def __eq__(self, o):
        return isinstance(o, Special) and o.name == self.name


# ---- BSON --------------------------------------------------------------------

class BSONError(Exception):
    pass


def _cstring(data, pos):
    end = data.find(b"\x00", pos)
    if end < 0:
        raise BSONError("unterminated cstring")
    return data[pos:end].decode("utf-8", "replace"), end + 1


def decode_document(data, pos=0, array=False):
    if pos + 5 > len(data):
        raise BSONError("short document")
    (size,) = struct.unpack_from("<i", data, pos)
    if size < 5 or pos + size > len(data):
        raise BSONError("bad document size")
    end = pos + size - 1
    out = [] if array else {}
    p = pos + 4
    while p < end:
        kind = data[p]
        key, p = _cstring(data, p + 1)
        value, p = _decode_value(kind, data, p)
        if array:
            out.append(value)
        else:
            out[key] = value
    if p != end or data[end] != 0:
        raise BSONError("bad document end")
    return out, pos + size


def _decode_value(kind, data, p):
    if kind == 0x01:
        return struct.unpack_from("<d", data, p)[0], p + 8
    if kind in (0x02, 0x0D, 0x0E):
        (n,) = struct.unpack_from("<i", data, p)
        if n < 1 or p + 4 + n > len(data):
            raise BSONError("bad string")
        return data[p + 4:p + 4 + n - 1].decode("utf-8", "replace"), p + 4 + n
    if kind in (0x03, 0x04):
        return decode_document(data, p, array=(kind == 0x04))
    if kind == 0x05:
        (n,) = struct.unpack_from("<i", data, p)
        if n < 0 or p + 5 + n > len(data):
            raise BSONError("bad binary")
        return Binary(data[p + 5:p + 5 + n], data[p + 4]), p + 5 + n
    if kind == 0x06:
        return Special("undefined"), p
    if kind == 0x07:
        return ObjectId(data[p:p + 12]), p + 12
    if kind == 0x08:
        return data[p] != 0, p + 1
    if kind == 0x09:
        return DateTime(struct.unpack_from("<q", data, p)[0]), p + 8
    if kind == 0x0A:
        return None, p
    if kind == 0x0B:
        pattern, p = _cstring(data, p)
        options, p = _cstring(data, p)
        return Regex(pattern, options), p
    if kind == 0x10:
        return struct.unpack_from("<i", data, p)[0], p + 4
    if kind == 0x11:
        i, t = struct.unpack_from("<II", data, p)
        return Timestamp(t, i), p + 8
    if kind == 0x12:
        return Int64(struct.unpack_from("<q", data, p)[0]), p + 8
    if kind == 0x13:
        return Decimal128(raw=data[p:p + 16]), p + 16
    if kind == 0xFF:
        return Special("minkey"), p
    if kind == 0x7F:
        return Special("maxkey"), p
    raise BSONError("unsupported BSON type 0x%02x" % kind)


def _encode_string(s):
    b = s.encode("utf-8") + b"\x00"
    return struct.pack("<i", len(b)) + b


def _encode_element(key, v):
    k = key.encode("utf-8") + b"\x00"
    if isinstance(v, bool):
        return b"\x08" + k + (b"\x01" if v else b"\x00")
    if isinstance(v, Int64):
        return b"\x12" + k + struct.pack("<q", v)
    if isinstance(v, int):
        if -2**31 <= v < 2**31:
            return b"\x10" + k + struct.pack("<i", v)
        return b"\x12" + k + struct.pack("<q", v)
    if isinstance(v, float):
        return b"\x01" + k + struct.pack("<d", v)
    if isinstance(v, str):
        return b"\x02" + k + _encode_string(v)
    if isinstance(v, dict):
        return b"\x03" + k + encode_document(v)
    if isinstance(v, (list, tuple)):
        return b"\x04" + k + encode_document({str(i): x for i, x in enumerate(v)})
    if v is None:
        return b"\x0A" + k
    if isinstance(v, ObjectId):
        return b"\x07" + k + v.raw
    if isinstance(v, DateTime):
        return b"\x09" + k + struct.pack("<q", v.ms)
    if isinstance(v, Binary):
        return b"\x05" + k + struct.pack("<i", len(v.data)) + bytes([v.subtype]) + v.data
    if isinstance(v, Timestamp):
        return b"\x11" + k + struct.pack("<II", v.i, v.t)
    if isinstance(v, Regex):
        return b"\x0B" + k + v.pattern.encode() + b"\x00" + v.options.encode() + b"\x00"
    if isinstance(v, Decimal128):
        return b"\x13" + k + (v.raw if v.raw else _decimal128_from_text(v.text))
    if isinstance(v, Special):
        return {"minkey": b"\xFF", "maxkey": b"\x7F", "undefined": b"\x06"}[v.name] + k
    raise BSONError("cannot encode %r" % type(v))


def encode_document(doc):
    body = b"".join(_encode_element(str(key), value) for key, value in doc.items())
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def _decimal128_from_text(text):
    """Integers and plain decimals ("12.50"): coefficient and exponent."""
    t = text.strip()
    negative = t.startswith("-")
    t = t.lstrip("+-")
    exponent = 0
    if "." in t:
        whole, frac = t.split(".", 1)
        exponent = -len(frac)
        t = whole + frac
    coefficient = int(t or "0")
    biased = exponent + 6176
    value = (biased << 113) | coefficient
    if negative:
        value |= 1 << 127
    return value.to_bytes(16, "little")


def _decimal128_text(v):
    if v.text is not None:
        return v.text
    value = int.from_bytes(v.raw, "little")
    negative = value >> 127
    biased = (value >> 113) & 0x3FFF
    coefficient = value & ((1 << 113) - 1)
    exponent = biased - 6176
    digits = str(coefficient)
    if exponent < 0:
        digits = digits.rjust(-exponent + 1, "0")
        digits = digits[:exponent] + "." + digits[exponent:]
    elif exponent > 0:
        digits += "0" * exponent
    return ("-" if negative else "") + digits


# ---- extended JSON -----------------------------------------------------------

def _parse_date(v):
    if isinstance(v, (int, float)):
        return DateTime(v)
    if isinstance(v, dict) and "$numberLong" in v:
        return DateTime(int(v["$numberLong"]))
    text = str(v).replace("Z", "+00:00")
    t = datetime.datetime.fromisoformat(text)
    if t.tzinfo is None:
        t = t.replace(tzinfo=datetime.timezone.utc)
    return DateTime(round(t.timestamp() * 1000))


def from_ext(v):
    if isinstance(v, dict):
        if len(v) == 1:
            (key, inner), = v.items()
            if key == "$oid":
                return ObjectId(bytes.fromhex(inner))
            if key == "$date":
                return _parse_date(inner)
            if key == "$numberLong":
                return Int64(int(inner))
            if key == "$numberInt":
                return int(inner)
            if key == "$numberDouble":
                return float(inner)
            if key == "$numberDecimal":
                return Decimal128(text=inner)
            if key == "$binary":
                return Binary(base64.b64decode(inner["base64"]), int(inner.get("subType", "00"), 16))
            if key == "$timestamp":
                return Timestamp(inner["t"], inner["i"])
            if key == "$regularExpression":
                return Regex(inner["pattern"], inner.get("options", ""))
            if key == "$minKey":
                return Special("minkey")
            if key == "$maxKey":
                return Special("maxkey")
        return {k: from_ext(x) for k, x in v.items()}
    if isinstance(v, list):
        return [from_ext(x) for x in v]
    return v


def to_ext(v):
    if isinstance(v, dict):
        return {k: to_ext(x) for k, x in v.items()}
    if isinstance(v, list):
        return [to_ext(x) for x in v]
    if isinstance(v, ObjectId):
        return {"$oid": v.raw.hex()}
    if isinstance(v, DateTime):
        t = datetime.datetime.fromtimestamp(v.ms / 1000, datetime.timezone.utc)
        return {"$date": t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (v.ms % 1000)}
    if isinstance(v, Int64):
        return {"$numberLong": str(int(v))}
    if isinstance(v, Binary):
        return {"$binary": {"base64": base64.b64encode(v.data).decode(), "subType": "%02x" % v.subtype}}
    if isinstance(v, Timestamp):
        return {"$timestamp": {"t": v.t, "i": v.i}}
    if isinstance(v, Regex):
        return {"$regularExpression": {"pattern": v.pattern, "options": v.options}}
    if isinstance(v, Decimal128):
        return {"$numberDecimal": _decimal128_text(v)}
    if isinstance(v, Special):
        return {"$" + v.name: 1}
    return v


# ---- order and matching --------------------------------------------------------

def _type_class(v):
    if isinstance(v, Special):
        return {"minkey": 0, "undefined": 1, "maxkey": 99}[v.name]
    if v is None:
        return 1
    if isinstance(v, bool):
        return 8
    if isinstance(v, (int, float, Decimal128)):
        return 2
    if isinstance(v, str):
        return 3
    if isinstance(v, dict):
        return 4
    if isinstance(v, list):
        return 5
    if isinstance(v, Binary):
        return 6
    if isinstance(v, ObjectId):
        return 7
    if isinstance(v, DateTime):
        return 9
    if isinstance(v, Timestamp):
        return 10
    return 11


def _key(v):
    c = _type_class(v)
    if c == 2:
        return (c, float(_decimal128_text(v)) if isinstance(v, Decimal128) else v)
    if c == 3:
        return (c, v.encode("utf-8"))
    if c == 4:
        return (c, [(k, _key(x)) for k, x in v.items()])
    if c == 5:
        return (c, [_key(x) for x in v])
    if c == 6:
        return (c, (len(v.data), v.subtype, v.data))
    if c == 7:
        return (c, v.raw)
    if c == 8:
        return (c, v)
    if c == 9:
        return (c, v.ms)
    if c == 10:
        return (c, (v.t, v.i))
    return (c, 0)


def compare(a, b):
    ka, kb = _key(a), _key(b)
    return (ka > kb) - (ka < kb)


MISSING = object()


def _get(doc, path):
    cur = doc
    for part in path.split("."):
        if isinstance(cur, dict) and part in cur:
            cur = cur[part]
        else:
            return MISSING
    return cur


def _candidates(value):
    if isinstance(value, list):
        return [value] + value
    return [value]


def _op_matches(op, arg, value):
    if op == "$exists":
        return (value is not MISSING) == bool(arg)
    if op == "$ne":
        return not _op_matches("$eq", arg, value)
    if op == "$nin":
        return not _op_matches("$in", arg, value)
    if op == "$in":
        return any(_op_matches("$eq", a, value) for a in arg)
    present = None if value is MISSING else value
    for v in _candidates(present):
        if op == "$eq":
            if _type_class(v) == _type_class(arg) and compare(v, arg) == 0:
                return True
            continue
        if _type_class(v) != _type_class(arg):
            continue
        c = compare(v, arg)
        if (op == "$gt" and c > 0) or (op == "$gte" and c >= 0) or (op == "$lt" and c < 0) or \
                (op == "$lte" and c <= 0):
            return True
    return False


class QueryError(Exception):
    pass


def matches(doc, query):
    for key, cond in query.items():
        if key in ("$and", "$or", "$nor"):
            if not isinstance(cond, list) or not cond:
                raise QueryError("%s must be a nonempty array" % key)
            results = [matches(doc, q) for q in cond]
            ok = all(results) if key == "$and" else any(results)
            if key == "$nor":
                ok = not any(results)
            if not ok:
                return False
            continue
        if key.startswith("$"):
            raise QueryError("unknown top level operator: %s" % key)
        value = _get(doc, key)
        if isinstance(cond, dict) and cond and all(k.startswith("$") for k in cond):
            for op, arg in cond.items():
                if op not in ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$exists"):
                    raise QueryError("unknown operator: %s" % op)
                if not _op_matches(op, arg, value):
                    return False
        elif not _op_matches("$eq", cond, value):
            return False
    return True


def _sort_docs(docs, spec):
    import functools

    def cmp(a, b):
        for field, direction in spec.items():
            va, vb = _get(a, field), _get(b, field)
            c = compare(None if va is MISSING else va, None if vb is MISSING else vb)
            if c:
                return c if direction >= 0 else -c
        return 0
    return sorted(docs, key=functools.cmp_to_key(cmp))


def _project(doc, projection):
    if not projection:
        return doc
    include = [k for k, v in projection.items() if v and k != "_id"]
    if include:
        out = {}
        if projection.get("_id", 1) and "_id" in doc:
            out["_id"] = doc["_id"]
        for k in include:
            if k in doc:
                out[k] = doc[k]
        return out
    return {k: v for k, v in doc.items() if projection.get(k, 1)}


# ---- server ------------------------------------------------------------------

class Store:
    def __init__(self, log_path):
        self.collections = {}
        self.cursors = {}
        self.ids = itertools.count(1000)
        self.lock = threading.Lock()
        self.log_path = log_path

    def load(self, spec):
        ns, path = spec.split("=", 1)
        if "." not in ns:
            raise SystemExit("--data wants DB.COLL=FILE: %s" % spec)
        docs = self.collections.setdefault(ns, [])
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    docs.append(from_ext(json.loads(line)))

    def log(self, name, db, body):
        if not self.log_path:
            return
        line = json.dumps({"command": name, "db": db, "body": to_ext(body)}, sort_keys=False)
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def hello(self):
        now = int(datetime.datetime.now(datetime.timezone.utc).timestamp() * 1000)
        return {"helloOk": True, "ismaster": True, "isWritablePrimary": True, "maxBsonObjectSize": 16777216,
                "maxMessageSizeBytes": MAX_MESSAGE, "maxWriteBatchSize": 100000, "localTime": DateTime(now),
                "logicalSessionTimeoutMinutes": 30, "connectionId": 1, "minWireVersion": 0,
                "maxWireVersion": 17, "readOnly": False, "ok": 1.0}

    def command(self, body):
        if not body:
            return {"ok": 0.0, "errmsg": "empty command", "code": 59, "codeName": "CommandNotFound"}
        name = next(iter(body))
        db = body.get("$db", "admin")
        self.log(name, db, body)
        lname = name.lower()
        if lname in ("hello", "ismaster"):
            return self.hello()
        if lname == "ping":
            return {"ok": 1.0}
        if lname == "buildinfo":
            return {"version": "6.0.0", "versionArray": [6, 0, 0, 0], "maxBsonObjectSize": 16777216, "ok": 1.0}
        if lname == "endsessions":
            return {"ok": 1.0}
        if lname == "find":
            return self.find(db, body)
        if lname == "getmore":
            return self.get_more(db, body)
        if lname == "killcursors":
            ids = body.get("cursors", [])
            with self.lock:
                for i in ids:
                    self.cursors.pop(int(i), None)
            return {"cursorsKilled": ids, "cursorsNotFound": [], "cursorsAlive": [], "cursorsUnknown": [],
                    "ok": 1.0}
        return {"ok": 0.0, "errmsg": "no such command: '%s'" % name, "code": 59, "codeName": "CommandNotFound"}

    def find(self, db, body):
        ns = "%s.%s" % (db, body["find"])
        try:
            docs = [d for d in self.collections.get(ns, []) if matches(d, body.get("filter", {}))]
        except QueryError as e:
            return {"ok": 0.0, "errmsg": str(e), "code": 2, "codeName": "BadValue"}
        if body.get("sort"):
            docs = _sort_docs(docs, body["sort"])
        skip = int(body.get("skip", 0) or 0)
        limit = int(body.get("limit", 0) or 0)
        docs = docs[skip:]
        if limit:
            docs = docs[:abs(limit)]
        docs = [_project(d, body.get("projection")) for d in docs]
        batch = int(body.get("batchSize", 101) or 101)
        if body.get("singleBatch") or (limit and limit < 0):
            batch = len(docs)
        first, rest = docs[:batch], docs[batch:]
        cursor_id = 0
        if rest:
            with self.lock:
                cursor_id = next(self.ids)
                self.cursors[cursor_id] = (ns, rest)
        return {"cursor": {"firstBatch": first, "id": Int64(cursor_id), "ns": ns}, "ok": 1.0}

    def get_more(self, db, body):
        cursor_id = int(body["getMore"])
        with self.lock:
            entry = self.cursors.pop(cursor_id, None)
        if entry is None:
            return {"ok": 0.0, "errmsg": "cursor id %d not found" % cursor_id, "code": 43,
                    "codeName": "CursorNotFound"}
        ns, rest = entry
        batch = int(body.get("batchSize", 0) or 0) or len(rest)
        now, rest = rest[:batch], rest[batch:]
        if rest:
            with self.lock:
                self.cursors[cursor_id] = (ns, rest)
        else:
            cursor_id = 0
        return {"cursor": {"nextBatch": now, "id": Int64(cursor_id), "ns": ns}, "ok": 1.0}


def _read_exact(sock_file, n):
    data = sock_file.read(n)
    if data is None or len(data) < n:
        raise EOFError
    return data


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        store = self.server.store
        self.connection.settimeout(300)
        while True:
            try:
                header = _read_exact(self.rfile, 16)
                length, request_id, _, opcode = struct.unpack("<iiii", header)
                if length < 16 or length > MAX_MESSAGE:
                    return
                payload = _read_exact(self.rfile, length - 16)
            except (EOFError, OSError, socket.timeout):
                return
            try:
                if opcode == OP_MSG:
                    reply = self.op_msg(store, payload)
                    self.send(OP_MSG, request_id, struct.pack("<I", 0) + b"\x00" + encode_document(reply))
                elif opcode == OP_QUERY:
                    reply = self.op_query(store, payload)
                    body = struct.pack("<iqii", 0, 0, 0, 1) + encode_document(reply)
                    self.send(OP_REPLY, request_id, body)
                else:
                    return
            except (BSONError, struct.error, KeyError, ValueError, TypeError) as e:
                err = {"ok": 0.0, "errmsg": "stand-in: %s" % e, "code": 2, "codeName": "BadValue"}
                self.send(OP_MSG, request_id, struct.pack("<I", 0) + b"\x00" + encode_document(err))

    def send(self, opcode, response_to, body):
        header = struct.pack("<iiii", 16 + len(body), next(self.server.request_ids), response_to, opcode)
        self.wfile.write(header + body)
        self.wfile.flush()

    @staticmethod
    def op_msg(store, payload):
        (flags,) = struct.unpack_from("<I", payload, 0)
        end = len(payload) - (4 if flags & 1 else 0)
        pos, body = 4, None
        sequences = {}
        while pos < end:
            kind = payload[pos]
            pos += 1
            if kind == 0:
                body, pos = decode_document(payload, pos)
            elif kind == 1:
                (size,) = struct.unpack_from("<i", payload, pos)
                stop = pos + size
                ident, p = _cstring(payload, pos + 4)
                docs = []
                while p < stop:
                    doc, p = decode_document(payload, p)
                    docs.append(doc)
                sequences[ident] = docs
                pos = stop
            else:
                raise BSONError("unknown section kind %d" % kind)
        if body is None:
            raise BSONError("no body section")
        body.update(sequences)
        return store.command(body)

    @staticmethod
    def op_query(store, payload):
        ns, pos = _cstring(payload, 4)
        pos += 8  # numberToSkip, numberToReturn
        query, _ = decode_document(payload, pos)
        if "$query" in query:
            query = query["$query"]
        query = dict(query)
        query.setdefault("$db", ns.split(".", 1)[0])
        return store.command(query)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--data", action="append", default=[])
    ap.add_argument("--log")
    args = ap.parse_args()
    store = Store(args.log)
    for spec in args.data:
        store.load(spec)
    srv = Server(("127.0.0.1", args.port), Handler)
    srv.store = store
    srv.request_ids = itertools.count(1)
    print("listening on %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

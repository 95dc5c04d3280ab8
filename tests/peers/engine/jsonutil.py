"""JSON writing and the engines' `filter_path` response filtering."""

import fnmatch
import json

from vectors import json_default

_MISSING = object()


def dumps(obj, pretty=False):
    if pretty:
        return (json.dumps(obj, ensure_ascii=False, indent=2, default=json_default) + "\n").encode("utf-8")
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), default=json_default).encode("utf-8")


def _match(seg, key):
    if seg == "*":
        return True
    if "*" in seg:
        return fnmatch.fnmatchcase(key, seg)
    return seg == key


def _include(value, patterns):
    """Keeps what the patterns select; answers _MISSING when nothing is."""
    if any(not p for p in patterns):
        return value
    if isinstance(value, dict):
        out = {}
        for key, sub in value.items():
            nxt = []
            for p in patterns:
                if p[0] == "**":
                    nxt.append(p)          # ** consumes this key
                    if len(p) > 1 and _match(p[1], key):
                        nxt.append(p[2:])
                elif _match(p[0], key):
                    nxt.append(p[1:])
            if not nxt:
                continue
            kept = _include(sub, nxt) if all(nxt) else sub
            if kept is not _MISSING:
                out[key] = kept
        return out if out else _MISSING
    if isinstance(value, list):
        out = [v for v in (_include(x, patterns) for x in value) if v is not _MISSING]
        return out if out else _MISSING
    return _MISSING


def _exclude(value, patterns):
    if isinstance(value, dict):
        out = {}
        for key, sub in value.items():
            nxt = []
            drop = False
            for p in patterns:
                if p[0] == "**":
                    nxt.append(p)
                    if len(p) > 1 and _match(p[1], key):
                        if len(p) == 2:
                            drop = True
                        nxt.append(p[2:])
                elif _match(p[0], key):
                    if len(p) == 1:
                        drop = True
                    nxt.append(p[1:])
            if drop:
                continue
            nxt = [p for p in nxt if p]
            out[key] = _exclude(sub, nxt) if nxt else sub
        return out
    if isinstance(value, list):
        return [_exclude(x, patterns) for x in value]
    return value


def filter_path(obj, spec):
    """Applies a comma-separated filter_path expression to an answer."""
    includes, excludes = [], []
    for raw in spec.split(","):
        raw = raw.strip()
        if not raw:
            continue
        if raw.startswith("-"):
            excludes.append(raw[1:].split("."))
        else:
            includes.append(raw.split("."))
    out = obj
    if includes:
        out = _include(obj, includes)
        if out is _MISSING:
            out = {}
    if excludes:
        out = _exclude(out, excludes)
    return out

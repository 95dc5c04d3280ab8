"""Aggregations over the documents a search matched.

Documents travel as (ctx, sdoc) pairs, ctx being the query context of the
document's index (or of one nested path of it).
"""

import math
import re

import dates
import query as q
from errors import EngineError, parsing

BUCKET_AGGS = {"terms", "filter", "filters", "histogram", "date_histogram", "range",
               "date_range", "nested", "reverse_nested", "missing", "global", "sampler",
               "significant_terms", "composite", "auto_date_histogram"}
PIPELINES = {"derivative", "sum_bucket", "avg_bucket", "max_bucket", "min_bucket",
             "cumulative_sum", "bucket_script", "bucket_selector", "bucket_sort", "stats_bucket"}


class AggContext:
    def __init__(self, engine, all_docs, targets, now, query_obj):
        self.engine = engine
        self.all_docs = all_docs
        self.targets = targets
        self.now = now
        self.query_obj = query_obj
        self.flavour = engine.flavour


def _text_error(field):
    return EngineError(400, "illegal_argument_exception",
                       "Text fields are not optimised for operations that require per-document "
                       "field data like aggregations and sorting, so these operations are "
                       "disabled by default. Please use a keyword field instead. Alternatively, "
                       "set fielddata=true on [%s] in order to load field data by uninverting "
                       "the inverted index. Note that this can use significant memory." % field)


class _Field:
    """Field access for one aggregation: values per document and key formatting."""

    def __init__(self, body, docs, name="field"):
        self.name = body.get(name)
        self.missing = body.get("missing")
        self.kind = None
        self.fmt = body.get("format")
        self.info_fmt = None
        self.script = body.get("script")
        seen = set()
        for ctx, _ in docs:
            if id(ctx.mapping) in seen:
                continue
            seen.add(id(ctx.mapping))
            info = ctx.mapping.field(self.name) if self.name else None
            if info is None:
                continue
            if info.kind == "text" and not info.fielddata:
                raise _text_error(self.name)
            if info.kind == "vector":
                raise EngineError(400, "illegal_argument_exception",
                                  "Field [%s] of type [%s] is not supported for aggregation"
                                  % (self.name, info.type))
            self.kind = info.kind
            self.info_fmt = info.fmt
        if self.name is None and self.script is None:
            raise parsing("Required one of fields [field, script], but none were specified.")

    def values(self, ctx, sdoc):
        if self.script is not None:
            import scripts
            prog = scripts.compile_expression(self.script)
            v = scripts.run_score(prog, (self.script.get("params") if isinstance(
                self.script, dict) else None) or {}, ctx, sdoc, 0.0)
            return [v]
        vs = sdoc.fields.get(q._real_path(ctx, self.name))
        if not vs:
            if self.missing is not None:
                return [self._convert_missing()]
            return []
        return vs

    def _convert_missing(self):
        m = self.missing
        if self.kind == "date":
            try:
                return dates.parse_date(m, self.info_fmt)
            except ValueError:
                return m
        if self.kind in ("long",) and isinstance(m, (int, float)):
            return int(m)
        if self.kind == "double" and isinstance(m, (int, float)):
            return float(m)
        return m

    def key(self, v):
        if isinstance(v, bool):
            return 1 if v else 0
        if self.kind == "double" and isinstance(v, int):
            return float(v)
        return v

    def key_as_string(self, v):
        if self.kind == "date":
            return dates.format_date(v, self.fmt or self.info_fmt)
        if self.kind == "boolean":
            return "true" if v else "false"
        return None


def _sub(body):
    return body.get("aggs", body.get("aggregations"))


def run(spec, docs, sctx):
    if not isinstance(spec, dict):
        raise parsing("Expected [START_OBJECT] under [aggs], but got a [%s]" % type(spec).__name__)
    out = {}
    pipelines = []
    for name, body in spec.items():
        if not isinstance(body, dict):
            raise parsing("Expected [START_OBJECT] under [%s], but got a [VALUE_STRING] in [%s]"
                          % (name, name))
        kinds = [k for k in body if k not in ("aggs", "aggregations", "meta")]
        if len(kinds) != 1:
            if not kinds:
                raise parsing("Missing definition for aggregation [%s]" % name)
            raise parsing("Found two aggregation type definitions in [%s]: [%s] and [%s]"
                          % (name, kinds[0], kinds[1]))
        kind = kinds[0]
        if kind in PIPELINES:
            pipelines.append((name, kind, body[kind]))
            out[name] = None
            continue
        fn = AGGS.get(kind)
        if fn is None:
            raise parsing("Unknown aggregation type [%s]" % kind if sctx.flavour.es_major >= 7
                          else "Could not find aggregator type [%s] in [%s]" % (kind, name))
        if not isinstance(body[kind], dict):
            raise parsing("Expected [START_OBJECT] under [%s], but got a [VALUE_STRING] in [%s]"
                          % (kind, name))
        result = fn(body[kind], docs, _sub(body), sctx)
        if "meta" in body:
            result["meta"] = body["meta"]
        out[name] = result
    for name, kind, body in pipelines:
        if kind in ("sum_bucket", "avg_bucket", "max_bucket", "min_bucket", "stats_bucket"):
            out[name] = _sibling_pipeline(kind, body, out)
        else:
            del out[name]
    return out


def _run_sub(sub, docs, sctx, bucket):
    if sub:
        bucket.update(run(sub, docs, sctx))
    return bucket


def _resolve_path(bucket, path):
    """Value of a buckets_path such as "_count", "the_sum" or "stats.avg" in one bucket."""
    if path == "_count":
        return bucket.get("doc_count")
    if path == "_key":
        return bucket.get("key")
    head, _, rest = path.partition(".")
    if ">" in head:
        head, _, deeper = path.partition(">")
        agg = bucket.get(head)
        return _resolve_path(agg, deeper) if isinstance(agg, dict) else None
    agg = bucket.get(head)
    if not isinstance(agg, dict):
        return None
    if rest:
        if "values" in agg and isinstance(agg["values"], dict):
            return agg["values"].get(rest)
        return agg.get(rest)
    if "value" in agg:
        return agg["value"]
    return agg.get("doc_count")


def _sibling_pipeline(kind, body, siblings):
    path = body.get("buckets_path", "")
    head, _, rest = path.partition(">")
    agg = siblings.get(head)
    if not isinstance(agg, dict) or "buckets" not in agg:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: No aggregation found for path [%s];" % path)
    buckets = agg["buckets"]
    buckets = list(buckets.values()) if isinstance(buckets, dict) else buckets
    vals = []
    keys = []
    for b in buckets:
        v = _resolve_path(b, rest or "_count")
        if v is None:
            continue
        vals.append(float(v))
        keys.append(b.get("key_as_string", b.get("key")))
    if kind == "sum_bucket":
        return {"value": sum(vals)}
    if kind == "avg_bucket":
        return {"value": sum(vals) / len(vals) if vals else None}
    if kind == "stats_bucket":
        return {"count": len(vals), "min": min(vals) if vals else None,
                "max": max(vals) if vals else None,
                "avg": sum(vals) / len(vals) if vals else None, "sum": sum(vals)}
    if not vals:
        return {"value": None, "keys": []}
    best = max(vals) if kind == "max_bucket" else min(vals)
    return {"value": best, "keys": [str(k) for k, v in zip(keys, vals) if v == best]}


def _parent_pipelines(sub, buckets):
    """derivative / cumulative_sum / bucket_script / bucket_selector inside a histogram."""
    if not sub:
        return buckets
    for name, body in sub.items():
        kinds = [k for k in body if k not in ("aggs", "aggregations", "meta")]
        if not kinds or kinds[0] not in PIPELINES:
            continue
        kind = kinds[0]
        spec = body[kind]
        if kind == "derivative":
            prev = None
            for b in buckets:
                cur = _resolve_path(b, spec.get("buckets_path", "_count"))
                if prev is not None and cur is not None:
                    b[name] = {"value": float(cur) - float(prev)}
                prev = cur
        elif kind == "cumulative_sum":
            total = 0.0
            for b in buckets:
                cur = _resolve_path(b, spec.get("buckets_path", "_count"))
                total += float(cur or 0)
                b[name] = {"value": total}
        elif kind in ("bucket_script", "bucket_selector"):
            import scripts
            paths = spec.get("buckets_path", {})
            prog = scripts.compile_expression(spec.get("script", ""))
            kept = []
            for b in buckets:
                params = {k: _resolve_path(b, p) for k, p in paths.items()}
                env_params = dict(params)
                v = scripts.run_score(prog, env_params, None, None, 0.0)
                if kind == "bucket_script":
                    b[name] = {"value": v}
                    kept.append(b)
                elif v:
                    kept.append(b)
            buckets[:] = kept
        elif kind == "bucket_sort":
            frm = int(spec.get("from", 0))
            size = spec.get("size")
            buckets[:] = buckets[frm:frm + int(size) if size is not None else None]
    return buckets


# -- bucket aggregations -------------------------------------------------------

def _include_filter(body):
    inc = body.get("include")
    exc = body.get("exclude")

    def make(spec):
        if spec is None:
            return None
        if isinstance(spec, list):
            wanted = set(str(x) for x in spec) | set(spec)
            return lambda v: v in wanted or str(v) in wanted
        if isinstance(spec, dict):
            part = int(spec.get("partition", 0))
            num = int(spec.get("num_partitions", 1))
            import zlib
            return lambda v: zlib.crc32(str(v).encode()) % num == part
        rx = re.compile(str(spec), re.S)
        return lambda v: rx.fullmatch(str(v)) is not None
    i, e = make(inc), make(exc)
    if i is None and e is None:
        return None
    return lambda v: (i is None or i(v)) and (e is None or not e(v))


def _order_spec(body):
    order = body.get("order")
    if order is None:
        return [("_count", "desc"), ("_key", "asc")]
    items = order if isinstance(order, list) else [order]
    out = []
    for item in items:
        for k, v in item.items():
            out.append(("_key" if k == "_term" else k, str(v).lower()))
    if not any(k == "_key" for k, _ in out):
        out.append(("_key", "asc"))
    return out


def _sort_buckets(buckets, order):
    for key, direction in reversed(order):
        def k(b, key=key):
            if key == "_count":
                return b["doc_count"]
            if key == "_key":
                v = b["key"]
                return (0, v) if isinstance(v, (int, float)) else (1, str(v))
            v = _resolve_path(b, key)
            return float("-inf") if v is None else v
        buckets.sort(key=k, reverse=direction == "desc")
    return buckets


def agg_terms(body, docs, sub, sctx):
    field = _Field(body, docs)
    size = int(body.get("size", 10))
    min_count = int(body.get("min_doc_count", 1))
    keep = _include_filter(body)
    groups = {}
    for ctx, sdoc in docs:
        seen = set()
        for v in field.values(ctx, sdoc):
            if isinstance(v, list):
                continue
            k = field.key(v)
            if k in seen:
                continue
            seen.add(k)
            if keep is not None and not keep(k if field.kind != "boolean" else
                                             ("true" if k else "false")):
                continue
            groups.setdefault(k, []).append((ctx, sdoc))
    if min_count == 0 and field.name:
        for ctx, _ in sctx.all_docs or [(q.Ctx(idx, idx.seg), None) for idx, _ in sctx.targets]:
            plist = ctx.seg.postings.get(q._real_path(ctx, field.name)) or {}
            for term in plist:
                k = field.key(term)
                if k not in groups and (keep is None or keep(k)):
                    groups[k] = []
    buckets = []
    for k, members in groups.items():
        if len(members) < min_count:
            continue
        b = {"key": k}
        ks = field.key_as_string(k)
        if ks is not None:
            b["key_as_string"] = ks
        b["doc_count"] = len(members)
        b["_members"] = members
        buckets.append(b)
    order = _order_spec(body)
    needs_sub = any(k not in ("_count", "_key") for k, _ in order)
    if needs_sub:
        for b in buckets:
            _run_sub(sub, b["_members"], sctx, b)
    _sort_buckets(buckets, order)
    shown = buckets[:size]
    other = sum(b["doc_count"] for b in buckets[size:])
    for b in shown:
        members = b.pop("_members")
        if not needs_sub:
            _run_sub(sub, members, sctx, b)
    for b in buckets[size:]:
        b.pop("_members", None)
    return {"doc_count_error_upper_bound": 0, "sum_other_doc_count": other, "buckets": shown}


def _filter_docs(query_obj, docs):
    """The documents of `docs` that a query matches (evaluated once per index)."""
    cache = {}
    kept = []
    for ctx, sdoc in docs:
        allowed = cache.get(id(ctx))
        if allowed is None:
            allowed = cache[id(ctx)] = q.evaluate(query_obj, ctx)
        if sdoc.num in allowed:
            kept.append((ctx, sdoc))
    return kept


def agg_filter(body, docs, sub, sctx):
    kept = _filter_docs(body, docs)
    return _run_sub(sub, kept, sctx, {"doc_count": len(kept)})


def agg_filters(body, docs, sub, sctx):
    filters = body.get("filters", {})
    keyed = isinstance(filters, dict)
    items = sorted(filters.items()) if keyed else list(enumerate(filters))
    matched_any = set()
    out_buckets = {} if keyed and body.get("keyed", True) else []
    for name, f in items:
        kept = _filter_docs(f, docs)
        matched_any.update((id(ctx), sdoc.num) for ctx, sdoc in kept)
        b = _run_sub(sub, kept, sctx, {"doc_count": len(kept)})
        if isinstance(out_buckets, dict):
            out_buckets[name] = b
        else:
            if keyed:
                b = dict({"key": name}, **b)
            out_buckets.append(b)
    if body.get("other_bucket") or body.get("other_bucket_key"):
        rest = [(c, d) for c, d in docs if (id(c), d.num) not in matched_any]
        b = _run_sub(sub, rest, sctx, {"doc_count": len(rest)})
        key = body.get("other_bucket_key", "_other_")
        if isinstance(out_buckets, dict):
            out_buckets[key] = b
        else:
            out_buckets.append(b)
    return {"buckets": out_buckets}


def _histogram_common(body, docs, sub, sctx, key_of, next_key, fmt_key, bounds, kind):
    field = _Field(body, docs)
    min_count = int(body.get("min_doc_count", 0))
    groups = {}
    for ctx, sdoc in docs:
        seen = set()
        for v in field.values(ctx, sdoc):
            if isinstance(v, (bool, str)) or v is None:
                continue
            k = key_of(v)
            if k in seen:
                continue
            seen.add(k)
            groups.setdefault(k, []).append((ctx, sdoc))
    keys = sorted(groups)
    if min_count == 0:
        lo = keys[0] if keys else None
        hi = keys[-1] if keys else None
        if bounds is not None:
            blo, bhi = bounds
            if blo is not None:
                blo = key_of(blo)
                lo = blo if lo is None or blo < lo else lo
            if bhi is not None:
                bhi = key_of(bhi)
                hi = bhi if hi is None or bhi > hi else hi
        if lo is not None:
            filled = []
            k = lo
            guard = 0
            while k <= hi and guard < 100000:
                filled.append(k)
                k = next_key(k)
                guard += 1
            keys = filled
    buckets = []
    for k in keys:
        members = groups.get(k, [])
        if len(members) < min_count:
            continue
        b = {}
        label = fmt_key(k, field)
        if kind == "date":
            b["key_as_string"] = label
            b["key"] = k
        else:
            b["key"] = k
            if label is not None:
                b["key_as_string"] = label
        b["doc_count"] = len(members)
        _run_sub(sub, members, sctx, b)
        buckets.append(b)
    order = body.get("order")
    if order is not None:
        _sort_buckets(buckets, _order_spec(body))
    _parent_pipelines(sub, buckets)
    if body.get("keyed"):
        return {"buckets": {str(b.get("key_as_string", b["key"])): b for b in buckets}}
    return {"buckets": buckets}


def agg_histogram(body, docs, sub, sctx):
    interval = float(body.get("interval", 0))
    if interval <= 0:
        raise EngineError(400, "illegal_argument_exception",
                          "[interval] must be >0 for histogram aggregation [histogram]")
    offset = float(body.get("offset", 0))

    def key_of(v):
        return math.floor((float(v) - offset) / interval) * interval + offset

    eb = body.get("extended_bounds") or {}
    bounds = (eb.get("min"), eb.get("max")) if eb else None
    return _histogram_common(body, docs, sub, sctx, key_of, lambda k: k + interval,
                             lambda k, f: None, bounds, "number")


_FIXED = re.compile(r"^(\d+)(ms|s|m|h|d)$")


def agg_date_histogram(body, docs, sub, sctx):
    fl = sctx.flavour
    if fl.es_major >= 8 and "interval" in body:
        raise EngineError(400, "x_content_parse_exception",
                          "[1:1] [date_histogram] unknown field [interval]")
    if fl.es_major <= 6 and ("calendar_interval" in body or "fixed_interval" in body):
        which = "calendar_interval" if "calendar_interval" in body else "fixed_interval"
        raise parsing("[date_histogram] unknown field [%s], parser not found" % which)
    tz = dates.tz_of(body.get("time_zone")) if body.get("time_zone") else dates.UTC
    offset = body.get("offset", 0)
    offset_ms = dates.parse_time_value(offset.lstrip("+")) if isinstance(offset, str) and \
        not offset.startswith("-") else (-dates.parse_time_value(offset[1:]) if isinstance(
            offset, str) else int(offset))
    cal = body.get("calendar_interval")
    fixed = body.get("fixed_interval")
    legacy = body.get("interval")
    unit = None
    step = None
    if cal is not None:
        unit = dates.calendar_unit(cal)
        if unit is None:
            raise EngineError(400, "illegal_argument_exception",
                              "The supplied interval [%s] could not be parsed as a calendar "
                              "interval." % cal)
    elif fixed is not None:
        m = _FIXED.match(str(fixed))
        if not m:
            raise EngineError(400, "illegal_argument_exception",
                              "failed to parse setting [date_histogram.fixedInterval] with value "
                              "[%s] as a time value: unit is missing or unrecognized" % fixed)
        step = dates.parse_time_value(fixed)
    elif legacy is not None:
        unit = dates.calendar_unit(str(legacy))
        if unit is None:
            try:
                step = dates.parse_time_value(legacy)
            except ValueError:
                raise EngineError(400, "illegal_argument_exception",
                                  "Unable to parse interval [%s]" % legacy)
    else:
        raise EngineError(400, "illegal_argument_exception",
                          "Invalid interval specified, must be non-null and non-empty")

    def tzoff(ms):
        return int(dates.from_ms(ms, tz).utcoffset().total_seconds() * 1000)

    if unit is not None:
        def key_of(v):
            return dates.round_down(int(v) - offset_ms, unit, tz) + offset_ms

        def next_key(k):
            return dates.add_units(k - offset_ms, 1, unit, tz) + offset_ms
    else:
        def key_of(v):
            v = int(v)
            off = tzoff(v)
            return (v + off - offset_ms) // step * step - off + offset_ms

        def next_key(k):
            return k + step

    field_fmt = body.get("format")

    def fmt_key(k, field):
        return dates.format_date(k, field_fmt or field.info_fmt, tz)

    eb = body.get("extended_bounds") or {}
    bounds = None
    if eb:
        def conv(x):
            if x is None:
                return None
            return dates.date_math(x, field_fmt, now=sctx.now)
        bounds = (conv(eb.get("min")), conv(eb.get("max")))
    return _histogram_common(body, docs, sub, sctx, key_of, next_key, fmt_key, bounds, "date")


def _range_common(body, docs, sub, sctx, is_date):
    field = _Field(body, docs)
    ranges = body.get("ranges")
    if not ranges:
        raise EngineError(400, "illegal_argument_exception",
                          "No [ranges] specified for the [range] aggregation")
    fmt = body.get("format") or field.info_fmt
    tz = dates.tz_of(body.get("time_zone")) if body.get("time_zone") else dates.UTC
    keyed = body.get("keyed", False)
    buckets = []
    for r in ranges:
        lo, hi = r.get("from"), r.get("to")
        if is_date:
            lo = dates.date_math(lo, fmt, tz=tz, now=sctx.now) if lo is not None else None
            hi = dates.date_math(hi, fmt, tz=tz, now=sctx.now) if hi is not None else None
        else:
            lo = float(lo) if lo is not None else None
            hi = float(hi) if hi is not None else None
        members = []
        for ctx, sdoc in docs:
            for v in field.values(ctx, sdoc):
                if isinstance(v, (bool, str)):
                    continue
                if (lo is None or v >= lo) and (hi is None or v < hi):
                    members.append((ctx, sdoc))
                    break
        if is_date:
            lo_s = dates.format_date(lo, fmt, tz) if lo is not None else None
            hi_s = dates.format_date(hi, fmt, tz) if hi is not None else None
            key = r.get("key") or "%s-%s" % (lo_s or "*", hi_s or "*")
            b = {"key": key}
            if lo is not None:
                b["from"] = float(lo)
                b["from_as_string"] = lo_s
            if hi is not None:
                b["to"] = float(hi)
                b["to_as_string"] = hi_s
        else:
            key = r.get("key") or "%s-%s" % (repr(lo) if lo is not None else "*",
                                             repr(hi) if hi is not None else "*")
            b = {"key": key}
            if lo is not None:
                b["from"] = lo
            if hi is not None:
                b["to"] = hi
        b["doc_count"] = len(members)
        _run_sub(sub, members, sctx, b)
        buckets.append(b)
    if keyed:
        out = {}
        for b in buckets:
            out[b.pop("key")] = b
        return {"buckets": out}
    return {"buckets": buckets}


def agg_range(body, docs, sub, sctx):
    return _range_common(body, docs, sub, sctx, False)


def agg_date_range(body, docs, sub, sctx):
    return _range_common(body, docs, sub, sctx, True)


def agg_nested(body, docs, sub, sctx):
    path = body.get("path")
    out = []
    subctx = {}
    for ctx, sdoc in docs:
        info = ctx.mapping.flat.get(path)
        if info is None or info.kind != "nested":
            continue
        c = subctx.get(id(ctx.index))
        if c is None:
            c = subctx[id(ctx.index)] = ctx.sub(path)
        for n in (sdoc.nested_nums or {}).get(path, []):
            nd = c.seg.docs.get(n)
            if nd is not None:
                out.append((c, nd))
    return _run_sub(sub, out, sctx, {"doc_count": len(out)})


def agg_reverse_nested(body, docs, sub, sctx):
    out = []
    seen = set()
    roots = {}
    for ctx, sdoc in docs:
        if sdoc.parent is None:
            key = (id(ctx.index), sdoc.num)
            if key not in seen:
                seen.add(key)
                out.append((ctx, sdoc))
            continue
        root = roots.get(id(ctx.index))
        if root is None:
            root = roots[id(ctx.index)] = q.Ctx(ctx.index, ctx.index.seg, now=ctx.now)
        key = (id(ctx.index), sdoc.parent)
        pd = root.seg.docs.get(sdoc.parent)
        if pd is not None and key not in seen:
            seen.add(key)
            out.append((root, pd))
    return _run_sub(sub, out, sctx, {"doc_count": len(out)})


def agg_missing(body, docs, sub, sctx):
    field = body.get("field")
    kept = [(c, d) for c, d in docs if not d.fields.get(q._real_path(c, field))]
    return _run_sub(sub, kept, sctx, {"doc_count": len(kept)})


def agg_global(body, docs, sub, sctx):
    everything = []
    for idx, _ in sctx.targets:
        ctx = q.Ctx(idx, idx.seg, now=sctx.now)
        everything.extend((ctx, d) for d in idx.seg.docs.values())
    return _run_sub(sub, everything, sctx, {"doc_count": len(everything)})


def agg_sampler(body, docs, sub, sctx):
    size = int(body.get("shard_size", 100))
    kept = docs[:size]
    return _run_sub(sub, kept, sctx, {"doc_count": len(kept)})


def agg_composite(body, docs, sub, sctx):
    sources = body.get("sources", [])
    size = int(body.get("size", 10))
    after = body.get("after")
    specs = []
    for src in sources:
        (name, spec), = src.items()
        (kind, opts), = spec.items()
        specs.append((name, kind, opts, _Field(opts, docs)))
    groups = {}
    for ctx, sdoc in docs:
        combos = [()]
        for name, kind, opts, field in specs:
            vals = field.values(ctx, sdoc)
            if kind == "date_histogram":
                iv = opts.get("calendar_interval") or opts.get("fixed_interval") or \
                    opts.get("interval")
                unit = dates.calendar_unit(str(iv))
                vals = [dates.round_down(v, unit) if unit else v // dates.parse_time_value(iv)
                        * dates.parse_time_value(iv) for v in vals]
            elif kind == "histogram":
                iv = float(opts.get("interval", 1))
                vals = [math.floor(v / iv) * iv for v in vals]
            if not vals:
                vals = [None] if opts.get("missing_bucket") else []
            combos = [c + (field.key(v),) for c in combos for v in set(vals)]
        for c in combos:
            groups.setdefault(c, []).append((ctx, sdoc))
    keys = sorted(groups, key=lambda c: [(0, x) if x is not None else (-1, 0) for x in c])
    if after is not None:
        ak = tuple(after.get(n) for n, _, _, _ in specs)
        keys = [k for k in keys if [(0, x) if x is not None else (-1, 0) for x in k] >
                [(0, x) if x is not None else (-1, 0) for x in ak]]
    buckets = []
    for k in keys[:size]:
        b = {"key": {n: v for (n, _, _, _), v in zip(specs, k)}, "doc_count": len(groups[k])}
        _run_sub(sub, groups[k], sctx, b)
        buckets.append(b)
    out = {}
    if buckets:
        out["after_key"] = buckets[-1]["key"]
    out["buckets"] = buckets
    return out


# -- metrics -------------------------------------------------------------------

def _numbers(body, docs):
    field = _Field(body, docs)
    vals = []
    for ctx, sdoc in docs:
        for v in field.values(ctx, sdoc):
            if isinstance(v, bool):
                vals.append(1.0 if v else 0.0)
            elif isinstance(v, (int, float)):
                vals.append(float(v))
            elif isinstance(v, str) and field.kind in (None,):
                continue
            elif isinstance(v, str):
                if field.kind == "keyword":
                    raise EngineError(400, "illegal_argument_exception",
                                      "Field [%s] of type [keyword] is not supported for "
                                      "aggregation [%s]" % (field.name, "metric"))
    return field, vals


def _with_string(out, field, value):
    if value is not None and field.kind == "date":
        out["value_as_string"] = dates.format_date(int(value), field.fmt or field.info_fmt)
    return out


def agg_min(body, docs, sub, sctx):
    field, vals = _numbers(body, docs)
    v = min(vals) if vals else None
    return _with_string({"value": v}, field, v)


def agg_max(body, docs, sub, sctx):
    field, vals = _numbers(body, docs)
    v = max(vals) if vals else None
    return _with_string({"value": v}, field, v)


def agg_sum(body, docs, sub, sctx):
    field, vals = _numbers(body, docs)
    return {"value": float(sum(vals))}


def agg_avg(body, docs, sub, sctx):
    field, vals = _numbers(body, docs)
    v = sum(vals) / len(vals) if vals else None
    return _with_string({"value": v}, field, v)


def agg_stats(body, docs, sub, sctx):
    field, vals = _numbers(body, docs)
    out = {"count": len(vals), "min": min(vals) if vals else None,
           "max": max(vals) if vals else None,
           "avg": sum(vals) / len(vals) if vals else None, "sum": float(sum(vals))}
    return out


def agg_extended_stats(body, docs, sub, sctx):
    field, vals = _numbers(body, docs)
    out = agg_stats(body, docs, sub, sctx)
    n = len(vals)
    if n:
        mean = sum(vals) / n
        var = sum((x - mean) ** 2 for x in vals) / n
        out.update({"sum_of_squares": sum(x * x for x in vals), "variance": var,
                    "std_deviation": math.sqrt(var)})
    else:
        out.update({"sum_of_squares": None, "variance": None, "std_deviation": None})
    return out


def agg_value_count(body, docs, sub, sctx):
    field = _Field(body, docs)
    n = 0
    for ctx, sdoc in docs:
        n += len(field.values(ctx, sdoc))
    return {"value": n}


def agg_cardinality(body, docs, sub, sctx):
    field = _Field(body, docs)
    seen = set()
    for ctx, sdoc in docs:
        for v in field.values(ctx, sdoc):
            if not isinstance(v, list):
                seen.add(v)
    return {"value": len(seen)}


def _percentile(sorted_vals, p):
    if not sorted_vals:
        return None
    if len(sorted_vals) == 1:
        return sorted_vals[0]
    pos = p / 100.0 * (len(sorted_vals) - 1)
    lo = int(math.floor(pos))
    hi = min(lo + 1, len(sorted_vals) - 1)
    return sorted_vals[lo] + (sorted_vals[hi] - sorted_vals[lo]) * (pos - lo)


def agg_percentiles(body, docs, sub, sctx):
    field, vals = _numbers(body, docs)
    vals.sort()
    percents = body.get("percents", [1, 5, 25, 50, 75, 95, 99])
    if body.get("keyed", True):
        return {"values": {repr(float(p)): _percentile(vals, float(p)) for p in percents}}
    return {"values": [{"key": float(p), "value": _percentile(vals, float(p))}
                       for p in percents]}


def agg_median_absolute_deviation(body, docs, sub, sctx):
    field, vals = _numbers(body, docs)
    if not vals:
        return {"value": None}
    vals.sort()
    med = _percentile(vals, 50)
    dev = sorted(abs(v - med) for v in vals)
    return {"value": _percentile(dev, 50)}


def agg_top_hits(body, docs, sub, sctx):
    import search
    size = int(body.get("size", 3))
    frm = int(body.get("from", 0))
    keys = search.parse_sort(body.get("sort"))
    scores = {}
    items = []
    for ctx, sdoc in docs:
        key = (id(ctx), sdoc.num)
        if key not in scores:
            got = None
            items.append((ctx, sdoc))
        scores[key] = 1.0
    # Scores come from the search query evaluated per index.
    cache = {}
    scored = []
    for ctx, sdoc in items:
        s = cache.get(id(ctx))
        if s is None:
            s = cache[id(ctx)] = q.evaluate(sctx.query_obj, ctx)
        scored.append((ctx, sdoc, s.get(sdoc.num, 0.0)))
    scored.sort(key=lambda x: -x[2])
    if keys:
        for k in keys:
            for ctx, _, _ in scored[:1]:
                search._check_sort_field(ctx, k)
        for i in range(len(keys) - 1, -1, -1):
            scored.sort(key=lambda x, k=keys[i]: search._cmp_key(
                search._sort_value(x[0], x[1], k, x[2]), k))
    opts = search.HitOptions(body, {}, sctx.flavour)
    by_score = not keys or any(k.field == "_score" for k in keys)
    hits = []
    for ctx, sdoc, s in scored[frm:frm + size]:
        wire = None
        if keys:
            wire = []
            for k in keys:
                v = search._sort_value(ctx, sdoc, k, s)
                wire.append(search._wire_sort_value(search._fill_missing(v, k), k))
        hits.append(search.render_hit(ctx, sdoc, s if by_score else None, opts, wire, by_score,
                                      sctx.query_obj))
    total = len(scored)
    fl = sctx.flavour
    return {"hits": {"total": {"value": total, "relation": "eq"} if fl.total_as_object
                     else total,
                     "max_score": max((x[2] for x in scored), default=None) if by_score
                     else None, "hits": hits}}


AGGS = {
    "terms": agg_terms, "significant_terms": agg_terms, "filter": agg_filter,
    "filters": agg_filters, "histogram": agg_histogram, "date_histogram": agg_date_histogram,
    "auto_date_histogram": agg_date_histogram,
    "range": agg_range, "date_range": agg_date_range, "nested": agg_nested,
    "reverse_nested": agg_reverse_nested, "missing": agg_missing, "global": agg_global,
    "sampler": agg_sampler, "composite": agg_composite,
    "min": agg_min, "max": agg_max, "sum": agg_sum, "avg": agg_avg, "stats": agg_stats,
    "extended_stats": agg_extended_stats, "value_count": agg_value_count,
    "cardinality": agg_cardinality, "percentiles": agg_percentiles,
    "median_absolute_deviation": agg_median_absolute_deviation, "top_hits": agg_top_hits,
}

"""Search execution: matching, sorting, paging, hit rendering, highlighting,
collapsing, search_after, scrolls and slices."""

import base64
import fnmatch
import heapq
import os
from itertools import compress, repeat
from operator import eq, gt
import threading
import time
import zlib

import aggs as aggs_mod
import dates
import query as q
from errors import EngineError, parsing

LONG_MAX = 9223372036854775807
LONG_MIN = -9223372036854775808
DOUBLE_MAX = 1.7976931348623157e308


def phase_failure(inner, index=None):
    """Wraps a shard-level failure as the engines report an all-shards failure."""
    if inner.etype in ("search_phase_execution_exception", "parsing_exception",
                       "x_content_parse_exception", "action_request_validation_exception",
                       "index_not_found_exception", "index_closed_exception"):
        return inner
    failed = {"shard": 0, "index": index.name if index else None,
              "node": "standin-node-id", "reason": inner.detail()}
    err = EngineError(inner.status, "search_phase_execution_exception", "all shards failed",
                      {"phase": "query", "grouped": True, "failed_shards": [failed]},
                      caused_by=inner if inner.status < 500 else None)
    err.root_cause = [{"type": inner.etype, "reason": inner.reason, **inner.extra}]
    return err


# -- _source filtering ----------------------------------------------------------

def _source_spec(value):
    """Answers (enabled, includes, excludes)."""
    if value is None:
        return True, [], []
    if value is False or value == "false":
        return False, [], []
    if value is True or value == "true":
        return True, [], []
    if isinstance(value, str):
        return True, [v for v in value.split(",") if v], []
    if isinstance(value, list):
        return True, list(value), []
    if isinstance(value, dict):
        inc = value.get("includes", value.get("include", []))
        exc = value.get("excludes", value.get("exclude", []))
        inc = [inc] if isinstance(inc, str) else list(inc or [])
        exc = [exc] if isinstance(exc, str) else list(exc or [])
        return True, inc, exc
    raise parsing("Expected one of [TRUE, FALSE, VALUE_STRING, START_ARRAY, START_OBJECT] but "
                  "found [%s]" % type(value).__name__)


def _matches(path, patterns):
    return any(path == p or fnmatch.fnmatchcase(path, p) for p in patterns)


def _could_match_below(path, patterns):
    prefix = path + "."
    return any(p.startswith(prefix) or ("*" in p and fnmatch.fnmatchcase(prefix, p.split("*")[0]
                                                                          + "*"))
               for p in patterns)


def filter_source(src, includes, excludes, prefix=""):
    if not includes and not excludes:
        return src
    out = {}
    for key, value in src.items():
        path = prefix + key
        if excludes and _matches(path, excludes):
            continue
        included = not includes or _matches(path, includes)
        if isinstance(value, dict):
            if included:
                sub = filter_source(value, [], excludes, path + ".") if excludes else value
                out[key] = sub
            elif _could_match_below(path, includes):
                sub = filter_source(value, includes, excludes, path + ".")
                if sub:
                    out[key] = sub
            continue
        if isinstance(value, list) and any(isinstance(v, dict) for v in value):
            if included and not excludes:
                out[key] = value
                continue
            if included or _could_match_below(path, includes):
                items = []
                for v in value:
                    if isinstance(v, dict):
                        sub = filter_source(v, [] if included else includes, excludes,
                                            path + ".")
                        if sub:
                            items.append(sub)
                    elif included:
                        items.append(v)
                if items:
                    out[key] = items
            continue
        if included:
            out[key] = value
    return out


def source_values(src, path):
    """All leaf values at a dotted path of a source object."""
    out = []

    def walk(node, parts):
        if node is None:
            return
        if isinstance(node, list):
            for x in node:
                walk(x, parts)
            return
        if not parts:
            out.append(node)
            return
        if not isinstance(node, dict):
            return
        # Dotted keys in the source ("a.b": 1) are found as well.
        for i in range(len(parts), 0, -1):
            key = ".".join(parts[:i])
            if key in node:
                walk(node[key], parts[i:])
    walk(src, path.split("."))
    return out


# -- sorting --------------------------------------------------------------------

class SortKey:
    __slots__ = ("field", "desc", "missing", "mode", "unmapped", "kind", "fmt", "nested")

    def __init__(self, field, desc, missing="_last", mode=None, unmapped=None, fmt=None,
                 nested=None):
        self.field = field
        self.desc = desc
        self.missing = missing
        self.mode = mode
        self.unmapped = unmapped
        self.kind = None
        self.fmt = fmt
        self.nested = nested


def parse_sort(spec, url_sort=None):
    if url_sort:
        spec = []
        for part in url_sort.split(","):
            if ":" in part:
                f, o = part.rsplit(":", 1)
                spec.append({f: {"order": o}})
            else:
                spec.append(part)
    if spec is None:
        return None
    if not isinstance(spec, list):
        spec = [spec]
    keys = []
    for item in spec:
        if isinstance(item, str):
            keys.append(SortKey(item, item == "_score"))
            continue
        if not isinstance(item, dict) or len(item) != 1:
            raise parsing("malformed sort format, within the sort array, an object, or an "
                          "actual string are allowed")
        field, opts = next(iter(item.items()))
        if isinstance(opts, str):
            if opts not in ("asc", "desc"):
                raise parsing("Unknown SortOrder [%s]" % opts)
            keys.append(SortKey(field, opts == "desc"))
            continue
        if field == "_geo_distance" or field == "_script":
            raise parsing("[%s] sorting is not supported by this engine" % field)
        order = opts.get("order", "desc" if field == "_score" else "asc")
        if order not in ("asc", "desc"):
            raise EngineError(400, "illegal_argument_exception",
                              "No enum constant org.elasticsearch.search.sort.SortOrder.%s"
                              % str(order).upper())
        keys.append(SortKey(field, order == "desc", opts.get("missing", "_last"),
                            opts.get("mode"), opts.get("unmapped_type"), opts.get("format"),
                            opts.get("nested")))
    return keys


def _sort_value(ctx, sdoc, key, score):
    if key.field == "_score":
        return score
    if key.field == "_doc":
        return sdoc.num
    if key.field in ("_id",):
        return sdoc.live.id if sdoc.live else None
    if key.field == "_index":
        return ctx.index.name
    path = q._real_path(ctx, key.field)
    values = sdoc.fields.get(path)
    if key.nested and sdoc.nested_nums:
        npath = key.nested.get("path")
        nseg = ctx.index.nested.get(npath)
        values = []
        if nseg is not None:
            for n in sdoc.nested_nums.get(npath, []):
                nd = nseg.docs.get(n)
                if nd is not None:
                    values.extend(nd.fields.get(path) or [])
    if not values:
        return None
    mode = key.mode or ("max" if key.desc else "min")
    if mode == "max":
        return max(values)
    if mode in ("sum",):
        return sum(values)
    if mode == "avg":
        return sum(values) / len(values)
    if mode == "median":
        s = sorted(values)
        return s[len(s) // 2]
    return min(values)


def _check_sort_field(ctx, key):
    if key.field in ("_score", "_doc", "_id", "_index"):
        if key.field == "_id" and ctx.flavour.es_major >= 8:
            raise q.shard_failure("Fielddata access on the _id field is disallowed, you can "
                                  "re-enable it by updating the dynamic cluster setting: "
                                  "indices.id_field_data.enabled", "illegal_argument_exception",
                                  ctx.index)
        return
    info = ctx.mapping.field(key.field)
    if info is None:
        if key.unmapped:
            return
        raise q.shard_failure("No mapping found for [%s] in order to sort on" % key.field,
                              index=ctx.index)
    if info.kind == "text" and not info.fielddata:
        raise q.shard_failure(
            "Text fields are not optimised for operations that require per-document field data "
            "like aggregations and sorting, so these operations are disabled by default. Please "
            "use a keyword field instead. Alternatively, set fielddata=true on [%s] in order to "
            "load field data by uninverting the inverted index. Note that this can use "
            "significant memory." % key.field, "illegal_argument_exception", ctx.index)
    key.kind = info.kind
    if key.fmt is None and info.kind == "date":
        key.fmt = None


def _missing_sort_value(key):
    kind = key.kind or ("long" if key.unmapped in ("long", "integer", "date") else None)
    last = key.missing == "_last"
    if key.missing not in ("_last", "_first"):
        return key.missing
    if kind in ("long", "date", "boolean"):
        if last:
            return LONG_MIN if key.desc else LONG_MAX
        return LONG_MAX if key.desc else LONG_MIN
    if kind == "double":
        if last:
            return -DOUBLE_MAX if key.desc else DOUBLE_MAX
        return DOUBLE_MAX if key.desc else -DOUBLE_MAX
    return None


def _wire_sort_value(v, key):
    if isinstance(v, bool):
        return 1 if v else 0
    if key.kind == "date" and key.fmt and v is not None and isinstance(v, int) and \
            v not in (LONG_MAX, LONG_MIN):
        return dates.format_date(v, key.fmt)
    return v


class _Rev:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return other.v < self.v

    def __eq__(self, other):
        return self.v == other.v


def _cmp_key(v, key):
    """A key that orders values by the sort direction with missing values placed as asked."""
    missing = v is None
    if missing and key.missing not in ("_last", "_first"):
        v = key.missing
        missing = False
    if missing:
        rank = 1 if key.missing == "_last" else -1
        return (rank, 0)
    if isinstance(v, bool):
        v = int(v)
    typ = 0 if isinstance(v, (int, float)) else 1
    return (0, _Rev((typ, v)) if key.desc else (typ, v))


# -- highlighting -----------------------------------------------------------------

def _highlight_field(ctx, sdoc, field, opts, preds, defaults):
    info = ctx.mapping.field(field)
    if info is None or info.kind not in ("text", "keyword"):
        return None
    pre = opts.get("pre_tags", defaults.get("pre_tags", ["<em>"]))
    post = opts.get("post_tags", defaults.get("post_tags", ["</em>"]))
    if defaults.get("tags_schema") == "styled":
        pre = ['<em class="hlt1">']
        post = ["</em>"]
    pre, post = pre[0], post[0]
    frag_size = int(opts.get("fragment_size", defaults.get("fragment_size", 100)))
    n_frags = int(opts.get("number_of_fragments", defaults.get("number_of_fragments", 5)))
    no_match = int(opts.get("no_match_size", defaults.get("no_match_size", 0)))
    require = opts.get("require_field_match", defaults.get("require_field_match", True))
    preds = [p for f, p in preds if not require or f == field or
             (q._real_path(ctx, f) == field) or ("*" in f and fnmatch.fnmatchcase(field, f))]
    values = [v for v in source_values(sdoc.source, field) if isinstance(v, (str, int, float))]
    fragments = []
    for value in values:
        text = str(value)
        if info.kind == "text":
            toks = ctx.index.analyzer(info.analyzer).tokens(text)
        else:
            toks = [(text, 0, len(text))]
        hits = [(s, e) for t, s, e in toks if any(p(t) for p in preds)]
        if not hits:
            continue
        if n_frags == 0:
            fragments.append((len(hits), 0, _mark(text, hits, pre, post)))
            continue
        start = 0
        while start < len(text):
            end = min(len(text), start + frag_size)
            if end < len(text):
                sp = text.rfind(" ", start, end + 1)
                if sp > start:
                    end = sp
            inside = [(s - start, e - start) for s, e in hits if s >= start and e <= end]
            if inside:
                fragments.append((len(inside), start, _mark(text[start:end], inside, pre,
                                                            post).strip()))
            start = end if end > start else start + frag_size
            while start < len(text) and text[start] == " ":
                start += 1
    if not fragments:
        if no_match and values:
            return [str(values[0])[:no_match]]
        return None
    if n_frags and opts.get("order", defaults.get("order")) == "score":
        fragments.sort(key=lambda x: -x[0])
    out = [f for _, _, f in fragments]
    return out[:n_frags] if n_frags else out


def _mark(text, spans, pre, post):
    out = []
    last = 0
    for s, e in sorted(spans):
        if s < last:
            continue
        out.append(text[last:s])
        out.append(pre + text[s:e] + post)
        last = e
    out.append(text[last:])
    return "".join(out)


def highlight(ctx, sdoc, spec, query_obj):
    fields = spec.get("fields", {})
    if isinstance(fields, list):
        merged = {}
        for f in fields:
            merged.update(f)
        fields = merged
    hq = spec.get("highlight_query")
    out = {}
    for pattern, opts in fields.items():
        opts = opts or {}
        fq = opts.get("highlight_query", hq) or query_obj
        preds = q.query_terms(fq, ctx)
        names = ctx.mapping.fields_matching(pattern) if "*" in pattern else [pattern]
        for name in names:
            got = _highlight_field(ctx, sdoc, name, opts, preds, spec)
            if got:
                out[name] = got
    return out


# -- hits -------------------------------------------------------------------------

class HitOptions:
    def __init__(self, body, params, flavour):
        src = body.get("_source")
        inc = params.get("_source_includes") or params.get("_source_include")
        exc = params.get("_source_excludes") or params.get("_source_exclude")
        if "_source" in params:
            src = params["_source"]
        self.source_enabled, self.includes, self.excludes = _source_spec(src)
        if inc:
            self.includes = inc.split(",")
        if exc:
            self.excludes = exc.split(",")
        stored = body.get("stored_fields", params.get("stored_fields"))
        if stored == "_none_" or stored == ["_none_"]:
            self.source_enabled = False
        self.version = body.get("version", params.get("version") in ("true", ""))
        self.seq_no = body.get("seq_no_primary_term",
                               params.get("seq_no_primary_term") in ("true", ""))
        self.fields = body.get("fields") or body.get("docvalue_fields")
        self.docvalue = "docvalue_fields" in body and "fields" not in body
        self.highlight = body.get("highlight")
        self.explain = body.get("explain", False)
        self.flavour = flavour


def _field_values_for(ctx, sdoc, spec, docvalue):
    out = {}
    for item in spec if isinstance(spec, list) else [spec]:
        name = item.get("field") if isinstance(item, dict) else item
        fmt = item.get("format") if isinstance(item, dict) else None
        names = ctx.mapping.fields_matching(name) if "*" in name else [name]
        for n in names:
            info = ctx.mapping.field(n)
            if info is None:
                continue
            if info.kind == "text" and not docvalue:
                vals = [v for v in source_values(sdoc.source, n)]
            else:
                vals = list(sdoc.fields.get(q._real_path(ctx, n)) or [])
                if info.kind == "date":
                    vals = [dates.format_date(v, fmt or info.fmt) for v in vals]
                elif info.kind == "boolean":
                    vals = [bool(v) for v in vals]
            if vals:
                out[n] = vals
    return out


def render_hit(ctx, sdoc, score, opts, sort_values=None, show_score=True, query_obj=None):
    live = sdoc.live
    hit = {"_index": ctx.index.name}
    fl = ctx.flavour
    if fl.type_in_responses:
        hit["_type"] = ctx.index.type_label(live.type)
    hit["_id"] = live.id
    if opts.version:
        hit["_version"] = live.version
    if opts.seq_no and fl.seq_no:
        hit["_seq_no"] = live.seq_no
        hit["_primary_term"] = live.primary_term
    hit["_score"] = score if show_score else None
    if live.routing is not None:
        hit["_routing"] = live.routing
    if opts.source_enabled:
        hit["_source"] = filter_source(sdoc.source, opts.includes, opts.excludes)
    if opts.fields:
        got = _field_values_for(ctx, sdoc, opts.fields, opts.docvalue)
        if got:
            hit["fields"] = got
    if opts.highlight:
        hl = highlight(ctx, sdoc, opts.highlight, query_obj)
        if hl:
            hit["highlight"] = hl
    if sort_values is not None:
        hit["sort"] = sort_values
    return hit


# -- scroll contexts ----------------------------------------------------------------

class ScrollContext:
    def __init__(self, hits, size, opts, sort_keys, show_score, keep_alive_ms, total, query_obj,
                 max_score, scan):
        self.hits = hits
        self.pos = 0
        self.size = size
        self.opts = opts
        self.sort_keys = sort_keys
        self.show_score = show_score
        self.keep_alive_ms = keep_alive_ms
        self.expires = time.time() + keep_alive_ms / 1000.0
        self.total = total
        self.query_obj = query_obj
        self.max_score = max_score
        self.scan = scan


class Scrolls:
    PREFIX = "FGluY2x1ZGVfY29udGV4dF91dWlkDXF1ZXJ5QW5kRmV0Y2gBF"

    def __init__(self):
        self.contexts = {}
        self.lock = threading.Lock()

    def add(self, ctx):
        sid = self.PREFIX + base64.urlsafe_b64encode(os.urandom(30)).decode().rstrip("=")
        with self.lock:
            self.expire()
            self.contexts[sid] = ctx
        return sid

    def expire(self):
        now = time.time()
        for sid in [s for s, c in self.contexts.items() if c.expires < now]:
            del self.contexts[sid]

    def get(self, sid):
        with self.lock:
            self.expire()
            return self.contexts.get(sid)

    def remove(self, sid):
        with self.lock:
            return self.contexts.pop(sid, None) is not None

    def clear(self):
        with self.lock:
            n = len(self.contexts)
            self.contexts.clear()
            return n


# -- the search itself --------------------------------------------------------------

def _int_param(params, body, name, default):
    v = body.get(name, default)
    if name in params:
        v = params[name]
    try:
        return int(v)
    except (TypeError, ValueError):
        raise EngineError(400, "number_format_exception",
                          'For input string: "%s"' % v) if name in params else parsing(
            "[%s] must be a number" % name)


def _slice_filter(slice_spec, sdoc):
    sid = int(slice_spec.get("id", 0))
    smax = int(slice_spec.get("max", 1))
    key = sdoc.live.id if sdoc.live else str(sdoc.num)
    return zlib.crc32(key.encode("utf-8")) % smax == sid


def _check_body(body, flavour):
    allowed = {"query", "from", "size", "sort", "_source", "collapse", "highlight",
               "track_total_hits", "search_after", "aggs", "aggregations", "post_filter",
               "min_score", "knn", "slice", "explain", "version", "seq_no_primary_term",
               "stored_fields", "docvalue_fields", "fields", "script_fields", "track_scores",
               "timeout", "terminate_after", "indices_boost", "rescore", "suggest", "profile",
               "pit", "runtime_mappings", "stats", "ext", "search_type"}
    for key in body:
        if key not in allowed:
            if flavour.es_major >= 7:
                raise EngineError(400, "parsing_exception", "Unknown key for a %s in [%s]."
                                  % ("START_OBJECT" if isinstance(body[key], dict)
                                     else "VALUE_STRING", key), {"line": 1, "col": 1})
            raise parsing("Unknown key for a START_OBJECT in [%s]." % key)
    if "query" in body and body["query"] is not None:
        q.validate(body["query"], flavour)
    if "slice" in body:
        s = body["slice"]
        if not isinstance(s, dict):
            raise parsing("[slice] must be an object")
        smax = int(s.get("max", 0))
        if smax <= 1:
            raise EngineError(400, "illegal_argument_exception", "max must be greater than 1")
        if int(s.get("id", 0)) >= smax:
            raise EngineError(400, "illegal_argument_exception", "max must be greater than id")


def run_search(engine, targets, body, params, scroll=None, type_filter=None):
    """Runs a search over resolved targets: a list of (Index, alias filters)."""
    started = time.time()
    fl = engine.flavour
    body = dict(body or {})
    if "q" in params:
        body["query"] = {"query_string": {"query": params["q"]}}
        if "df" in params:
            body["query"]["query_string"]["default_field"] = params["df"]
        if "default_operator" in params:
            body["query"]["query_string"]["default_operator"] = params["default_operator"]
    _check_body(body, fl)
    size = _int_param(params, body, "size", 10)
    from_ = _int_param(params, body, "from", 0)
    if from_ < 0:
        raise EngineError(400, "illegal_argument_exception",
                          "[from] parameter cannot be negative, found [%d]" % from_)
    if size < 0:
        raise EngineError(400, "illegal_argument_exception",
                          "[size] parameter cannot be negative, found [%d]" % size)
    if scroll is not None and from_ > 0:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: using [from] is not allowed in a scroll "
                          "context;")
    if scroll is not None and size == 0 and fl.es_major >= 7:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: [size] cannot be [0] in a scroll context;")
    scan = scroll is not None and params.get("search_type") == "scan"
    if params.get("search_type") == "scan" and not fl.scan:
        raise EngineError(400, "illegal_argument_exception",
                          "No search type for [scan]")
    query_obj = body.get("query")
    sort_keys = parse_sort(body.get("sort"), params.get("sort"))
    track = body.get("track_total_hits", params.get("track_total_hits"))
    if isinstance(track, str):
        track = True if track == "true" else False if track == "false" else int(track)
    if track is None:
        track = 10000
    if scroll is not None:
        track = True
    hit_opts = HitOptions(body, params, fl)
    now = dates.now_ms()
    for idx, _ in targets:
        window = int(idx.settings.get("index.max_result_window", "10000"))
        if scroll is None and from_ + size > window:
            err = EngineError(400, "illegal_argument_exception",
                              "Result window is too large, from + size must be less than or equal "
                              "to: [%d] but was [%d]. See the scroll api for a more efficient way "
                              "to request large data sets. This limit can be set by changing the "
                              "[index.max_result_window] index level setting." % (window,
                                                                                  from_ + size))
            raise phase_failure(err, idx)
        if scroll is not None and size > window:
            raise phase_failure(EngineError(
                400, "illegal_argument_exception",
                "Batch size is too large, size must be less than or equal to: [%d] but was [%d]. "
                "Scroll batch sizes cost as much memory as result windows so they are controlled "
                "by the [index.max_result_window] index level setting." % (window, size)), idx)
    matched = []     # (ctx, sdoc, score)
    slice_spec = body.get("slice")
    min_score = body.get("min_score")
    knn = body.get("knn")
    if knn is not None and not (fl.family == "elasticsearch" and fl.version >= (8, 4, 0)):
        raise EngineError(400, "parsing_exception", "Unknown key for a START_OBJECT in [knn].",
                          {"line": 1, "col": 1})
    # One index, ordered by score, nothing that needs every match: only the page is kept.
    page_only = (len(targets) == 1 and not sort_keys and scroll is None and
                 body.get("aggs", body.get("aggregations")) is None and
                 body.get("post_filter") is None and body.get("search_after") is None and
                 body.get("collapse") is None)
    counted = None      # (total, max score) when only the page was kept
    for order, (idx, alias_filters) in enumerate(targets):
        ctx = q.Ctx(idx, idx.seg, now=now)
        try:
            if query_obj is None and knn is not None:
                scores = {}
            else:
                scores = q.evaluate(query_obj, ctx)
            if knn is not None:
                for one in knn if isinstance(knn, list) else [knn]:
                    got = q.q_knn(one, ctx)
                    for num, s in got.items():
                        scores[num] = scores.get(num, 0.0) + s
            if alias_filters:
                allowed = None
                for f in alias_filters:
                    r = q.evaluate(f, ctx) if f is not None else None
                    if r is None:
                        allowed = None
                        break
                    allowed = set(r) if allowed is None else allowed | set(r)
                if allowed is not None:
                    scores = {k: v for k, v in scores.items() if k in allowed}
            if sort_keys:
                for key in sort_keys:
                    _check_sort_field(ctx, key)
        except EngineError as e:
            raise phase_failure(e, idx)
        boost = 1.0
        for entry in body.get("indices_boost", []):
            for name, b in (entry.items() if isinstance(entry, dict) else []):
                if name == idx.name or name in idx.aliases:
                    boost = float(b)
        docs = ctx.seg.docs
        top = None
        if type_filter is None and slice_spec is None and boost == 1.0 and min_score is None \
                and page_only:
            top = _top(scores, from_ + size)
        if top is not None and all(num in docs for num, _ in top):
            counted = (len(scores), max(scores.values(), default=None))
            matched.extend((order, ctx, docs[num], s) for num, s in top)
            idx.stats["query_total"] += 1
            continue
        if type_filter is None and slice_spec is None and boost == 1.0 and min_score is None:
            get = docs.get
            matched.extend((order, ctx, sdoc, s) for sdoc, s in zip(map(get, scores), scores.values())
                           if sdoc is not None)
            idx.stats["query_total"] += 1
            continue
        for num, s in scores.items():
            sdoc = docs.get(num)
            if sdoc is None:
                continue
            if type_filter is not None and idx.type_label(sdoc.live.type) not in type_filter:
                continue
            if slice_spec is not None and not _slice_filter(slice_spec, sdoc):
                continue
            if boost != 1.0:
                s *= boost
            if min_score is not None and s < float(min_score):
                continue
            matched.append((order, ctx, sdoc, s))
        idx.stats["query_total"] += 1
    # Aggregations see every match; post_filter only narrows the hits.
    aggregations = None
    agg_spec = body.get("aggs", body.get("aggregations"))
    if agg_spec is not None and not (scroll is not None and scan):
        sctx = aggs_mod.AggContext(engine, [(ctx, sdoc) for _, ctx, sdoc, _ in matched],
                                   targets, now, query_obj)
        try:
            aggregations = aggs_mod.run(agg_spec, [(ctx, sdoc) for _, ctx, sdoc, _ in matched],
                                        sctx)
        except EngineError as e:
            raise phase_failure(e, targets[0][0] if targets else None)
    post = body.get("post_filter")
    if post is not None:
        kept = []
        cache = {}
        for item in matched:
            ctx = item[1]
            allowed = cache.get(id(ctx))
            if allowed is None:
                allowed = cache[id(ctx)] = q.evaluate(post, ctx)
            if item[2].num in allowed:
                kept.append(item)
        matched = kept
    total = len(matched) if counted is None else counted[0]
    by_score = not sort_keys or any(k.field == "_score" for k in sort_keys)
    show_score = by_score or body.get("track_scores", False)
    if counted is not None:
        max_score = counted[1] if show_score else None
    else:
        max_score = max((m[3] for m in matched), default=None) if show_score else None
    after = body.get("search_after")
    collapse = body.get("collapse")
    sort_values = None
    if not sort_keys and after is None and collapse is None and scroll is None:
        # Only the page is ordered: by score, then index order and document number.
        matched = heapq.nsmallest(from_ + size, matched, key=lambda m: (-m[3], m[0], m[2].num))
    elif sort_keys:
        # Order: index order and document number first, so that ties stay stable.
        matched.sort(key=lambda m: (m[0], m[2].num))
        vals = {}
        for m in matched:
            ctx, sdoc, s = m[1], m[2], m[3]
            vals[id(m)] = [_sort_value(ctx, sdoc, k, s) for k in sort_keys]
        for i in range(len(sort_keys) - 1, -1, -1):
            key = sort_keys[i]
            matched.sort(key=lambda m, i=i, key=key: _cmp_key(vals[id(m)][i], key))
        sort_values = vals
    else:
        matched.sort(key=lambda m: (-m[3], m[0], m[2].num))
    if after is not None:
        if not sort_keys:
            raise EngineError(400, "illegal_argument_exception",
                              "Sort must contain at least one field.")
        if len(after) != len(sort_keys):
            raise EngineError(400, "illegal_argument_exception",
                              "search_after has %d value(s) but sort has %d." % (len(after),
                                                                                len(sort_keys)))
        after_key = [_cmp_key(_after_value(a, k), k) for a, k in zip(after, sort_keys)]
        matched = [m for m in matched if [_cmp_key(_fill_missing(v, k), k) for v, k in zip(
            sort_values[id(m)], sort_keys)] > after_key]
    if collapse is not None:
        field = collapse.get("field")
        seen = set()
        kept = []
        for m in matched:
            ctx = m[1]
            info = ctx.mapping.field(field)
            if info is None or info.kind not in ("keyword", "long", "double", "date", "boolean"):
                raise phase_failure(EngineError(400, "illegal_argument_exception",
                                                "no mapping found for `%s` in order to collapse on"
                                                % field if info is None else
                                                "collapse is not supported for the field [%s] of "
                                                "the type [%s]" % (field, info.type)), ctx.index)
            vs = m[2].fields.get(q._real_path(ctx, field))
            v = vs[0] if vs else None
            if v in seen:
                continue
            seen.add(v)
            kept.append(m)
        matched = kept
    response = {}
    sid = None
    if scroll is not None:
        keep = dates.parse_time_value(scroll)
        page_size = size * (sum(idx.num_shards for idx, _ in targets) or 1) if scan else size
        sctx = ScrollContext([(m[1], m[2], m[3], sort_values[id(m)] if sort_values else None)
                              for m in matched], page_size, hit_opts, sort_keys, show_score,
                             keep, total, query_obj, max_score, scan)
        sid = engine.scrolls.add(sctx)
        response["_scroll_id"] = sid
        if scan:
            page = []
        else:
            page = sctx.hits[:size]
            sctx.pos = len(page)
        for idx, _ in targets:
            idx.stats["scroll_total"] += 1
        hits_out = [_render(m[0], m[1], m[2], m[3], sort_keys, show_score, hit_opts, query_obj)
                    for m in page]
    else:
        page = matched[from_:from_ + size]
        hits_out = [_render(m[1], m[2], m[3], sort_values[id(m)] if sort_values else None,
                            sort_keys, show_score, hit_opts, query_obj) for m in page]
        if collapse is not None and collapse.get("inner_hits"):
            _inner_hits(collapse, page, hits_out, query_obj, hit_opts)
    for idx, _ in targets:
        idx.stats["fetch_total"] += 1
    response["took"] = int((time.time() - started) * 1000)
    response["timed_out"] = False
    shards = sum(idx.num_shards for idx, _ in targets)
    response["_shards"] = shards_header(fl, shards)
    hits = {}
    if fl.total_as_object and params.get("rest_total_hits_as_int") not in ("true", ""):
        if track is True:
            hits["total"] = {"value": total, "relation": "eq"}
        elif track is not False:
            cap = int(track)
            hits["total"] = {"value": min(total, cap), "relation": "eq" if total <= cap
                             else "gte"}
    elif track is False and fl.es_major == 6:
        hits["total"] = -1
    else:
        hits["total"] = total
    hits["max_score"] = max_score if (show_score and max_score is not None) else (
        0.0 if fl.es_major <= 2 and show_score and not matched else None)
    if scan:
        hits["max_score"] = 0.0
    hits["hits"] = hits_out
    response["hits"] = hits
    if aggregations is not None:
        response["aggregations"] = aggregations
    if body.get("suggest"):
        response["suggest"] = {name: [] for name in body["suggest"] if name != "text"}
    return response


def _top(scores, k):
    """The k best (num, score) of {num: score}, by score and then document number: the k-th
    best score found first, then the ones above it ordered and the lowest numbers of the ones
    equal to it taken."""
    if k <= 0 or not scores:
        return []
    if len(scores) <= k:
        items = list(scores.items())
        items.sort(key=lambda kv: (-kv[1], kv[0]))
        return items
    floor = heapq.nlargest(k, scores.values())[-1]
    above = list(compress(scores.keys(), map(gt, scores.values(), repeat(floor))))
    items = list(zip(above, map(scores.__getitem__, above)))
    items.sort(key=lambda kv: (-kv[1], kv[0]))
    at = compress(scores.keys(), map(eq, scores.values(), repeat(floor)))
    items.extend((num, floor) for num in heapq.nsmallest(k - len(items), at))
    return items


def _after_value(a, key):
    if key.kind == "date" and isinstance(a, str):
        try:
            return dates.parse_date(a, key.fmt)
        except ValueError:
            return a
    return a


def _fill_missing(v, key):
    if v is None:
        return _missing_sort_value(key)
    return v


def _render(ctx, sdoc, score, raw_sort, sort_keys, show_score, opts, query_obj):
    wire = None
    if sort_keys:
        wire = []
        for v, k in zip(raw_sort, sort_keys):
            if v is None:
                v = _missing_sort_value(k)
            wire.append(_wire_sort_value(v, k))
    return render_hit(ctx, sdoc, score if show_score else None, opts, wire, show_score,
                      query_obj)


def _inner_hits(collapse, page, hits_out, query_obj, hit_opts):
    specs = collapse["inner_hits"]
    specs = specs if isinstance(specs, list) else [specs]
    field = collapse["field"]
    for m, hit in zip(page, hits_out):
        ctx = m[1]
        vs = m[2].fields.get(q._real_path(ctx, field))
        value = vs[0] if vs else None
        out = {}
        for spec in specs:
            name = spec.get("name", field)
            term = {"term": {field: value}} if value is not None else \
                {"bool": {"must_not": [{"exists": {"field": field}}]}}
            scores = q.evaluate({"bool": {"must": [query_obj or {"match_all": {}}],
                                          "filter": [term]}}, ctx)
            items = sorted(scores.items(), key=lambda x: (-x[1], x[0]))
            keys = parse_sort(spec.get("sort"))
            if keys:
                for key in keys:
                    _check_sort_field(ctx, key)
                for i in range(len(keys) - 1, -1, -1):
                    items.sort(key=lambda it, k=keys[i]: _cmp_key(
                        _sort_value(ctx, ctx.seg.docs[it[0]], k, it[1]), k))
            size = int(spec.get("size", 3))
            frm = int(spec.get("from", 0))
            sub_opts = HitOptions(spec, {}, ctx.flavour)
            rendered = [render_hit(ctx, ctx.seg.docs[num], s, sub_opts) for num, s in
                        items[frm:frm + size]]
            total = len(items)
            out[name] = {"hits": {"total": {"value": total, "relation": "eq"}
                                  if ctx.flavour.total_as_object else total,
                                  "max_score": max((s for _, s in items), default=None),
                                  "hits": rendered}}
        hit["inner_hits"] = out


def shards_header(fl, total):
    out = {"total": total, "successful": total}
    if fl.es_major >= 6 or (fl.es_major == 5 and fl.version >= (5, 6, 0)):
        out["skipped"] = 0
    out["failed"] = 0
    return out


def scroll_page(engine, sid, keep_alive):
    ctx = engine.scrolls.get(sid)
    if ctx is None:
        raise EngineError(404, "search_phase_execution_exception", "all shards failed",
                          {"phase": "query", "grouped": True, "failed_shards": []},
                          caused_by=EngineError(404, "search_context_missing_exception",
                                                "No search context found for id [%s]" % sid),
                          root_cause=[{"type": "search_context_missing_exception",
                                       "reason": "No search context found for id [%s]" % sid}])
    started = time.time()
    if keep_alive:
        ctx.keep_alive_ms = dates.parse_time_value(keep_alive)
    ctx.expires = time.time() + ctx.keep_alive_ms / 1000.0
    page = ctx.hits[ctx.pos:ctx.pos + ctx.size]
    ctx.pos += len(page)
    fl = engine.flavour
    hits_out = [_render(c, sdoc, s, raw, ctx.sort_keys, ctx.show_score, ctx.opts, ctx.query_obj)
                for c, sdoc, s, raw in page]
    shards = sum(c.index.num_shards for c in {id(x[0]): x[0] for x in ctx.hits}.values()) \
        if ctx.hits else 1
    hits = {"total": {"value": ctx.total, "relation": "eq"} if fl.total_as_object
            else ctx.total, "max_score": ctx.max_score, "hits": hits_out}
    return {"_scroll_id": sid, "took": int((time.time() - started) * 1000), "timed_out": False,
            "_shards": shards_header(fl, shards), "hits": hits}

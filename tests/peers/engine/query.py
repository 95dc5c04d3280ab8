"""Query DSL evaluation over one index segment.

`evaluate(query, ctx)` answers {document number: score} for the documents of
`ctx.seg` that match. Scores follow BM25 (k1 = 1.2, b = 0.75) so that
better matches rank first.

While `ctx.within` holds the matches found so far by the other clauses of a
bool, the clauses that know how (WITHIN_AWARE) look only at those documents
and may leave the others out of their answer; the bool intersects anyway.
"""

import json
import math
import re
from itertools import repeat
from operator import add
try:
    from collections import _count_elements
except ImportError:  # pragma: no cover - the C helper is always there on CPython
    def _count_elements(counts, items):
        for x in items:
            counts[x] = counts.get(x, 0) + 1

import dates
import scripts
from errors import EngineError, parsing
from store import PAIR_SHIFT, FieldLengths, KeptScores, keeps_pairs

K1 = 1.2
B = 0.75
PAIR_MASK = (1 << PAIR_SHIFT) - 1


class Ctx:
    def __init__(self, index, seg, nested_path=None, now=None):
        self.index = index
        self.seg = seg
        self.mapping = index.mapping
        self.flavour = index.flavour
        self.nested_path = nested_path
        self.now = now if now is not None else dates.now_ms()
        self.within = None      # {num: ...} the answer may be limited to, or None

    def sub(self, path):
        seg = self.index.nested.get(path)
        if seg is None:
            from store import Segment
            seg = Segment()
        return Ctx(self.index, seg, path, self.now)


def shard_failure(reason, etype="query_shard_exception", index=None):
    extra = {}
    if index is not None:
        extra = {"index_uuid": index.uuid, "index": index.name}
    return EngineError(400, etype, reason, extra)


def unknown_query(flavour, name):
    if flavour.es_major >= 7:
        return parsing("unknown query [%s]" % name)
    if flavour.es_major >= 5:
        return parsing("no [query] registered for [%s]" % name)
    return parsing("No query registered for [%s]" % name)


def _single(obj, qname, ctx):
    """Splits {"field": spec} (plus top-level options) into (field, spec)."""
    if not isinstance(obj, dict):
        raise parsing("[%s] query malformed, no start_object after query name" % qname)
    fields = [k for k in obj if k not in ("boost", "_name")]
    if len(fields) != 1:
        raise parsing("[%s] query doesn't support multiple fields, found [%s] and [%s]"
                      % ((qname,) + tuple((fields + ["", ""])[:2])))
    field = fields[0]
    return field, obj[field]


def all_docs(ctx, score=1.0):
    if ctx.within is not None:
        return dict.fromkeys(ctx.within, score)
    return dict.fromkeys(ctx.seg.docs, score)


# -- term level scoring ------------------------------------------------------

def _idf(df, n):
    return math.log(1 + (n - df + 0.5) / (df + 0.5))


def term_scores(ctx, field, term, boost=1.0):
    """BM25 scores of one term in one field. A score depends only on the term frequency and the
    field's length, so each distinct pair is computed once and the postings map through them."""
    plist = ctx.seg.postings.get(field)
    if plist is None:
        return {}
    p = plist.get(term)
    if not p:
        return {}
    lens = ctx.seg.lengths.get(field)
    within = ctx.within
    if within is not None and len(within) < len(p):
        nums = [num for num in within if num in p]
        tfs = list(map(p.__getitem__, nums))
    elif lens:
        def build():
            nums, codes, distinct = ctx.seg.frequencies(field, term)
            n = len(lens)
            avg = ctx.seg.total_len[field] / n if n else 1.0
            idf = _idf(len(p), n) * boost
            table = {}
            for code in distinct:
                tf, dl = code >> PAIR_SHIFT, code & PAIR_MASK
                table[code] = idf * tf * (K1 + 1) / (tf + K1 * (1 - B + B * dl / (avg or 1)))
            return dict(zip(nums, map(table.__getitem__, codes)))
        return ctx.seg.kept_scores((field, term, boost), build)
    else:
        nums = list(p)
        tfs = list(p.values())
    if lens:
        n = len(lens)
        avg = ctx.seg.total_len[field] / n if n else 1.0
        idf = _idf(len(p), n) * boost
        keys = list(zip(tfs, lens.lengths_of(nums)))
        table = {(tf, dl): idf * tf * (K1 + 1) / (tf + K1 * (1 - B + B * dl / (avg or 1)))
                 for tf, dl in set(keys)}
        return dict(zip(nums, map(table.__getitem__, keys)))
    n = len(ctx.seg.docs)
    idf = _idf(len(p), n) * boost
    table = {tf: idf * tf * (K1 + 1) / (tf + K1) for tf in set(tfs)}
    return dict(zip(nums, map(table.__getitem__, tfs)))


def sum_into(acc, r):
    """acc[num] = acc.get(num, 0.0) + r[num] for each num of r, at the speed of the dict
    methods (the values map straight into acc.update)."""
    keys = r.keys()
    acc.update(zip(keys, map(add, map(acc.get, keys, repeat(0.0)), r.values())))


def _docs_of_terms(ctx, field, terms, score):
    plist = ctx.seg.postings.get(field)
    out = {}
    if not plist:
        return out
    lists = [p for p in (plist.get(t) for t in terms) if p]
    within = ctx.within
    if within is not None and len(within) < sum(len(p) for p in lists):
        for num in within:
            for p in lists:
                if num in p:
                    out[num] = score
                    break
        return out
    for p in lists:
        out.update(dict.fromkeys(p, score))
    return out


def _field(ctx, name):
    info = ctx.mapping.field(name)
    return info


def _real_path(ctx, name):
    info = ctx.mapping.flat.get(name)
    if info is not None and info.kind == "alias":
        return info.alias_path
    return name


def _convert(ctx, info, value, for_range=False):
    """A query value in the field's indexed form."""
    kind = info.kind if info is not None else "keyword"
    try:
        if kind == "long":
            if isinstance(value, bool):
                raise ValueError(value)
            f = float(value)
            return f if for_range else (int(f) if f == int(f) else None)
        if kind == "double":
            return float(value)
        if kind == "date":
            return dates.date_math(value, info.fmt, now=ctx.now)
        if kind == "boolean":
            if isinstance(value, bool):
                return value
            if value in ("true", "false"):
                return value == "true"
            if value in ("", None):
                return False
            raise ValueError(value)
    except (ValueError, TypeError) as e:
        if kind == "date":
            raise shard_failure("failed to parse date field [%s] with format [%s]: [%s]"
                                % (value, info.fmt or "strict_date_optional_time||epoch_millis",
                                   e), index=ctx.index)
        raise shard_failure('failed to create query: For input string: "%s"' % (value,),
                            index=ctx.index)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value == int(value):
        value = str(int(value)) if kind == "keyword" else value
    text = value if isinstance(value, str) else str(value)
    if kind == "keyword" and info is not None and info.normalizer:
        return ctx.index.normalizer(info.normalizer).terms(text)[0] if text else text
    return text


def _case_fold_terms(ctx, field, pred):
    plist = ctx.seg.postings.get(field) or {}
    return [t for t in plist if isinstance(t, str) and pred(t)]


# -- individual queries -------------------------------------------------------

def q_match_all(body, ctx):
    return all_docs(ctx, float((body or {}).get("boost", 1.0)))


def q_match_none(body, ctx):
    return {}


def _msm(spec, optional):
    """The number of optional clauses that must match."""
    if spec is None:
        return None
    if isinstance(spec, int):
        n = spec
        return n if n >= 0 else max(0, optional + n)
    text = str(spec).strip()
    if " " in text or "<" in text:
        result = optional
        for part in text.split():
            cond, val = part.split("<", 1)
            if optional > int(cond):
                result = _msm(val, optional)
        return result
    if text.endswith("%"):
        pct = float(text[:-1])
        if pct < 0:
            return optional - int(optional * -pct / 100.0)
        return int(optional * pct / 100.0)
    n = int(text)
    return n if n >= 0 else max(0, optional + n)


def _as_list(v):
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def q_bool(body, ctx):
    must = _as_list(body.get("must"))
    filt = _as_list(body.get("filter"))
    should = _as_list(body.get("should"))
    must_not = _as_list(body.get("must_not"))
    boost = float(body.get("boost", 1.0))
    msm = _msm(body.get("minimum_should_match"), len(should))
    if msm is None:
        msm = 1 if should and not must and not filt else 0
    outer = ctx.within
    if not must and not filt and not should:
        if not must_not:
            return all_docs(ctx, boost)
        result = all_docs(ctx, 0.0)
    else:
        result = None
        if must or filt:
            result = _required(must, filt, ctx)
            if not result:
                return {}
        if should:
            counts = {}
            scores = {}
            ctx.within = result if result is not None else outer
            try:
                answers = [answer(q, ctx) for q in should]
            finally:
                ctx.within = outer
            found = [r for r in answers if r]
            if msm > 1:  # counted before the first answer takes the sums
                for r in found:
                    _count_elements(counts, r)
            if found:
                scores = _own(found[0]) if len(found) > 1 else found[0]
            for r in found[1:]:
                sum_into(scores, r)
            if result is None:
                if msm <= 1:
                    result = scores
                else:
                    result = {num: scores[num] for num, c in counts.items() if c >= msm}
            elif msm <= 0:
                keys = result.keys()
                result = dict(zip(keys, map(add, result.values(), map(scores.get, keys, repeat(0.0)))))
            elif msm == 1:
                keys = list(result.keys() & scores.keys())
                result = dict(zip(keys, map(add, map(result.__getitem__, keys),
                                            map(scores.__getitem__, keys))))
            else:
                merged = {}
                for num, s in result.items():
                    c = counts.get(num, 0)
                    if c >= msm:
                        merged[num] = s + scores.get(num, 0.0)
                result = merged
        if msm > len(should):
            return {}
    if must_not:
        result = _own(result)
    for q in must_not:
        ctx.within = result
        try:
            excluded = answer(q, ctx)
        finally:
            ctx.within = outer
        for num in excluded:
            result.pop(num, None)
        if not result:
            return {}
    if boost != 1.0:
        result = {k: v * boost for k, v in result.items()}
    return result


def _required(must, filt, ctx):
    """The documents matching every must and filter clause, with the sum of the must scores
    (in the clauses' own order, so sums stay what they were). The clause expected to match
    fewest goes first, and each later one looks only at what is left; a clause that depends on
    the segment alone (not on words to analyse) is answered from the segment's cache."""
    clauses = [(q, True) for q in must] + [(q, False) for q in filt]
    order = sorted(range(len(clauses)), key=lambda i: estimate(clauses[i][0], ctx))
    outer = ctx.within
    answers = [None] * len(clauses)
    cand = None
    every = len(ctx.seg.docs)  # an answer this long matches every document: nothing to intersect
    try:
        for i in order:
            q, scoring = clauses[i]
            r = None if outer is not None else cached_answer(q, ctx)
            if r is None:
                ctx.within = cand if cand is not None else outer
                r = answer(q, ctx)
            answers[i] = r
            if cand is None:
                cand = r.keys()
            elif len(r) < every:
                cand = cand & r.keys()
            if not cand:
                return {}
    finally:
        ctx.within = outer
    scored = [answers[i] for i, (_, scoring) in enumerate(clauses) if scoring]
    if not scored:
        return dict.fromkeys(cand, 0.0)
    keys = list(cand)
    values = map(scored[0].__getitem__, keys)
    for r in scored[1:]:
        values = map(add, values, map(r.__getitem__, keys))
    return dict(zip(keys, values))


_CACHEABLE = {"term", "terms", "exists", "match_all", "match_none", "bool", "constant_score"}
FILTER_CACHE_SIZE = 256


def _segment_only(q):
    """Whether a clause's matches depend on the segment alone (no clock, no other index)."""
    if not isinstance(q, dict) or len(q) != 1:
        return False
    name, body = next(iter(q.items()))
    if name not in _CACHEABLE or not isinstance(body, dict):
        return False
    if name in ("term", "terms"):
        fields = [k for k in body if k not in ("boost", "_name")]
        if any(f in ("_id", "_index", "_type", "_routing") for f in fields):
            return False  # answered from the index's names and keys, not the segment
        return name == "term" or all(not isinstance(v, dict) for v in body.values())
    if name == "bool":
        return all(_segment_only(x) for key in ("must", "filter", "should", "must_not")
                   for x in _as_list(body.get(key)))
    if name == "constant_score":
        return _segment_only(body.get("filter", body.get("query")))
    return True


def cached_answer(q, ctx):
    """The answer of a clause, kept by the segment until it changes; None when the clause is
    not one whose answer depends on the segment alone. Callers must not change it."""
    if ctx.nested_path is not None or not _segment_only(q):
        return None
    key = (ctx.index.mapping_version, json.dumps(q, sort_keys=True))
    cache = ctx.seg.filter_cache
    hit = cache.get(key)
    if hit is None:
        if len(cache) >= FILTER_CACHE_SIZE:
            cache.clear()
        within, ctx.within = ctx.within, None
        try:
            hit = cache[key] = evaluate(q, ctx)
        finally:
            ctx.within = within
    return hit


def estimate(q, ctx):
    """An upper bound of the documents a query matches, cheap to find; the segment's size when
    nothing cheaper is known. Only orders the clauses of a bool."""
    n = len(ctx.seg.docs)
    if not isinstance(q, dict) or len(q) != 1:
        return n
    name, body = next(iter(q.items()))
    if not isinstance(body, dict):
        return n
    postings = ctx.seg.postings
    try:
        if name in ("term", "terms"):
            fields = [k for k in body if k not in ("boost", "_name")]
            if len(fields) != 1 or fields[0].startswith("_"):
                return n
            values = body[fields[0]]
            if name == "term":
                values = [values.get("value") if isinstance(values, dict) else values]
                if isinstance(body[fields[0]], dict) and body[fields[0]].get("case_insensitive"):
                    return n
            if not isinstance(values, list):
                return n
            field = _real_path(ctx, fields[0])
            info = _field(ctx, field)
            plist = postings.get(field) or {}
            return min(n, sum(len(plist.get(_convert(ctx, info, v), ())) for v in values))
        if name in ("match", "match_phrase"):
            field, text, opts = _match_opts(body, name)
            field = _real_path(ctx, field)
            info = _field(ctx, field)
            if info is None or info.kind != "text" or opts.get("fuzziness") is not None:
                return n
            terms = analyze_query(ctx, info, text, opts.get("analyzer"), quote=name != "match")
            plist = postings.get(field) or {}
            sizes = [len(plist.get(t, ())) for t in terms]
            if not sizes:
                return n
            if name == "match_phrase" or str(opts.get("operator", "or")).lower() == "and":
                return min(sizes)
            return min(n, sum(sizes))
        if name == "exists":
            field = body.get("field")
            if not isinstance(field, str) or "*" in field:
                return n
            info = ctx.mapping.flat.get(field)
            if info is not None and info.kind in ("object", "nested"):
                return n
            return len(ctx.seg.present.get(_real_path(ctx, field), ()))
        if name == "bool":
            required = _as_list(body.get("must")) + _as_list(body.get("filter"))
            if required:
                return min(estimate(x, ctx) for x in required)
            should = _as_list(body.get("should"))
            if should:
                return min(n, sum(estimate(x, ctx) for x in should))
            return n
        if name == "constant_score":
            return estimate(body.get("filter", body.get("query")), ctx)
    except (EngineError, TypeError, ValueError, AttributeError):
        return n
    return n


def _term_values(ctx, field, value):
    info = _field(ctx, field)
    return info, _convert(ctx, info, value)


def _meta_term(ctx, field, values, boost):
    """term/terms on the metadata fields _id, _index, _type, _routing."""
    if field == "_id":
        out = {}
        by_key = getattr(ctx.seg, "num_by_key", {})
        for v in values:
            v = str(v)
            if ctx.flavour.multi_types:
                for t in ctx.index.types:
                    num = by_key.get((t, v))
                    if num is not None:
                        out[num] = boost
            else:
                num = by_key.get(v)
                if num is not None:
                    out[num] = boost
        return out
    if field == "_index":
        if any(str(v) == ctx.index.name or str(v) in ctx.index.aliases for v in values):
            return all_docs(ctx, boost)
        return {}
    if field == "_type":
        wanted = {str(v) for v in values}
        return {num: boost for num, d in ctx.seg.docs.items()
                if d.live is not None and ctx.index.type_label(d.live.type) in wanted}
    if field == "_routing":
        wanted = {str(v) for v in values}
        return {num: boost for num, d in ctx.seg.docs.items()
                if d.live is not None and d.live.routing in wanted}
    return None


def q_term(body, ctx):
    field, spec = _single(body, "term", ctx)
    boost = 1.0
    ci = False
    if isinstance(spec, dict):
        boost = float(spec.get("boost", 1.0))
        ci = spec.get("case_insensitive", False)
        if "value" not in spec:
            raise parsing("[term] query does not support [%s]" % next(iter(spec), ""))
        value = spec["value"]
    else:
        value = spec
    meta = _meta_term(ctx, field, [value], boost)
    if meta is not None:
        return meta
    field = _real_path(ctx, field)
    info, term = _term_values(ctx, field, value)
    if term is None:
        return {}
    if ci and isinstance(term, str):
        low = term.lower()
        terms = _case_fold_terms(ctx, field, lambda t: t.lower() == low)
        return _docs_of_terms(ctx, field, terms, boost)
    return term_scores(ctx, field, term, boost)


def q_terms(body, ctx):
    boost = float(body.get("boost", 1.0))
    fields = [k for k in body if k not in ("boost", "_name")]
    if len(fields) != 1:
        raise parsing("[terms] query does not support multiple fields")
    field = fields[0]
    values = body[field]
    if isinstance(values, dict):
        values = _terms_lookup(values, ctx)
    if not isinstance(values, list):
        raise parsing("[terms] query does not support [%s]" % field)
    meta = _meta_term(ctx, field, values, boost)
    if meta is not None:
        return meta
    field = _real_path(ctx, field)
    info = _field(ctx, field)
    terms = [t for t in (_convert(ctx, info, v) for v in values) if t is not None]
    return _docs_of_terms(ctx, field, terms, boost)


def _terms_lookup(spec, ctx):
    engine = ctx.index.engine
    idx = engine.indexes.get(spec.get("index", ""))
    if idx is None:
        return []
    doc = idx.get(str(spec.get("id")), None)
    if doc is None:
        return []
    node = doc.source
    for part in str(spec.get("path", "")).split("."):
        if isinstance(node, dict):
            node = node.get(part)
        else:
            node = None
    if node is None:
        return []
    return node if isinstance(node, list) else [node]


def q_ids(body, ctx):
    values = body.get("values", [])
    return _meta_term(ctx, "_id", values, float(body.get("boost", 1.0)))


def q_exists(body, ctx):
    field = body.get("field")
    if field is None:
        raise parsing("[exists] must be provided with a [field]")
    boost = float(body.get("boost", 1.0))
    paths = ctx.mapping.fields_matching(field) if "*" in field else [_real_path(ctx, field)]
    info = ctx.mapping.flat.get(field)
    prefix = None
    if info is not None and info.kind in ("object", "nested"):
        prefix = field + "."
    present = ctx.seg.present
    sets = [present[p] for p in paths if present.get(p)]
    if prefix is not None:
        sets.extend(nums for k, nums in present.items() if nums and k.startswith(prefix))
    out = {}
    within = ctx.within
    if within is not None and len(within) < sum(len(x) for x in sets):
        for num in within:
            for x in sets:
                if num in x:
                    out[num] = boost
                    break
    else:
        for x in sets:
            out.update(dict.fromkeys(x, boost))
    if info is not None and info.kind == "nested":
        for num, d in ctx.seg.docs.items():
            if d.nested_nums and d.nested_nums.get(field):
                out[num] = boost
    return out


def _range_bounds(ctx, info, spec):
    lo = hi = None
    lo_inc = hi_inc = True
    fmt = spec.get("format") or (info.fmt if info is not None else None)
    tz = dates.tz_of(spec["time_zone"]) if spec.get("time_zone") else dates.UTC
    kind = info.kind if info is not None else "keyword"

    def conv(v, round_up):
        if v is None:
            return None
        if kind == "date":
            try:
                return dates.date_math(v, fmt, round_up=round_up, tz=tz, now=ctx.now)
            except ValueError as e:
                raise shard_failure(str(e), "parse_exception", ctx.index)
        if kind in ("long", "double"):
            try:
                return float(v)
            except (TypeError, ValueError):
                raise shard_failure('failed to create query: For input string: "%s"' % v,
                                    index=ctx.index)
        if kind == "boolean":
            return _convert(ctx, info, v)
        return v if isinstance(v, str) else str(v)

    if "from" in spec or "to" in spec:
        lo = conv(spec.get("from"), not spec.get("include_lower", True))
        hi = conv(spec.get("to"), spec.get("include_upper", True))
        lo_inc = spec.get("include_lower", True)
        hi_inc = spec.get("include_upper", True)
    if "gte" in spec:
        lo, lo_inc = conv(spec["gte"], False), True
    if "gt" in spec:
        lo, lo_inc = conv(spec["gt"], True), False
    if "lte" in spec:
        hi, hi_inc = conv(spec["lte"], True), True
    if "lt" in spec:
        hi, hi_inc = conv(spec["lt"], False), False
    return lo, lo_inc, hi, hi_inc


def _in_range(v, lo, lo_inc, hi, hi_inc):
    if lo is not None:
        if v < lo or (v == lo and not lo_inc):
            return False
    if hi is not None:
        if v > hi or (v == hi and not hi_inc):
            return False
    return True


def q_range(body, ctx):
    field, spec = _single(body, "range", ctx)
    if not isinstance(spec, dict):
        raise parsing("[range] query malformed, no start_object after query name")
    field = _real_path(ctx, field)
    info = _field(ctx, field)
    boost = float(spec.get("boost", 1.0))
    lo, lo_inc, hi, hi_inc = _range_bounds(ctx, info, spec)
    plist = ctx.seg.postings.get(field) or {}
    out = {}
    kind = info.kind if info is not None else "keyword"
    for term, docs in plist.items():
        if kind in ("long", "double", "date"):
            if not isinstance(term, (int, float)):
                continue
        elif kind == "boolean":
            pass
        elif not isinstance(term, str):
            continue
        try:
            ok = _in_range(term, lo, lo_inc, hi, hi_inc)
        except TypeError:
            ok = False
        if ok:
            for num in docs:
                out[num] = boost
    return out


def _spec_value(spec, key="value"):
    if isinstance(spec, dict):
        for k in (key, "value", "wildcard", "query"):
            if k in spec:
                return spec[k], spec
        raise parsing("malformed query, expected [%s]" % key)
    return spec, {}


def _pattern_terms(ctx, field, pred):
    plist = ctx.seg.postings.get(field) or {}
    return [t for t in plist if isinstance(t, str) and pred(t)]


def _normalize_pattern(ctx, info, text):
    if info is not None and info.kind == "keyword" and info.normalizer:
        return ctx.index.normalizer(info.normalizer).terms(text)[0] if text else text
    return text


def q_prefix(body, ctx):
    field, spec = _single(body, "prefix", ctx)
    value, opts = _spec_value(spec)
    field = _real_path(ctx, field)
    info = _field(ctx, field)
    boost = float(opts.get("boost", 1.0))
    value = _normalize_pattern(ctx, info, str(value))
    if opts.get("case_insensitive"):
        low = value.lower()
        terms = _pattern_terms(ctx, field, lambda t: t.lower().startswith(low))
    else:
        terms = ctx.seg.terms_with_prefix(field, value)
    return _docs_of_terms(ctx, field, terms, boost)


def wildcard_regex(pattern, ci=False):
    out = []
    i = 0
    while i < len(pattern):
        ch = pattern[i]
        if ch == "\\" and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        if ch == "*":
            out.append(".*")
        elif ch == "?":
            out.append(".")
        else:
            out.append(re.escape(ch))
        i += 1
    return re.compile("".join(out), re.S | (re.I if ci else 0))


def q_wildcard(body, ctx):
    field, spec = _single(body, "wildcard", ctx)
    value, opts = _spec_value(spec, "value")
    field = _real_path(ctx, field)
    info = _field(ctx, field)
    value = _normalize_pattern(ctx, info, str(value))
    rx = wildcard_regex(value, opts.get("case_insensitive", False))
    terms = _pattern_terms(ctx, field, lambda t: rx.fullmatch(t) is not None)
    return _docs_of_terms(ctx, field, terms, float(opts.get("boost", 1.0)))


def q_regexp(body, ctx):
    field, spec = _single(body, "regexp", ctx)
    value, opts = _spec_value(spec, "value")
    field = _real_path(ctx, field)
    try:
        rx = re.compile(str(value), re.S | (re.I if opts.get("case_insensitive") else 0))
    except re.error as e:
        raise shard_failure("failed to create query: %s" % e, index=ctx.index)
    terms = _pattern_terms(ctx, field, lambda t: rx.fullmatch(t) is not None)
    return _docs_of_terms(ctx, field, terms, float(opts.get("boost", 1.0)))


def edit_distance(a, b, limit, transpositions=True):
    """Damerau-Levenshtein distance, or limit + 1 when above the limit."""
    if abs(len(a) - len(b)) > limit:
        return limit + 1
    prev2 = None
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        best = cur[0]
        for j in range(1, len(b) + 1):
            cost = 0 if a[i - 1] == b[j - 1] else 1
            v = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost)
            if transpositions and prev2 is not None and i > 1 and j > 1 and \
                    a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                v = min(v, prev2[j - 2] + 1)
            cur[j] = v
            best = min(best, v)
        if best > limit:
            return limit + 1
        prev2, prev = prev, cur
    return prev[-1]


def fuzziness_of(spec, term):
    if spec is None:
        return 0
    text = str(spec).upper()
    if text.startswith("AUTO"):
        lo, hi = 3, 6
        if ":" in text:
            lo, hi = (int(x) for x in text.split(":", 1)[1].split(","))
        n = len(term)
        return 0 if n < lo else (1 if n < hi else 2)
    try:
        return min(2, int(float(text)))
    except ValueError:
        raise parsing("failed to parse fuzziness [%s]" % spec)


def fuzzy_terms(ctx, field, term, fuzz, prefix_length=0, max_expansions=50, transpositions=True):
    if fuzz == 0:
        return [(term, 0)]
    plist = ctx.seg.postings.get(field) or {}
    pre = term[:prefix_length]
    out = []
    for t in plist:
        if not isinstance(t, str) or not t.startswith(pre):
            continue
        d = edit_distance(term, t, fuzz, transpositions)
        if d <= fuzz:
            out.append((t, d))
    out.sort(key=lambda x: (x[1], x[0]))
    return out[:max_expansions]


def q_fuzzy(body, ctx):
    field, spec = _single(body, "fuzzy", ctx)
    value, opts = _spec_value(spec)
    field = _real_path(ctx, field)
    info = _field(ctx, field)
    value = _convert(ctx, info, value)
    boost = float(opts.get("boost", 1.0))
    fuzz = fuzziness_of(opts.get("fuzziness", "AUTO"), str(value))
    out = {}
    for t, d in fuzzy_terms(ctx, field, str(value), fuzz, int(opts.get("prefix_length", 0)),
                            int(opts.get("max_expansions", 50)),
                            opts.get("transpositions", True)):
        factor = 1.0 - d / max(len(str(value)), 1)
        for num, s in term_scores(ctx, field, t, boost * factor).items():
            if s > out.get(num, 0.0):
                out[num] = s
    return out


# -- full text ----------------------------------------------------------------

def analyze_query(ctx, info, text, analyzer=None, quote=False):
    if info is None:
        return [text] if isinstance(text, str) else [str(text)]
    if info.kind == "text":
        name = analyzer or (info.search_quote_analyzer if quote else info.search_analyzer)
        return ctx.index.analyzer(name).terms(text if isinstance(text, str) else str(text))
    return None


def _match_field(ctx, field, text, opts, boost):
    """match query on one field: answers {num: score}."""
    field = _real_path(ctx, field)
    info = _field(ctx, field)
    if info is None:
        return {}
    if info.kind in ("long", "double", "date", "boolean", "keyword"):
        try:
            term = _convert(ctx, info, text)
        except EngineError:
            if opts.get("lenient"):
                return {}
            raise
        if term is None:
            return {}
        if info.kind == "keyword" and opts.get("fuzziness") not in (None, 0, "0"):
            return _fuzzy_union(ctx, field, [term], opts, boost, "or", None)
        return term_scores(ctx, field, term, boost)
    if info.kind != "text":
        return {}
    terms = analyze_query(ctx, info, text, opts.get("analyzer"))
    if not terms:
        if opts.get("zero_terms_query", "none") == "all":
            return all_docs(ctx, boost)
        return {}
    operator = str(opts.get("operator", "or")).lower()
    return _fuzzy_union(ctx, field, terms, opts, boost, operator,
                        opts.get("minimum_should_match"))


def _fuzzy_union(ctx, field, terms, opts, boost, operator, msm_spec):
    per_term = []
    fuzz_spec = opts.get("fuzziness")
    for t in terms:
        if fuzz_spec is not None:
            fz = fuzziness_of(fuzz_spec, t)
            scores = {}
            for alt, d in fuzzy_terms(ctx, field, t, fz, int(opts.get("prefix_length", 0)),
                                      int(opts.get("max_expansions", 50)),
                                      opts.get("fuzzy_transpositions", True)):
                factor = 1.0 if d == 0 else 1.0 - d / max(len(t), 1)
                for num, s in term_scores(ctx, field, alt, boost * factor).items():
                    if s > scores.get(num, 0.0):
                        scores[num] = s
            per_term.append(scores)
        else:
            per_term.append(term_scores(ctx, field, t, boost))
    return combine_terms(per_term, operator, msm_spec)


def combine_terms(per_term, operator, msm_spec):
    if len(per_term) == 1:
        return per_term[0]
    if operator == "and":
        need = len(per_term)
    else:
        need = _msm(msm_spec, len(per_term)) if msm_spec is not None else 1
        need = max(need, 1)
    # The first answer takes the sums (made the caller's own if it is a kept one), its scores
    # being 0.0 + themselves.
    found = [r for r in per_term if r]
    if need <= 1 and len(found) <= 1:
        return found[0] if found else {}
    counts = {}
    if need > 1:  # counted before the first answer takes the sums
        for r in found:
            _count_elements(counts, r)
    scores = _own(found[0]) if found else {}
    for r in found[1:]:
        sum_into(scores, r)
    if need <= 1:
        return scores
    return {num: scores[num] for num, c in counts.items() if c >= need}


def _match_opts(body, qname):
    field, spec = _single(body, qname, None)
    if isinstance(spec, dict):
        if "query" not in spec:
            raise parsing("[%s] query does not support [%s]" % (qname, next(iter(spec), "")))
        return field, spec["query"], spec
    return field, spec, {}


def q_match(body, ctx):
    field, text, opts = _match_opts(body, "match")
    boost = float(opts.get("boost", 1.0))
    if opts.get("type") == "phrase":
        return _phrase(ctx, field, text, opts, boost, False)
    if opts.get("type") == "phrase_prefix":
        return _phrase(ctx, field, text, opts, boost, True)
    return _match_field(ctx, field, text, opts, boost)


def _phrase_positions(tokens, alts, slop):
    """Number of times the phrase (a list of term sets) occurs in tokens."""
    if not tokens:
        return 0
    count = 0
    first = alts[0]
    n = len(tokens)
    for i, t in enumerate(tokens):
        if t not in first:
            continue
        pos = i
        budget = slop
        ok = True
        for want in alts[1:]:
            found = False
            for step in range(1, 2 + budget):
                j = pos + step
                if j >= n:
                    break
                if tokens[j] is None:
                    break
                if tokens[j] in want:
                    budget -= step - 1
                    pos = j
                    found = True
                    break
            if not found:
                ok = False
                break
        if ok:
            count += 1
    return count


def _phrase_candidates(ctx, plist, alts):
    """The documents holding a term (or pair of terms) of every alternative set: the smallest
    posting list (or ctx.within) walked, the others looked up."""
    per_alt = []
    for alt in alts:
        lists = [p for p in (plist.get(t) for t in alt) if p]
        if not lists:
            return ()
        per_alt.append(lists)
    per_alt.sort(key=lambda lists: sum(len(p) for p in lists))
    first = per_alt[0]
    if ctx.within is not None and len(ctx.within) < sum(len(p) for p in first):
        cand = [num for num in ctx.within if any(num in p for p in first)]
    elif len(first) == 1:
        cand = first[0]
    else:
        cand = set().union(*first)
    for lists in per_alt[1:]:
        if len(lists) == 1:
            p = lists[0]
            cand = [num for num in cand if num in p]
        else:
            cand = [num for num in cand if any(num in p for p in lists)]
        if not cand:
            return ()
    return cand


def _phrase(ctx, field, text, opts, boost, prefix):
    field = _real_path(ctx, field)
    info = _field(ctx, field)
    if info is None:
        return {}
    if info.kind != "text":
        if prefix and info.kind == "keyword":
            return q_prefix({field: {"value": text, "boost": boost}}, ctx)
        return _match_field(ctx, field, text, opts, boost)
    terms = analyze_query(ctx, info, text, opts.get("analyzer"), quote=True)
    if not terms:
        return {}
    alts = [{t} for t in terms]
    if prefix:
        last = terms[-1]
        expansions = ctx.seg.terms_with_prefix(field, last)[:int(opts.get("max_expansions", 50))]
        if not expansions:
            return {}
        alts[-1] = set(expansions)
    plist = ctx.seg.postings.get(field) or {}
    slop = int(opts.get("slop", 0))
    lens = ctx.seg.lengths.get(field) or FieldLengths()
    n = len(lens) or 1
    avg = (ctx.seg.total_len.get(field, 0) / n) or 1.0
    idf = sum(_idf(sum(len(plist.get(t, ())) for t in alt), n) for alt in alts) * boost
    pairs = keeps_pairs(info)
    if slop == 0 and not prefix and (len(terms) == 1 or len(terms) == 2 and pairs):
        # Occurrences straight from the postings of the term or of the pair of terms.
        if len(terms) == 1:
            freqs = plist.get(terms[0])
        else:
            freqs = (ctx.seg.pairs.get(field) or {}).get((terms[0], terms[1]))
        if not freqs:
            return {}
        within = ctx.within
        if within is not None and len(within) < len(freqs):
            nums = [num for num in within if num in freqs]
            keys = list(zip(map(freqs.__getitem__, nums), lens.lengths_of(nums)))
            table = {(freq, dl): idf * freq * (K1 + 1) / (freq + K1 * (1 - B + B * dl / avg))
                     for freq, dl in set(keys)}
            return dict(zip(nums, map(table.__getitem__, keys)))
        term = terms[0] if len(terms) == 1 else (terms[0], terms[1])

        def build():
            nums, codes, distinct = ctx.seg.frequencies(field, term, len(terms) == 2)
            table = {}
            for code in distinct:
                freq, dl = code >> PAIR_SHIFT, code & PAIR_MASK
                table[code] = idf * freq * (K1 + 1) / (freq + K1 * (1 - B + B * dl / avg))
            return dict(zip(nums, map(table.__getitem__, codes)))
        return ctx.seg.kept_scores((field, term, idf, "phrase"), build)
    if slop == 0 and not prefix and pairs:
        # Longer phrases: the documents holding each of its pairs, then their tokens walked.
        pairs = ctx.seg.pairs.get(field) or {}
        cand = _phrase_candidates(ctx, pairs, [{pair} for pair in zip(terms, terms[1:])])
    else:
        cand = _phrase_candidates(ctx, plist, alts)
    if not cand:
        return {}
    out = {}
    docs = ctx.seg.docs
    for num in cand:
        d = docs.get(num)
        if d is None:
            continue
        freq = _phrase_positions(ctx.seg.tokens_of(d, field), alts, slop)
        if freq:
            dl = lens.get(num, 1)
            out[num] = idf * freq * (K1 + 1) / (freq + K1 * (1 - B + B * dl / avg))
    return out


def q_match_phrase(body, ctx):
    field, text, opts = _match_opts(body, "match_phrase")
    return _phrase(ctx, field, text, opts, float(opts.get("boost", 1.0)), False)


def q_match_phrase_prefix(body, ctx):
    field, text, opts = _match_opts(body, "match_phrase_prefix")
    return _phrase(ctx, field, text, opts, float(opts.get("boost", 1.0)), True)


def q_match_bool_prefix(body, ctx):
    field, text, opts = _match_opts(body, "match_bool_prefix")
    field = _real_path(ctx, field)
    info = _field(ctx, field)
    boost = float(opts.get("boost", 1.0))
    terms = analyze_query(ctx, info, text, opts.get("analyzer")) if info else []
    if not terms:
        return {}
    per = [term_scores(ctx, field, t, boost) for t in terms[:-1]]
    last = terms[-1]
    per.append(_docs_of_terms(ctx, field, ctx.seg.terms_with_prefix(field, last), boost))
    return combine_terms(per, str(opts.get("operator", "or")).lower(),
                         opts.get("minimum_should_match"))


def _split_boost(spec):
    if "^" in spec:
        name, b = spec.rsplit("^", 1)
        try:
            return name, float(b)
        except ValueError:
            return spec, 1.0
    return spec, 1.0


def expand_fields(ctx, specs, text_only=False):
    out = []
    for spec in specs:
        name, boost = _split_boost(spec)
        if "*" in name:
            for path in ctx.mapping.fields_matching(name):
                info = ctx.mapping.flat[path]
                if info.kind in ("text", "keyword", "long", "double", "date", "boolean") and \
                        (info.kind == "text" or not text_only):
                    out.append((path, boost, True))
        else:
            out.append((name, boost, False))
    return out


def _default_fields(ctx):
    df = ctx.index.settings.get("index.query.default_field", "*")
    if isinstance(df, list):
        return df
    return [df]


def q_multi_match(body, ctx):
    text = body.get("query")
    if text is None:
        raise parsing("[multi_match] requires query value")
    specs = body.get("fields") or _default_fields(ctx)
    if isinstance(specs, str):
        specs = [specs]
    mtype = body.get("type", "best_fields")
    boost = float(body.get("boost", 1.0))
    tie = float(body.get("tie_breaker", 0.0 if mtype == "best_fields" else 1.0))
    opts = dict(body)
    fields = expand_fields(ctx, specs)
    if mtype == "cross_fields":
        per_term = {}
        for field, fboost, wild in fields:
            info = _field(ctx, _real_path(ctx, field))
            if info is None:
                continue
            terms = analyze_query(ctx, info, text, body.get("analyzer"))
            if terms is None:
                try:
                    terms = [_convert(ctx, info, text)]
                except EngineError:
                    continue
            for t in terms:
                scores = term_scores(ctx, _real_path(ctx, field), t, boost * fboost)
                bucket = per_term.setdefault(t, {})
                for num, s in scores.items():
                    if s > bucket.get(num, 0.0):
                        bucket[num] = s
        return combine_terms(list(per_term.values()) or [{}],
                             str(body.get("operator", "or")).lower(),
                             body.get("minimum_should_match"))
    per_field = []
    for field, fboost, wild in fields:
        o = dict(opts)
        if wild:
            o["lenient"] = True
        o.setdefault("lenient", body.get("lenient", False))
        try:
            if mtype in ("phrase", "phrase_prefix"):
                r = _phrase(ctx, field, text, o, boost * fboost, mtype == "phrase_prefix")
            elif mtype == "bool_prefix":
                r = q_match_bool_prefix({field: dict(o, query=text, boost=boost * fboost)}, ctx)
            else:
                r = _match_field(ctx, field, text, o, boost * fboost)
        except EngineError:
            if o.get("lenient"):
                continue
            raise
        per_field.append(r)
    out = {}
    if mtype == "most_fields":
        for r in per_field:
            for num, s in r.items():
                out[num] = out.get(num, 0.0) + s
        return out
    best = {}
    total = {}
    for r in per_field:
        for num, s in r.items():
            total[num] = total.get(num, 0.0) + s
            if s > best.get(num, -1.0):
                best[num] = s
    return {num: b + tie * (total[num] - b) for num, b in best.items()}


def q_dis_max(body, ctx):
    tie = float(body.get("tie_breaker", 0.0))
    best, total = {}, {}
    for q in body.get("queries", []):
        for num, s in evaluate(q, ctx).items():
            total[num] = total.get(num, 0.0) + s
            if s > best.get(num, -1.0):
                best[num] = s
    boost = float(body.get("boost", 1.0))
    return {num: (b + tie * (total[num] - b)) * boost for num, b in best.items()}


def q_constant_score(body, ctx):
    inner = body.get("filter", body.get("query"))
    if inner is None:
        raise parsing("[constant_score] requires a 'filter' element")
    boost = float(body.get("boost", 1.0))
    return dict.fromkeys(evaluate(inner, ctx), boost)


def q_boosting(body, ctx):
    pos = evaluate(body.get("positive", {"match_all": {}}), ctx)
    neg = evaluate(body.get("negative", {"match_none": {}}), ctx)
    factor = float(body.get("negative_boost", 0.5))
    return {num: s * factor if num in neg else s for num, s in pos.items()}


def q_nested(body, ctx):
    path = body.get("path")
    info = ctx.mapping.flat.get(path)
    if info is None or info.kind != "nested":
        if body.get("ignore_unmapped"):
            return {}
        raise shard_failure("[nested] failed to find nested object under path [%s]" % path,
                            index=ctx.index)
    sub = ctx.sub(path)
    inner = evaluate(body.get("query", {"match_all": {}}), sub)
    mode = body.get("score_mode", "avg")
    acc = {}
    for num, s in inner.items():
        nd = sub.seg.docs.get(num)
        if nd is None:
            continue
        acc.setdefault(nd.parent, []).append(s)
    boost = float(body.get("boost", 1.0))
    out = {}
    for parent, scores in acc.items():
        if parent not in ctx.seg.docs:
            continue
        if mode == "max":
            s = max(scores)
        elif mode == "min":
            s = min(scores)
        elif mode == "sum":
            s = sum(scores)
        elif mode == "none":
            s = 0.0
        else:
            s = sum(scores) / len(scores)
        out[parent] = s * boost
    return out


def doc_value(ctx, num, field):
    d = ctx.seg.docs.get(num)
    if d is None:
        return None
    return d.fields.get(_real_path(ctx, field))


def _similarity(sim, a, b):
    if len(a) != len(b):
        raise shard_failure("The query vector has a different number of dimensions [%d] than "
                            "the document vectors [%d]." % (len(a), len(b)))
    if sim in ("l2_norm", "l2"):
        d2 = sum((x - y) ** 2 for x, y in zip(a, b))
        return 1.0 / (1.0 + d2)
    dot = sum(x * y for x, y in zip(a, b))
    if sim in ("dot_product", "max_inner_product", "innerproduct"):
        return (1.0 + dot) / 2.0
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    if na == 0 or nb == 0:
        return 0.0
    return (1.0 + dot / (na * nb)) / 2.0


def knn_search(ctx, field, vector, k, num_candidates=None, filt=None, similarity=None,
               boost=1.0):
    info = _field(ctx, field)
    if info is None or info.kind != "vector":
        raise shard_failure("[knn] queries are only supported on [dense_vector] fields",
                            "illegal_argument_exception", ctx.index)
    allowed = evaluate(filt, ctx) if filt else None
    scored = []
    for num, d in ctx.seg.docs.items():
        if allowed is not None and num not in allowed:
            continue
        vals = d.fields.get(field)
        if not vals:
            continue
        s = _similarity(info.similarity, [float(x) for x in vector], vals[0])
        if similarity is not None and s < float(similarity):
            continue
        scored.append((s, num))
    scored.sort(key=lambda x: (-x[0], x[1]))
    return {num: s * boost for s, num in scored[:int(k)]}


def q_knn(body, ctx):
    if "field" in body:
        # Elasticsearch form.
        return knn_search(ctx, body["field"], body.get("query_vector", []),
                          body.get("k", body.get("num_candidates", 10)),
                          body.get("num_candidates"), body.get("filter"),
                          body.get("similarity"), float(body.get("boost", 1.0)))
    field, spec = _single(body, "knn", ctx)
    return knn_search(ctx, field, spec.get("vector", []), spec.get("k", 10), None,
                      spec.get("filter"), None, float(spec.get("boost", 1.0)))


def q_script_score(body, ctx):
    inner = evaluate(body.get("query", {"match_all": {}}), ctx)
    script = body.get("script") or {}
    prog = scripts.compile_expression(script)
    params = script.get("params") or {}
    min_score = body.get("min_score")
    boost = float(body.get("boost", 1.0))
    out = {}
    for num, s in inner.items():
        d = ctx.seg.docs.get(num)
        v = scripts.run_score(prog, params, ctx, d, s)
        if v < 0:
            raise shard_failure("script_score script returned an invalid score [%s] for doc "
                                "[%d]. Must be a non-negative score!" % (v, num),
                                "illegal_argument_exception", ctx.index)
        if min_score is not None and v < float(min_score):
            continue
        out[num] = v * boost
    return out


def q_script(body, ctx):
    script = body.get("script") or {}
    prog = scripts.compile_expression(script)
    params = script.get("params") or {}
    out = {}
    for num, d in ctx.seg.docs.items():
        if scripts.run_score(prog, params, ctx, d, 0.0):
            out[num] = 1.0
    return out


def q_function_score(body, ctx):
    base = evaluate(body.get("query", {"match_all": {}}), ctx)
    functions = list(body.get("functions", []))
    top = {k: body[k] for k in ("weight", "field_value_factor", "random_score", "script_score")
           if k in body}
    if top:
        functions.append(top)
    score_mode = body.get("score_mode", "multiply")
    boost_mode = body.get("boost_mode", "multiply")
    max_boost = float(body.get("max_boost", 3.4e38))
    min_score = body.get("min_score")
    out = {}
    filters = [evaluate(f["filter"], ctx) if "filter" in f else None for f in functions]
    for num, qs in base.items():
        vals = []
        for f, fdocs in zip(functions, filters):
            if fdocs is not None and num not in fdocs:
                continue
            v = 1.0
            if "field_value_factor" in f:
                fv = f["field_value_factor"]
                raw = doc_value(ctx, num, fv["field"])
                x = float(raw[0]) if raw else float(fv.get("missing", 1.0))
                x *= float(fv.get("factor", 1.0))
                mod = fv.get("modifier", "none")
                x = {"none": x, "log": math.log10(x) if x > 0 else 0.0,
                     "log1p": math.log10(x + 1), "log2p": math.log10(x + 2),
                     "ln": math.log(x) if x > 0 else 0.0, "ln1p": math.log1p(x),
                     "ln2p": math.log(x + 2), "square": x * x, "sqrt": math.sqrt(max(x, 0)),
                     "reciprocal": 1.0 / x if x else 0.0}.get(mod, x)
                v *= x
            if "random_score" in f:
                v *= (hash((num, f["random_score"].get("seed", 0))) % 1000) / 1000.0
            if "script_score" in f:
                sc = f["script_score"].get("script", {})
                v *= scripts.run_score(scripts.compile_expression(sc), sc.get("params") or {},
                                       ctx, ctx.seg.docs.get(num), qs)
            v *= float(f.get("weight", 1.0))
            vals.append(v)
        if not vals:
            fs = 1.0
        elif score_mode == "sum":
            fs = sum(vals)
        elif score_mode == "avg":
            fs = sum(vals) / len(vals)
        elif score_mode == "max":
            fs = max(vals)
        elif score_mode == "min":
            fs = min(vals)
        elif score_mode == "first":
            fs = vals[0]
        else:
            fs = 1.0
            for v in vals:
                fs *= v
        fs = min(fs, max_boost)
        s = {"multiply": qs * fs, "replace": fs, "sum": qs + fs, "avg": (qs + fs) / 2,
             "max": max(qs, fs), "min": min(qs, fs)}.get(boost_mode, qs * fs)
        if min_score is not None and s < float(min_score):
            continue
        out[num] = s * float(body.get("boost", 1.0))
    return out


def q_hybrid(body, ctx):
    out = {}
    for q in body.get("queries", []):
        for num, s in evaluate(q, ctx).items():
            out[num] = out.get(num, 0.0) + s
    return out


def _embed(text, dims):
    # The stand-in LLM server's embedding, so that a query and the documents
    # embedded through it meet.
    import os
    import sys
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "llm")
    if here not in sys.path:
        sys.path.insert(0, here)
    import embed
    return embed.vector(text, dims)


def q_semantic(body, ctx):
    field = body.get("field") or next((k for k in body if k not in ("boost", "_name")), None)
    info = _field(ctx, field) if field else None
    spec = body.get(field) if isinstance(body.get(field), dict) else {}
    if info is None or info.kind != "vector" or not getattr(info, "dims", None) or "query_text" not in spec:
        raise shard_failure("field [%s] does not support semantic queries: no inference service is "
                            "available" % field, "illegal_argument_exception", ctx.index)
    vector = _embed(str(spec["query_text"]), int(info.dims))
    boost = float(spec.get("boost", body.get("boost", 1.0)))
    out = {}
    for num, d in ctx.seg.docs.items():
        vals = d.fields.get(field)
        if not vals or len(vals[0]) != len(vector):
            continue
        out[num] = _similarity(info.similarity or "cosine", vector, vals[0]) * boost
    return out


def q_type(body, ctx):
    return _meta_term(ctx, "_type", [body.get("value")], 1.0)


def q_query_string(body, ctx):
    import querystring
    return evaluate(querystring.to_dsl(body, ctx, simple=False), ctx)


def q_simple_query_string(body, ctx):
    import querystring
    return evaluate(querystring.to_dsl(body, ctx, simple=True), ctx)


def q_wrapper(body, ctx):
    import base64
    import json
    return evaluate(json.loads(base64.b64decode(body.get("query", ""))), ctx)


QUERIES = {
    "match_all": q_match_all, "match_none": q_match_none, "bool": q_bool, "term": q_term,
    "terms": q_terms, "ids": q_ids, "exists": q_exists, "range": q_range, "prefix": q_prefix,
    "wildcard": q_wildcard, "regexp": q_regexp, "fuzzy": q_fuzzy, "match": q_match,
    "match_phrase": q_match_phrase, "match_phrase_prefix": q_match_phrase_prefix,
    "match_bool_prefix": q_match_bool_prefix, "multi_match": q_multi_match,
    "dis_max": q_dis_max, "constant_score": q_constant_score, "boosting": q_boosting,
    "nested": q_nested, "knn": q_knn, "script_score": q_script_score, "script": q_script,
    "function_score": q_function_score, "query_string": q_query_string,
    "simple_query_string": q_simple_query_string, "hybrid": q_hybrid, "semantic": q_semantic,
    "type": q_type, "wrapper": q_wrapper,
}


# The queries that may limit their answer to ctx.within (the rest get None there).
WITHIN_AWARE = {"match_all", "match_none", "bool", "term", "terms", "exists", "prefix", "match",
                "match_phrase", "constant_score"}


def available(name, flavour):
    """Whether the flavour knows a query type."""
    es = flavour.family == "elasticsearch"
    v = flavour.version
    if name == "script_score":
        return flavour.es_major >= 7
    if name == "knn":
        return flavour.family == "opensearch" or (es and v >= (8, 12, 0))
    if name == "match_bool_prefix":
        return not es or v >= (7, 2, 0)
    if name in ("hybrid", "semantic"):
        # The vector plugin (its field type is knn_dense_float_vector, which
        # every generation here maps) brings both queries to every engine.
        return True
    if name == "type":
        return flavour.es_major <= 7
    if name in ("match_phrase_prefix", "simple_query_string", "wrapper"):
        return True
    return True


def validate(q, flavour):
    """Parse-time checks that the engines make before any shard runs."""
    if not isinstance(q, dict):
        raise parsing("query malformed, must start with start_object")
    if len(q) != 1:
        if not q:
            return
        names = list(q)
        raise parsing("[%s] malformed query, expected [END_OBJECT] but found [FIELD_NAME]"
                      % names[0])
    name, body = next(iter(q.items()))
    if name not in QUERIES or not available(name, flavour):
        raise unknown_query(flavour, name)
    if name == "bool" and isinstance(body, dict):
        for key in ("must", "filter", "should", "must_not"):
            for sub in _as_list(body.get(key)):
                validate(sub, flavour)
        for key in body:
            if key not in ("must", "filter", "should", "must_not", "minimum_should_match",
                           "boost", "_name", "adjust_pure_negative", "disable_coord"):
                raise parsing("[bool] query does not support [%s]" % key)
    elif name in ("constant_score",) and isinstance(body, dict):
        inner = body.get("filter", body.get("query"))
        if inner is not None:
            validate(inner, flavour)
    elif name in ("nested", "script_score", "function_score") and isinstance(body, dict):
        if body.get("query") is not None:
            validate(body["query"], flavour)
    elif name in ("dis_max", "hybrid") and isinstance(body, dict):
        for sub in body.get("queries", []):
            validate(sub, flavour)


def evaluate(q, ctx):
    """The answer {num: score} of a query, the caller's own to change."""
    return _own(answer(q, ctx))


def _own(r):
    return r.copy() if type(r) is KeptScores else r


def answer(q, ctx):
    """As evaluate, but the answer may be scores the segment keeps (a KeptScores), to be read
    and not changed: the clauses of a bool read most answers without changing them."""
    if q is None:
        return all_docs(ctx)
    if not isinstance(q, dict) or not q:
        if q == {}:
            return all_docs(ctx)
        raise parsing("query malformed, must start with start_object")
    if len(q) != 1:
        raise parsing("[%s] malformed query, expected [END_OBJECT] but found [FIELD_NAME]"
                      % list(q)[0])
    name, body = next(iter(q.items()))
    fn = QUERIES.get(name)
    if fn is None or not available(name, ctx.flavour):
        raise unknown_query(ctx.flavour, name)
    if body is None:
        body = {}
    if not isinstance(body, dict):
        raise parsing("[%s] query malformed, no start_object after query name" % name)
    if ctx.within is None or name in WITHIN_AWARE:
        return fn(body, ctx)
    within, ctx.within = ctx.within, None
    try:
        return fn(body, ctx)
    finally:
        ctx.within = within


def query_terms(q, ctx, out=None):
    """(field, predicate) pairs of the terms a query searches, for highlighting."""
    if out is None:
        out = []
    if not isinstance(q, dict) or len(q) != 1:
        return out
    name, body = next(iter(q.items()))
    if not isinstance(body, dict):
        return out
    if name == "bool":
        for key in ("must", "should", "filter"):
            for sub in _as_list(body.get(key)):
                query_terms(sub, ctx, out)
    elif name in ("constant_score",):
        query_terms(body.get("filter", body.get("query")), ctx, out)
    elif name in ("nested", "script_score", "function_score", "boosting"):
        query_terms(body.get("query", body.get("positive")), ctx, out)
    elif name in ("dis_max", "hybrid"):
        for sub in body.get("queries", []):
            query_terms(sub, ctx, out)
    elif name in ("match", "match_phrase", "match_phrase_prefix", "match_bool_prefix"):
        try:
            field, text, opts = _match_opts(body, name)
        except EngineError:
            return out
        info = _field(ctx, field)
        terms = analyze_query(ctx, info, text) if info is not None else None
        if terms is not None:
            words = set(terms)
            last = terms[-1] if terms and name != "match" and name != "match_phrase" else None
            out.append((field, lambda t, w=words, l=last: t in w or (l is not None and
                                                                     t.startswith(l))))
        else:
            out.append((field, lambda t, v=str(text): t == v))
    elif name == "multi_match":
        specs = body.get("fields") or ["*"]
        for field, _, _ in expand_fields(ctx, specs if isinstance(specs, list) else [specs]):
            query_terms({"match": {field: {"query": body.get("query", "")}}}, ctx, out)
    elif name in ("term", "prefix", "wildcard", "fuzzy", "regexp"):
        try:
            field, spec = _single(body, name, ctx)
        except EngineError:
            return out
        value = spec.get("value", spec.get("wildcard")) if isinstance(spec, dict) else spec
        value = str(value)
        if name == "term":
            out.append((field, lambda t, v=value: t == v))
        elif name == "prefix":
            out.append((field, lambda t, v=value: t.startswith(v)))
        elif name == "wildcard":
            rx = wildcard_regex(value)
            out.append((field, lambda t, r=rx: r.fullmatch(t) is not None))
        elif name == "regexp":
            try:
                rx = re.compile(value)
                out.append((field, lambda t, r=rx: r.fullmatch(t) is not None))
            except re.error:
                pass
        else:
            fz = fuzziness_of((spec.get("fuzziness", "AUTO") if isinstance(spec, dict)
                               else "AUTO"), value)
            out.append((field, lambda t, v=value, f=fz: edit_distance(v, t, f) <= f))
    elif name == "terms":
        for field, values in body.items():
            if isinstance(values, list):
                vs = {str(v) for v in values}
                out.append((field, lambda t, w=vs: t in w))
    elif name in ("query_string", "simple_query_string"):
        import querystring
        try:
            query_terms(querystring.to_dsl(body, ctx, simple=name != "query_string"), ctx, out)
        except EngineError:
            pass
    return out

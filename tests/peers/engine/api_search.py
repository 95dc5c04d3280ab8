"""Search endpoints: _search, _count, scroll, by-query operations, _reindex,
search templates, stored scripts, _msearch, _field_caps and _analyze."""

import copy
import json
import time

import query as q
import scripts
import search
from api_docs import apply_update, delete_reply
from errors import EngineError, parsing
from rest import Reply


def _targets(engine, req, index_expr):
    return engine.resolve(index_expr, req.params)


def _type_filter(dtype):
    if dtype is None:
        return None
    return set(dtype.split(","))


def do_search(engine, req, index_expr=None, dtype=None):
    body = req.json_object() if req.has_body() else {}
    if "source" in req.params and not body:
        body = json.loads(req.params["source"])
    targets = _targets(engine, req, index_expr)
    scroll = req.param("scroll")
    if scroll is not None and body.get("collapse") is not None:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: cannot use `collapse` in a scroll context;")
    if scroll is not None and body.get("search_after") is not None:
        raise EngineError(400, "search_context_exception",
                          "`search_after` cannot be used in a scroll context.")
    resp = search.run_search(engine, targets, body, req.params, scroll, _type_filter(dtype))
    return Reply(200, resp)


def _matches(idx, alias_filters, query_obj):
    """{num: score} of one index, narrowed by the filters of the aliases it was reached by."""
    ctx = q.Ctx(idx, idx.seg)
    try:
        scores = q.evaluate(query_obj, ctx)
        if alias_filters:
            allowed = set()
            for f in alias_filters:
                allowed |= set(q.evaluate(f, ctx))
            scores = {k: v for k, v in scores.items() if k in allowed}
    except EngineError as e:
        raise search.phase_failure(e, idx)
    return scores


def do_count(engine, req, index_expr=None, dtype=None):
    fl = engine.flavour
    body = req.json_object() if req.has_body() else {}
    for key in body:
        if key not in ("query",):
            raise parsing("request does not support [%s]" % key)
    query_obj = body.get("query")
    if "q" in req.params:
        query_obj = {"query_string": {"query": req.params["q"]}}
        if "df" in req.params:
            query_obj["query_string"]["default_field"] = req.params["df"]
    if query_obj is not None:
        q.validate(query_obj, fl)
    targets = _targets(engine, req, index_expr)
    count = 0
    tf = _type_filter(dtype)
    everything = query_obj is None or query_obj == {"match_all": {}}
    for idx, filters in targets:
        if everything and tf is None and not filters:
            count += idx.doc_count()  # kept by the segment, no walk
            continue
        scores = _matches(idx, filters, query_obj)
        if tf is not None:
            scores = {k: v for k, v in scores.items()
                      if idx.type_label(idx.seg.docs[k].live.type) in tf}
        count += len(scores)
    shards = sum(idx.num_shards for idx, _ in targets)
    return Reply(200, {"count": count, "_shards": search.shards_header(fl, shards)})


def scroll_next(engine, req, scroll_id=None):
    body = {}
    keep = req.param("scroll")
    sid = scroll_id or req.param("scroll_id")
    if req.has_body():
        text = req.body.decode("utf-8", "replace").strip()
        if text.startswith("{"):
            body = req.json_object()
            sid = body.get("scroll_id", sid)
            keep = body.get("scroll", keep)
        else:
            sid = text
    if not sid:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: scrollId is missing;")
    return Reply(200, search.scroll_page(engine, sid, keep))


def scroll_clear(engine, req, scroll_id=None):
    fl = engine.flavour
    ids = []
    if scroll_id == "_all":
        n = engine.scrolls.clear()
        return Reply(200, {"succeeded": True, "num_freed": n})
    if scroll_id:
        ids = scroll_id.split(",")
    elif req.has_body():
        text = req.body.decode("utf-8", "replace").strip()
        if text.startswith("{"):
            body = req.json_object()
            v = body.get("scroll_id", [])
            ids = v if isinstance(v, list) else [v]
        else:
            ids = [s for s in text.split(",") if s]
    elif req.param("scroll_id"):
        ids = req.param("scroll_id").split(",")
    if not ids:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: no scroll ids specified;")
    if "_all" in ids:
        n = engine.scrolls.clear()
        return Reply(200, {"succeeded": True, "num_freed": n})
    freed = 0
    for sid in ids:
        if not sid.startswith(search.Scrolls.PREFIX) and fl.es_major >= 5:
            raise EngineError(400, "illegal_argument_exception",
                              "Cannot parse scroll id")
        if engine.scrolls.remove(sid):
            freed += 1
    return Reply(200 if freed else 404, {"succeeded": True, "num_freed": freed})


# -- by query ---------------------------------------------------------------

def _matching_live(engine, req, index_expr, query_obj, max_docs=None):
    targets = engine.resolve(index_expr, req.params)
    out = []
    for idx, filters in targets:
        scores = _matches(idx, filters, query_obj)
        for num in sorted(scores):
            out.append((idx, idx.seg.docs[num]))
            if max_docs is not None and len(out) >= max_docs:
                return out
    return out


def _by_query_response(started, total, counts, failures, created=None):
    out = {"took": int((time.time() - started) * 1000), "timed_out": False, "total": total}
    for key in ("updated", "created", "deleted"):
        if key in counts:
            out[key] = counts[key]
    out.update({"batches": 1 if total else 0, "version_conflicts": counts.get("conflicts", 0),
                "noops": counts.get("noops", 0), "retries": {"bulk": 0, "search": 0},
                "throttled_millis": 0, "requests_per_second": -1.0,
                "throttled_until_millis": 0, "failures": failures})
    return out


def _conflict_failure(idx, sdoc, current):
    """The failure entry for a document that changed after the search saw it."""
    live = sdoc.live
    cause = EngineError(409, "version_conflict_engine_exception",
                        "[%s]: version conflict, required seqNo [%d], primary term [1]. current "
                        "document has seqNo [%d] and primary term [1]"
                        % (live.id, live.seq_no, current.seq_no if current else -1))
    return {"index": idx.name, "type": idx.type_label(live.type), "id": live.id,
            "cause": cause.detail(), "status": 409}


def _finish_task(engine, req, action, response, description):
    if req.param("wait_for_completion") == "false":
        tid = engine.new_task(action, description, response)
        return Reply(200, {"task": tid})
    return Reply(200, response)


def _max_docs(body, req):
    v = body.get("max_docs", body.get("size", req.param("max_docs")))
    return None if v is None else int(v)


def delete_by_query(engine, req, index_expr, dtype=None):
    started = time.time()
    body = req.json_object(required=True)
    if "query" not in body:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: query is missing;")
    q.validate(body["query"], engine.flavour)
    conflicts = body.get("conflicts", req.param("conflicts", "abort"))
    docs = _matching_live(engine, req, index_expr, body["query"], _max_docs(body, req))
    deleted = 0
    conflicts_n = 0
    failures = []
    touched = set()
    for idx, sdoc in docs:
        live = sdoc.live
        current = idx.live.get(sdoc.key)
        if current is None or current.seq_no != live.seq_no:
            conflicts_n += 1
            if conflicts != "proceed":
                failures.append(_conflict_failure(idx, sdoc, current))
                break
            continue
        idx.delete(live.id, live.type if engine.flavour.multi_types else None)
        deleted += 1
        touched.add(idx.name)
    if req.param("refresh") in ("", "true"):
        for name in touched:
            engine.indexes[name].refresh()
    resp = _by_query_response(started, len(docs), {"deleted": deleted, "conflicts": conflicts_n},
                              failures)
    if failures:
        return Reply(409, resp)
    return _finish_task(engine, req, "indices:data/write/delete/byquery", resp,
                        "delete-by-query [%s]" % index_expr)


def update_by_query(engine, req, index_expr, dtype=None):
    started = time.time()
    body = req.json_object() if req.has_body() else {}
    query_obj = body.get("query", {"match_all": {}})
    q.validate(query_obj, engine.flavour)
    script = body.get("script")
    conflicts = body.get("conflicts", req.param("conflicts", "abort"))
    docs = _matching_live(engine, req, index_expr, query_obj, _max_docs(body, req))
    updated = deleted = noops = conflicts_n = 0
    failures = []
    touched = set()
    fl = engine.flavour
    for idx, sdoc in docs:
        live = sdoc.live
        current = idx.live.get(sdoc.key)
        if current is None or current.seq_no != live.seq_no:
            conflicts_n += 1
            if conflicts != "proceed":
                failures.append(_conflict_failure(idx, sdoc, current))
                break
            continue
        key_type = live.type if fl.multi_types else None
        if script is not None:
            ctx = {"_source": copy.deepcopy(current.source), "op": "index", "_id": live.id,
                   "_index": idx.name, "_version": current.version}
            scripts.run_update(script, ctx)
            op = ctx.get("op")
            if op == "delete":
                idx.delete(live.id, key_type)
                deleted += 1
                touched.add(idx.name)
                continue
            if op in ("noop", "none"):
                noops += 1
                continue
            source = ctx["_source"]
        else:
            source = current.source
        try:
            idx.write(live.id, key_type, source, "index", current.routing)
        except EngineError as e:
            failures.append({"index": idx.name, "type": idx.type_label(live.type),
                             "id": live.id, "cause": e.detail(), "status": e.status})
            break
        updated += 1
        touched.add(idx.name)
    if req.param("refresh") in ("", "true"):
        for name in touched:
            engine.indexes[name].refresh()
    resp = _by_query_response(started, len(docs), {"updated": updated, "deleted": deleted,
                                                   "noops": noops, "conflicts": conflicts_n},
                              failures)
    if failures:
        return Reply(409 if any(f["status"] == 409 for f in failures) else 400, resp)
    return _finish_task(engine, req, "indices:data/write/update/byquery", resp,
                        "update-by-query [%s]" % index_expr)


def reindex(engine, req):
    started = time.time()
    fl = engine.flavour
    body = req.json_object(required=True)
    src = body.get("source")
    dest = body.get("dest")
    if not src or not dest or not dest.get("index"):
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: use _update_by_query instead of _reindex when "
                          "the source and destination are the same;" if False else
                          "Validation Failed: 1: index must be specified;")
    if "remote" in src:
        raise EngineError(400, "illegal_argument_exception",
                          "[%s] not whitelisted in reindex.remote.whitelist" % src["remote"].get(
                              "host", ""))
    src_index = src.get("index")
    expr = ",".join(src_index) if isinstance(src_index, list) else src_index
    query_obj = src.get("query", {"match_all": {}})
    q.validate(query_obj, fl)
    max_docs = body.get("max_docs", body.get("size"))
    docs = _matching_live(engine, req, expr, query_obj, int(max_docs) if max_docs else None)
    enabled, inc, exc = search._source_spec(src.get("_source"))
    script = body.get("script")
    op_type = dest.get("op_type", "index")
    conflicts = body.get("conflicts", "abort")
    created = updated = deleted = noops = conflicts_n = 0
    failures = []
    dest_idx = None
    for idx, sdoc in docs:
        live = sdoc.live
        source = search.filter_source(copy.deepcopy(live.source), inc, exc)
        target = dest["index"]
        doc_id = live.id
        routing = live.routing
        if script is not None:
            ctx = {"_source": source, "op": "index", "_id": doc_id, "_index": target,
                   "_version": live.version, "_routing": routing}
            scripts.run_update(script, ctx)
            if ctx.get("op") in ("noop", "none"):
                noops += 1
                continue
            if ctx.get("op") == "delete":
                deleted += 1
                continue
            source = ctx["_source"]
            target = ctx.get("_index", target)
            doc_id = ctx.get("_id", doc_id)
        try:
            dest_idx = engine.write_index(target)
            dest_idx.check_type(None)
            _, result = dest_idx.write(doc_id, live.type if fl.multi_types else None, source,
                                       op_type, routing)
        except EngineError as e:
            if e.status == 409:
                conflicts_n += 1
                if conflicts == "proceed":
                    continue
            failures.append({"index": target, "type": fl.default_type(), "id": doc_id,
                             "cause": e.detail(), "status": e.status})
            break
        if result == "created":
            created += 1
        else:
            updated += 1
    if req.param("refresh") in ("", "true") and dest_idx is not None:
        dest_idx.refresh()
    resp = _by_query_response(started, len(docs), {"updated": updated, "created": created,
                                                   "deleted": deleted, "noops": noops,
                                                   "conflicts": conflicts_n}, failures)
    if failures and req.param("wait_for_completion") != "false":
        return Reply(failures[0]["status"], resp)
    return _finish_task(engine, req, "indices:data/write/reindex", resp,
                        "reindex from [%s] to [%s]" % (expr, dest["index"]))


# -- templates and scripts ----------------------------------------------------

def _template_source(engine, body):
    if "id" in body:
        stored = engine.scripts.get(body["id"])
        if stored is None:
            raise EngineError(404, "resource_not_found_exception",
                              "unable to find script [%s] in cluster state" % body["id"])
        return stored.get("source", stored.get("template"))
    src = body.get("source", body.get("inline", body.get("template")))
    if src is None:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: template is missing;")
    return src


def render_template(engine, req, template_id=None):
    body = req.json_object() if req.has_body() else {}
    if template_id:
        body["id"] = template_id
    src = _template_source(engine, body)
    return Reply(200, {"template_output": scripts.render_mustache(src, body.get("params", {}))})


def search_template(engine, req, index_expr=None):
    body = req.json_object(required=True)
    src = _template_source(engine, body)
    rendered = scripts.render_mustache(src, body.get("params", {}))
    if not isinstance(rendered, dict):
        raise parsing("the rendered template is not an object")
    targets = engine.resolve(index_expr, req.params)
    resp = search.run_search(engine, targets, rendered, req.params, req.param("scroll"))
    return Reply(200, resp)


def put_script(engine, req, script_id, context=None):
    fl = engine.flavour
    body = req.json_object(required=True)
    script = body.get("script", body.get("template"))
    if script is None:
        raise EngineError(400, "illegal_argument_exception",
                          "must specify lang for stored script")
    if isinstance(script, str):
        script = {"lang": "mustache", "source": script}
    lang = script.get("lang")
    if lang is None:
        raise EngineError(400, "illegal_argument_exception", "must specify lang for stored "
                          "script" if fl.es_major >= 6 else "unable to store script")
    src = script.get("source", script.get("code"))
    if src is None:
        raise EngineError(400, "illegal_argument_exception", "must specify source for stored "
                          "script")
    if lang == "mustache":
        if not isinstance(src, str):
            src = json.dumps(src, ensure_ascii=False, separators=(",", ":"))
        scripts._parse_mustache(src)
    elif lang == "painless":
        scripts.compile_expression({"source": src})
    stored = {"lang": lang, "source": src}
    if script.get("options"):
        stored["options"] = script["options"]
    engine.scripts[script_id] = stored
    engine.bump_state()
    return Reply(200, {"acknowledged": True})


def get_script(engine, req, script_id):
    stored = engine.scripts.get(script_id)
    if stored is None:
        return Reply(404, {"_id": script_id, "found": False})
    return Reply(200, {"_id": script_id, "found": True, "script": stored})


def delete_script(engine, req, script_id):
    if engine.scripts.pop(script_id, None) is None:
        raise EngineError(404, "resource_not_found_exception",
                          "stored script [%s] does not exist and cannot be deleted" % script_id)
    engine.bump_state()
    return Reply(200, {"acknowledged": True})


def old_put_template(engine, req, template_id):
    """Search templates stored with the pre-5.6 endpoint."""
    body = req.json_object(required=True)
    tpl = body.get("template", body.get("source", body))
    if not isinstance(tpl, str):
        tpl = json.dumps(tpl, ensure_ascii=False, separators=(",", ":"))
    engine.scripts[template_id] = {"lang": "mustache", "source": tpl}
    fl = engine.flavour
    if fl.es_major <= 2:
        return Reply(201, {"_index": ".scripts", "_type": "mustache", "_id": template_id,
                           "_version": 1, "_shards": {"total": 2, "successful": 1, "failed": 0},
                           "created": True})
    return Reply(200, {"acknowledged": True})


def old_get_template(engine, req, template_id):
    stored = engine.scripts.get(template_id)
    if stored is None:
        return Reply(404, {"_index": ".scripts", "_type": "mustache", "_id": template_id,
                           "found": False})
    return Reply(200, {"_index": ".scripts", "_type": "mustache", "_id": template_id,
                       "_version": 1, "found": True, "template": stored["source"],
                       "lang": "mustache"})


def old_delete_template(engine, req, template_id):
    found = engine.scripts.pop(template_id, None) is not None
    return Reply(200 if found else 404, {"found": found, "_index": ".scripts",
                                         "_type": "mustache", "_id": template_id,
                                         "_version": 2})


def msearch(engine, req, index_expr=None):
    lines = [l for l in (req.body or b"").split(b"\n") if l.strip()]
    responses = []
    started = time.time()
    for i in range(0, len(lines), 2):
        header = json.loads(lines[i])
        body = json.loads(lines[i + 1]) if i + 1 < len(lines) else {}
        expr = header.get("index", index_expr)
        if isinstance(expr, list):
            expr = ",".join(expr)
        try:
            targets = engine.resolve(expr, req.params)
            resp = search.run_search(engine, targets, body, {})
            resp["status"] = 200
            responses.append(resp)
        except EngineError as e:
            out = e.body(engine.flavour)
            responses.append(out)
    return Reply(200, {"took": int((time.time() - started) * 1000), "responses": responses})


_META_FIELDS = [("_id", "_id", True, True), ("_index", "_index", True, True),
                ("_source", "_source", False, False), ("_version", "_version", False, False),
                ("_seq_no", "_seq_no", True, True), ("_routing", "_routing", True, False),
                ("_ignored", "_ignored", True, False),
                ("_field_names", "_field_names", True, False)]


def field_caps(engine, req, index_expr=None):
    fl = engine.flavour
    fields_param = req.param("fields")
    body = req.json_object() if req.has_body() else {}
    if fields_param is None:
        fields_param = body.get("fields")
        if isinstance(fields_param, list):
            fields_param = ",".join(fields_param)
    if not fields_param:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: no fields specified;")
    patterns = fields_param.split(",")
    targets = engine.resolve(index_expr, req.params)
    names = [idx.name for idx, _ in targets]
    caps = {}
    with_meta = fl.family == "elasticsearch" and fl.version >= (7, 13, 0)
    for idx, _ in targets:
        entries = [(p, info.type if info.kind != "alias" else idx.mapping.field(p).type,
                    info.searchable, info.aggregatable)
                   for p, info in idx.mapping.flat.items()]
        meta = [(n, t, s, a) for n, t, s, a in _META_FIELDS]
        for path, ftype, searchable, aggregatable in entries + [
                (n, t, s, a) for n, t, s, a in meta]:
            if not any(path == p or __import__("fnmatch").fnmatchcase(path, p) for p in patterns):
                continue
            if ftype == "nested" or (ftype == "object"):
                searchable = aggregatable = False
            per = caps.setdefault(path, {})
            entry = per.get(ftype)
            if entry is None:
                entry = {"type": ftype}
                if with_meta:
                    entry["metadata_field"] = path.startswith("_") and any(
                        path == m[0] for m in _META_FIELDS)
                entry["searchable"] = bool(searchable)
                entry["aggregatable"] = bool(aggregatable)
                entry["_indices"] = []
                per[ftype] = entry
            entry["_indices"].append(idx.name)
    for path, per in caps.items():
        for ftype, entry in per.items():
            got = entry.pop("_indices")
            if len(per) > 1 and len(got) < len(names):
                entry["indices"] = got
    return Reply(200, {"indices": names, "fields": caps})


def analyze(engine, req, index_name=None):
    import analysis
    body = req.json_object() if req.has_body() else {}
    text = body.get("text", req.param("text"))
    if text is None:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: text is missing;")
    texts = text if isinstance(text, list) else [text]
    idx = engine.indexes.get(index_name) if index_name else None
    if index_name and idx is None:
        from errors import index_not_found
        raise index_not_found(engine.flavour, index_name)
    an = None
    if body.get("field") and idx is not None:
        info = idx.mapping.field(body["field"])
        if info is not None and info.kind == "text":
            an = idx.analyzer(info.analyzer)
        elif info is not None:
            an = analysis.KEYWORD
    name = body.get("analyzer")
    if an is None and name:
        an = idx.analyzer(name) if idx is not None else analysis.BUILTIN.get(name)
        if an is None:
            raise EngineError(400, "illegal_argument_exception",
                              "failed to find global analyzer [%s]" % name)
    if an is None and (body.get("tokenizer") or body.get("filter")):
        reg, _ = analysis.build_registry({"analyzer": {"_adhoc": {
            "type": "custom", "tokenizer": body.get("tokenizer", "standard")
            if isinstance(body.get("tokenizer", "standard"), str) else "standard",
            "filter": [f for f in body.get("filter", []) if isinstance(f, str)]}}})
        an = reg["_adhoc"]
    if an is None:
        an = analysis.STANDARD
    tokens = []
    pos = 0
    offset = 0
    for t in texts:
        for term, start, end in an.tokens(t):
            tokens.append({"token": term, "start_offset": start + offset,
                           "end_offset": end + offset, "type": "<ALPHANUM>" if not
                           term.isdigit() else "<NUM>", "position": pos})
            pos += 1
        pos += 100
        offset += len(t) + 1
    return Reply(200, {"tokens": tokens})


def update_task_response(engine, tid):
    return engine.tasks.get(tid)


def _unused():
    return apply_update, delete_reply

"""Document endpoints: index, create, update, get, exists, delete, _mget, _bulk."""

import copy
import json

import scripts
import search
from errors import EngineError, index_not_found
from rest import Reply, json_error
from store import auto_id


def shards_of(engine, idx):
    cache = getattr(engine, "_shards_cache", None)
    if cache is not None and cache[0] == engine.state_version and idx.name in cache[1]:
        return dict(cache[1][idx.name])
    rows = engine.shard_table(idx)
    copies = 1 + idx.num_replicas
    started = sum(1 for r in rows if r[0] == 0 and r[3] == "STARTED")
    out = {"total": copies, "successful": started, "failed": 0}
    if cache is None or cache[0] != engine.state_version:
        cache = engine._shards_cache = (engine.state_version, {})
    cache[1][idx.name] = out
    return dict(out)


def _refresh_param(req):
    v = req.param("refresh")
    return v is not None and v in ("", "true", "wait_for")


def write_result(engine, idx, doc, result, dtype_label, forced=False, status_in_body=False,
                 status=None):
    fl = engine.flavour
    out = {"_index": idx.name}
    if fl.type_in_responses:
        out["_type"] = dtype_label
    out["_id"] = doc.id if hasattr(doc, "id") else doc
    return out


def doc_reply(engine, idx, doc_id, dtype, version, seq_no, primary_term, result, forced=False,
              noop=False):
    fl = engine.flavour
    out = {"_index": idx.name}
    if fl.type_in_responses:
        out["_type"] = idx.type_label(dtype)
    out["_id"] = doc_id
    out["_version"] = version
    if fl.result_field:
        out["result"] = result
    if forced and fl.es_major >= 5:
        out["forced_refresh"] = True
    if fl.shards_in_doc_responses:
        out["_shards"] = {"total": 0, "successful": 0, "failed": 0} if noop else \
            shards_of(engine, idx)
    if fl.seq_no:
        out["_seq_no"] = seq_no
        out["_primary_term"] = primary_term
    if fl.created_field and result in ("created", "updated"):
        out["created"] = result == "created"
    return out


def _int(v):
    return None if v is None else int(v)


def index_doc(engine, req, index_name, dtype, doc_id, op_type=None):
    fl = engine.flavour
    source = req.json(required=True)
    if not isinstance(source, dict):
        raise EngineError(400, "mapper_parsing_exception", "failed to parse",
                          caused_by=EngineError(400, "not_x_content_exception",
                                                "Compressor detection can only be called on "
                                                "some xcontent bytes or compressed xcontent "
                                                "bytes"))
    op_type = op_type or req.param("op_type", "index")
    if op_type not in ("index", "create"):
        raise EngineError(400, "illegal_argument_exception",
                          "opType must be 'create' or 'index', found: [%s]" % op_type)
    if doc_id is None:
        doc_id = auto_id()
        if op_type == "index":
            op_type = "create"
    if doc_id == "":
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: an id must be provided if version type or value "
                          "are set;")
    idx = engine.write_index(index_name)
    dtype = idx.check_type(dtype)
    doc, result = idx.write(doc_id, dtype if fl.multi_types else None, source, op_type,
                            req.param("routing"), _int(req.param("if_seq_no")),
                            _int(req.param("if_primary_term")), req.param("version"),
                            req.param("version_type"))
    forced = False
    if _refresh_param(req):
        idx.refresh()
        forced = req.param("refresh") in ("", "true")
    body = doc_reply(engine, idx, doc.id, dtype, doc.version, doc.seq_no, doc.primary_term,
                     result, forced)
    return Reply(201 if result == "created" else 200, body,
                 headers={"Location": "/%s/_doc/%s" % (idx.name, doc.id)}
                 if result == "created" else None)


def get_doc(engine, req, index_name, dtype, doc_id, source_only=False):
    fl = engine.flavour
    idx = engine.indexes.get(index_name)
    if idx is None:
        members = engine.alias_map().get(index_name)
        if members and len(members) == 1:
            idx = members[0][0]
        elif members:
            raise EngineError(400, "illegal_argument_exception",
                              "alias [%s] has more than one index associated with it [%s], can't "
                              "execute a single index op" % (index_name, ", ".join(
                                  sorted(i.name for i, _ in members))))
        else:
            raise index_not_found(fl, index_name)
    if fl.multi_types and dtype not in (None, "_all"):
        doc = idx.get(doc_id, dtype)
    else:
        doc = idx.get(doc_id)
        if doc is not None and dtype not in (None, "_all", "_doc") and fl.es_major <= 6 and \
                idx.type_label(doc.type) != dtype:
            doc = None
    if req.flag("refresh"):
        idx.refresh()
    if req.param("realtime") == "false":
        num = idx.num_by_key().get(idx.key(doc_id, doc.type if doc else dtype))
        if num is None:
            doc = None
    out = {"_index": idx.name}
    if fl.type_in_responses:
        out["_type"] = idx.type_label(doc.type if doc is not None else dtype)
    out["_id"] = doc_id
    if doc is None:
        idx.stats["get_missing"] += 1
        if source_only:
            raise EngineError(404, "resource_not_found_exception",
                              "Document not found [%s]/[%s]" % (idx.name, doc_id))
        out["found"] = False
        return Reply(404, out)
    idx.stats["get_exists"] += 1
    enabled, inc, exc = search._source_spec(req.param("_source"))
    if req.param("_source_includes") or req.param("_source_include"):
        inc = (req.param("_source_includes") or req.param("_source_include")).split(",")
    if req.param("_source_excludes") or req.param("_source_exclude"):
        exc = (req.param("_source_excludes") or req.param("_source_exclude")).split(",")
    src = search.filter_source(doc.source, inc, exc)
    if source_only:
        return Reply(200, src)
    out["_version"] = doc.version
    if fl.seq_no and fl.es_major >= 7:
        out["_seq_no"] = doc.seq_no
        out["_primary_term"] = doc.primary_term
    if doc.routing is not None:
        out["_routing"] = doc.routing
    out["found"] = True
    stored = req.param("stored_fields")
    if enabled and stored != "_none_":
        out["_source"] = src
    return Reply(200, out)


def delete_doc(engine, req, index_name, dtype, doc_id):
    fl = engine.flavour
    idx = engine.indexes.get(index_name)
    if idx is None:
        members = engine.alias_map().get(index_name)
        if members:
            idx = engine.write_index(index_name)
        else:
            raise index_not_found(fl, index_name)
    dtype = idx.type_label(dtype) if not fl.multi_types else dtype
    version, seq_no, shard, found = idx.delete(doc_id, dtype if fl.multi_types else None,
                                               req.param("routing"),
                                               _int(req.param("if_seq_no")),
                                               _int(req.param("if_primary_term")),
                                               req.param("version"), req.param("version_type"))
    forced = False
    if _refresh_param(req):
        idx.refresh()
        forced = req.param("refresh") in ("", "true")
    body = delete_reply(engine, idx, doc_id, dtype, version, seq_no, found, forced)
    return Reply(200 if found else 404, body)


def delete_reply(engine, idx, doc_id, dtype, version, seq_no, found, forced=False):
    fl = engine.flavour
    out = {}
    if fl.es_major <= 2:
        out["found"] = found
    out["_index"] = idx.name
    if fl.type_in_responses:
        out["_type"] = idx.type_label(dtype)
    out["_id"] = doc_id
    out["_version"] = version
    if fl.result_field:
        out["result"] = "deleted" if found else "not_found"
    if forced and fl.es_major >= 5:
        out["forced_refresh"] = True
    if fl.shards_in_doc_responses:
        out["_shards"] = shards_of(engine, idx)
    if fl.seq_no:
        out["_seq_no"] = seq_no
        out["_primary_term"] = 1
    if fl.es_major == 5:
        out["found"] = found
    return out


def deep_merge(base, update):
    for key, value in update.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            deep_merge(base[key], value)
        else:
            base[key] = copy.deepcopy(value)
    return base


def apply_update(engine, idx, doc_id, dtype, body, params):
    """Runs one update; answers (status, reply body)."""
    fl = engine.flavour
    if not isinstance(body, dict):
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: script or doc is missing;")
    for key in body:
        if key not in ("doc", "upsert", "doc_as_upsert", "script", "scripted_upsert",
                       "detect_noop", "_source", "fields", "lang", "params"):
            raise EngineError(400, "x_content_parse_exception" if fl.es_major >= 7 else
                              "parsing_exception",
                              "[1:2] [UpdateRequest] unknown field [%s]" % key)
    doc = body.get("doc")
    script = body.get("script")
    if doc is None and script is None:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: script or doc is missing;")
    if doc is not None and script is not None:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: can't provide both script and doc;")
    key_type = dtype if fl.multi_types else None
    existing = idx.get(doc_id, key_type)
    if_seq_no = params.get("if_seq_no")
    if_term = params.get("if_primary_term")
    routing = params.get("routing")
    result = None
    new_source = None
    if existing is None:
        if doc is not None and body.get("doc_as_upsert"):
            new_source = copy.deepcopy(doc)
        elif "upsert" in body:
            new_source = copy.deepcopy(body["upsert"])
            if script is not None and body.get("scripted_upsert"):
                ctx = {"_source": new_source, "op": "create"}
                scripts.run_update(script, ctx)
                new_source = ctx["_source"]
        else:
            cid = idx.conflict_id(doc_id, idx.type_label(dtype)) if fl.es_major <= 7 \
                else "[%s]" % doc_id
            raise EngineError(404, "document_missing_exception", "%s: document missing" % cid,
                              {"index_uuid": idx.uuid, "shard": str(idx.shard_of(doc_id,
                                                                                routing)),
                               "index": idx.name})
        written, result = idx.write(doc_id, key_type, new_source, "create", routing,
                                    if_seq_no, if_term)
        return 201, written, "created"
    if script is not None:
        ctx = {"_source": copy.deepcopy(existing.source), "op": "index", "_id": doc_id,
               "_index": idx.name, "_version": existing.version, "_routing": existing.routing,
               "_now": 0}
        if fl.type_in_responses:
            ctx["_type"] = idx.type_label(existing.type)
        scripts.run_update(script, ctx)
        op = ctx.get("op")
        if op == "delete":
            version, seq_no, shard, found = idx.delete(doc_id, key_type, routing, if_seq_no,
                                                       if_term)
            return 200, (version, seq_no), "deleted"
        if op in ("noop", "none"):
            idx.stats["noop_update_total"] += 1
            return 200, existing, "noop"
        new_source = ctx["_source"]
    else:
        if not isinstance(doc, dict):
            raise EngineError(400, "parse_exception", "doc must be an object")
        new_source = deep_merge(copy.deepcopy(existing.source), doc)
        if body.get("detect_noop", True) and new_source == existing.source:
            if if_seq_no is not None:
                idx._check_conditions(doc_id, key_type, existing, "index", if_seq_no, if_term,
                                      None, None)
            idx.stats["noop_update_total"] += 1
            return 200, existing, "noop"
    written, _ = idx.write(doc_id, key_type, new_source, "index", routing or existing.routing,
                           if_seq_no, if_term)
    return 200, written, "updated"


def update_reply(engine, idx, doc_id, dtype, status, written, result, forced, body, params):
    fl = engine.flavour
    if result == "deleted":
        version, seq_no = written
        out = delete_reply(engine, idx, doc_id, dtype, version, seq_no, True)
        out["result"] = "deleted"
        return out
    out = doc_reply(engine, idx, doc_id, dtype, written.version, written.seq_no,
                    written.primary_term, result, forced, noop=result == "noop")
    if fl.created_field:
        out.pop("created", None)
    if fl.es_major <= 1:
        out.pop("_shards", None)
    want_source = body.get("_source", params.get("_source"))
    if want_source not in (None, False, "false"):
        enabled, inc, exc = search._source_spec(want_source if want_source not in ("",)
                                                else True)
        get = {}
        if fl.seq_no:
            get["_seq_no"] = written.seq_no
            get["_primary_term"] = written.primary_term
        get["found"] = True
        get["_source"] = search.filter_source(written.source, inc, exc)
        out["get"] = get
    return out


def update_doc(engine, req, index_name, dtype, doc_id):
    fl = engine.flavour
    body = req.json(required=True)
    idx = engine.write_index(index_name)
    dtype = idx.check_type(dtype) if dtype else idx.type_label()
    params = {"if_seq_no": _int(req.param("if_seq_no")),
              "if_primary_term": _int(req.param("if_primary_term")),
              "routing": req.param("routing"), "_source": req.param("_source")}
    status, written, result = apply_update(engine, idx, doc_id, dtype, body, params)
    forced = False
    if _refresh_param(req):
        idx.refresh()
        forced = req.param("refresh") in ("", "true")
    out = update_reply(engine, idx, doc_id, dtype, status, written, result, forced, body, params)
    del fl
    return Reply(status, out)


def mget(engine, req, index_name=None, dtype=None):
    fl = engine.flavour
    body = req.json_object(required=True)
    docs = body.get("docs")
    if docs is None:
        ids = body.get("ids")
        if ids is None:
            raise EngineError(400, "action_request_validation_exception",
                              "Validation Failed: 1: no documents to get;")
        docs = [{"_id": i} for i in ids]
    out = []
    for spec in docs:
        name = spec.get("_index", index_name)
        did = str(spec.get("_id"))
        t = spec.get("_type", dtype)
        if name is None:
            raise EngineError(400, "action_request_validation_exception",
                              "Validation Failed: 1: index is missing for doc 0;")
        sub_params = {}
        src = spec.get("_source", req.param("_source"))
        if src is not None:
            sub_params["_source"] = src if isinstance(src, str) else json.dumps(src)
        try:
            fake = _SubRequest(sub_params, src)
            reply = get_doc(engine, fake, name, t, did)
            out.append(reply.body)
        except EngineError as e:
            item = {"_index": name}
            if fl.type_in_responses:
                item["_type"] = t or fl.default_type()
            item["_id"] = did
            item["error"] = e.body(fl)["error"]
            out.append(item)
    return Reply(200, {"docs": out})


class _SubRequest:
    def __init__(self, params, source):
        self.params = {}
        if isinstance(source, (list, dict, bool)):
            enabled, inc, exc = search._source_spec(source)
            if not enabled:
                self.params["_source"] = "false"
            else:
                if inc:
                    self.params["_source_includes"] = ",".join(inc)
                if exc:
                    self.params["_source_excludes"] = ",".join(exc)
        elif isinstance(source, str):
            self.params["_source"] = source

    def param(self, name, default=None):
        return self.params.get(name, default)

    def flag(self, name, default=False):
        return False


_ACTIONS = ("index", "create", "update", "delete")
_META_KEYS = frozenset(("_index", "_type", "_id", "routing", "_routing", "if_seq_no",
                        "if_primary_term", "version", "_version", "version_type",
                        "_version_type", "pipeline", "retry_on_conflict", "_retry_on_conflict",
                        "require_alias", "op_type", "_source", "dynamic_templates",
                        "list_executed_pipelines"))


def _item_error(fl, e):
    return e.body(fl)["error"] if not fl.string_errors else e.body(fl)["error"]


def bulk(engine, req, index_name=None, dtype=None):
    fl = engine.flavour
    data = req.body or b""
    lines = data.split(b"\n")
    items = []
    touched = {}
    errors = False
    i = 0
    n = len(lines)
    started = __import__("time").time()
    loads = json.loads
    while i < n:
        raw = lines[i]
        i += 1
        if not raw.strip():
            continue
        try:
            action = loads(raw)
        except ValueError as e:
            raise json_error(fl, e)
        if not isinstance(action, dict) or len(action) != 1:
            raise EngineError(400, "illegal_argument_exception",
                              "Malformed action/metadata line [%d], expected START_OBJECT or "
                              "END_OBJECT but found [VALUE_STRING]" % i)
        (op, meta), = action.items()
        if op not in _ACTIONS:
            raise EngineError(400, "illegal_argument_exception",
                              "Malformed action/metadata line [%d], expected field [create], "
                              "[delete], [index] or [update] but found [%s]" % (i, op))
        if not isinstance(meta, dict):
            meta = {}
        for key in meta:
            if key not in _META_KEYS:
                raise EngineError(400, "illegal_argument_exception",
                                  "Action/metadata line [%d] contains an unknown parameter [%s]"
                                  % (i, key))
        if "_type" in meta and fl.es_major >= 8:
            raise EngineError(400, "illegal_argument_exception",
                              "Action/metadata line [%d] contains an unknown parameter [_type]"
                              % i)
        source = None
        if op != "delete":
            if i >= n or not lines[i].strip():
                raise EngineError(400, "action_request_validation_exception",
                                  "Validation Failed: 1: no requests added;" if not items else
                                  "The bulk request must be terminated by a newline [\\n]")
            source_raw = lines[i]
            i += 1
        name = meta.get("_index", index_name)
        t = meta.get("_type", dtype)
        doc_id = meta.get("_id")
        if doc_id is not None:
            doc_id = str(doc_id)
        if name is None:
            raise EngineError(400, "action_request_validation_exception",
                              "Validation Failed: 1: index is missing;")
        item = {"_index": name}
        if fl.type_in_responses:
            item["_type"] = t or fl.default_type()
        item["_id"] = doc_id
        try:
            if op != "delete":
                try:
                    source = loads(source_raw)
                except ValueError as e:
                    err = EngineError(400, "mapper_parsing_exception", "failed to parse",
                                      caused_by=json_error(fl, e))
                    raise err
            idx = engine.write_index(name)
            item["_index"] = idx.name
            tname = idx.check_type(t) if (t or fl.es_major <= 6) else idx.type_label()
            if fl.type_in_responses:
                item["_type"] = tname
            key_type = tname if fl.multi_types else None
            routing = meta.get("routing", meta.get("_routing"))
            if_seq = meta.get("if_seq_no")
            if_term = meta.get("if_primary_term")
            version = meta.get("version", meta.get("_version"))
            vtype = meta.get("version_type", meta.get("_version_type"))
            if op in ("index", "create"):
                if doc_id is None:
                    doc_id = auto_id()
                    item["_id"] = doc_id
                    op_type = "create"
                else:
                    op_type = "create" if op == "create" else meta.get("op_type", "index")
                if not isinstance(source, dict):
                    raise EngineError(400, "mapper_parsing_exception", "failed to parse",
                                      caused_by=EngineError(400, "not_x_content_exception",
                                                            "Compressor detection can only be "
                                                            "called on some xcontent bytes or "
                                                            "compressed xcontent bytes"))
                doc, result = idx.write(doc_id, key_type, source, op_type, routing, if_seq,
                                        if_term, version, vtype, source_raw)
                status = 201 if result == "created" else 200
                _fill(fl, engine, idx, item, doc.version, doc.seq_no, result, status)
            elif op == "delete":
                if doc_id is None:
                    raise EngineError(400, "action_request_validation_exception",
                                      "Validation Failed: 1: id is missing;")
                version_n, seq_no, shard, found = idx.delete(doc_id, key_type, routing, if_seq,
                                                             if_term, version, vtype)
                status = 200 if found else 404
                _fill(fl, engine, idx, item, version_n, seq_no,
                      "deleted" if found else "not_found", status)
                if fl.es_major <= 5:
                    item["found"] = found
            else:
                if doc_id is None:
                    raise EngineError(400, "action_request_validation_exception",
                                      "Validation Failed: 1: id is missing;")
                status, written, result = apply_update(
                    engine, idx, doc_id, tname, source,
                    {"if_seq_no": if_seq, "if_primary_term": if_term, "routing": routing})
                if result == "deleted":
                    _fill(fl, engine, idx, item, written[0], written[1], "deleted", 200)
                else:
                    _fill(fl, engine, idx, item, written.version, written.seq_no, result, status,
                          noop=result == "noop")
                    if isinstance(source, dict) and source.get("_source") not in (None, False):
                        item["get"] = {"found": True, "_source": written.source}
            touched[idx.name] = idx
        except EngineError as e:
            errors = True
            if item.get("_id") is None and fl.es_major < 8:
                item["_id"] = None
            item["status"] = e.status
            item["error"] = _item_error(fl, e)
            if op == "index" and fl.es_major >= 7:
                pass
            if e.etype == "index_not_found_exception" or e.etype == "invalid_index_name_exception":
                pass
        items.append({op: item})
    if not items:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: no requests added;")
    if req.param("refresh") in ("", "true", "wait_for"):
        for idx in touched.values():
            idx.refresh()
    took = int((__import__("time").time() - started) * 1000)
    return Reply(200, {"took": took, "errors": errors, "items": items})


def _fill(fl, engine, idx, item, version, seq_no, result, status, noop=False):
    item["_version"] = version
    if fl.result_field:
        item["result"] = result
    if fl.shards_in_doc_responses:
        item["_shards"] = {"total": 0, "successful": 0, "failed": 0} if noop else \
            shards_of(engine, idx)
    if fl.seq_no:
        item["_seq_no"] = seq_no
        item["_primary_term"] = 1
    if fl.created_field and result in ("created", "updated") and fl.es_major == 5:
        item["created"] = result == "created"
    item["status"] = status


def bulk_fault(engine, req, status, body, with_error=True, errors_last=False):
    """A bulk answer whose items carry the given status (for fault injection).

    A list of statuses gives item i the i-th one (the last repeats). Without
    `with_error`, failing items carry no "error" member; with `errors_last`,
    the top-level "errors" member comes after "items"."""
    fl = engine.flavour
    statuses = status if isinstance(status, list) else [status]
    items = []
    lines = (req.body or b"").split(b"\n")
    i = 0
    types = {400: ("mapper_parsing_exception", "failed to parse"),
             404: ("index_not_found_exception", "no such index"),
             409: ("version_conflict_engine_exception", "version conflict, document already "
                                                        "exists"),
             429: ("es_rejected_execution_exception", "rejected execution of coordinating "
                                                      "operation"),
             500: ("exception", "internal server error"),
             503: ("unavailable_shards_exception", "primary shard is not active")}
    while i < len(lines):
        raw = lines[i]
        i += 1
        if not raw.strip():
            continue
        try:
            action = json.loads(raw)
            (op, meta), = action.items()
        except (ValueError, AttributeError):
            break
        if op != "delete":
            i += 1
        meta = meta if isinstance(meta, dict) else {}
        item = {"_index": meta.get("_index") or req.path_params.get("index") or ""}
        if fl.type_in_responses:
            item["_type"] = meta.get("_type", fl.default_type())
        item["_id"] = str(meta["_id"]) if "_id" in meta else auto_id()
        status = statuses[min(len(items), len(statuses) - 1)]
        item["status"] = status
        if status >= 300:
            if with_error:
                etype, reason = types.get(status, ("exception", "failure"))
                item["error"] = body if isinstance(body, dict) and body else {"type": etype,
                                                                              "reason": reason}
        else:
            item["_version"] = 1
            item["result"] = "created"
        items.append({op: item})
    seen = statuses[:max(len(items), 1)]
    failed = any(s >= 300 for s in seen)
    if errors_last:
        return {"took": 1, "items": items, "errors": failed}
    return {"took": 1, "errors": failed, "items": items}

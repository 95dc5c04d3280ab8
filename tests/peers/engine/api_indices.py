"""Index endpoints: create, delete, exists, get, settings, mappings, open and
close, refresh, flush, forcemerge, statistics, aliases and templates."""

import copy
import fnmatch

from engine_state import alias_props
from errors import EngineError, bad_request, index_not_found
from rest import Reply
from store import nest_settings, normalize_settings


def _ack(extra=None):
    out = {"acknowledged": True}
    if extra:
        out.update(extra)
    return out


def create_index(engine, req, name):
    fl = engine.flavour
    body = req.json_object() if req.has_body() else {}
    include_type = req.flag("include_type_name") and fl.include_type_name
    if req.param("include_type_name") is not None and fl.es_major >= 8:
        raise EngineError(400, "illegal_argument_exception",
                          "request [/%s] contains unrecognized parameter: [include_type_name]"
                          % name)
    idx = engine.create_index(name, body, include_type_name=include_type)
    del idx
    if fl.es_major <= 2:
        return Reply(200, _ack())
    out = _ack({"shards_acknowledged": True})
    if fl.es_major >= 6:
        out["index"] = name
    return Reply(200, out)


def delete_index(engine, req, expr):
    fl = engine.flavour
    names = [p for p in expr.split(",") if p]
    victims = []
    for part in names:
        if "*" in part or part == "_all":
            if fl.es_major >= 8 and engine.setting("action.destructive_requires_name",
                                                   "true") in ("true", True):
                raise EngineError(400, "illegal_argument_exception",
                                  "Wildcard expressions or all indices are not allowed")
            pat = "*" if part == "_all" else part
            victims.extend(i for n, i in engine.indexes.items() if fnmatch.fnmatchcase(n, pat)
                           and not (n.startswith(".") and not pat.startswith(".")))
            continue
        idx = engine.indexes.get(part)
        if idx is None:
            if part in engine.alias_map():
                raise EngineError(400, "illegal_argument_exception",
                                  "The provided expression [%s] matches an alias, specify the "
                                  "corresponding concrete indices instead." % part)
            if req.flag("ignore_unavailable"):
                continue
            raise index_not_found(fl, part)
        victims.append(idx)
    for idx in victims:
        engine.delete_index(idx)
    return Reply(200, _ack())


def exists(engine, req, name):
    """HEAD /{name}: an index, an alias or a pattern matching one."""
    try:
        found = engine.resolve(name, req.params, allow_closed=True)
    except EngineError:
        found = []
    if found or name in engine.indexes or name in engine.alias_map():
        return Reply(200, None)
    return Reply(404, None)


def _mappings_view(fl, idx, include_type=False):
    m = idx.mapping.as_json()
    if fl.es_major <= 6 or include_type:
        if not m and not idx.types:
            return {}
        return {t: copy.deepcopy(m) for t in (idx.types or [fl.default_type()])}
    return m


def _settings_view(idx, flat=False, include_defaults=False, names=None):
    settings = dict(idx.settings)
    if names:
        pats = names
        settings = {k: v for k, v in settings.items() if any(fnmatch.fnmatchcase(k, p) or
                                                             fnmatch.fnmatchcase(k, "index." + p)
                                                             for p in pats)}
    out = {"settings": settings if flat else nest_settings(settings)}
    if include_defaults:
        defaults = {"index.refresh_interval": "1s", "index.max_result_window": "10000",
                    "index.number_of_routing_shards": str(idx.num_shards),
                    "index.codec": "default", "index.hidden": "false",
                    "index.mapping.total_fields.limit": "1000",
                    "index.max_inner_result_window": "100", "index.query.default_field": ["*"],
                    "index.blocks.read_only": "false", "index.blocks.write": "false",
                    "index.auto_expand_replicas": "false", "index.priority": "1"}
        defaults = {k: v for k, v in defaults.items() if k not in idx.settings}
        out["defaults"] = defaults if flat else nest_settings(defaults)
    return out


def _aliases_view(idx):
    return {a: dict(p) for a, p in sorted(idx.aliases.items())}


def get_index(engine, req, expr):
    fl = engine.flavour
    targets = engine.concrete(expr, req.params)
    include_type = req.flag("include_type_name") and fl.include_type_name
    flat = req.flag("flat_settings")
    out = {}
    for idx in targets:
        entry = {"aliases": _aliases_view(idx),
                 "mappings": _mappings_view(fl, idx, include_type)}
        entry.update(_settings_view(idx, flat, req.flag("include_defaults")))
        if fl.es_major <= 5 and fl.es_major >= 2:
            entry["warmers"] = {} if fl.es_major <= 2 else entry.get("warmers", {})
            if fl.es_major > 2:
                entry.pop("warmers")
        out[idx.name] = entry
    return Reply(200, out)


def get_settings(engine, req, expr=None, names=None):
    targets = engine.concrete(expr, req.params)
    flat = req.flag("flat_settings")
    pats = names.split(",") if names else None
    return Reply(200, {idx.name: _settings_view(idx, flat, req.flag("include_defaults"), pats)
                       for idx in targets})


def put_settings(engine, req, expr=None):
    body = req.json_object(required=True)
    if "settings" in body and isinstance(body["settings"], dict):
        body = body["settings"]
    flat = normalize_settings(body)
    targets = engine.concrete(expr, req.params)
    for idx in targets:
        idx.update_settings(flat)
    engine.bump_state()
    return Reply(200, _ack())


def get_mapping(engine, req, expr=None, dtype=None):
    fl = engine.flavour
    targets = engine.concrete(expr, req.params)
    include_type = req.flag("include_type_name") and fl.include_type_name
    out = {}
    for idx in targets:
        view = _mappings_view(fl, idx, include_type)
        if dtype and (fl.es_major <= 6 or include_type):
            view = {t: v for t, v in view.items() if t in dtype.split(",") or dtype == "_all"}
            if not view:
                continue
        out[idx.name] = {"mappings": view}
    if dtype and not out and targets:
        return Reply(404, {})
    return Reply(200, out)


def put_mapping(engine, req, expr=None, dtype=None):
    fl = engine.flavour
    body = req.json_object(required=True)
    if expr is None:
        targets = engine.concrete("_all", req.params)
    else:
        targets = engine.concrete(expr, req.params)
    if fl.es_major <= 6 and dtype is None:
        if len(body) == 1 and isinstance(next(iter(body.values())), dict) and \
                next(iter(body)) not in ("properties", "dynamic", "_source", "_meta",
                                         "dynamic_templates"):
            dtype, body = next(iter(body.items()))
        else:
            raise EngineError(400, "action_request_validation_exception",
                              "Validation Failed: 1: mapping type is missing;")
    if fl.es_major <= 6 and dtype is not None and len(body) == 1 and dtype in body:
        body = body[dtype]
    if fl.es_major == 7 and dtype is not None and dtype != "_doc" and \
            not req.flag("include_type_name"):
        if dtype in body and len(body) == 1:
            body = body[dtype]
    for idx in targets:
        if dtype is not None and dtype != "_doc" or fl.es_major <= 6:
            idx.check_type(dtype or fl.default_type())
        idx.merge_mapping(body)
        idx.mapping_version += 1
    engine.bump_state()
    return Reply(200, _ack())


def open_close(engine, req, expr, action):
    fl = engine.flavour
    targets = engine.concrete(expr, dict(req.params, expand_wildcards="all"))
    for idx in targets:
        idx.state = "open" if action == "open" else "close"
        if action == "close":
            idx.refresh()
    engine.bump_state()
    out = _ack()
    if action == "close" and fl.es_major >= 7:
        out["shards_acknowledged"] = True
        out["indices"] = {idx.name: {"closed": True} for idx in targets}
    elif action == "open" and fl.es_major >= 6:
        out["shards_acknowledged"] = True
    return Reply(200, out)


def _shards_total(engine, targets):
    total = 0
    ok = 0
    for idx in targets:
        for row in engine.shard_table(idx):
            total += 1
            if row[3] == "STARTED":
                ok += 1
    return {"total": total, "successful": ok, "failed": 0}


def refresh(engine, req, expr=None):
    targets = engine.concrete(expr, req.params, allow_closed=False)
    for idx in targets:
        idx.refresh()
    return Reply(200, {"_shards": _shards_total(engine, targets)})


def flush(engine, req, expr=None, synced=False):
    targets = engine.concrete(expr, req.params, allow_closed=False)
    for idx in targets:
        idx.refresh()
        idx.stats["flush_total"] += 1
    out = {"_shards": _shards_total(engine, targets)}
    if synced:
        for idx in targets:
            out[idx.name] = _shards_total(engine, [idx])
    return Reply(200, out)


def forcemerge(engine, req, expr=None):
    targets = engine.concrete(expr, req.params, allow_closed=False)
    for idx in targets:
        idx.refresh()
        idx.forcemerge()
    return Reply(200, {"_shards": _shards_total(engine, targets)})


def clear_cache(engine, req, expr=None):
    targets = engine.concrete(expr, req.params, allow_closed=False)
    return Reply(200, {"_shards": _shards_total(engine, targets)})


# -- statistics -------------------------------------------------------------------

def level_stats(idx, copies=1):
    s = idx.stats
    docs = idx.doc_count()
    size = idx.store_size()
    n = copies
    return {
        "docs": {"count": docs * n, "deleted": idx.seg.deleted * n},
        "store": {"size_in_bytes": size * n, "total_data_set_size_in_bytes": size * n,
                  "reserved_in_bytes": 0},
        "indexing": {"index_total": s["index_total"] * n, "index_time_in_millis": 0,
                     "index_current": 0, "index_failed": s["index_failed"],
                     "delete_total": s["delete_total"] * n, "delete_time_in_millis": 0,
                     "delete_current": 0, "noop_update_total": s["noop_update_total"],
                     "is_throttled": False, "throttle_time_in_millis": 0},
        "get": {"total": s["get_total"], "time_in_millis": 0, "exists_total": s["get_exists"],
                "exists_time_in_millis": 0, "missing_total": s["get_missing"],
                "missing_time_in_millis": 0, "current": 0},
        "search": {"open_contexts": 0, "query_total": s["query_total"],
                   "query_time_in_millis": 0, "query_current": 0,
                   "fetch_total": s["fetch_total"], "fetch_time_in_millis": 0,
                   "fetch_current": 0, "scroll_total": s["scroll_total"],
                   "scroll_time_in_millis": 0, "scroll_current": 0, "suggest_total": 0,
                   "suggest_time_in_millis": 0, "suggest_current": 0},
        "merges": {"current": 0, "current_docs": 0, "current_size_in_bytes": 0,
                   "total": s["merge_total"], "total_time_in_millis": 0, "total_docs": 0,
                   "total_size_in_bytes": 0, "total_stopped_time_in_millis": 0,
                   "total_throttled_time_in_millis": 0,
                   "total_auto_throttle_in_bytes": 20971520},
        "refresh": {"total": s["refresh_total"], "total_time_in_millis": 0,
                    "external_total": s["refresh_total"], "external_total_time_in_millis": 0,
                    "listeners": 0},
        "flush": {"total": s["flush_total"], "periodic": 0, "total_time_in_millis": 0},
        "warmer": {"current": 0, "total": s["refresh_total"], "total_time_in_millis": 0},
        "query_cache": {"memory_size_in_bytes": 0, "total_count": 0, "hit_count": 0,
                        "miss_count": 0, "cache_size": 0, "cache_count": 0, "evictions": 0},
        "fielddata": {"memory_size_in_bytes": 0, "evictions": 0},
        "completion": {"size_in_bytes": 0},
        "segments": {"count": (1 if docs else 0) * n, "memory_in_bytes": 0,
                     "terms_memory_in_bytes": 0, "stored_fields_memory_in_bytes": 0,
                     "term_vectors_memory_in_bytes": 0, "norms_memory_in_bytes": 0,
                     "points_memory_in_bytes": 0, "doc_values_memory_in_bytes": 0,
                     "index_writer_memory_in_bytes": 0, "version_map_memory_in_bytes": 0,
                     "fixed_bit_set_memory_in_bytes": 0,
                     "max_unsafe_auto_id_timestamp": -1, "file_sizes": {}},
        "translog": {"operations": 0, "size_in_bytes": 55, "uncommitted_operations": 0,
                     "uncommitted_size_in_bytes": 55, "earliest_last_modified_age": 0},
        "request_cache": {"memory_size_in_bytes": 0, "evictions": 0, "hit_count": 0,
                          "miss_count": 0},
        "recovery": {"current_as_source": 0, "current_as_target": 0,
                     "throttle_time_in_millis": 0},
    }


_METRIC_ALIASES = {"merge": "merges", "fielddata": "fielddata", "query_cache": "query_cache"}


def _sum_stats(parts):
    out = {}
    for p in parts:
        for sec, vals in p.items():
            dst = out.setdefault(sec, {})
            for k, v in vals.items():
                if isinstance(v, bool) or isinstance(v, dict):
                    dst.setdefault(k, v)
                elif k == "max_unsafe_auto_id_timestamp":
                    dst[k] = max(dst.get(k, -1), v)
                else:
                    dst[k] = dst.get(k, 0) + v
    return out


def stats(engine, req, expr=None, metrics=None):
    fl = engine.flavour
    params = dict(req.params)
    targets = engine.concrete(expr, params, allow_closed=False) if expr else [
        i for i in engine.indexes.values() if i.state == "open" and (
            params.get("expand_wildcards") in ("all",) or not i.hidden)]
    wanted = None
    if metrics and metrics != "_all":
        wanted = set(_METRIC_ALIASES.get(m, m) for m in metrics.split(","))

    def cut(d):
        if wanted is None:
            return d
        return {k: v for k, v in d.items() if k in wanted}

    indices = {}
    prim_all = []
    total_all = []
    for idx in targets:
        copies = sum(1 for r in engine.shard_table(idx) if r[0] == 0 and r[3] == "STARTED")
        prim = level_stats(idx, 1)
        tot = level_stats(idx, copies)
        prim_all.append(prim)
        total_all.append(tot)
        entry = {"uuid": idx.uuid}
        if fl.es_major >= 8 or (fl.family == "opensearch" and fl.generation >= 2):
            entry["health"] = engine.index_health(idx)
            entry["status"] = "open"
        entry["primaries"] = cut(prim)
        entry["total"] = cut(tot)
        indices[idx.name] = entry
    out = {"_shards": _shards_total(engine, targets),
           "_all": {"primaries": cut(_sum_stats(prim_all)), "total": cut(_sum_stats(total_all))},
           "indices": indices}
    return Reply(200, out)


# -- aliases ----------------------------------------------------------------------

def _alias_action_targets(engine, spec, key_single, key_multi):
    names = spec.get(key_multi, spec.get(key_single))
    if names is None:
        return None
    return names if isinstance(names, list) else [names]


def update_aliases(engine, req):
    body = req.json_object(required=True)
    actions = body.get("actions")
    if not isinstance(actions, list) or not actions:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: no actions;")
    staged = []
    for action in actions:
        if not isinstance(action, dict) or len(action) != 1:
            raise EngineError(400, "illegal_argument_exception", "Too many operations declared "
                              "on operation entry")
        (kind, spec), = action.items()
        if kind not in ("add", "remove", "remove_index"):
            raise EngineError(400, "x_content_parse_exception" if engine.flavour.es_major >= 7
                              else "parsing_exception",
                              "[1:1] [alias_action] unknown field [%s]" % kind)
        index_names = _alias_action_targets(engine, spec, "index", "indices")
        if not index_names:
            raise EngineError(400, "action_request_validation_exception",
                              "Validation Failed: 1: One of [index] or [indices] is required;")
        targets = []
        for n in index_names:
            if "*" in n:
                targets.extend(engine.indexes[x] for x in engine.indexes
                               if fnmatch.fnmatchcase(x, n))
            elif n in engine.indexes:
                targets.append(engine.indexes[n])
            elif kind == "remove_index" or not spec.get("must_exist") is False:
                raise index_not_found(engine.flavour, n)
        if kind == "remove_index":
            staged.append(("remove_index", targets, None, None))
            continue
        aliases = _alias_action_targets(engine, spec, "alias", "aliases")
        if not aliases:
            raise EngineError(400, "action_request_validation_exception",
                              "Validation Failed: 1: [alias] or [aliases] is required;")
        for a in aliases:
            if kind == "add" and a in engine.indexes:
                raise EngineError(400, "invalid_alias_name_exception",
                                  "Invalid alias name [%s]: an index or data stream exists with "
                                  "the same name as the alias" % a)
        if kind == "remove":
            for idx in targets:
                for a in aliases:
                    matched = [x for x in idx.aliases if fnmatch.fnmatchcase(x, a)]
                    if not matched and spec.get("must_exist") is not False and \
                            engine.flavour.es_major >= 8:
                        raise EngineError(404, "aliases_not_found_exception",
                                          "aliases [%s] missing" % a,
                                          {"resource.type": "aliases", "resource.id": a})
        staged.append((kind, targets, aliases, alias_props(spec)))
    for kind, targets, aliases, props in staged:
        for idx in targets:
            if kind == "remove_index":
                engine.delete_index(idx)
                continue
            for a in aliases:
                if kind == "add":
                    idx.aliases[a] = dict(props)
                else:
                    for x in [x for x in idx.aliases if fnmatch.fnmatchcase(x, a)]:
                        del idx.aliases[x]
            idx.aliases_version += 1
    engine.bump_state()
    return Reply(200, _ack())


def put_alias(engine, req, expr, name):
    body = req.json_object() if req.has_body() else {}
    targets = engine.concrete(expr, req.params)
    if name in engine.indexes:
        raise EngineError(400, "invalid_alias_name_exception",
                          "Invalid alias name [%s]: an index or data stream exists with the "
                          "same name as the alias" % name)
    for idx in targets:
        idx.aliases[name] = alias_props(body)
        idx.aliases_version += 1
    engine.bump_state()
    return Reply(200, _ack())


def delete_alias(engine, req, expr, name):
    targets = engine.concrete(expr, req.params)
    removed = 0
    for idx in targets:
        for a in [a for a in idx.aliases if any(fnmatch.fnmatchcase(a, p)
                                                 for p in name.split(","))]:
            del idx.aliases[a]
            removed += 1
    if not removed:
        raise EngineError(404, "aliases_not_found_exception", "aliases [%s] missing" % name,
                          {"resource.type": "aliases", "resource.id": name})
    engine.bump_state()
    return Reply(200, _ack())


def get_alias(engine, req, expr=None, name=None, plural=False):
    if expr:
        targets = engine.concrete(expr, req.params)
    else:
        targets = [i for i in engine.indexes.values() if not i.hidden or name]
    pats = name.split(",") if name and name not in ("_all", "*") else None
    out = {}
    for idx in targets:
        aliases = {a: p for a, p in idx.aliases.items()
                   if pats is None or any(fnmatch.fnmatchcase(a, pat) for pat in pats)}
        if aliases or (pats is None):
            out[idx.name] = {"aliases": {a: dict(p) for a, p in sorted(aliases.items())}}
    if pats is not None:
        missing = [p for p in pats if "*" not in p and not any(
            p in v["aliases"] for v in out.values())]
        if missing:
            body = dict(out)
            if engine.flavour.es_major >= 5:
                body = {"error": "alias [%s] missing" % ",".join(missing), "status": 404}
                body.update(out)
            return Reply(404, body)
    return Reply(200, out)


def alias_exists(engine, req, expr=None, name=None):
    reply = get_alias(engine, req, expr, name)
    return Reply(200 if reply.status == 200 and any(v["aliases"] for v in reply.body.values())
                 else 404, None)


# -- templates ---------------------------------------------------------------------

def put_template(engine, req, name):
    fl = engine.flavour
    body = req.json_object(required=True)
    body = copy.deepcopy(body)
    if "template" in body and "index_patterns" not in body:
        if fl.es_major >= 8:
            raise EngineError(400, "x_content_parse_exception",
                              "[1:13] [template] unknown field [template]")
        body["index_patterns"] = [body.pop("template")]
    pats = body.get("index_patterns")
    if pats is None:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: index patterns are missing;")
    if isinstance(pats, str):
        pats = [pats]
    body["index_patterns"] = pats
    if req.flag("create") and name in engine.templates:
        raise bad_request("index_template [%s] already exists" % name)
    m = body.get("mappings")
    if m and fl.es_major >= 7 and not (fl.es_major == 7 and req.flag("include_type_name")):
        from engine_state import _looks_typed
        if _looks_typed(m) and fl.es_major >= 8:
            raise EngineError(400, "mapper_parsing_exception",
                              "Root mapping definition has unsupported parameters:  [%s : ...]"
                              % next(iter(m)))
    for key in body:
        if key not in ("index_patterns", "order", "settings", "mappings", "aliases", "version"):
            raise EngineError(400, "illegal_argument_exception",
                              "unknown key [%s] in the template " % key)
    body["settings"] = normalize_settings(body.get("settings", {}))
    engine.templates[name] = body
    engine.bump_state()
    return Reply(200, _ack())


def _template_view(fl, body, flat=False):
    out = {"order": int(body.get("order", 0))}
    if "version" in body:
        out["version"] = body["version"]
    if fl.legacy_template_key:
        out["template"] = body["index_patterns"][0]
    else:
        out["index_patterns"] = body["index_patterns"]
    settings = body.get("settings", {})
    out["settings"] = settings if flat else nest_settings(settings)
    out["mappings"] = copy.deepcopy(body.get("mappings", {}))
    out["aliases"] = copy.deepcopy(body.get("aliases", {}))
    return out


def get_template(engine, req, name=None):
    fl = engine.flavour
    flat = req.flag("flat_settings")
    if name is None:
        return Reply(200, {n: _template_view(fl, t, flat) for n, t in engine.templates.items()})
    pats = name.split(",")
    out = {n: _template_view(fl, t, flat) for n, t in engine.templates.items()
           if any(fnmatch.fnmatchcase(n, p) for p in pats)}
    if not out:
        return Reply(404, {})
    return Reply(200, out)


def template_exists(engine, req, name):
    pats = name.split(",")
    found = any(any(fnmatch.fnmatchcase(n, p) for p in pats) for n in engine.templates)
    return Reply(200 if found else 404, None)


def delete_template(engine, req, name):
    pats = name.split(",")
    victims = [n for n in engine.templates if any(fnmatch.fnmatchcase(n, p) for p in pats)]
    if not victims:
        raise EngineError(404, "index_template_missing_exception",
                          "index_template [%s] missing" % name)
    for n in victims:
        del engine.templates[n]
    engine.bump_state()
    return Reply(200, _ack())


def put_index_template(engine, req, name, component=False):
    body = copy.deepcopy(req.json_object(required=True))
    store = engine.component_templates if component else engine.index_templates
    if not component:
        pats = body.get("index_patterns")
        if not pats:
            raise EngineError(400, "action_request_validation_exception",
                              "Validation Failed: 1: index patterns are missing;")
        if isinstance(pats, str):
            body["index_patterns"] = [pats]
        for other, t in engine.index_templates.items():
            if other == name:
                continue
            if int(t.get("priority", 0) or 0) == int(body.get("priority", 0) or 0) and \
                    set(t["index_patterns"]) & set(body["index_patterns"]):
                raise bad_request("index template [%s] has index patterns %s matching patterns "
                                  "from existing templates [%s] with patterns (%s => %s) that "
                                  "have the same priority [%d], multiple index templates may "
                                  "not match during index creation, please use a different "
                                  "priority" % (name, body["index_patterns"], other, other,
                                                t["index_patterns"],
                                                int(body.get("priority", 0) or 0)))
        for comp in body.get("composed_of", []):
            if comp not in engine.component_templates:
                raise bad_request("index template [%s] specifies component templates [%s] that "
                                  "do not exist" % (name, comp))
    if req.flag("create") and name in store:
        raise bad_request("index template [%s] already exists" % name)
    tpl = body.get("template", {})
    if "settings" in tpl:
        tpl["settings"] = nest_settings(normalize_settings(tpl["settings"]))
    store[name] = body
    engine.bump_state()
    return Reply(200, _ack())


def get_index_template(engine, req, name=None, component=False):
    store = engine.component_templates if component else engine.index_templates
    key = "component_templates" if component else "index_templates"
    inner = "component_template" if component else "index_template"
    items = sorted(store.items())
    if name is not None:
        pats = name.split(",")
        items = [(n, t) for n, t in items if any(fnmatch.fnmatchcase(n, p) for p in pats)]
        if not items:
            raise EngineError(404, "resource_not_found_exception",
                              "%s matching [%s] not found" % (
                                  "component template" if component else "index template", name))
    return Reply(200, {key: [{"name": n, inner: copy.deepcopy(t)} for n, t in items]})


def index_template_exists(engine, req, name, component=False):
    store = engine.component_templates if component else engine.index_templates
    return Reply(200 if name in store else 404, None)


def delete_index_template(engine, req, name, component=False):
    store = engine.component_templates if component else engine.index_templates
    victims = [n for n in store if any(fnmatch.fnmatchcase(n, p) for p in name.split(","))]
    if not victims:
        raise EngineError(404, "resource_not_found_exception",
                          "%s matching [%s] not found" % (
                              "component template" if component else "index_template", name))
    for n in victims:
        del store[n]
    engine.bump_state()
    return Reply(200, _ack())

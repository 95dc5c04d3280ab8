"""Cluster endpoints: health, state, statistics, settings, allocation
explain, nodes, _cat listings, tasks, lifecycle policies (ILM and ISM), and
the Lorvane replication and security endpoints."""

import copy
import fnmatch
import hashlib
import os
import time

import dates
from api_indices import level_stats, _sum_stats
from engine_state import flat_cluster, nest
from errors import EngineError, bad_request, index_not_found
from rest import Reply
from store import nest_settings

_STATUS_RANK = {"green": 0, "yellow": 1, "red": 2}


def _health_body(engine, targets, level):
    fl = engine.flavour
    nodes = engine.node_list()
    data = engine.data_nodes()
    active_p = active = unassigned = 0
    per_index = {}
    for idx in targets:
        rows = engine.shard_table(idx)
        ip = sum(1 for r in rows if r[1] and r[3] == "STARTED")
        ia = sum(1 for r in rows if r[3] == "STARTED")
        iu = sum(1 for r in rows if r[3] == "UNASSIGNED")
        active_p += ip
        active += ia
        unassigned += iu
        entry = {"status": engine.index_health(idx), "number_of_shards": idx.num_shards,
                 "number_of_replicas": idx.num_replicas, "active_primary_shards": ip,
                 "active_shards": ia, "relocating_shards": 0, "initializing_shards": 0,
                 "unassigned_shards": iu}
        if fl.es_major >= 8 or (fl.family == "elasticsearch" and fl.version >= (7, 16, 0)):
            pass
        if level == "shards":
            shards = {}
            for s in range(idx.num_shards):
                srows = [r for r in rows if r[0] == s]
                st = "green" if all(r[3] == "STARTED" for r in srows) else "yellow"
                shards[str(s)] = {"status": st, "primary_active": True,
                                  "active_shards": sum(1 for r in srows if r[3] == "STARTED"),
                                  "relocating_shards": 0, "initializing_shards": 0,
                                  "unassigned_shards": sum(1 for r in srows
                                                           if r[3] == "UNASSIGNED")}
            entry["shards"] = shards
        per_index[idx.name] = entry
    total = active + unassigned
    if engine.health_override:
        status = engine.health_override
    elif targets:
        status = max((engine.index_health(i) for i in targets), key=lambda s: _STATUS_RANK[s])
    else:
        status = engine.health()
    out = {"cluster_name": engine.cluster_name, "status": status, "timed_out": False,
           "number_of_nodes": len(nodes), "number_of_data_nodes": len(data)}
    if fl.family == "elasticsearch" and fl.version >= (7, 16, 0):
        out["discovered_master"] = True
    if fl.cluster_manager:
        out["discovered_master"] = True
        out["discovered_cluster_manager"] = True
    out.update({"active_primary_shards": active_p, "active_shards": active,
                "relocating_shards": 0, "initializing_shards": 0,
                "unassigned_shards": unassigned})
    if fl.es_major >= 8 and fl.family == "elasticsearch" and fl.version >= (8, 16, 0):
        out["unassigned_primary_shards"] = 0
    out.update({"delayed_unassigned_shards": 0, "number_of_pending_tasks": 0,
                "number_of_in_flight_fetch": 0, "task_max_waiting_in_queue_millis": 0,
                "active_shards_percent_as_number": 100.0 if total == 0 else
                active * 100.0 / total})
    if level in ("indices", "shards"):
        out["indices"] = per_index
    return out


def cluster_health(engine, req, expr=None):
    level = req.param("level", "cluster")
    if expr:
        targets = engine.concrete(expr, req.params)
    else:
        targets = list(engine.indexes.values())
    body = _health_body(engine, targets, level)
    wait = req.param("wait_for_status")
    if wait and _STATUS_RANK.get(body["status"], 2) > _STATUS_RANK.get(wait, 0):
        timeout = dates.parse_time_value(req.param("timeout", "30s")) / 1000.0
        deadline = time.time() + timeout
        engine.lock.release()
        try:
            while time.time() < deadline:
                time.sleep(0.05)
                with engine.lock:
                    body = _health_body(engine, targets, level)
                if _STATUS_RANK.get(body["status"], 2) <= _STATUS_RANK.get(wait, 0):
                    return Reply(200, body)
        finally:
            engine.lock.acquire()
        body["timed_out"] = True
        return Reply(408, body)
    return Reply(200, body)


def _index_metadata(engine, idx):
    fl = engine.flavour
    m = idx.mapping.as_json()
    if fl.es_major <= 6:
        mappings = {t: copy.deepcopy(m) for t in (idx.types or [])} if (m or idx.types) else {}
    else:
        mappings = {"_doc": copy.deepcopy(m)} if m else {}
    rows = engine.shard_table(idx)
    out = {"version": idx.mapping_version + idx.settings_version + idx.aliases_version,
           "mapping_version": idx.mapping_version, "settings_version": idx.settings_version,
           "aliases_version": idx.aliases_version, "routing_num_shards": idx.num_shards,
           "state": idx.state, "settings": nest_settings(idx.settings), "mappings": mappings,
           "aliases": sorted(idx.aliases), "primary_terms": {str(s): 1 for s in range(
               idx.num_shards)},
           "in_sync_allocations": {str(s): ["%s-%d-%d" % (idx.uuid[:8], s, i) for i, r in
                                            enumerate(rows) if r[0] == s and r[3] == "STARTED"]
                                   for s in range(idx.num_shards)},
           "rollover_info": {}, "system": False}
    if fl.es_major >= 7:
        out["timestamp_range"] = {"shards": []}
    return out


def _routing_entries(engine, idx):
    shards = {}
    for i, (s, primary, node, state) in enumerate(engine.shard_table(idx)):
        entry = {"state": state, "primary": primary, "node": node["id"] if node else None,
                 "relocating_node": None, "shard": s, "index": idx.name}
        if state == "STARTED":
            entry["allocation_id"] = {"id": "%s-%d-%d" % (idx.uuid[:8], s, i)}
        else:
            entry["recovery_source"] = {"type": "PEER"}
            entry["unassigned_info"] = {
                "reason": "INDEX_CREATED",
                "at": dates.format_date(idx.created), "delayed": False,
                "allocation_status": "no_attempt"}
        shards.setdefault(str(s), []).append(entry)
    return {"shards": shards}


def _node_entry(engine, n):
    host, _, port = n.get("http_address", "127.0.0.1:9200").rpartition(":")
    tport = int(port or 9200) + 100
    return {"name": n["name"], "ephemeral_id": hashlib.md5(n["id"].encode()).hexdigest()[:22],
            "transport_address": "%s:%d" % (n.get("ip", host), tport),
            "attributes": n.get("attributes", {})}


def cluster_state(engine, req, metrics=None, expr=None):
    fl = engine.flavour
    wanted = None
    if metrics and metrics != "_all":
        wanted = set(metrics.split(","))
    targets = engine.concrete(expr, dict(req.params, expand_wildcards=req.param(
        "expand_wildcards", "all")), allow_closed=True) if expr else list(engine.indexes.values())
    out = {"cluster_name": engine.cluster_name, "cluster_uuid": engine.cluster_uuid}

    def want(m):
        return wanted is None or m in wanted

    if want("version"):
        out["version"] = engine.state_version
        out["state_uuid"] = engine.state_uuid
    if want("master_node"):
        out["master_node"] = engine.master_id()
    if want("blocks"):
        out["blocks"] = {}
    if want("nodes"):
        out["nodes"] = {n["id"]: _node_entry(engine, n) for n in engine.node_list()}
    if want("metadata"):
        meta = {"cluster_uuid": engine.cluster_uuid, "cluster_uuid_committed": True,
                "cluster_coordination": {"term": 1, "last_committed_config": [engine.master_id()],
                                         "last_accepted_config": [engine.master_id()],
                                         "voting_config_exclusions": []},
                "templates": {n: {"index_patterns": t["index_patterns"],
                                  "order": int(t.get("order", 0)),
                                  "settings": nest_settings(t.get("settings", {})),
                                  "mappings": t.get("mappings", {}),
                                  "aliases": t.get("aliases", {})}
                              for n, t in engine.templates.items()},
                "indices": {idx.name: _index_metadata(engine, idx) for idx in targets},
                "index-graveyard": {"tombstones": []}}
        if fl.es_major <= 6:
            meta.pop("cluster_uuid_committed")
            meta.pop("cluster_coordination")
        out["metadata"] = meta
    if want("routing_table"):
        out["routing_table"] = {"indices": {idx.name: _routing_entries(engine, idx)
                                            for idx in targets if idx.state == "open"}}
    if want("routing_nodes"):
        unassigned = []
        nodes = {n["id"]: [] for n in engine.data_nodes()}
        for idx in targets:
            for entries in _routing_entries(engine, idx)["shards"].values():
                for e in entries:
                    if e["node"] is None:
                        unassigned.append(e)
                    else:
                        nodes.setdefault(e["node"], []).append(e)
        out["routing_nodes"] = {"unassigned": unassigned, "nodes": nodes}
    return Reply(200, out)


def cluster_stats(engine, req, node=None):
    fl = engine.flavour
    idxs = list(engine.indexes.values())
    prim = _sum_stats([level_stats(i) for i in idxs]) if idxs else {}
    shards = sum(len(engine.shard_table(i)) for i in idxs)
    prims = sum(i.num_shards for i in idxs)
    nodes = engine.node_list()
    docs = prim.get("docs", {"count": 0, "deleted": 0})
    store = prim.get("store", {"size_in_bytes": 0})
    indices = {
        "count": len(idxs),
        "shards": {"total": shards, "primaries": prims,
                   "replication": (shards - prims) / prims if prims else 0.0,
                   "index": {"shards": {"min": 1, "max": 1, "avg": 1.0},
                             "primaries": {"min": 1, "max": 1, "avg": 1.0},
                             "replication": {"min": 0.0, "max": 0.0, "avg": 0.0}}}
        if idxs else {},
        "docs": {"count": docs["count"], "deleted": docs["deleted"]},
        "store": {"size_in_bytes": store["size_in_bytes"], "reserved_in_bytes": 0},
        "fielddata": {"memory_size_in_bytes": 0, "evictions": 0},
        "query_cache": {"memory_size_in_bytes": 0, "total_count": 0, "hit_count": 0,
                        "miss_count": 0, "cache_size": 0, "cache_count": 0, "evictions": 0},
        "completion": {"size_in_bytes": 0},
        "segments": {"count": sum(1 for i in idxs if i.doc_count()), "memory_in_bytes": 0,
                     "terms_memory_in_bytes": 0, "stored_fields_memory_in_bytes": 0,
                     "term_vectors_memory_in_bytes": 0, "norms_memory_in_bytes": 0,
                     "points_memory_in_bytes": 0, "doc_values_memory_in_bytes": 0,
                     "index_writer_memory_in_bytes": 0, "version_map_memory_in_bytes": 0,
                     "fixed_bit_set_memory_in_bytes": 0,
                     "max_unsafe_auto_id_timestamp": -9223372036854775808, "file_sizes": {}},
        "mappings": {"field_types": []}, "analysis": {"char_filter_types": [],
                                                      "tokenizer_types": [],
                                                      "filter_types": [],
                                                      "analyzer_types": []},
    }
    roles = {}
    for n in nodes:
        for r in n.get("roles", []):
            roles[r] = roles.get(r, 0) + 1
    count = {"total": len(nodes), "coordinating_only": 0}
    for r in sorted(set(roles) | {"data", "ingest", "master"}):
        count[r] = roles.get(r, 0)
    out = {"_nodes": {"total": len(nodes), "successful": len(nodes), "failed": 0},
           "cluster_name": engine.cluster_name, "cluster_uuid": engine.cluster_uuid,
           "timestamp": dates.now_ms(), "status": engine.health(), "indices": indices,
           "nodes": {"count": count, "versions": [fl.number],
                     "os": {"available_processors": os.cpu_count() or 1,
                            "allocated_processors": os.cpu_count() or 1,
                            "names": [{"name": "Linux", "count": len(nodes)}],
                            "mem": {"total_in_bytes": 8589934592, "free_in_bytes": 4294967296,
                                    "used_in_bytes": 4294967296, "free_percent": 50,
                                    "used_percent": 50}},
                     "process": {"cpu": {"percent": 1},
                                 "open_file_descriptors": {"min": 100, "max": 100, "avg": 100}},
                     "jvm": {"max_uptime_in_millis": int((time.time() - engine.started) * 1000),
                             "versions": [], "mem": {"heap_used_in_bytes": 268435456,
                                                     "heap_max_in_bytes": 1073741824},
                             "threads": 50},
                     "fs": {"total_in_bytes": 107374182400, "free_in_bytes": 53687091200,
                            "available_in_bytes": 53687091200},
                     "plugins": [], "network_types": {"transport_types": {"netty4": len(nodes)},
                                                      "http_types": {"netty4": len(nodes)}},
                     "discovery_types": {"single-node" if len(nodes) == 1 else "zen":
                                         len(nodes)},
                     "packaging_types": [{"flavor": "default", "type": "tar",
                                          "count": len(nodes)}]}}
    if node is not None:
        del node
    return Reply(200, out)


def get_cluster_settings(engine, req):
    flat = req.flag("flat_settings")
    out = {}
    for scope in ("persistent", "transient"):
        f = flat_cluster(engine.cluster_settings[scope])
        out[scope] = f if flat else nest(f)
    if req.flag("include_defaults"):
        d = {"cluster.routing.allocation.enable": "all", "action.auto_create_index": "true",
             "cluster.max_shards_per_node": "1000", "search.max_buckets": "65536",
             "indices.recovery.max_bytes_per_sec": "40mb",
             "cluster.routing.allocation.disk.threshold_enabled": "true",
             "action.destructive_requires_name": "true" if engine.flavour.es_major >= 8
             else "false"}
        out["defaults"] = d if flat else nest(d)
    return Reply(200, out)


def put_cluster_settings(engine, req):
    body = req.json_object(required=True)
    if not any(k in body for k in ("persistent", "transient")):
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: no settings to update;")
    answer = {"acknowledged": True}
    for scope in ("persistent", "transient"):
        given = flat_cluster(body.get(scope) or {})
        cur = flat_cluster(engine.cluster_settings[scope])
        applied = {}
        for k, v in given.items():
            if v is None:
                for key in [x for x in cur if x == k or fnmatch.fnmatchcase(x, k)]:
                    del cur[key]
            else:
                cur[k] = v if isinstance(v, str) else (
                    "true" if v is True else "false" if v is False else str(v))
                applied[k] = cur[k]
        engine.cluster_settings[scope] = nest(cur) if cur else {}
        answer[scope] = nest(applied) if applied else {}
    engine.bump_state()
    return Reply(200, answer)


def allocation_explain(engine, req):
    body = req.json_object() if req.has_body() else {}
    candidates = []
    for idx in engine.indexes.values():
        for s, primary, node, state in engine.shard_table(idx):
            candidates.append((idx, s, primary, node, state))
    if body:
        name, shard, primary = body.get("index"), body.get("shard"), body.get("primary")
        if name not in engine.indexes:
            raise index_not_found(engine.flavour, name)
        chosen = [c for c in candidates if c[0].name == name and c[1] == int(shard or 0)
                  and c[2] == bool(primary)]
        if body.get("current_node"):
            chosen = [c for c in chosen if c[3] and body["current_node"] in (c[3]["id"],
                                                                             c[3]["name"])]
        if not chosen:
            raise bad_request("unable to find a shard matching the request")
        target = chosen[0]
    else:
        unassigned = [c for c in candidates if c[4] == "UNASSIGNED"]
        if not unassigned:
            raise bad_request("unable to find any unassigned shards to explain "
                              "[ClusterAllocationExplainRequest[useAnyUnassignedShard=true,"
                              "includeYesDecisions?=false]")
        target = unassigned[0]
    idx, s, primary, node, state = target
    out = {"index": idx.name, "shard": s, "primary": primary}
    if state == "UNASSIGNED":
        out["current_state"] = "unassigned"
        out["unassigned_info"] = {"reason": "INDEX_CREATED",
                                  "at": dates.format_date(idx.created),
                                  "last_allocation_status": "no_attempt"}
        out["can_allocate"] = "no"
        out["allocate_explanation"] = "cannot allocate because allocation is not permitted to " \
                                      "any of the nodes"
        decisions = []
        for rank, n in enumerate(engine.data_nodes(), 1):
            decisions.append({"node_id": n["id"], "node_name": n["name"],
                              "transport_address": _node_entry(engine, n)["transport_address"],
                              "node_attributes": {}, "node_decision": "no",
                              "weight_ranking": rank,
                              "deciders": [{"decider": "same_shard", "decision": "NO",
                                            "explanation": "a copy of this shard is already "
                                                           "allocated to this node [[%s][%d], "
                                                           "node[%s], [P], s[STARTED], "
                                                           "a[id=x]]" % (idx.name, s,
                                                                         n["id"])}]})
        out["node_allocation_decisions"] = decisions
    else:
        out["current_state"] = "started"
        out["current_node"] = {"id": node["id"], "name": node["name"],
                               "transport_address": _node_entry(engine, node)[
                                   "transport_address"], "weight_ranking": 1}
        out["can_remain_on_current_node"] = "yes"
        out["can_rebalance_cluster"] = "yes"
        out["can_rebalance_to_other_node"] = "no"
        out["rebalance_explanation"] = "cannot rebalance as no target node exists that can " \
                                       "both allocate this shard and improve the cluster balance"
    return Reply(200, out)


# -- nodes ----------------------------------------------------------------------

def _select_nodes(engine, spec):
    nodes = engine.node_list()
    if not spec or spec in ("_all", "*"):
        return nodes
    out = []
    for part in spec.split(","):
        for n in nodes:
            if part == "_local" and n is nodes[0] or part in ("_master", "_cluster_manager") and \
                    n["id"] == engine.master_id() or part == n["id"] or part == n["name"] or \
                    ("*" in part and (fnmatch.fnmatchcase(n["name"], part) or
                                      fnmatch.fnmatchcase(n["id"], part))) or \
                    part == n.get("ip"):
                if n not in out:
                    out.append(n)
    return out


_NODE_METRICS = ("settings", "os", "process", "jvm", "thread_pool", "transport", "http",
                 "plugins", "modules", "ingest", "aggregations", "indices")


def _node_info(engine, n, metrics):
    fl = engine.flavour
    http = n.get("http_address", "%s:%d" % (engine.host, engine.port))
    ip = n.get("ip", http.rpartition(":")[0])
    tport = _node_entry(engine, n)["transport_address"]
    out = {"name": n["name"], "transport_address": tport, "host": ip, "ip": ip,
           "version": fl.number}
    if fl.es_major >= 6 or fl.distribution:
        out["build_flavor"] = "default"
        out["build_type"] = "tar"
    out["build_hash"] = "d5a6e1c3a0e7d0b1f2c4b7a9e8f6d3c2b1a0f9e8"
    out["total_indexing_buffer"] = 107374182
    out["roles"] = list(n.get("roles", []))
    out["attributes"] = n.get("attributes", {})

    def want(m):
        return metrics is None or m in metrics or "_all" in metrics

    if want("settings"):
        out["settings"] = {"cluster": {"name": engine.cluster_name},
                           "node": {"name": n["name"]},
                           "path": {"logs": "/tmp/logs", "home": "/tmp"},
                           "http": {"port": http.rpartition(":")[2]},
                           "network": {"host": ip}}
    if want("os"):
        out["os"] = {"refresh_interval_in_millis": 1000, "name": "Linux", "pretty_name": "Linux",
                     "arch": "amd64", "version": "6.1.0", "available_processors":
                         os.cpu_count() or 1, "allocated_processors": os.cpu_count() or 1}
    if want("process"):
        out["process"] = {"refresh_interval_in_millis": 1000, "id": os.getpid(),
                          "mlockall": False}
    if want("jvm"):
        out["jvm"] = {"pid": os.getpid(), "version": "21.0.2", "vm_name": "OpenJDK 64-Bit Server VM",
                      "vm_version": "21.0.2+13", "vm_vendor": "Oracle Corporation",
                      "start_time_in_millis": int(engine.started * 1000),
                      "mem": {"heap_init_in_bytes": 1073741824, "heap_max_in_bytes": 1073741824,
                              "non_heap_init_in_bytes": 7667712, "non_heap_max_in_bytes": 0,
                              "direct_max_in_bytes": 0},
                      "gc_collectors": ["G1 Young Generation", "G1 Old Generation"],
                      "memory_pools": [], "using_compressed_ordinary_object_pointers": "true",
                      "input_arguments": []}
    if want("thread_pool"):
        out["thread_pool"] = {name: {"type": "fixed", "size": os.cpu_count() or 1,
                                     "queue_size": 1000}
                              for name in ("search", "write", "get", "management")}
    if want("transport"):
        out["transport"] = {"bound_address": [tport], "publish_address": tport, "profiles": {}}
    if want("http"):
        out["http"] = {"bound_address": [http], "publish_address": http,
                       "max_content_length_in_bytes": 104857600}
    if want("plugins"):
        out["plugins"] = []
    if want("modules"):
        out["modules"] = []
    if want("ingest"):
        out["ingest"] = {"processors": [{"type": t} for t in ("append", "date", "remove",
                                                               "rename", "set")]}
    if want("aggregations"):
        out["aggregations"] = {name: {"types": ["other"]} for name in (
            "terms", "date_histogram", "histogram", "range", "filter", "filters", "avg", "sum",
            "min", "max", "cardinality", "value_count", "top_hits", "nested")}
    return out


def nodes_info(engine, req, node_spec=None, metrics=None):
    if node_spec and node_spec not in ("_all", "_local", "_master") and metrics is None and \
            all(part in _NODE_METRICS or part == "_all" for part in node_spec.split(",")) and \
            not any(n["id"] == node_spec or n["name"] == node_spec for n in engine.node_list()):
        metrics, node_spec = node_spec, None
    wanted = set(metrics.split(",")) if metrics else None
    nodes = _select_nodes(engine, node_spec)
    return Reply(200, {"_nodes": {"total": len(nodes), "successful": len(nodes), "failed": 0},
                       "cluster_name": engine.cluster_name,
                       "nodes": {n["id"]: _node_info(engine, n, wanted) for n in nodes}})


def nodes_stats(engine, req, node_spec=None, metrics=None):
    nodes = _select_nodes(engine, node_spec)
    idxs = [i for i in engine.indexes.values() if i.state == "open"]
    indices = _sum_stats([level_stats(i) for i in idxs]) if idxs else _sum_stats(
        [level_stats(_Empty())])
    level = req.param("level")
    out_nodes = {}
    now = dates.now_ms()
    first = engine.node_list()[0]["id"] if engine.node_list() else None
    for n in nodes:
        http = n.get("http_address", "%s:%d" % (engine.host, engine.port))
        ip = n.get("ip", http.rpartition(":")[0])
        node_indices = copy.deepcopy(indices) if n["id"] == first else _sum_stats(
            [level_stats(_Empty())])
        if level == "indices" and n["id"] == first:
            node_indices["indices"] = {i.name: level_stats(i) for i in idxs}
        entry = {"timestamp": now, "name": n["name"],
                 "transport_address": _node_entry(engine, n)["transport_address"], "host": ip,
                 "ip": ip, "roles": list(n.get("roles", [])), "attributes": {},
                 "indices": node_indices,
                 "os": {"timestamp": now, "cpu": {"percent": 3, "load_average": {
                     "1m": 0.5, "5m": 0.4, "15m": 0.3}},
                        "mem": {"total_in_bytes": 8589934592, "free_in_bytes": 4294967296,
                                "used_in_bytes": 4294967296, "free_percent": 50,
                                "used_percent": 50},
                        "swap": {"total_in_bytes": 0, "free_in_bytes": 0, "used_in_bytes": 0}},
                 "process": {"timestamp": now, "open_file_descriptors": 300,
                             "max_file_descriptors": 65535,
                             "cpu": {"percent": 1, "total_in_millis": 1000},
                             "mem": {"total_virtual_in_bytes": 4294967296}},
                 "jvm": {"timestamp": now, "uptime_in_millis": int((time.time() -
                                                                    engine.started) * 1000),
                         "mem": {"heap_used_in_bytes": 268435456, "heap_used_percent": 25,
                                 "heap_committed_in_bytes": 1073741824,
                                 "heap_max_in_bytes": 1073741824,
                                 "non_heap_used_in_bytes": 104857600,
                                 "non_heap_committed_in_bytes": 115343360, "pools": {}},
                         "threads": {"count": 50, "peak_count": 60},
                         "gc": {"collectors": {"young": {"collection_count": 1,
                                                         "collection_time_in_millis": 5},
                                               "old": {"collection_count": 0,
                                                       "collection_time_in_millis": 0}}},
                         "buffer_pools": {}, "classes": {"current_loaded_count": 20000,
                                                         "total_loaded_count": 20000,
                                                         "total_unloaded_count": 0}},
                 "thread_pool": {name: {"threads": 1, "queue": 0, "active": 0, "rejected": 0,
                                        "largest": 1, "completed": 0}
                                 for name in ("search", "write", "get", "management")},
                 "fs": {"timestamp": now, "total": {"total_in_bytes": 107374182400,
                                                    "free_in_bytes": 53687091200,
                                                    "available_in_bytes": 53687091200},
                        "data": [{"path": "/tmp/data", "mount": "/", "type": "ext4",
                                  "total_in_bytes": 107374182400,
                                  "free_in_bytes": 53687091200,
                                  "available_in_bytes": 53687091200}]},
                 "transport": {"server_open": 0, "total_outbound_connections": 0, "rx_count": 0,
                               "rx_size_in_bytes": 0, "tx_count": 0, "tx_size_in_bytes": 0},
                 "http": {"current_open": 1, "total_opened": 1},
                 "adaptive_selection": {n["id"]: {"outgoing_searches": 0, "avg_queue_size": 0,
                                                  "avg_service_time_ns": 0, "avg_response_time_ns": 0,
                                                  "rank": "0.0"}},
                 "ingest": {"total": {"count": 0, "time_in_millis": 0, "current": 0, "failed": 0},
                            "pipelines": {}},
                 "breakers": {"parent": {"limit_size_in_bytes": 1020054732,
                                         "limit_size": "972.7mb",
                                         "estimated_size_in_bytes": 268435456,
                                         "estimated_size": "256mb", "overhead": 1.0,
                                         "tripped": 0}}}
        if metrics:
            keep = set(metrics.split(","))
            entry = {k: v for k, v in entry.items()
                     if k in keep or k in ("timestamp", "name", "transport_address", "host",
                                           "ip", "roles", "attributes")}
        out_nodes[n["id"]] = entry
    return Reply(200, {"_nodes": {"total": len(nodes), "successful": len(nodes), "failed": 0},
                       "cluster_name": engine.cluster_name, "nodes": out_nodes})


class _Empty:
    stats = {"index_total": 0, "delete_total": 0, "get_total": 0, "query_total": 0,
             "fetch_total": 0, "scroll_total": 0, "refresh_total": 0, "flush_total": 0,
             "merge_total": 0, "noop_update_total": 0, "index_failed": 0, "get_exists": 0,
             "get_missing": 0, "store_bytes": 0}

    class seg:
        deleted = 0

    def doc_count(self):
        return 0

    def store_size(self):
        return 0


# -- _cat -----------------------------------------------------------------------

def human_bytes(n):
    n = float(n)
    for unit in ("b", "kb", "mb", "gb", "tb", "pb"):
        if n < 1024 or unit == "pb":
            if unit == "b":
                return "%db" % int(n)
            text = ("%.1f" % n).rstrip("0").rstrip(".")
            return text + unit
        n /= 1024.0
    return "%db" % n


def _size(req, n):
    unit = req.param("bytes")
    if unit is None:
        return human_bytes(n)
    div = {"b": 1, "k": 1024, "kb": 1024, "m": 1024 ** 2, "mb": 1024 ** 2, "g": 1024 ** 3,
           "gb": 1024 ** 3, "t": 1024 ** 4, "tb": 1024 ** 4, "p": 1024 ** 5,
           "pb": 1024 ** 5}.get(unit, 1)
    return str(int(n // div))


def _cat_reply(req, columns, rows):
    """columns: [(name, aliases, default)]; rows: list of {name: value}."""
    h = req.param("h")
    names = []
    if h:
        for want in h.split(","):
            for name, aliases, _ in columns:
                if want == name or want in aliases or ("*" in want and
                                                       fnmatch.fnmatchcase(name, want)):
                    if name not in names:
                        names.append(name)
                    if "*" not in want:
                        break
    else:
        names = [name for name, _, default in columns if default]
    if req.param("s"):
        for key in reversed(req.param("s").split(",")):
            col, _, direction = key.partition(":")
            col = next((n for n, aliases, _ in columns if col == n or col in aliases), col)
            rows.sort(key=lambda r: _sortable(r.get(col)), reverse=direction == "desc")
    if req.param("format") == "json":
        return Reply(200, [{n: row.get(n) for n in names} for row in rows])
    table = [[_cell(row.get(n)) for n in names] for row in rows]
    if req.flag("v"):
        table.insert(0, names)
    widths = [max((len(r[i]) for r in table), default=0) for i in range(len(names))]
    lines = [" ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() + "\n" for r in table]
    return Reply(200, "".join(lines).encode("utf-8"), "text/plain; charset=UTF-8")


def _sortable(v):
    if v is None:
        return (1, "")
    try:
        return (0, float(v))
    except (TypeError, ValueError):
        return (0, str(v))


def _cell(v):
    return "" if v is None else str(v)


def cat_indices(engine, req, expr=None):
    params = dict(req.params)
    params.setdefault("expand_wildcards", "all")
    if expr:
        targets = engine.concrete(expr, params)
    else:
        targets = [i for i in engine.indexes.values() if params.get("expand_wildcards") == "all"
                   or not i.hidden]
    rows = []
    for idx in targets:
        open_ = idx.state == "open"
        docs = idx.doc_count()
        size = idx.store_size()
        copies = sum(1 for r in engine.shard_table(idx) if r[0] == 0 and r[3] == "STARTED")
        rows.append({"health": engine.index_health(idx), "status": idx.state,
                     "index": idx.name, "uuid": idx.uuid, "pri": str(idx.num_shards),
                     "rep": str(idx.num_replicas),
                     "docs.count": str(docs) if open_ else None,
                     "docs.deleted": str(idx.seg.deleted) if open_ else None,
                     "store.size": _size(req, size * copies) if open_ else None,
                     "pri.store.size": _size(req, size) if open_ else None,
                     "segments.count": str(1 if docs else 0) if open_ else None,
                     "creation.date": str(idx.created),
                     "creation.date.string": dates.format_date(idx.created)})
    rows.sort(key=lambda r: r["index"])
    columns = [("health", ["h"], True), ("status", ["s"], True), ("index", ["i", "idx"], True),
               ("uuid", ["id", "uuid"], True), ("pri", ["p", "shards.primary"], True),
               ("rep", ["r", "shards.replica"], True), ("docs.count", ["dc", "docsCount"], True),
               ("docs.deleted", ["dd", "docsDeleted"], True),
               ("store.size", ["ss", "storeSize"], True),
               ("pri.store.size", [], True), ("segments.count", ["sc", "segmentsCount"], False),
               ("creation.date", ["cd"], False), ("creation.date.string", ["cds"], False)]
    return _cat_reply(req, columns, rows)


def cat_shards(engine, req, expr=None):
    targets = engine.concrete(expr, req.params) if expr else list(engine.indexes.values())
    rows = []
    for idx in targets:
        docs = idx.doc_count()
        size = idx.store_size()
        for s, primary, node, state in engine.shard_table(idx):
            share = docs // idx.num_shards + (1 if s < docs % idx.num_shards else 0)
            started = state == "STARTED"
            rows.append({"index": idx.name, "shard": str(s), "prirep": "p" if primary else "r",
                         "state": state, "docs": str(share) if started else None,
                         "store": _size(req, size // idx.num_shards) if started else None,
                         "ip": node.get("ip") if node else None,
                         "id": node["id"] if node else None,
                         "node": node["name"] if node else None,
                         "unassigned.reason": None if started else "INDEX_CREATED"})
    columns = [("index", ["i", "idx"], True), ("shard", ["s", "sh"], True),
               ("prirep", ["p", "pr", "primaryOrReplica"], True), ("state", ["st"], True),
               ("docs", ["d", "dc"], True), ("store", ["sto"], True), ("ip", [], True),
               ("id", [], False), ("node", ["n"], True),
               ("unassigned.reason", ["ur"], False)]
    return _cat_reply(req, columns, rows)


_ROLE_LETTERS = {"data": "d", "ingest": "i", "master": "m", "cluster_manager": "m",
                 "remote_cluster_client": "r", "ml": "l", "transform": "t",
                 "data_content": "s", "data_hot": "h", "data_warm": "w", "data_cold": "c",
                 "data_frozen": "f", "voting_only": "v", "search": "s"}


def cat_nodes(engine, req):
    master = engine.master_id()
    rows = []
    full = req.flag("full_id")
    for n in engine.node_list():
        http = n.get("http_address", "%s:%d" % (engine.host, engine.port))
        roles = "".join(sorted(_ROLE_LETTERS.get(r, "") for r in n.get("roles", []))) or "-"
        rows.append({"id": n["id"] if full else n["id"][:4], "ip": n.get("ip"),
                     "port": _node_entry(engine, n)["transport_address"].rpartition(":")[2],
                     "http_address": http, "heap.percent": "25", "heap.max": "1gb",
                     "ram.percent": "50", "ram.max": "8gb", "cpu": "3", "load_1m": "0.50",
                     "load_5m": "0.40", "load_15m": "0.30", "node.role": roles,
                     "master": "*" if n["id"] == master else "-", "name": n["name"],
                     "disk.avail": "50gb", "disk.used": "50gb", "disk.total": "100gb",
                     "disk.used_percent": "50.00", "uptime": "%ds" % int(time.time() -
                                                                        engine.started),
                     "version": engine.flavour.number})
    if engine.flavour.cluster_manager:
        for r in rows:
            r["cluster_manager"] = r["master"]
    columns = [("id", ["nodeId"], False), ("ip", ["i"], True), ("port", ["po"], False),
               ("http_address", ["http"], False), ("heap.percent", ["hp", "heapPercent"], True),
               ("heap.max", ["hm", "heapMax"], False), ("ram.percent", ["rp"], True),
               ("ram.max", ["rm"], False), ("cpu", [], True), ("load_1m", ["l"], True),
               ("load_5m", ["l"], True), ("load_15m", ["l"], True),
               ("node.role", ["r", "role", "nodeRole"], True), ("master", ["m"], True),
               ("cluster_manager", ["cm"], False), ("name", ["n"], True),
               ("disk.avail", ["d", "da"], False), ("disk.used", ["du"], False),
               ("disk.total", ["dt"], False), ("disk.used_percent", ["dup"], False),
               ("uptime", ["u"], False), ("version", ["v"], False)]
    return _cat_reply(req, columns, rows)


def cat_health(engine, req):
    h = _health_body(engine, list(engine.indexes.values()), "cluster")
    now = int(time.time())
    row = {"epoch": str(now), "timestamp": time.strftime("%H:%M:%S", time.gmtime(now)),
           "cluster": engine.cluster_name, "status": h["status"],
           "node.total": str(h["number_of_nodes"]), "node.data": str(h["number_of_data_nodes"]),
           "shards": str(h["active_shards"]), "pri": str(h["active_primary_shards"]),
           "relo": "0", "init": "0", "unassign": str(h["unassigned_shards"]),
           "pending_tasks": "0", "max_task_wait_time": "-",
           "active_shards_percent": "%.1f%%" % h["active_shards_percent_as_number"]}
    columns = [(k, [], True) for k in row]
    return _cat_reply(req, columns, [row])


def cat_allocation(engine, req):
    rows = []
    unassigned = 0
    counts = {}
    for idx in engine.indexes.values():
        for s, primary, node, state in engine.shard_table(idx):
            if node is None:
                unassigned += 1
            else:
                counts[node["id"]] = counts.get(node["id"], 0) + 1
    for n in engine.data_nodes():
        rows.append({"shards": str(counts.get(n["id"], 0)), "disk.indices": _size(req, 0),
                     "disk.used": _size(req, 53687091200), "disk.avail": _size(req, 53687091200),
                     "disk.total": _size(req, 107374182400), "disk.percent": "50",
                     "host": n.get("ip"), "ip": n.get("ip"), "node": n["name"]})
    if unassigned:
        rows.append({"shards": str(unassigned), "disk.indices": None, "disk.used": None,
                     "disk.avail": None, "disk.total": None, "disk.percent": None,
                     "host": None, "ip": None, "node": "UNASSIGNED"})
    columns = [(k, [], True) for k in ("shards", "disk.indices", "disk.used", "disk.avail",
                                       "disk.total", "disk.percent", "host", "ip", "node")]
    return _cat_reply(req, columns, rows)


def cat_aliases(engine, req, name=None):
    rows = []
    for idx in engine.indexes.values():
        for a, p in sorted(idx.aliases.items()):
            if name and not any(fnmatch.fnmatchcase(a, x) for x in name.split(",")):
                continue
            rows.append({"alias": a, "index": idx.name, "filter": "*" if p.get("filter") else "-",
                         "routing.index": p.get("index_routing", "-"),
                         "routing.search": p.get("search_routing", "-"),
                         "is_write_index": str(p.get("is_write_index", "-")).lower()})
    columns = [(k, [], True) for k in ("alias", "index", "filter", "routing.index",
                                       "routing.search", "is_write_index")]
    return _cat_reply(req, columns, rows)


def cat_count(engine, req, expr=None):
    targets = engine.concrete(expr, req.params, allow_closed=False) if expr else [
        i for i in engine.indexes.values() if i.state == "open" and not i.hidden]
    now = int(time.time())
    row = {"epoch": str(now), "timestamp": time.strftime("%H:%M:%S", time.gmtime(now)),
           "count": str(sum(i.doc_count() for i in targets))}
    return _cat_reply(req, [(k, [], True) for k in row], [row])


def cat_templates(engine, req, name=None):
    rows = []
    for n, t in sorted(engine.templates.items()):
        if name and not fnmatch.fnmatchcase(n, name):
            continue
        rows.append({"name": n, "index_patterns": "[%s]" % ", ".join(t["index_patterns"]),
                     "order": str(t.get("order", 0)), "version": t.get("version"),
                     "composed_of": ""})
    for n, t in sorted(engine.index_templates.items()):
        if name and not fnmatch.fnmatchcase(n, name):
            continue
        rows.append({"name": n, "index_patterns": "[%s]" % ", ".join(t["index_patterns"]),
                     "order": str(t.get("priority", 0)), "version": t.get("version"),
                     "composed_of": "[%s]" % ", ".join(t.get("composed_of", []))})
    return _cat_reply(req, [(k, [], True) for k in ("name", "index_patterns", "order",
                                                     "version", "composed_of")], rows)


def cat_master(engine, req):
    mid = engine.master_id()
    n = next(x for x in engine.node_list() if x["id"] == mid)
    row = {"id": mid, "host": n.get("ip"), "ip": n.get("ip"), "node": n["name"]}
    return _cat_reply(req, [(k, [], True) for k in row], [row])


def cat_root(engine, req):
    text = "=^.^=\n" + "".join("/_cat/%s\n" % x for x in (
        "allocation", "shards", "shards/{index}", "master", "nodes", "indices",
        "indices/{index}", "aliases", "aliases/{alias}", "count", "count/{index}", "health",
        "templates"))
    return Reply(200, text.encode(), "text/plain; charset=UTF-8")


# -- tasks ------------------------------------------------------------------------

def tasks_list(engine, req):
    n = engine.node_list()[0]
    return Reply(200, {"nodes": {n["id"]: {"name": n["name"], "transport_address":
                                           _node_entry(engine, n)["transport_address"],
                                           "host": n.get("ip"), "ip": n.get("ip"),
                                           "roles": n.get("roles", []), "tasks": {}}}})


def task_get(engine, req, task_id):
    rec = engine.tasks.get(task_id)
    if rec is None:
        raise EngineError(404, "resource_not_found_exception",
                          "task [%s] isn't running and hasn't stored its results" % task_id)
    return Reply(200, rec)


def task_cancel(engine, req, task_id):
    if task_id not in engine.tasks:
        raise EngineError(404, "resource_not_found_exception",
                          "task [%s] is not found" % task_id)
    n = engine.node_list()[0]
    return Reply(200, {"node_failures": [], "nodes": {n["id"]: {"name": n["name"],
                                                                "tasks": {}}}})


# -- index lifecycle (ILM) --------------------------------------------------------

def _policy_name_check(name):
    if not name or not name.strip():
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: policy name must be specified;")


def ilm_put(engine, req, name):
    body = req.json_object(required=True)
    policy = body.get("policy")
    if not isinstance(policy, dict):
        raise EngineError(400, "x_content_parse_exception",
                          "[1:2] [put_lifecycle_request] policy not specified")
    for key in body:
        if key != "policy":
            raise EngineError(400, "x_content_parse_exception",
                              "[1:2] [put_lifecycle_request] unknown field [%s]" % key)
    phases = policy.get("phases", {})
    for pname, phase in phases.items():
        if pname not in ("hot", "warm", "cold", "frozen", "delete"):
            raise bad_request("Lifecycle does not support phase [%s]" % pname)
        phase.setdefault("min_age", "0ms")
        phase.setdefault("actions", {})
    prev = engine.ilm.get(name)
    engine.ilm[name] = {"version": (prev["version"] + 1) if prev else 1,
                        "modified_date": dates.format_date(dates.now_ms()),
                        "policy": policy}
    return Reply(200, {"acknowledged": True})


def ilm_get(engine, req, name=None):
    fl = engine.flavour
    items = engine.ilm.items()
    if name:
        names = name.split(",")
        missing = [n for n in names if n not in engine.ilm and "*" not in n]
        if missing:
            raise EngineError(404, "resource_not_found_exception",
                              "Lifecycle policy not found: %s" % ",".join(missing)
                              if len(missing) == 1 else
                              "Lifecycle policy not found: [%s]" % ", ".join(missing))
        items = [(n, p) for n, p in engine.ilm.items()
                 if any(fnmatch.fnmatchcase(n, x) for x in names)]
    out = {}
    for n, p in items:
        entry = {"version": p["version"], "modified_date": p["modified_date"],
                 "policy": p["policy"]}
        if fl.version >= (7, 11, 0):
            entry["in_use_by"] = {"indices": [i.name for i in engine.indexes.values()
                                              if i.settings.get("index.lifecycle.name") == n],
                                  "data_streams": [], "composable_templates": []}
        out[n] = entry
    return Reply(200, out)


def ilm_delete(engine, req, name):
    if name not in engine.ilm:
        raise EngineError(404, "resource_not_found_exception",
                          "Lifecycle policy not found: %s" % name)
    in_use = [i.name for i in engine.indexes.values()
              if i.settings.get("index.lifecycle.name") == name]
    if in_use:
        raise bad_request("Cannot delete policy [%s]. It is in use by one or more indices: %s"
                          % (name, in_use))
    del engine.ilm[name]
    return Reply(200, {"acknowledged": True})


def ilm_explain(engine, req, expr):
    targets = engine.concrete(expr, req.params)
    out = {}
    for idx in targets:
        policy = idx.settings.get("index.lifecycle.name")
        if policy:
            out[idx.name] = {"index": idx.name, "managed": True, "policy": policy,
                             "index_creation_date_millis": idx.created,
                             "lifecycle_date_millis": idx.created, "phase": "new",
                             "action": "complete", "step": "complete"}
        else:
            out[idx.name] = {"index": idx.name, "managed": False}
    return Reply(200, {"indices": out})


def ilm_status(engine, req):
    return Reply(200, {"operation_mode": "RUNNING"})


# -- index state management (ISM, OpenSearch) --------------------------------------

ISM_INDEX = ".opendistro-ism-config"


def _ism_doc(name, rec):
    return {"_id": name, "_version": rec["version"], "_seq_no": rec["seq_no"],
            "_primary_term": 1, "policy": rec["policy"]}


def ism_put(engine, req, name):
    body = req.json_object(required=True)
    policy = body.get("policy")
    if not isinstance(policy, dict):
        raise EngineError(400, "illegal_argument_exception", "Required [policy] is missing")
    if not policy.get("default_state") or not policy.get("states"):
        raise EngineError(400, "illegal_argument_exception",
                          "Failed to parse policy: default_state and states are required")
    prev = engine.ism.get(name)
    if_seq = req.param("if_seq_no")
    if prev is not None:
        if if_seq is None or req.param("if_primary_term") is None:
            raise EngineError(409, "version_conflict_engine_exception",
                              "[%s]: version conflict, document already exists (current version "
                              "[%d])" % (name, prev["version"]),
                              {"index": ISM_INDEX, "shard": "0", "index_uuid": "ism"})
        if int(if_seq) != prev["seq_no"]:
            raise EngineError(409, "version_conflict_engine_exception",
                              "[%s]: version conflict, required seqNo [%s], primary term [%s]. "
                              "current document has seqNo [%d] and primary term [1]"
                              % (name, if_seq, req.param("if_primary_term"), prev["seq_no"]),
                              {"index": ISM_INDEX, "shard": "0", "index_uuid": "ism"})
    engine.task_seq += 1
    seq = engine.task_seq
    stored = dict(policy)
    stored = {"policy_id": name, "description": policy.get("description", ""),
              "last_updated_time": dates.now_ms(), "schema_version": 17,
              "error_notification": policy.get("error_notification"),
              "default_state": policy["default_state"], "states": policy["states"],
              "ism_template": policy.get("ism_template")}
    rec = {"version": (prev["version"] + 1) if prev else 1, "seq_no": seq, "policy": stored}
    engine.ism[name] = rec
    return Reply(200 if prev else 201, {"_id": name, "_version": rec["version"],
                                        "_primary_term": 1, "_seq_no": seq,
                                        "policy": {"policy": stored}})


def ism_get(engine, req, name=None):
    if name:
        rec = engine.ism.get(name)
        if rec is None:
            raise EngineError(404, "status_exception", "Policy not found")
        return Reply(200, _ism_doc(name, rec))
    items = [_ism_doc(n, r) for n, r in sorted(engine.ism.items())]
    return Reply(200, {"policies": items, "total_policies": len(items)})


def ism_delete(engine, req, name):
    rec = engine.ism.pop(name, None)
    engine.task_seq += 1
    out = {"_index": ISM_INDEX, "_id": name, "_version": (rec["version"] + 1) if rec else 1,
           "result": "deleted" if rec else "not_found", "forced_refresh": True,
           "_shards": {"total": 2, "successful": 1, "failed": 0}, "_seq_no": engine.task_seq,
           "_primary_term": 1}
    return Reply(200 if rec else 404, out)


# -- replication (Lorvane) --------------------------------------------------------

def _no_replication(index):
    return bad_request("No replication in progress for index:%s" % index)


def repl_start(engine, req, index):
    body = req.json_object(required=True)
    missing = [k for k in ("leader_alias", "leader_index") if not body.get(k)]
    if missing:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: Mandatory params %s are missing for the request;"
                          % missing)
    if index in engine.replications:
        raise EngineError(400, "resource_already_exists_exception",
                          "index [%s] already exists" % index)
    if index not in engine.indexes:
        engine.create_index(index, {})
    engine.replications[index] = {"status": "SYNCING", "reason": "User initiated",
                                  "leader_alias": body["leader_alias"],
                                  "leader_index": body["leader_index"],
                                  "follower_index": index,
                                  "use_roles": body.get("use_roles")}
    return Reply(200, {"acknowledged": True})


def repl_change(engine, req, index, action):
    rec = engine.replications.get(index)
    if rec is None:
        raise _no_replication(index)
    if action == "stop":
        del engine.replications[index]
    elif action == "pause":
        if rec["status"] == "PAUSED":
            raise bad_request("Replication on Index %s is already paused" % index)
        rec["status"] = "PAUSED"
    elif action == "resume":
        if rec["status"] != "PAUSED":
            raise bad_request("Replication on Index %s is already running" % index)
        rec["status"] = "SYNCING"
    return Reply(200, {"acknowledged": True})


def repl_status(engine, req, index):
    rec = engine.replications.get(index)
    if rec is None:
        return Reply(200, {"status": "REPLICATION NOT IN PROGRESS", "reason": "User initiated",
                           "leader_alias": "", "leader_index": "", "follower_index": index})
    idx = engine.indexes.get(index)
    checkpoint = max(idx.seq_nos) if idx is not None else -1
    out = {k: rec[k] for k in ("status", "reason", "leader_alias", "leader_index",
                               "follower_index")}
    if rec["status"] == "SYNCING":
        out["syncing_details"] = {"leader_checkpoint": checkpoint,
                                  "follower_checkpoint": checkpoint, "seq_no": checkpoint + 1}
    return Reply(200, out)


def repl_follower_stats(engine, req):
    syncing = [n for n, r in engine.replications.items() if r["status"] == "SYNCING"]
    paused = [n for n, r in engine.replications.items() if r["status"] == "PAUSED"]
    stats = {}
    for n in engine.replications:
        idx = engine.indexes.get(n)
        cp = max(idx.seq_nos) if idx is not None else -1
        stats[n] = {"operations_written": 0, "operations_read": 0, "failed_read_requests": 0,
                    "throttled_read_requests": 0, "failed_write_requests": 0,
                    "throttled_write_requests": 0, "follower_checkpoint": cp,
                    "leader_checkpoint": cp, "total_write_time_millis": 0}
    return Reply(200, {"num_syncing_indices": len(syncing), "num_bootstrapping_indices": 0,
                       "num_paused_indices": len(paused), "num_failed_indices": 0,
                       "num_shard_tasks": len(syncing), "num_index_tasks": len(syncing),
                       "operations_written": 0, "operations_read": 0,
                       "failed_read_requests": 0, "throttled_read_requests": 0,
                       "failed_write_requests": 0, "throttled_write_requests": 0,
                       "follower_checkpoint": 0, "leader_checkpoint": 0,
                       "total_write_time_millis": 0, "index_stats": stats})


def autofollow_create(engine, req):
    body = req.json_object(required=True)
    missing = [k for k in ("leader_alias", "name", "pattern") if not body.get(k)]
    if missing:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: Mandatory params %s are missing for the request;"
                          % missing)
    engine.autofollow[(body["leader_alias"], body["name"])] = {
        "name": body["name"], "pattern": body["pattern"], "use_roles": body.get("use_roles")}
    return Reply(200, {"acknowledged": True})


def autofollow_delete(engine, req):
    body = req.json_object(required=True)
    key = (body.get("leader_alias"), body.get("name"))
    if key not in engine.autofollow:
        raise EngineError(404, "resource_not_found_exception",
                          "Autofollow replication rule %s does not exist" % body.get("name"))
    del engine.autofollow[key]
    return Reply(200, {"acknowledged": True})


def autofollow_stats(engine, req):
    rules = [{"name": r["name"], "pattern": r["pattern"], "num_success_start_replication": 0,
              "num_failed_start_replication": 0, "num_failed_leader_calls": 0,
              "failed_indices": [], "last_execution_time": 0}
             for r in engine.autofollow.values()]
    return Reply(200, {"num_success_start_replication": 0, "num_failed_start_replication": 0,
                       "num_failed_leader_calls": 0, "failed_indices": [],
                       "autofollow_stats": rules})


# -- security (Lorvane) ------------------------------------------------------------

def _hash(password, salt):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, 10000).hex()


def user_put(engine, req, name):
    body = req.json_object(required=True)
    prev = engine.users.get(name)
    password = body.get("password")
    if password is None and body.get("password_hash") is None and prev is None:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: passwords must be at least [6] characters long;")
    if password is not None and len(password) < 6:
        raise EngineError(400, "action_request_validation_exception",
                          "Validation Failed: 1: passwords must be at least [6] characters long;")
    roles = body.get("roles", [])
    if not isinstance(roles, list):
        raise EngineError(400, "parse_exception", "failed to parse add user request. could not "
                          "parse [roles] field")
    rec = {"username": name, "roles": roles, "full_name": body.get("full_name"),
           "email": body.get("email"), "metadata": body.get("metadata", {}),
           "enabled": body.get("enabled", True)}
    if password is not None:
        salt = os.urandom(16)
        rec["_secret"] = (salt, _hash(password, salt))
    elif prev is not None:
        rec["_secret"] = prev.get("_secret")
    engine.users[name] = rec
    return Reply(200, {"created": prev is None})


def _public_user(rec):
    return {k: v for k, v in rec.items() if not k.startswith("_")}


def user_get(engine, req, name=None):
    if name is None:
        return Reply(200, {n: _public_user(r) for n, r in sorted(engine.users.items())})
    out = {n: _public_user(engine.users[n]) for n in name.split(",") if n in engine.users}
    return Reply(200 if out else 404, out)


def user_delete(engine, req, name):
    found = engine.users.pop(name, None) is not None
    return Reply(200 if found else 404, {"found": found})


def role_put(engine, req, name):
    body = req.json_object(required=True)
    for key in body:
        if key not in ("cluster", "indices", "applications", "run_as", "metadata",
                       "transient_metadata", "global", "description", "remote_indices"):
            raise EngineError(400, "parse_exception", "failed to parse role [%s]. unexpected "
                              "field [%s]" % (name, key))
    prev = engine.roles.get(name)
    engine.roles[name] = {"cluster": body.get("cluster", []), "indices": body.get("indices", []),
                          "applications": body.get("applications", []),
                          "run_as": body.get("run_as", []),
                          "metadata": body.get("metadata", {}),
                          "transient_metadata": {"enabled": True}}
    return Reply(200, {"role": {"created": prev is None}})


def role_get(engine, req, name=None):
    if name is None:
        return Reply(200, dict(sorted(engine.roles.items())))
    out = {n: engine.roles[n] for n in name.split(",") if n in engine.roles}
    return Reply(200 if out else 404, out)


def role_delete(engine, req, name):
    found = engine.roles.pop(name, None) is not None
    return Reply(200 if found else 404, {"found": found})


def privileges_get(engine, req, app=None):
    if app is None:
        return Reply(200, engine.privileges)
    out = {app: engine.privileges[app]} if app in engine.privileges else {}
    return Reply(200 if out else 404, out)


def privileges_put(engine, req):
    body = req.json_object(required=True)
    out = {}
    for app, privs in body.items():
        store = engine.privileges.setdefault(app, {})
        out[app] = {}
        for pname, spec in privs.items():
            out[app][pname] = {"created": pname not in store}
            store[pname] = {"application": app, "name": pname,
                            "actions": spec.get("actions", []),
                            "metadata": spec.get("metadata", {})}
    return Reply(200, out)


def check_user(engine, user, password):
    rec = engine.users.get(user)
    if rec is None or not rec.get("enabled", True) or not rec.get("_secret"):
        return False
    salt, digest = rec["_secret"]
    return _hash(password, salt) == digest

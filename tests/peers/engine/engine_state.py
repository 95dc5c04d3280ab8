"""The whole engine's state: indexes, templates, aliases, scripts, tasks,
lifecycle policies, security objects, replication, nodes and cluster state.

One re-entrant lock serialises every operation; request threads and the
periodic refresher take it.
"""

import copy
import fnmatch
import os
import re
import threading
import time

import search
from errors import EngineError, bad_request, index_not_found
from store import Index, new_uuid, normalize_settings, nest_settings

CURRENT = None

_INVALID_CHARS = set('\\/*?"<>| ,#:')


class Engine:
    def __init__(self, flavour, port=0, host="127.0.0.1"):
        global CURRENT
        CURRENT = self
        self.flavour = flavour
        self.lock = threading.RLock()
        self.indexes = {}
        self.templates = {}            # legacy: name -> body
        self.index_templates = {}      # composable: name -> body
        self.component_templates = {}
        self.scripts = {}              # id -> {"lang", "source", "options"?}
        self.scrolls = search.Scrolls()
        self.tasks = {}
        self.task_seq = 0
        self.ilm = {}
        self.ism = {}
        self.users = {}
        self.roles = {}
        self.privileges = {}
        self.replications = {}
        self.autofollow = {}
        self.cluster_settings = {"persistent": {}, "transient": {}}
        self.cluster_name = "standin-cluster"
        self.cluster_uuid = new_uuid()
        self.state_version = 1
        self.state_uuid = new_uuid()
        self.health_override = None
        self.port = port
        self.host = host
        self.node_id = new_uuid()
        self.started = time.time()
        self.nodes = None      # set through the control API
        self.stopping = False

    # -- cluster state -------------------------------------------------------
    def bump_state(self):
        self.state_version += 1
        self.state_uuid = new_uuid()

    def node_list(self):
        if self.nodes:
            return self.nodes
        return [{"id": self.node_id, "name": "standin-node", "ip": self.host,
                 "http_address": "%s:%d" % (self.host, self.port),
                 "roles": ["data", "ingest", "master", "remote_cluster_client"]
                 if not self.flavour.cluster_manager else
                 ["cluster_manager", "data", "ingest", "remote_cluster_client"]}]

    def master_id(self):
        nodes = self.node_list()
        for n in nodes:
            if any(r in ("master", "cluster_manager") for r in n.get("roles", [])):
                return n["id"]
        return nodes[0]["id"]

    def data_nodes(self):
        nodes = self.node_list()
        data = [n for n in nodes if any(r.startswith("data") for r in n.get("roles", ["data"]))]
        return data or nodes

    def shard_table(self, idx):
        """Answers [(shard, primary, node or None, state)] for one index."""
        nodes = self.data_nodes()
        rows = []
        for s in range(idx.num_shards):
            pnode = nodes[s % len(nodes)]
            closed = idx.state != "open"
            rows.append((s, True, pnode, "STARTED"))
            for r in range(idx.num_replicas):
                pos = (s + r + 1) % len(nodes)
                if r + 1 < len(nodes):
                    rows.append((s, False, nodes[pos], "STARTED"))
                else:
                    rows.append((s, False, None, "UNASSIGNED"))
            if closed:
                pass
        return rows

    def index_health(self, idx):
        rows = self.shard_table(idx)
        if any(r[1] and r[3] != "STARTED" for r in rows):
            return "red"
        if any(r[3] != "STARTED" for r in rows):
            return "yellow"
        return "green"

    def health(self):
        if self.health_override:
            return self.health_override
        status = "green"
        for idx in self.indexes.values():
            h = self.index_health(idx)
            if h == "red":
                return "red"
            if h == "yellow":
                status = "yellow"
        return status

    # -- names ---------------------------------------------------------------
    def validate_index_name(self, name):
        fl = self.flavour
        if name != name.lower():
            raise EngineError(400, "invalid_index_name_exception",
                              "Invalid index name [%s], must be lowercase" % name,
                              {"index_uuid": "_na_", "index": name})
        bad = [c for c in name if c in _INVALID_CHARS]
        if bad:
            raise EngineError(400, "invalid_index_name_exception",
                              'Invalid index name [%s], must not contain the following '
                              'characters [ , ", *, \\, <, |, ,, >, /, ?]' % name,
                              {"index_uuid": "_na_", "index": name})
        if name.startswith(("_", "-", "+")):
            raise EngineError(400, "invalid_index_name_exception",
                              "Invalid index name [%s], must not start with '_', '-', or '+'"
                              % name, {"index_uuid": "_na_", "index": name})
        if name in (".", "..") or not name:
            raise EngineError(400, "invalid_index_name_exception",
                              "Invalid index name [%s], must not be '.' or '..'" % name,
                              {"index_uuid": "_na_", "index": name})
        if len(name.encode("utf-8")) > 255:
            raise EngineError(400, "invalid_index_name_exception",
                              "Invalid index name [%s], index name is too long, (%d > 255)"
                              % (name, len(name.encode("utf-8"))),
                              {"index_uuid": "_na_", "index": name})
        del fl

    def alias_map(self):
        """alias name -> list of (Index, alias properties)."""
        out = {}
        for idx in self.indexes.values():
            for alias, props in idx.aliases.items():
                out.setdefault(alias, []).append((idx, props))
        return out

    def _wild(self, pattern, include_hidden, states):
        names = []
        for name, idx in self.indexes.items():
            if idx.state not in states:
                continue
            if (idx.hidden or name.startswith(".")) and not include_hidden and \
                    not pattern.startswith(".") and (idx.hidden or
                                                     self.flavour.es_major >= 8):
                continue
            if fnmatch.fnmatchcase(name, pattern):
                names.append(name)
        return names

    def resolve(self, expr, params=None, allow_closed=False, for_search=True):
        """Resolves an index expression into [(Index, [alias filters] or None)].

        Wildcards match open indexes (expand_wildcards), concrete names must exist
        unless ignore_unavailable is set.
        """
        params = params or {}
        ignore_unavailable = params.get("ignore_unavailable") in ("true", "")
        allow_no = params.get("allow_no_indices", "true") != "false"
        expand = params.get("expand_wildcards", "open").split(",")
        states = set()
        if "open" in expand or "all" in expand:
            states.add("open")
        if "closed" in expand or "all" in expand:
            states.add("close")
        include_hidden = "hidden" in expand or "all" in expand
        if not expr or expr in ("_all", "*"):
            parts = ["*"]
        else:
            parts = [p for p in expr.split(",") if p != ""]
        chosen = {}
        order = []
        aliases = self.alias_map()

        def add(idx, filt):
            if idx.name not in chosen:
                chosen[idx.name] = []
                order.append(idx.name)
            lst = chosen[idx.name]
            if lst is not None:
                if filt is None:
                    chosen[idx.name] = None
                else:
                    lst.append(filt)

        for part in parts:
            if part.startswith("-") and order:
                pat = part[1:]
                for name in list(order):
                    if fnmatch.fnmatchcase(name, pat):
                        order.remove(name)
                        chosen.pop(name, None)
                continue
            if "*" in part:
                for name in self._wild(part, include_hidden, states):
                    add(self.indexes[name], None)
                for alias, members in aliases.items():
                    if fnmatch.fnmatchcase(alias, part) and not alias.startswith(".") or \
                            (alias.startswith(".") and part.startswith(".") and
                             fnmatch.fnmatchcase(alias, part)):
                        for idx, props in members:
                            if idx.state in states:
                                add(idx, props.get("filter"))
                continue
            if part in self.indexes:
                add(self.indexes[part], None)
                continue
            if part in aliases:
                for idx, props in aliases[part]:
                    add(idx, props.get("filter"))
                continue
            if ignore_unavailable:
                continue
            raise index_not_found(self.flavour, part)
        out = []
        for name in order:
            idx = self.indexes[name]
            if idx.state != "open":
                if allow_closed:
                    out.append((idx, chosen[name]))
                    continue
                if ignore_unavailable or ("*" in expr if expr else True):
                    continue
                idx.ensure_open()
            out.append((idx, chosen[name]))
        if not out and not allow_no and parts:
            raise index_not_found(self.flavour, expr or "_all")
        return out

    def concrete(self, expr, params=None, allow_closed=True):
        return [idx for idx, _ in self.resolve(expr, params, allow_closed=allow_closed,
                                               for_search=False)]

    def write_index(self, name, auto_create=True, params=None):
        """The index a write to `name` goes to, creating it when missing."""
        idx = self.indexes.get(name)
        if idx is not None:
            return idx
        members = self.alias_map().get(name)
        if members:
            writers = [i for i, p in members if p.get("is_write_index") in (True, "true")]
            if writers:
                return writers[0]
            if len(members) == 1 and members[0][1].get("is_write_index") not in (False,
                                                                                 "false"):
                return members[0][0]
            raise bad_request("no write index is defined for alias [%s]. The write index may be "
                              "explicitly disabled using is_write_index=false or the alias points "
                              "to multiple indices without one being designated as a write index"
                              % name)
        if not auto_create or not self._auto_create_allowed(name):
            raise index_not_found(self.flavour, name)
        self.validate_index_name(name)
        return self.create_index(name, {}, auto=True)

    def _auto_create_allowed(self, name):
        setting = self.setting("action.auto_create_index", "true")
        if setting in ("false", False):
            return False
        if setting in ("true", True):
            return True
        for pat in str(setting).split(","):
            neg = pat.startswith("-")
            pat = pat.lstrip("+-")
            if fnmatch.fnmatchcase(name, pat):
                return not neg
        return False

    def setting(self, key, default=None):
        for scope in ("transient", "persistent"):
            flat = _flat(self.cluster_settings[scope])
            if key in flat:
                return flat[key]
        return default

    # -- index creation ------------------------------------------------------
    def matching_templates(self, name):
        """Settings, mappings and aliases that templates give a new index."""
        fl = self.flavour
        best = None
        for tname, t in self.index_templates.items():
            pats = t.get("index_patterns", [])
            pats = [pats] if isinstance(pats, str) else pats
            if any(fnmatch.fnmatchcase(name, p) for p in pats):
                prio = int(t.get("priority", 0) or 0)
                if best is None or prio > best[0]:
                    best = (prio, tname, t)
        settings, mappings, aliases = {}, [], {}
        if best is not None:
            t = best[2]
            for comp in t.get("composed_of", []):
                c = self.component_templates.get(comp, {}).get("template", {})
                settings.update(normalize_settings(c.get("settings", {})))
                if c.get("mappings"):
                    mappings.append(c["mappings"])
                aliases.update(c.get("aliases", {}))
            inner = t.get("template", {})
            settings.update(normalize_settings(inner.get("settings", {})))
            if inner.get("mappings"):
                mappings.append(inner["mappings"])
            aliases.update(inner.get("aliases", {}))
            return settings, mappings, aliases, None
        legacy = []
        for tname, t in self.templates.items():
            pats = t.get("index_patterns", t.get("template", []))
            pats = [pats] if isinstance(pats, str) else pats
            if any(fnmatch.fnmatchcase(name, p) for p in pats):
                legacy.append((int(t.get("order", 0) or 0), tname, t))
        legacy.sort(key=lambda x: (x[0], x[1]))
        type_name = None
        for _, _, t in legacy:
            settings.update(normalize_settings(t.get("settings", {})))
            m = t.get("mappings")
            if m:
                if fl.es_major <= 6 or (fl.es_major == 7 and _looks_typed(m)):
                    for tn, body in m.items():
                        if isinstance(body, dict):
                            if tn != "_default_":
                                type_name = type_name or tn
                            mappings.append(body)
                else:
                    mappings.append(m)
            aliases.update(t.get("aliases", {}))
        return settings, mappings, aliases, type_name

    def create_index(self, name, body, auto=False, include_type_name=False):
        fl = self.flavour
        if name in self.indexes or name in self.alias_map():
            exists_type = "resource_already_exists_exception" if fl.es_major >= 6 else \
                "index_already_exists_exception"
            idx = self.indexes.get(name)
            if idx is None:
                raise EngineError(400, "invalid_index_name_exception",
                                  "Invalid index name [%s], already exists as alias" % name,
                                  {"index_uuid": "_na_", "index": name})
            raise EngineError(400, exists_type, "index [%s/%s] already exists" % (name, idx.uuid),
                              {"index_uuid": idx.uuid, "index": name})
        self.validate_index_name(name)
        body = body or {}
        for key in body:
            if key not in ("settings", "mappings", "aliases", "warmers"):
                if fl.es_major >= 7:
                    raise EngineError(400, "parse_exception",
                                      "unknown key [%s] for create index" % key)
        t_settings, t_mappings, t_aliases, type_name = self.matching_templates(name)
        settings = dict(t_settings)
        settings.update(normalize_settings(body.get("settings", {})))
        mappings = list(t_mappings)
        m = body.get("mappings")
        if m:
            typed = fl.es_major <= 6 or (fl.es_major == 7 and include_type_name)
            if typed:
                for tn, tb in m.items():
                    if not isinstance(tb, dict):
                        raise EngineError(400, "mapper_parsing_exception",
                                          "Failed to parse mapping [%s]: Expected map for "
                                          "property [fields] on field [%s] but got a class "
                                          "java.lang.String" % (tn, tn))
                    if tn == "properties" and fl.es_major <= 6:
                        raise EngineError(400, "mapper_parsing_exception",
                                          "Root mapping definition has unsupported parameters:  "
                                          "[%s]" % ", ".join("%s : %s" % (k, v) for k, v in
                                                             tb.items()))
                    if tn != "_default_":
                        type_name = type_name or tn
                    mappings.append(tb)
            else:
                mappings.append(m)
        idx = Index(self, name, settings, None, type_name)
        for mb in mappings:
            idx.merge_mapping(mb)
        aliases = dict(t_aliases)
        aliases.update(body.get("aliases", {}))
        for alias, props in aliases.items():
            idx.aliases[alias] = _alias_props(props or {})
        self.indexes[name] = idx
        self.bump_state()
        return idx

    def delete_index(self, idx):
        self.indexes.pop(idx.name, None)
        self.bump_state()

    # -- tasks ---------------------------------------------------------------
    def new_task(self, action, description, response, status=None):
        self.task_seq += 1
        tid = "%s:%d" % (self.node_id, self.task_seq)
        now = int(time.time() * 1000)
        task = {"node": self.node_id, "id": self.task_seq, "type": "transport",
                "action": action, "status": status or {}, "description": description,
                "start_time_in_millis": now, "running_time_in_nanos": 1000000,
                "cancellable": True, "cancelled": False, "headers": {}}
        if self.flavour.es_major < 7:
            task.pop("cancelled")
        record = {"completed": True, "task": task, "response": response}
        self.tasks[tid] = record
        # Stored results are also searchable in the tasks index, as the engines keep them.
        tasks_idx = self.indexes.get(".tasks")
        if tasks_idx is None:
            tasks_idx = self.create_index(".tasks", {"settings": {"index.hidden": "true",
                                                                  "number_of_shards": 1}})
        tasks_idx.write(tid, None, copy.deepcopy(record))
        tasks_idx.refresh()
        return tid

    def refresh_due(self):
        """Refreshes the indexes whose refresh interval has passed."""
        now = time.time()
        for idx in list(self.indexes.values()):
            if not idx.pending:
                continue
            interval = idx.refresh_interval_ms
            if interval < 0:
                continue
            if (now - idx.last_refresh) * 1000 >= interval:
                try:
                    idx.refresh()
                except Exception:   # never let one index stop the refresher
                    import traceback
                    traceback.print_exc()
                    idx.last_refresh = now


def _flat(obj, prefix=""):
    out = {}
    for k, v in obj.items():
        if isinstance(v, dict):
            out.update(_flat(v, prefix + k + "."))
        else:
            out[prefix + k] = v
    return out


def _looks_typed(m):
    if not isinstance(m, dict) or len(m) != 1:
        return False
    (k, v), = m.items()
    return k not in ("properties", "dynamic", "_source", "_meta", "dynamic_templates",
                     "_routing", "date_detection", "numeric_detection") and isinstance(v, dict)


def _alias_props(props):
    out = {}
    for key in ("filter", "index_routing", "search_routing", "is_write_index", "is_hidden"):
        if key in props:
            out[key] = props[key]
    if "routing" in props:
        out["index_routing"] = str(props["routing"])
        out["search_routing"] = str(props["routing"])
    for key in ("index_routing", "search_routing"):
        if key in out:
            out[key] = str(out[key])
    return out


def alias_props(props):
    return _alias_props(props)


def flat_cluster(obj):
    return _flat(obj)


def nest(flat):
    return nest_settings(flat)


def pid():
    return os.getpid()


def sanitize(text):
    return re.sub(r"[^\w.-]", "_", text)

"""Keeps the engine's indexes on disk for a try-out run (--data DIR).

Each index is one JSON file in DIR, named after the index; the templates,
scripts and cluster settings share "_engine.json" (an index name cannot
begin with "_"). A file is written to a temporary name and renamed over the
old one, so a crash leaves the previous copy whole. At start every file is
read back; a damaged one is reported by name and skipped.
"""

import copy
import json
import os
import sys
import tempfile

from store import Index
from kept_source import KeptSource
from vectors import json_default

ENGINE_FILE = "_engine.json"


def _index_path(folder, name):
    return os.path.join(folder, name + ".json")


def _write_atomic(path, data):
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, separators=(",", ":"), default=_as_json)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _as_json(obj):
    # A kept source is read back here, outside the engine's lock: it never changes.
    if isinstance(obj, KeptSource):
        return obj.load()
    return json_default(obj)


def _index_state(idx):
    # The kept sources as they are: their vectors are written as lists, as they were sent.
    docs = [[d.id, d.type, d.stored, d.version, d.seq_no, d.routing] for d in idx.live.values()]
    # The rest is copied: requests may change it while the state is written.
    meta = copy.deepcopy({"settings": idx.settings, "mappings": idx.mapping.as_json(),
                          "types": idx.types, "aliases": idx.aliases, "seq_nos": idx.seq_nos})
    return dict(meta, name=idx.name, state=idx.state, docs=docs)


def _engine_state(engine):
    return {"templates": engine.templates, "index_templates": engine.index_templates,
            "component_templates": engine.component_templates, "scripts": engine.scripts,
            "cluster_settings": engine.cluster_settings}


def _signature(idx):
    s = idx.stats
    return (s["index_total"], s["delete_total"], idx.mapping_version, idx.settings_version,
            idx.aliases_version, idx.state, len(idx.aliases), len(idx.live))


class Store:
    """The data directory of one engine; `save` writes what changed since the last call."""

    def __init__(self, engine, folder):
        self.engine = engine
        self.folder = folder
        self.saved = {}          # index name -> signature of the copy on disk
        self.engine_saved = None
        os.makedirs(folder, exist_ok=True)

    def load(self, out=sys.stderr):
        """Reads every file back; answers the names of the damaged ones."""
        damaged = []
        for entry in sorted(os.listdir(self.folder)):
            path = os.path.join(self.folder, entry)
            if not entry.endswith(".json") or entry.startswith(".tmp-"):
                continue
            try:
                with open(path, encoding="utf-8") as f:
                    data = json.load(f)
                if entry == ENGINE_FILE:
                    self._load_engine(data)
                else:
                    self._load_index(data)
            except Exception as e:  # a damaged file must not stop the others
                out.write("damaged index file %s skipped: %s\n" % (path, e))
                out.flush()
                damaged.append(path)
        self.engine_saved = json.dumps(_engine_state(self.engine), sort_keys=True)
        return damaged

    def _load_engine(self, data):
        e = self.engine
        e.templates.update(data.get("templates", {}))
        e.index_templates.update(data.get("index_templates", {}))
        e.component_templates.update(data.get("component_templates", {}))
        e.scripts.update(data.get("scripts", {}))
        if isinstance(data.get("cluster_settings"), dict):
            e.cluster_settings = data["cluster_settings"]

    def _load_index(self, data):
        e = self.engine
        name = data["name"]
        settings = dict(data["settings"])
        types = data.get("types") or []
        idx = Index(e, name, settings, None, types[0] if types else None)
        # The constructor stamps a new identity; the stored one is kept.
        idx.settings = settings
        idx.uuid = settings.get("index.uuid", idx.uuid)
        idx.types = list(types)
        idx.mapping.merge(data.get("mappings") or {})
        idx.aliases = dict(data.get("aliases") or {})
        for doc_id, dtype, source, version, seq_no, routing in data["docs"]:
            doc, _ = idx.write(doc_id, dtype, source, routing=routing, version=version,
                               version_type="external")
            doc.seq_no = seq_no
        seq_nos = data.get("seq_nos")
        if isinstance(seq_nos, list) and len(seq_nos) == len(idx.seq_nos):
            idx.seq_nos = [max(a, b) for a, b in zip(seq_nos, idx.seq_nos)]
        idx.refresh()
        idx.state = data.get("state", "open")
        e.indexes[name] = idx
        e.bump_state()
        self.saved[name] = _signature(idx)

    def save(self, force=False):
        """Writes each changed index (and the engine file); removes the files of deleted indexes.
        The caller holds the engine's lock."""
        self.write(self.changes(force))

    def changes(self, force=False):
        """What `write` is to put on disk: taken under the engine's lock, cheaply (the documents'
        sources are shared, never changed in place), so that the writing can go on without it."""
        e = self.engine
        out = []
        for name, idx in list(e.indexes.items()):
            sig = _signature(idx)
            if force or self.saved.get(name) != sig:
                out.append(("index", name, sig, _index_state(idx)))
        for name in [n for n in self.saved if n not in e.indexes]:
            out.append(("gone", name, None, None))
        state = _engine_state(e)
        text = json.dumps(state, sort_keys=True)
        if force or text != self.engine_saved:
            out.append(("engine", None, text, json.loads(text)))
        return out

    def write(self, changes):
        """Puts `changes` on disk; only one thread writes (the refresher, or the shutdown after
        it ended)."""
        for kind, name, sig, data in changes:
            if kind == "index":
                _write_atomic(_index_path(self.folder, name), data)
                self.saved[name] = sig
            elif kind == "gone":
                try:
                    os.unlink(_index_path(self.folder, name))
                except FileNotFoundError:
                    pass
                self.saved.pop(name, None)
            else:
                _write_atomic(os.path.join(self.folder, ENGINE_FILE), data)
                self.engine_saved = sig

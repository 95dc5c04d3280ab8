#!/usr/bin/env python3
"""The MongoDB connector through connector_probe against the stand-in
MongoDB server (tests/peers/mongo): full scans by skip and limit, incremental
runs after a stored cursor with typed filters, and the failures a run
reports."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from peer_process import PeerProcess  # noqa: E402

PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "connector_probe")
import subprocess  # noqa: E402

BASE_MS = 1700000000000


def doc(i):
    # Every three documents share one update time, and the pages of 500 end
    # inside such groups: only the tie-breaker keeps the rest of a group.
    return {"_id": {"$oid": "%024x" % (0x65a000000000000000000000 + i)},
            "updated_at": {"$date": {"$numberLong": str(BASE_MS + (i // 3) * 1000)}},
            "n": i, "name": "item %d" % i, "tags": ["a", "b"], "dims": {"w": i % 7}}


def write_docs(path, docs):
    with open(path, "w", encoding="utf-8") as f:
        for d in docs:
            f.write(json.dumps(d) + "\n")


def run(cfg, state=None, timeout=120):
    args = [PROBE, "run", "--connector", "mongodb", "--config", json.dumps(cfg)]
    if state:
        args += ["--state", state]
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    docs = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    return r, docs


def commands(log_path, name):
    if not os.path.exists(log_path):
        return []
    with open(log_path, encoding="utf-8") as f:
        return [e for e in map(json.loads, f) if e["command"] == name]


class MongoConnector(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(PROBE, os.X_OK):
            raise unittest.SkipTest("connector_probe is not built")
        cls.dir = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls.dir.name, "items.jsonl")
        write_docs(cls.data, [doc(i) for i in range(1200)])

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def start(self, data, log):
        return PeerProcess("mongo/mongo.py", "--data", "shop.items=" + data, "--log", log)

    def config(self, port, **extra):
        cfg = {"connection_uri": "mongodb://127.0.0.1:%d/?serverSelectionTimeoutMS=20000" % port,
               "database": "shop", "collection": "items", "page_size": 500}
        cfg.update(extra)
        return cfg

    def test_incremental_runs_go_on_after_the_stored_typed_cursor(self):
        log = os.path.join(self.dir.name, "inc.log")
        state = os.path.join(self.dir.name, "inc-state.json")
        incremental = {"enabled": True, "property": "updated_at", "property_type": "datetime",
                       "tie_breaker": "_id"}
        with self.start(self.data, log) as peer:
            r, docs = run(self.config(peer.port, incremental=incremental), state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len(docs), 1200)
        self.assertEqual(len({d["payload"]["_id"] for d in docs}), 1200, "no document twice")
        finds = commands(log, "find")
        self.assertEqual(len(finds), 3, finds)
        self.assertEqual(finds[0]["body"]["filter"], {})
        for f in finds:
            self.assertEqual(f["body"]["sort"], {"updated_at": 1, "_id": 1})
            self.assertEqual(f["body"]["limit"], {"$numberLong": "500"})
        for f, last in ((finds[1], 499), (finds[2], 999)):
            at = doc(last)["updated_at"]["$date"]["$numberLong"]
            iso = "2023-11-14T%s" % {499: "22:16:06.000Z", 999: "22:18:53.000Z"}[last]
            self.assertEqual(int(at), BASE_MS + (last // 3) * 1000)
            self.assertEqual(f["body"]["filter"], {"$or": [
                {"updated_at": {"$gt": {"$date": iso}}},
                {"updated_at": {"$date": iso}, "_id": {"$gt": doc(last)["_id"]}},
            ]})
        with open(state, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual(saved["id"], "mongodb:probe")
        self.assertEqual(saved["mode"], "property_watermark")
        self.assertEqual(saved["property"], "updated_at")
        self.assertEqual(saved["cursor"]["property"],
                         {"type": "datetime", "value": "2023-11-14T22:19:59Z", "raw_type": "DateTime"})
        self.assertEqual(saved["cursor"]["tie"],
                         {"type": "string", "value": doc(1199)["_id"]["$oid"], "raw_type": "ObjectId"})

        # Two new documents: the next run sends exactly those.
        more = os.path.join(self.dir.name, "more.jsonl")
        write_docs(more, [doc(i) for i in range(1202)])
        log2 = os.path.join(self.dir.name, "inc2.log")
        with self.start(more, log2) as peer:
            r, docs = run(self.config(peer.port, incremental=incremental), state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([d["payload"]["n"] for d in docs], [1200, 1201])
        self.assertEqual(len(commands(log2, "find")), 1)

    def test_full_scans_page_by_skip_in_the_configured_sort(self):
        log = os.path.join(self.dir.name, "full.log")
        mapping = {"enabled": True, "mapping": {"id": "_id", "title": "name", "hashed": False}}
        with self.start(self.data, log) as peer:
            r, docs = run(self.config(peer.port, sort='{"n": -1}', query='{"n": {"$lt": 1000}}',
                                      field_mapping=mapping))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([d["payload"]["n"] for d in docs], list(range(999, -1, -1)))
        first = docs[0]
        self.assertEqual(first["id"], "probe-" + doc(999)["_id"]["$oid"])
        self.assertEqual(first["title"], "item 999")
        self.assertEqual(first["payload"]["updated_at"], "2023-11-14T22:18:53Z")
        self.assertEqual(first["payload"]["dims"], {"w": 999 % 7})
        self.assertEqual(first["source"], {"type": "connector", "id": "probe", "name": "probe"})
        finds = commands(log, "find")
        self.assertEqual([f["body"].get("skip", {"$numberLong": "0"}) for f in finds],
                         [{"$numberLong": "0"}, {"$numberLong": "500"}, {"$numberLong": "1000"}],
                         "exactly two full pages: one more read finds nothing")
        self.assertEqual(finds[0]["body"]["sort"], {"n": -1})

    def test_run_failures(self):
        with self.start(self.data, os.path.join(self.dir.name, "fail.log")) as peer:
            port = peer.port
            cases = [
                ("page size above the limit", self.config(port, pagination=True, page_size=20000),
                 "page_size cannot exceed 10000"),
                ("tie-breaker missing", self.config(port, incremental={"enabled": True, "property": "n"}),
                 "incremental.tie_breaker is required when incremental sync is enabled"),
                ("unreadable query", self.config(port, query="{nope"), "invalid query JSON: "),
                ("unreadable sort", self.config(port, sort='{"n": "up"}'),
                 "failed to build sort order: invalid sort JSON: "),
                ("resume_from not a time", self.config(port, incremental={
                    "enabled": True, "property": "updated_at", "property_type": "datetime", "tie_breaker": "_id",
                    "resume_from": "yesterday"}), "failed to load cursor: "),
            ]
            for name, cfg, want in cases:
                with self.subTest(name):
                    r, docs = run(cfg)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(want, r.stdout)
                    self.assertEqual(docs, [])
        # The server has gone: the ping fails. The password never shows.
        for uri, want in (
                ("mongodb://app:s3cret@127.0.0.1:%d/?serverSelectionTimeoutMS=1000" % port,
                 "failed to ping MongoDB: "),
                ("mongodb://app:s3cret@/nohost", "failed to connect to MongoDB: "),
                ("mongodb://app:s3cret@127.0.0.1:%d/?serverSelectionTimeoutMS=x" % port, "failed to connect to MongoDB: "),
        ):
            with self.subTest(uri):
                r, _ = run(self.config(port, connection_uri=uri))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(want, r.stdout)
                self.assertNotIn("s3cret", r.stdout + r.stderr)

    def test_a_full_page_without_cursor_values_ends_with_stagnation(self):
        data = os.path.join(self.dir.name, "nocursor.jsonl")
        write_docs(data, [{"_id": i, "n": i} for i in range(4)])
        with self.start(data, os.path.join(self.dir.name, "nocursor.log")) as peer:
            r, docs = run(self.config(peer.port, page_size=2, incremental={
                "enabled": True, "property": "updated_at", "tie_breaker": "_id"}))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("cursor stagnation detected after page 1", r.stdout)
        self.assertEqual(len(docs), 0, "a failed run prints no queue")


if __name__ == "__main__":
    unittest.main()

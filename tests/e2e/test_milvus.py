#!/usr/bin/env python3
"""The Milvus connector through connector_probe against the stand-in Milvus
REST server (tests/peers/milvus): the expressions an incremental run sends,
the stop on a cursor that does not advance, loading and releasing, and
credentials."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from peer_process import PeerProcess  # noqa: E402

PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "connector_probe")
TOKEN = "root:Milvus-pw"

FIELDS = [
    {"name": "id", "type": "Int64", "primaryKey": True, "autoId": False},
    {"name": "ts", "type": "Int64"},
    {"name": "status", "type": "Int64"},
    {"name": "score", "type": "Double"},
    {"name": "title", "type": "VarChar"},
    {"name": "vec", "type": "FloatVector"},
]


def row(i, ts, status=1, score=0.5):
    return {"id": i, "ts": ts, "status": status, "score": score, "title": "doc %d" % i, "vec": [0.1, 0.2]}


def run(cfg, state=None):
    args = [PROBE, "run", "--connector", "milvus", "--config", json.dumps(cfg)]
    if state:
        args += ["--state", state]
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    return r, [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]


class MilvusConnector(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(PROBE, os.X_OK):
            raise unittest.SkipTest("connector_probe is not built")
        cls.dir = tempfile.TemporaryDirectory()
        fixtures = {
            "events": {"fields": FIELDS, "loaded": True, "rows": [
                row(41, 1699999999000), row(42, 1700000000000), row(7, 1700000000000, status=2),
                row(43, 1700000000000), row(44, 1700000001000), row(45, 1700000002000)]},
            "scores": {"fields": FIELDS, "loaded": False, "rows": [
                row(1, 1, score=0.1), row(2, 2, score=0.1234567), row(3, 3, score=0.75)]},
        }
        for name, spec in fixtures.items():
            with open(os.path.join(cls.dir.name, name + ".json"), "w", encoding="utf-8") as f:
                json.dump(spec, f)
        cls.peer = PeerProcess("milvus/milvus.py", "--fixtures", cls.dir.name, "--token", TOKEN).start()
        cls.url = "http://127.0.0.1:%d" % cls.peer.port

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.dir.cleanup()

    def setUp(self):
        self.standin("DELETE", "/_standin/requests")
        self.standin("DELETE", "/_standin/faults")

    def standin(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as res:
            return json.loads(res.read() or b"null")

    def queries(self):
        return [r["body"] for r in self.standin("GET", "/_standin/requests")
                if r["path"] == "/v2/vectordb/entities/query"]

    def config(self, collection="events", **extra):
        cfg = {"address": self.url, "username": "root", "password": "Milvus-pw", "collection": collection,
               "page_size": 2}
        cfg.update(extra)
        return cfg

    def incremental(self, prop="ts", prop_type="int"):
        return {"enabled": True, "property": prop, "property_type": prop_type, "tie_breaker": "id"}

    def test_incremental_expressions_follow_the_greatest_cursor(self):
        state = os.path.join(self.dir.name, "events-state.json")
        r, docs = run(self.config(filter="status == 1", incremental=self.incremental()), state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([d["id"] for d in docs], ["41", "42", "43", "44", "45"])
        self.assertNotIn("vec", docs[0]["payload"], "vectors are not read unless named")
        self.assertEqual(docs[0]["payload"]["title"], "doc 41")
        exprs = [q["filter"] for q in self.queries()]
        self.assertEqual(exprs[0], "status == 1")
        self.assertEqual(exprs[1],
                         "(status == 1) and ((ts > 1700000000000) or ((ts == 1700000000000) and (id > 42)))")
        self.assertEqual(exprs[2],
                         "(status == 1) and ((ts > 1700000001000) or ((ts == 1700000001000) and (id > 44)))")
        q = self.queries()[0]
        self.assertEqual((q["offset"], q["limit"], q["consistencyLevel"]), (0, 2, "Strong"))
        self.assertEqual(q["outputFields"], ["ts", "status", "score", "title", "id"])
        with open(state, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual(saved["cursor"], {"property": {"type": "int", "value": "1700000002000"},
                                           "tie": {"type": "int", "value": "45"}})
        # Nothing new: the next run asks once, after the saved cursor.
        self.standin("DELETE", "/_standin/requests")
        r, docs = run(self.config(filter="status == 1", incremental=self.incremental()), state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(docs, [])
        self.assertEqual([q["filter"] for q in self.queries()],
                         ["(status == 1) and ((ts > 1700000002000) or ((ts == 1700000002000) and (id > 45)))"])

    def test_a_repeated_page_stops_the_run(self):
        # The first query has nothing to repeat yet and is answered as usual; the second repeats it.
        self.standin("POST", "/_standin/faults",
                     {"path": "^/v2/vectordb/entities/query$", "count": 2, "repeat_last": True})
        r, _ = run(self.config(incremental=self.incremental()))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("cursor stagnation detected after page 2: incremental scan cannot proceed without unique "
                      "tie_breaker - property=\"ts\" value=1700000000000 did not advance", r.stdout)

    def test_float_cursors_are_sent_in_their_shortest_form(self):
        r, docs = run(self.config("scores", incremental=self.incremental("score", "float")))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len(docs), 3)
        exprs = [q["filter"] for q in self.queries()]
        self.assertEqual(exprs[1], "(score > 0.1234567) or ((score == 0.1234567) and (id > 2))")
        paths = [req["path"] for req in self.standin("GET", "/_standin/requests")]
        self.assertEqual(paths[-1], "/v2/vectordb/collections/release", "this run loaded it, so it releases it")
        self.assertIn("/v2/vectordb/collections/load", paths)

    def test_full_scan_pages_by_offset(self):
        r, docs = run(self.config(page_size=4, output_fields=["title"],
                                  field_mapping={"enabled": True, "mapping": {"title": "title", "hashed": False}}))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([d["id"] for d in docs], ["probe-41", "probe-42", "probe-7", "probe-43", "probe-44",
                                                   "probe-45"])
        self.assertEqual(docs[0]["title"], "doc 41")
        self.assertEqual([(q["offset"], q["outputFields"]) for q in self.queries()],
                         [(0, ["title", "id"]), (4, ["title", "id"])])
        paths = [req["path"] for req in self.standin("GET", "/_standin/requests")]
        self.assertNotIn("/v2/vectordb/collections/release", paths, "a loaded collection stays loaded")

    def test_server_failures_end_the_run_with_the_page(self):
        cases = [
            ({"status": 503, "body": "busy"}, "failed to execute Milvus query for page 1: "
                                              "/v2/vectordb/entities/query answered HTTP status 503"),
            ({"body": {"code": 65535, "message": "segment lost"}},
             "failed to execute Milvus query for page 1: milvus error 65535: segment lost"),
        ]
        for fault, want in cases:
            with self.subTest(want):
                self.standin("DELETE", "/_standin/faults")
                self.standin("POST", "/_standin/faults", dict(fault, path="^/v2/vectordb/entities/query$"))
                r, _ = run(self.config())
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(want, r.stdout)

    def test_run_failures(self):
        cases = [
            ("page size", self.config(page_size=10001), "page_size cannot exceed 10000"),
            ("unknown output field", self.config(output_fields=["nope"]),
             'configured output_field "nope" not found in collection "events" schema'),
            ("property outside the schema", self.config(incremental=self.incremental("ts) or (1 == 1")),
             'required field "ts) or (1 == 1" not found in collection "events" schema'),
            ("string type on an integer", self.config(incremental=self.incremental("ts", "")),
             "invalid string cursor property type: int64, expected string"),
            ("unknown collection", self.config("nope"), 'failed to describe collection "nope": '),
        ]
        for name, cfg, want in cases:
            with self.subTest(name):
                r, _ = run(cfg)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(want, r.stdout)
        r, _ = run(self.config(password="wrong-pw"))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("user hasn't authenticated", r.stdout)
        self.assertNotIn("wrong-pw", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()

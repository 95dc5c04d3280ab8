#!/usr/bin/env python3
"""The Neo4j connector through connector_probe against the Bolt stand-in:
paging, incremental datetime cursors, node flattening, masked parameters in
the logs and a cursor that does not advance."""
import datetime
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "connector_probe")
PEER = os.path.join(ROOT, "tests", "peers", "bolt", "bolt.py")
QUERY = "MATCH (n:Doc) RETURN n, n.updated AS updated, n.uid AS uid"


def setUpModule():
    if not os.access(PROBE, os.X_OK):
        raise unittest.SkipTest("connector_probe is not built")


class Peer:
    """The stand-in over a fixture, for one test."""

    def __init__(self, fixture):
        self.dir = tempfile.TemporaryDirectory(prefix="neo4j_e2e")
        data = os.path.join(self.dir.name, "data.json")
        self.log_path = os.path.join(self.dir.name, "log.jsonl")
        with open(data, "w") as f:
            json.dump(fixture, f)
        self.proc = subprocess.Popen([sys.executable, PEER, "--port", "0", "--data", data, "--log", self.log_path],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.proc.stdout.close()
        self.port = int(line.split()[-1])

    def runs(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [e for e in map(json.loads, f) if "text" in e]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.dir.cleanup()


def doc_rows(n):
    """Two rows a day from 2024-01-01, at 10:00 +02:00."""
    day = datetime.date(2024, 1, 1)
    return [{"n": {"$node": {"id": i, "element_id": "4:db:%d" % i, "labels": ["Doc"],
                             "properties": {"title": "t%d" % i}}},
             "updated": {"$datetime": "%sT10:00:00+02:00" % (day + datetime.timedelta(days=i // 2)).isoformat()},
             "uid": "u%04d" % i} for i in range(n)]


def run(peer, settings, debug=False):
    cfg = dict(settings, connection_uri="bolt://127.0.0.1:%d" % peer.port)
    env = dict(os.environ, RUVO_PROBE_DEBUG="1" if debug else "0")
    return subprocess.run([PROBE, "run", "--connector", "neo4j", "--config", json.dumps(cfg)],
                          capture_output=True, text=True, timeout=120, env=env)


class Neo4jConnector(unittest.TestCase):
    def peer(self, fixture):
        p = Peer(fixture)
        self.addCleanup(p.close)
        return p

    def test_paging_without_incremental_runs_skip_pages_until_an_empty_one(self):
        peer = self.peer({"rows": doc_rows(1200)})
        r = run(peer, {"cypher": "  " + QUERY + "  ", "pagination": True})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("1200 messages in queue [indexing_documents]", r.stderr)
        runs = peer.runs()
        want = "CALL () { %s } WITH * SKIP $__ruvo_skip LIMIT $__ruvo_limit RETURN *" % QUERY
        self.assertEqual([e["text"] for e in runs], [want] * 4)
        self.assertEqual([e["parameters"]["__ruvo_skip"] for e in runs], [0, 500, 1000, 1200])
        self.assertEqual({e["parameters"]["__ruvo_limit"] for e in runs}, {500})
        self.assertEqual(runs[0]["begin"], {"mode": "r"})

    def test_incremental_datetime_cursor_flattening_and_masked_token(self):
        peer = self.peer({"rows": doc_rows(5), "property": "updated", "tie": "uid"})
        settings = {
            "cypher": QUERY, "pagination": True, "page_size": 2, "database": "graph",
            "parameters": {"Token": "tok-123", "kind": "doc"},
            "incremental": {"enabled": True, "property": "updated", "property_type": "datetime",
                            "tie_breaker": "uid"},
            "field_mapping": {"enabled": True, "mapping": {"id": "uid", "title": "n.title"}},
        }
        r = run(peer, settings, debug=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        docs = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([d["title"] for d in docs], ["t0", "t1", "t2", "t3", "t4"])
        self.assertEqual(docs[0]["id"], "probe-u0000")
        payload = docs[0]["payload"]
        self.assertEqual(payload["n.labels"], ["Doc"])
        self.assertEqual(payload["n.element_id"], "4:db:0")
        self.assertIn("ruvo_property", payload)
        self.assertNotIn("ruvo_tie", payload)

        runs = peer.runs()
        self.assertEqual(len(runs), 3, [e["text"] for e in runs])
        self.assertNotIn("WHERE", runs[0]["text"])
        later = runs[1]
        self.assertIn("WHERE ruvo_property > datetime($__ruvo_cursor_property) OR "
                      "(ruvo_property = datetime($__ruvo_cursor_property) AND ruvo_tie > $__ruvo_cursor_tie)",
                      later["text"])
        # 2024-01-01T10:00:00+02:00 as UTC RFC 3339 text.
        self.assertEqual(later["parameters"]["__ruvo_cursor_property"], "2024-01-01T08:00:00Z")
        self.assertEqual(later["parameters"]["__ruvo_cursor_tie"], "u0001")
        self.assertEqual(runs[2]["parameters"]["__ruvo_cursor_property"], "2024-01-02T08:00:00Z")
        self.assertEqual(later["parameters"]["Token"], "tok-123", "sent unchanged")
        self.assertEqual(later["begin"], {"db": "graph", "mode": "r"})
        # Logged masked, never in clear.
        self.assertIn('"Token":"***"', r.stderr)
        self.assertNotIn("tok-123", r.stderr)

    def test_a_page_that_repeats_the_cursor_ends_the_run_with_an_error(self):
        peer = self.peer({"rows": doc_rows(4), "property": "updated", "tie": "uid",
                          "faults": [{"kind": "ignore_cursor"}]})
        settings = {
            "cypher": QUERY, "pagination": True, "page_size": 2,
            "incremental": {"enabled": True, "property": "updated", "property_type": "datetime",
                            "tie_breaker": "uid"},
        }
        r = run(peer, settings)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("failed to scan datasource: cursor stagnation detected after page 2", r.stdout)
        self.assertIn("incremental cursor did not advance", r.stderr)
        self.assertEqual(len(peer.runs()), 2)

    def test_the_connection_password_is_never_logged(self):
        peer = self.peer({"rows": [], "auth": {"scheme": "basic", "principal": "neo4j", "credentials": "right"}})
        cfg = {"cypher": QUERY, "username": "neo4j", "password": "wrong-pass-77"}
        r = run(peer, cfg, debug=True)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("failed to verify connectivity: Neo4jError: Neo.ClientError.Security.Unauthorized", r.stdout)
        self.assertNotIn("wrong-pass-77", r.stdout + r.stderr)
        # A password inside the URI is not shown either.
        uri_cfg = {"cypher": QUERY, "connection_uri": "bolt://neo4j:uri-secret-9@127.0.0.1:1:2"}
        r = subprocess.run([PROBE, "run", "--connector", "neo4j", "--config", json.dumps(uri_cfg)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("failed to create driver: ", r.stdout)
        self.assertNotIn("uri-secret-9", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()

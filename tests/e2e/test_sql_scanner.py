#!/usr/bin/env python3
"""The SQL scanner over the PostgreSQL driver, against a real PostgreSQL
started here: paging, field mapping, connection and query failures."""
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import peer_skip  # noqa: E402
import pg_server  # noqa: E402

PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "connector_probe")


def setUpModule():
    global SERVER
    if not os.access(PROBE, os.X_OK):
        raise unittest.SkipTest("connector_probe is not built")
    SERVER = pg_server.PgServer()
    why = SERVER.start()
    if why:
        SERVER.stop()
        # Not installed here: skipped (a failure under CI=true); installed but not serving: a failure.
        if "not found (install" in why:
            peer_skip.missing(why)
        raise AssertionError(why)
    SERVER.sql("CREATE TABLE items (id int8 PRIMARY KEY, name text, size text, extra text); "
               "INSERT INTO items VALUES (1, 'one', '10', 'e1'), (2, 'two', '20', 'e2'), "
               "(3, 'three', '12a', 'e3'), (4, 'four', '40', 'e4'), (5, 'five', '50', 'e5');")


def tearDownModule():
    SERVER.stop()


def settings(sql, password=pg_server.PASSWORD, pagination=True):
    return {
        "connection_uri": SERVER.dsn(password),
        "sql": sql,
        "pagination": pagination,
        "page_size": 2,
        "field_mapping": {"enabled": True, "mapping": {"id": "id", "title": "name", "size": "size"}},
    }


def run(cfg):
    return subprocess.run([PROBE, "run", "--connector", "postgres", "--config", json.dumps(cfg)],
                          capture_output=True, text=True, timeout=60)


class Scan(unittest.TestCase):
    def test_pages_of_two_deliver_every_row_to_the_indexing_queue(self):
        r = run(settings("SELECT * FROM items ORDER BY id"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        docs = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([d["title"] for d in docs], ["one", "two", "three", "four", "five"])
        self.assertIn("5 messages in queue [indexing_documents]", r.stderr)
        offsets = [int(m) for m in re.findall(r"FROM items ORDER BY id LIMIT 2 OFFSET (\d+)", SERVER.log())]
        self.assertEqual(offsets, [0, 2, 4])
        third = docs[2]
        self.assertEqual(third["id"], "probe-3")
        self.assertEqual(third["source"], {"type": "connector", "id": "probe", "name": "probe"})
        self.assertNotIn("size", third, "12a is no integer: size 0 is left out")
        self.assertEqual(third["payload"]["size"], "12a")
        self.assertEqual(third["payload"]["extra"], "e3", "an unmapped column")
        self.assertEqual(docs[1]["size"], 20)
        self.assertNotIn("size", docs[1]["payload"])

    def test_a_wrong_password_fails_within_six_seconds(self):
        start = time.monotonic()
        r = run(settings("SELECT * FROM items ORDER BY id", password="wrong"))
        elapsed = time.monotonic() - start
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("failed to connect to database: ", r.stdout)
        self.assertIn("password authentication failed", r.stdout)
        self.assertLess(elapsed, 6)

    def test_pagination_without_order_by_is_refused(self):
        r = run(settings("SELECT * FROM items"))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("pagination requires an ORDER BY clause", r.stdout)
        self.assertEqual(r.stdout.count("\n"), 1)


if __name__ == "__main__":
    unittest.main()

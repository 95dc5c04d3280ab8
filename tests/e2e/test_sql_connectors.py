#!/usr/bin/env python3
"""The SQL connectors through connector_probe against real servers started
here (tests/peers/sql/start_mariadb.sh, start_postgres.sh) and the stand-in
search engine: MariaDB paging with hashed ids, PostgreSQL incremental runs
bounded by the newest indexed update less one second."""
import hashlib
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import peer_skip  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROBE = os.path.join(os.path.dirname(harness.BIN), "tests", "probes", "connector_probe")
PEERS = os.path.join(ROOT, "tests", "peers", "sql")

# The stand-in engine's own harness module has the same file name.
_spec = importlib.util.spec_from_file_location("engine_harness",
                                               os.path.join(ROOT, "tests", "peers", "engine", "harness.py"))
engine_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(engine_harness)

SERVERS = {}


def start(script, name):
    """Runs a start script; its NAME_* exports, or None when no server could be had."""
    r = subprocess.run([os.path.join(PEERS, script)], capture_output=True, text=True, timeout=180)
    if r.returncode != 0:
        return None, r.stderr
    found = dict(re.findall(r"(%s_\w+)=(\S+)" % name, r.stdout))
    return found, ""


def stop(found, name):
    pid = int(found[name + "_PID"])
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    shutil.rmtree(found[name + "_DIR"], ignore_errors=True)


def setUpModule():
    if not os.access(PROBE, os.X_OK):
        raise unittest.SkipTest("connector_probe is not built")
    SERVERS["engine"] = engine_harness.EngineProcess("es7")
    for script, name in (("start_mariadb.sh", "MARIADB"), ("start_postgres.sh", "POSTGRES")):
        found, why = start(script, name)
        if found is None:
            tearDownModule()
            # Not installed here: skipped (a failure under CI=true); installed but not serving: a failure.
            if "not found (install" in why:
                peer_skip.missing(why)
            raise AssertionError(why)
        SERVERS[name] = found


def tearDownModule():
    for name in ("MARIADB", "POSTGRES"):
        if name in SERVERS:
            stop(SERVERS.pop(name), name)
    if "engine" in SERVERS:
        SERVERS.pop("engine").stop()


def probe(connector, datasource, runs=1):
    r = subprocess.run([PROBE, "run", "--engine", "http://127.0.0.1:%d" % SERVERS["engine"].port, "--runs",
                        str(runs), connector, json.dumps(datasource)], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("connector_probe failed: " + r.stdout + r.stderr)
    return json.loads(r.stdout)["runs"]


def mariadb(sql):
    s = SERVERS["MARIADB"]
    client = shutil.which("mariadb") or shutil.which("mysql")
    subprocess.run([client, "--no-defaults", "-uruvo", "-pruvo", "--socket=" + s["MARIADB_SOCKET"], "ruvo",
                    "-e", sql], check=True, capture_output=True, text=True, timeout=60)


def postgres(sql):
    s = SERVERS["POSTGRES"]
    bindir = sorted(os.path.dirname(p) for p in __import__("glob").glob("/usr/lib/postgresql/*/bin/psql"))[-1]
    subprocess.run([bindir + "/psql", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", s["POSTGRES_PORT"], "-U",
                    "ruvo", "-d", "ruvo", "-q", "-c", sql], check=True, capture_output=True, text=True, timeout=60,
                   env=dict(os.environ, PGPASSWORD="ruvo"))


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class MariaDB(unittest.TestCase):
    def test_pages_of_500_deliver_every_row_under_hashed_ids(self):
        mariadb("CREATE TABLE items (id INT PRIMARY KEY, title VARCHAR(40)); "
                "INSERT INTO items SELECT seq, CONCAT('item ', seq) FROM seq_1_to_1001")
        s = SERVERS["MARIADB"]
        ds = {"id": "maria", "name": "items", "connector": {"id": "mysql", "config": {
            "connection_uri": "mysql://ruvo:ruvo@127.0.0.1:%s/ruvo" % s["MARIADB_PORT"],
            "sql": "SELECT id, title FROM items ORDER BY id",
            "pagination": True, "page_size": 500,
            "field_mapping": {"enabled": True, "mapping": {"id": "id", "title": "title", "hashed": True}}}}}
        runs = probe("mysql", ds)
        self.assertEqual(len(runs), 1)
        self.assertIsNone(runs[0]["error"])
        docs = runs[0]["documents"]
        self.assertEqual(len(docs), 1001)
        want = {hashlib.md5(("maria-%d" % i).encode()).hexdigest() for i in range(1, 1002)}
        self.assertEqual({d["id"] for d in docs}, want)
        self.assertEqual(docs[0]["title"], "item 1")
        self.assertEqual(docs[0]["source"], {"type": "connector", "id": "maria", "name": "items"})
        limits = re.findall(r"FROM items ORDER BY id LIMIT (\d+, \d+)", read(s["MARIADB_LOG"]))
        # Each paged statement is logged when prepared and when executed.
        self.assertEqual(sorted(set(limits), key=lambda t: int(t.split(",")[0])),
                         ["0, 500", "500, 500", "1000, 500"])

    def test_a_cancelled_or_failing_connection_is_reported(self):
        s = SERVERS["MARIADB"]
        ds = {"id": "maria-bad", "name": "bad", "connector": {"id": "mysql", "config": {
            "connection_uri": "mysql://ruvo:wrong@127.0.0.1:%s/ruvo" % s["MARIADB_PORT"], "sql": "SELECT 1"}}}
        start = time.monotonic()
        runs = probe("mysql", ds)
        self.assertLess(time.monotonic() - start, 30)
        self.assertTrue(runs[0]["error"].startswith("failed to scan datasource: failed to connect to database: "),
                        runs[0]["error"])
        self.assertIn("Access denied", runs[0]["error"])
        self.assertEqual(runs[0]["documents"], [])


class PostgreSQL(unittest.TestCase):
    def test_incremental_runs_take_the_newest_indexed_update_less_one_second(self):
        postgres("CREATE TABLE events (id int PRIMARY KEY, title text, updated_at timestamptz); "
                 "INSERT INTO events VALUES "
                 "(1, 'old', '2024-05-01 09:59:55.25+00'), "
                 "(2, 'just before the slack', '2024-05-01 09:59:58.75+00'), "
                 "(3, 'newest', '2024-05-01 10:00:00.25+00')")
        s = SERVERS["POSTGRES"]
        ds = {"id": "pg-incr", "name": "events", "connector": {"id": "postgresql", "config": {
            "connection_uri": "postgres://ruvo:ruvo@127.0.0.1:%s/ruvo?sslmode=disable" % s["POSTGRES_PORT"],
            "sql": "SELECT id, title, updated_at FROM events",
            "last_modified_field": "updated_at",
            "field_mapping": {"enabled": True, "mapping": {"id": "id", "title": "title", "updated": "updated_at"}}}}}
        first = probe("postgresql", ds)
        self.assertIsNone(first[0]["error"])
        self.assertEqual(sorted(d["title"] for d in first[0]["documents"]), ["just before the slack", "newest", "old"])

        # Written later in the second of the newest indexed update.
        postgres("INSERT INTO events VALUES (4, 'later in that second', '2024-05-01 10:00:00.75+00')")
        second = probe("postgresql", ds, runs=2)
        for run in second:
            self.assertIsNone(run["error"])
        self.assertEqual(sorted(d["title"] for d in second[0]["documents"]), ["later in that second", "newest"])
        self.assertEqual({d["id"] for d in second[0]["documents"]}, {"pg-incr-3", "pg-incr-4"})
        self.assertEqual(sorted(d["title"] for d in second[1]["documents"]), ["later in that second", "newest"],
                         "the bound moved to the newest row; the second before it is read again")
        log = read(s["POSTGRES_LOG"])
        self.assertIn('SELECT * FROM (SELECT id, title, updated_at FROM events) AS ruvo_subquery '
                      'WHERE "updated_at" > $1', log)
        self.assertIn("2024-05-01 09:59:59.25", log, "the bound value: the newest update less one second")
        self.assertIn("2024-05-01 09:59:59.75", log)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Syncs a person can watch, through the shipped pipelines of `make run`
(scripts/run.sh with scripts/ruvo-run.yml, the try-out engine and the local
text-extraction server, a model on the stand-in LLM): a local folder that
does not exist is refused; a sync whose folder went away shows its failure
and the error through the API; a long sync shows its progress while it runs
and a second "Sync now" meanwhile says it is running; "Sync now" with the
schedule off indexes a new file at once; an HTML file is indexed as its
text and a spreadsheet's cells are found by search.

RUVO_SYNC_FIGURES=1 also prints the time from creating a datasource to its
first and to its last document found, for a mix of 31 files and for 1,000
small ones."""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import pg_server  # noqa: E402
import test_tryout_run as tryout  # noqa: E402

fixtures = tryout.fixtures
FIGURES = os.environ.get("RUVO_SYNC_FIGURES") == "1"


def doc_id(ds_id, path):
    return hashlib.md5(("%s-%s" % (ds_id, path)).encode()).hexdigest()


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class SyncStatus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in tryout.tika_harness.missing_tools() if t in ("pdfinfo", "pdftotext")]
        if missing:
            tryout.peer_skip.missing("not installed: %s (scripts/install-deps.sh)" % ", ".join(missing))
        cls.top = tempfile.mkdtemp(prefix="ruvo_e2e_sync_")
        cls.llm = tryout.llm_harness.LLMProcess()
        cls.llm_log = tryout.llm_harness.Client(cls.llm.port)
        web_port, api_port = harness.free_port(), harness.free_port()
        cls.server = tryout.Run(os.path.join(cls.top, "run"), web_port, api_port, os.path.join(cls.top, "run.log"))
        if not cls.server.wait_for(harness.UP, tryout.UP_S):
            out = cls.server.output()[-5000:]
            cls.tearDownClass()
            raise AssertionError(out)
        cls.call_raw = staticmethod(lambda method, path, body=None, token=None:
                                    harness.web_request(cls.server.web, method, path, body, token=token))
        status, _, _ = cls.call_raw("POST", "/setup/_initialize", harness.SETUP_ADMIN)
        assert status == 200, status
        status, reply, _ = cls.call_raw("POST", "/account/login", {"email": harness.SETUP_ADMIN["email"],
                                                                  "password": harness.SETUP_ADMIN["password"]})
        cls.token = reply["access_token"]
        status, reply, _ = cls.call_raw("POST", "/setup/_initialize/default_model", {"language_model": {
            "model_provider": {"name": "stand-in", "base_url": cls.llm.url, "api_type": "openai"},
            "model": {"id": "m"}, "api_token": "sk-test"}}, cls.token)
        assert status == 200, reply

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.close()
        cls.llm_log.close()
        cls.llm.stop()
        shutil.rmtree(cls.top, True)

    def call(self, method, path, body=None):
        return self.call_raw(method, path, body, self.token)

    def ok(self, method, path, body=None):
        status, reply, _ = self.call(method, path, body)
        self.assertEqual(status, 200, "%s %s: %s\n%s" % (method, path, reply, self.server.output()[-3000:]))
        return reply

    def folder(self, name, files):
        path = os.path.join(self.top, name)
        os.makedirs(path)
        for file_name, body in files.items():
            with open(os.path.join(path, file_name), "wb") as f:
                f.write(body if isinstance(body, bytes) else body.encode())
        return path

    def datasource(self, name, path, schedule=True, **more):
        body = {"name": name, "type": "connector", "enabled": True,
                "connector": {"id": "local_fs", "config": {"paths": [path]}},
                "sync": {"enabled": schedule, "interval": "1h"}}
        body.update(more)
        return self.ok("POST", "/datasource/", body)["_id"]

    def status(self, ds_id):
        return self.ok("GET", "/datasource/%s/_sync_status" % ds_id)

    def wait_run(self, ds_id, timeout=60):
        """The newest ended run, once there is one and nothing runs."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = self.status(ds_id)
            if status.get("runs") and not status.get("current"):
                return status["runs"][0]
            time.sleep(0.3)
        self.fail("no run of %s ended: %s" % (ds_id, self.status(ds_id)))

    def found(self, word):
        status, body, _ = self.call("GET", "/query/_search?query=" + word)
        return status == 200 and bool(body.get("hits", {}).get("hits"))

    def wait_found(self, word, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.found(word):
                return True
            time.sleep(0.5)
        return False

    def test_a_folder_that_is_not_there_is_refused(self):
        missing = os.path.join(self.top, "no-such-folder")
        for method, path, body in (
                ("POST", "/datasource/", {"name": "typo", "type": "connector", "enabled": True,
                                          "connector": {"id": "local_fs", "config": {"paths": [missing]}}}),):
            status, reply, _ = self.call(method, path, body)
            self.assertEqual(status, 400, reply)
            self.assertIn("local folder [%s] does not exist" % missing, str(reply))
        ds_id = self.datasource("kept", self.folder("kept", {"a.txt": "a"}))
        status, reply, _ = self.call("PUT", "/datasource/" + ds_id, {"connector": {"config": {"paths": [missing]}}})
        self.assertEqual(status, 400, reply)
        self.assertIn("does not exist", str(reply))
        # An update that names no folder is not refused.
        self.ok("PUT", "/datasource/" + ds_id, {"description": "renamed"})
        hits = self.ok("GET", "/datasource/_search?size=100")["hits"]["hits"]
        self.assertNotIn("typo", [h["_source"].get("name") for h in hits])

    def test_test_connection_reaches_the_source_without_a_sync(self):
        pg = pg_server.PgServer()
        why = pg.start()
        if why:
            pg.stop()
            if "not found (install" in why:
                tryout.peer_skip.missing(why)
            raise AssertionError(why)
        self.addCleanup(pg.stop)
        closed = "postgres://ruvo:x@127.0.0.1:%d/postgres?sslmode=disable" % harness.free_port()
        missing = os.path.join(self.top, "no-such-folder")
        cases = (  # connector, config, status, words in the error
            ("postgresql", {"connection_uri": pg.dsn(), "sql": "SELECT 1"}, "ok", None),
            ("postgresql", {"connection_uri": pg.dsn("wrong"), "sql": "SELECT 1"}, "failed",
             "password authentication failed"),
            ("postgresql", {"connection_uri": closed}, "failed", "failed to connect to database"),
            ("postgresql", {}, "failed", "connection_uri is required"),
            ("local_fs", {"paths": [self.folder("tested", {"a.txt": "a"})]}, "ok", None),
            ("local_fs", {"paths": [missing]}, "failed", "local folder [%s] does not exist" % missing),
            ("rss", {"urls": ["http://127.0.0.1:1/feed"]}, "untestable", None),
        )
        for connector, config, want, words in cases:
            with self.subTest(connector=connector, config=config):
                started = time.monotonic()
                reply = self.ok("POST", "/datasource/_test_connection", {
                    "name": "probe", "type": "connector", "connector": {"id": connector, "config": config}})
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(reply.get("status"), want, reply)
                if words:
                    self.assertIn(words, reply.get("error", ""))
                    self.assertNotIn("wrong", reply.get("error", ""))  # the password stays out of the answer
        # Nothing was created and nothing synced.
        hits = self.ok("GET", "/datasource/_search?size=100")["hits"]["hits"]
        self.assertNotIn("probe", [h["_source"].get("name") for h in hits])
        # A saved datasource's form sends its secret masked: the stored one is tested.
        saved = self.ok("POST", "/datasource/", {
            "name": "saved-pg", "type": "connector", "sync": {"enabled": False},
            "connector": {"id": "postgresql", "config": {"connection_uri": pg.dsn(), "sql": "SELECT 1"}}})["_id"]
        for uri, want in (("***", "ok"), (pg.dsn("wrong"), "failed")):
            reply = self.ok("POST", "/datasource/_test_connection", {"id": saved, "type": "connector", "connector": {
                "id": "postgresql", "config": {"connection_uri": uri, "sql": "SELECT 1"}}})
            self.assertEqual(reply.get("status"), want, reply)

    def test_a_sync_whose_folder_went_away_shows_its_failure(self):
        path = self.folder("going", {"a.txt": "the platypusword"})
        ds_id = self.datasource("going", path)
        first = self.wait_run(ds_id)
        self.assertEqual(first["status"], "succeeded", first)
        self.assertGreaterEqual(first["seen"], 2, first)
        self.assertEqual(first["sent"], first["seen"], first)
        shutil.rmtree(path)
        self.assertEqual(self.ok("POST", "/datasource/%s/_sync" % ds_id)["result"], "started")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            runs = self.status(ds_id)["runs"]
            if len(runs) >= 2 and not self.status(ds_id).get("current"):
                break
            time.sleep(0.3)
        failed = self.status(ds_id)["runs"][0]
        self.assertEqual(failed["status"], "failed", failed)
        self.assertTrue(any("lstat %s: No such file or directory" % path in e for e in failed.get("item_errors", [])),
                        failed)
        self.assertIn("end", failed)

    def test_a_long_sync_shows_its_progress_and_a_second_start_is_told_it_runs(self):
        path = os.path.join(self.top, "many")
        for n in range(40):
            os.makedirs(os.path.join(path, "d%02d" % n))
            for m in range(60):
                with open(os.path.join(path, "d%02d" % n, "f%02d.txt" % m), "w") as f:
                    f.write("file %d %d" % (n, m))
        # Its documents skip the model steps (a processing pipeline that does
        # not exist passes them through), so the other tests do not queue
        # behind thousands of summaries.
        ds_id = self.datasource("many", path, schedule=False,
                                document_processing_config={"enabled": True, "pipeline": "passed-through"})
        self.assertEqual(self.ok("POST", "/datasource/%s/_sync" % ds_id)["result"], "started")
        status, reply, _ = self.call("POST", "/datasource/%s/_sync" % ds_id)
        self.assertEqual(status, 409, reply)
        self.assertEqual(reply.get("result"), "running", reply)
        progress = []
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            current = self.status(ds_id).get("current")
            if not current:
                break
            self.assertEqual(current["status"], "running")
            self.assertIn("start", current)
            progress.append(current["seen"])
            time.sleep(0.05)
        self.assertTrue(progress, "the run was never seen running")
        self.assertEqual(progress, sorted(progress), "counts only grow")
        done = self.wait_run(ds_id)
        self.assertEqual(done["status"], "succeeded", done)
        self.assertEqual(done["seen"], 40 * 60 + 40 + 1, done)
        self.assertLess(progress[0], done["seen"], "progress was seen before the end")

    def test_sync_now_with_the_schedule_off_indexes_a_new_file(self):
        path = self.folder("manual", {"first.txt": "the echidnaword"})
        ds_id = self.datasource("manual", path, schedule=False)
        time.sleep(3)
        self.assertFalse(self.found("echidnaword"), "nothing syncs on its own with the schedule off")
        with open(os.path.join(path, "second.txt"), "w") as f:
            f.write("the quollword")
        started = time.monotonic()
        self.assertEqual(self.ok("POST", "/datasource/%s/_sync" % ds_id)["result"], "started")
        self.assertTrue(self.wait_found("quollword", 30), self.server.output()[-3000:])
        if FIGURES:
            print("sync now to new file found: %.1f s" % (time.monotonic() - started))

    def test_html_is_indexed_as_text_and_spreadsheet_cells_are_found(self):
        page = ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN">\n<html><head><title>Zoo</title>'
                '<style>p { color: red }</style><script>var trackerword = 1;</script></head>'
                '<body><h1>Animals</h1><p>The <b>bandicootword</b> lives here.</p></body></html>')
        xlsx = fixtures.make_xlsx([[["Region", "Animal"], ["north", "wallabyword"]]])
        path = self.folder("formats", {"page.html": page, "sheet.xlsx": xlsx})
        ds_id = self.datasource("formats", path)
        self.assertTrue(self.wait_found("wallabyword", 90), self.server.output()[-3000:])
        self.assertTrue(self.wait_found("bandicootword", 30))
        doc = self.ok("GET", "/document/" + doc_id(ds_id, os.path.join(path, "page.html")))["_source"]
        self.assertIn("bandicootword", doc["content"])
        self.assertIn("Animals", doc["content"])
        for markup in ("<", ">", "DOCTYPE", "color: red", "trackerword"):
            self.assertNotIn(markup, doc["content"])
        self.assertFalse(self.found("DOCTYPE"))

    def llm_requests_naming(self, word):
        return [r for r in self.llm_log.requests() if word in json.dumps(r.get("body"))]

    def test_a_second_sync_of_an_unchanged_folder_asks_the_model_nothing(self):
        files = {"kiwinotes.txt": "The kiwiword bird cannot fly.\n",
                 "kiwipage.html": "<html><body><h1>Kiwi</h1><p>The kiwiword sleeps by day.</p></body></html>"}
        path = self.folder("unchanged", files)
        ds_id = self.datasource("unchanged", path, schedule=False)
        ids = [doc_id(ds_id, os.path.join(path, name)) for name in files]
        self.ok("POST", "/datasource/%s/_sync" % ds_id)
        deadline = time.monotonic() + 120
        first = {}
        while time.monotonic() < deadline and len(first) < len(ids):
            for i in ids:
                status, reply, _ = self.call("GET", "/document/" + i)
                if status == 200 and reply.get("_source", {}).get("processed"):
                    first[i] = reply["_source"]
            time.sleep(0.5)
        self.assertEqual(len(first), len(ids), "not all processed: %s" % first)
        self.assertTrue(self.llm_requests_naming("kiwiword"), "the first sync asks the model")

        self.llm_log.reset()
        self.ok("POST", "/datasource/%s/_sync" % ds_id)
        self.wait_run(ds_id)
        # Documents are processed in the order they were queued: once a file
        # synced after the second run is found, that run's are processed too.
        self.datasource("sentinel", self.folder("sentinel", {"marker.txt": "the tuataraword\n"}))
        self.assertTrue(self.wait_found("tuataraword", 120), self.server.output()[-3000:])
        self.assertTrue(self.llm_requests_naming("tuataraword"), "the model is asked for a new document")
        self.assertEqual(self.llm_requests_naming("kiwiword"), [], "nothing is asked again for unchanged files")
        for i in ids:
            self.assertEqual(self.ok("GET", "/document/" + i)["_source"], first[i])

    @unittest.skipUnless(FIGURES, "figures only on request (RUVO_SYNC_FIGURES=1)")
    def test_figures(self):
        kinds = []
        for n in range(31):
            if n % 4 == 0:
                kinds.append(("f%02d.pdf" % n, fixtures.make_pdf([(["Quarterly", "mixword%02d" % n], None)])))
            elif n % 4 == 1:
                kinds.append(("f%02d.html" % n, "<html><body><p>mixword%02d</p></body></html>" % n))
            elif n % 4 == 2:
                kinds.append(("f%02d.md" % n, "# Notes\n\nmixword%02d\n" % n))
            else:
                kinds.append(("f%02d.txt" % n, "plain mixword%02d\n" % n))
        for name, files in (("mix31", dict(kinds)),
                            ("small1000", {"s%04d.txt" % n: "smallword%04d" % n for n in range(1000)})):
            path = self.folder(name, files)
            started = time.monotonic()
            ds_id = self.datasource(name, path)
            first = last = None
            deadline = started + 600
            while time.monotonic() < deadline:
                status, body, _ = self.call("GET", "/document/_search?size=1&view=list&filter=source.id:any(%s)" % ds_id)
                total = body.get("hits", {}).get("total", {})
                count = total.get("value", 0) if isinstance(total, dict) else total
                if count and first is None:
                    first = time.monotonic() - started
                if count >= len(files) + 1:
                    last = time.monotonic() - started
                    break
                time.sleep(0.5)
            print("%s: first document found after %.1f s, all %d after %s s" % (
                name, first or -1, len(files), "%.1f" % last if last else "never"))


if __name__ == "__main__":
    unittest.main()

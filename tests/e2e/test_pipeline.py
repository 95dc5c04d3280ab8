#!/usr/bin/env python3
"""The pipeline module from the outside: configured tasks, their routes,
hot reload of the configuration file, tasks created through the API, the
shutdown of the tasks, and stored pipeline definitions on the web server."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

import importlib.util  # noqa: E402

# The stand-in engine's own harness module has the same file name.
_spec = importlib.util.spec_from_file_location(
    "engine_harness", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "engine",
                                   "harness.py"))
engine_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(engine_harness)

STATUS_KEYS = {"state", "create_time", "start_time", "end_time", "context", "config", "processor"}
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")

PIPELINES = """pipeline:
  - name: A
    auto_start: true
    keep_running: true
    retry_delay_in_ms: 200
    processor:
      - echo:
          message: %(a)s
  - name: B
    processor:
      - echo:
          message: b-ran
  - name: C
    auto_start: true
    processor:
      - nope:
          x: 1
  - name: D
    enabled: false
    auto_start: true
    processor:
      - echo:
          message: d-ran
%(extra)s"""

E_PIPELINE = """  - name: E
    auto_start: true
    processor:
      - echo:
          message: e-ran
"""


def wait_for(what, fn, timeout=20):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def count(ruvo, message):
    return len(re.findall(r"\] message:%s\r?$" % re.escape(message), ruvo.output(), re.M))


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class PipelineTasks(unittest.TestCase):
    def setUp(self):
        self.ruvo = harness.Ruvo(PIPELINES % {"a": "hi", "extra": ""})
        self.addCleanup(self.ruvo.close)
        self.assertTrue(self.ruvo.wait_up(), self.ruvo.tail())

    def rewrite(self, a, extra="", drop_a=False):
        path = os.path.join(self.ruvo.workdir, "ruvo.yml")
        with open(path) as f:
            head = f.read().split("pipeline:\n")[0]
        body = PIPELINES % {"a": a, "extra": extra}
        if drop_a:
            body = re.sub(r"  - name: A\n(    .*\n|      .*\n)+", "", body)
        with open(path, "w") as f:
            f.write(head + body)

    def test_tasks_routes_reload_and_shutdown(self):
        r = self.ruvo
        # A runs about five times a second.
        wait_for("A's first run", lambda: count(r, "hi") >= 1)
        before = count(r, "hi")
        time.sleep(2)
        ran = count(r, "hi") - before
        self.assertGreaterEqual(ran, 4, r.tail())
        self.assertLessEqual(ran, 14, r.tail())

        status, tasks = r.request("GET", "/pipeline/tasks/")
        self.assertEqual(status, 200, tasks)
        self.assertEqual(set(tasks), {"A", "B"}, tasks)
        for name, s in tasks.items():
            self.assertEqual(set(s), STATUS_KEYS, name)
            self.assertIsNone(s["config"], name)
            self.assertIsNone(s["processor"], name)
            self.assertRegex(s["create_time"], RFC3339)
        self.assertEqual(tasks["B"]["state"], "STOPPED")
        b_created = tasks["B"]["create_time"]

        status, tasks = r.request("GET", "/pipeline/tasks/?config=true")
        self.assertEqual(tasks["A"]["config"]["name"], "A")
        self.assertEqual(tasks["A"]["processor"], [{"echo": {"message": "hi"}}])
        status, tasks = r.request("GET", "/pipeline/tasks/?config=true&processor=false")
        self.assertEqual(tasks["A"]["config"]["name"], "A")
        self.assertIsNone(tasks["A"]["processor"])

        # B runs once on a start, then stops again.
        self.assertEqual(count(r, "b-ran"), 0)
        self.assertEqual(r.request("POST", "/pipeline/task/B/_start"), (200, {"acknowledged": True}))
        wait_for("B's run", lambda: count(r, "b-ran") == 1)
        wait_for("B back in STOPPED", lambda: r.request("GET", "/pipeline/task/B")[1].get("state") == "STOPPED")
        time.sleep(0.5)
        self.assertEqual(count(r, "b-ran"), 1)
        status, one = r.request("GET", "/pipeline/task/B")
        self.assertEqual(status, 200)
        self.assertRegex(one["end_time"], RFC3339)

        self.assertEqual(r.request("POST", "/pipeline/task/C/_start"),
                         (404, {"acknowledged": False, "error": "task not found"}))
        self.assertEqual(r.request("POST", "/pipeline/task/D/_stop"),
                         (404, {"acknowledged": False, "error": "task not found"}))
        status, body = r.request("GET", "/pipeline/task/none")
        self.assertEqual(status, 404)
        self.assertEqual(body["error"]["reason"], "pipeline not found", body)
        self.assertEqual(count(r, "d-ran"), 0)

        # Tasks created through the API.
        status, body = r.request("POST", "/pipeline/tasks/", {"processor": [{"echo": {"message": "t-ran"}}]})
        self.assertEqual(status, 400)
        self.assertEqual(body["error"]["reason"], "name is required", body)
        api_task = {"name": "T", "auto_start": True, "keep_running": True, "retry_delay_in_ms": 200,
                    "processor": [{"echo": {"message": "t-ran"}}]}
        self.assertEqual(r.request("POST", "/pipeline/tasks/", api_task), (200, {"acknowledged": True}))
        wait_for("T's runs", lambda: count(r, "t-ran") >= 2)
        t_created = r.request("GET", "/pipeline/task/T")[1]["create_time"]

        # A new message for A shows within 5 s; B is left alone; T survives.
        self.rewrite("hello")
        wait_for("A's new message", lambda: count(r, "hello") >= 1, timeout=5)
        tasks = r.request("GET", "/pipeline/tasks/")[1]
        self.assertEqual(tasks["B"]["create_time"], b_created)
        self.assertEqual(tasks["T"]["create_time"], t_created)
        t_runs = count(r, "t-ran")
        wait_for("T running on", lambda: count(r, "t-ran") > t_runs)

        # Adding E starts it; removing A takes it away.
        self.rewrite("hello", extra=E_PIPELINE)
        wait_for("E's run", lambda: count(r, "e-ran") == 1, timeout=10)
        self.rewrite("hello", extra=E_PIPELINE, drop_a=True)
        wait_for("A removed", lambda: "removing pipeline [A]" in r.output(), timeout=10)
        wait_for("A gone from the list", lambda: "A" not in r.request("GET", "/pipeline/tasks/")[1])
        hello = count(r, "hello")
        time.sleep(0.6)
        self.assertEqual(count(r, "hello"), hello)

        # Deleting T ends its loop.
        self.assertEqual(r.request("DELETE", "/pipeline/task/T"), (200, {"acknowledged": True}))
        time.sleep(0.5)
        t_runs = count(r, "t-ran")
        time.sleep(0.8)
        self.assertEqual(count(r, "t-ran"), t_runs)
        self.assertEqual(r.request("DELETE", "/pipeline/task/T"),
                         (404, {"acknowledged": False, "error": "task not found"}))

        self.assertEqual(r.stop(), 0, r.tail())
        out = r.output()
        self.assertIn("shutting down pipelines", out)
        self.assertIn("finished shut down pipelines", out)
        self.assertLess(out.index("shutting down pipelines"), out.index("finished shut down pipelines"))


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class StoredPipelines(unittest.TestCase):
    def setUp(self):
        self.engine = engine_harness.EngineProcess("es8")
        self.addCleanup(self.engine.stop)
        self.web_port = harness.free_port()
        cfg = ("web:\n  enabled: true\n  network:\n    binding: 127.0.0.1:%d\n  security:\n    enabled: false\n"
               "elastic:\n  elasticsearch: sys\n  orm:\n    enabled: true\n"
               "elasticsearch:\n  - name: sys\n    enabled: true\n    endpoint: http://127.0.0.1:%d\n"
               % (self.web_port, self.engine.port))
        self.ruvo = harness.Ruvo(cfg)
        self.addCleanup(self.ruvo.close)
        self.assertTrue(self.ruvo.wait_up(), self.ruvo.tail())

    def web(self, method, path, body=None):
        saved = self.ruvo.url
        self.ruvo.url = "http://127.0.0.1:%d" % self.web_port
        try:
            return self.ruvo.request(method, path, body)
        finally:
            self.ruvo.url = saved

    def test_stored_definitions(self):
        status, created = self.web("POST", "/pipelines/", {"name": "first", "processor": [{"echo": {}}]})
        self.assertEqual(status, 200, created)
        self.assertEqual(created["result"], "created")
        first = created["_id"]
        self.assertTrue(first)
        status, got = self.web("GET", "/pipelines/" + first)
        self.assertEqual(status, 200, got)
        self.assertTrue(got["found"])
        self.assertEqual(got["_source"]["name"], "first")
        created_at = got["_source"]["created"]

        status, body = self.web("PUT", "/pipelines/" + first, {"id": "other", "name": "first"})
        self.assertEqual(status, 400)
        self.assertEqual(body["error"]["reason"], "id in request body does not match id in URL")
        status, body = self.web("POST", "/pipelines/", {"processor": []})
        self.assertEqual(status, 400)
        self.assertEqual(body["error"]["reason"], "name is required")

        # Without replace the stored creation time stays; with it a new one.
        time.sleep(1.1)
        self.assertEqual(self.web("PUT", "/pipelines/" + first, {"name": "first-b"}),
                         (200, {"_id": first, "result": "updated"}))
        got = self.web("GET", "/pipelines/" + first)[1]
        self.assertEqual(got["_source"]["name"], "first-b")
        self.assertEqual(got["_source"]["created"], created_at)
        self.assertEqual(self.web("PUT", "/pipelines/%s?replace=true" % first, {"name": "first-c"})[0], 200)
        got = self.web("GET", "/pipelines/" + first)[1]
        self.assertNotEqual(got["_source"]["created"], created_at)

        time.sleep(1.1)
        second = self.web("POST", "/pipelines/", {"name": "second"})[1]["_id"]
        status, found = self.web("POST", "/pipelines/_search", {})
        self.assertEqual(status, 200, found)
        ids = [h["_id"] for h in found["hits"]["hits"]]
        self.assertEqual(ids[:2], [second, first], found)

        self.assertEqual(self.web("DELETE", "/pipelines/" + second), (200, {"_id": second, "result": "deleted"}))
        self.assertEqual(self.web("GET", "/pipelines/" + second), (404, {"_id": second, "result": "not_found"}))
        self.assertEqual(self.web("DELETE", "/pipelines/" + second), (404, {"_id": second, "result": "not_found"}))

        # The guarded copies of the task routes.
        status, running = self.web("GET", "/pipelines/_running")
        self.assertEqual((status, running), (200, {}))
        self.assertEqual(self.web("POST", "/pipelines/x/_start"),
                         (404, {"acknowledged": False, "error": "task not found"}))


if __name__ == "__main__":
    unittest.main()

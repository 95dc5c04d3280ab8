#!/usr/bin/env python3
"""The datasource webhook inside the ruvo binary: a GitLab merge-request
event posted to POST /webhooks/<id> runs the datasource's enrichment
pipeline ("gitlab_incoming_message") against the GitLab stand-in
(tests/peers/saas) and the stand-in LLM; the review is posted as a note and
the document reaches "indexing_documents". Refused calls all look alike.

Run directly, the script starts the stand-in and itself again through
`harness.py --setup --llm`."""
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "peers", "saas"))
import harness  # noqa: E402
from standin import SaaS  # noqa: E402
from test_connector_sync import as_dict, engine_put, log, messages  # noqa: E402

MR_OPEN = os.path.join(os.path.dirname(HERE), "peers", "saas", "gitlab", "mr_open.json")
REVIEW = "Scripted review: looks good."
NOT_FOUND = {"error": "not found"}
CONFIG = {"log": {"level": "debug"}, "http_client": {"default": {"timeout": "30s"}}}


def http(method, url, body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@unittest.skipUnless(os.environ.get("RUVO_URL"), "runs under the harness")
class Webhooks(unittest.TestCase):
    web = os.environ.get("RUVO_WEB_URL", "")
    saas = os.environ.get("SAAS_URL", "")
    llm = os.environ.get("LLM_URL", "")

    @classmethod
    def setUpClass(cls):
        status, made, _ = harness.web_request(cls.web, "POST", "/model_provider/", {
            "name": "standin", "api_type": "openai", "base_url": cls.llm, "api_key": "sk-test", "enabled": True,
            "models": [{"name": "m"}]}, token=os.environ["RUVO_TOKEN"])
        if status != 200:
            raise RuntimeError("provider: %s %s" % (status, made))
        for aid in ("summary", "report"):
            engine_put("assistant", {"id": aid, "name": aid, "type": "simple", "enabled": True,
                                     "answering_model": {"provider_id": made["_id"], "name": "m"}})
        rules = [{"match": {"prompt": "Final MR Review Report"}, "reply": {"content": [REVIEW]}},
                 {"reply": {"content": ["batch summary"]}}]
        for method, body in (("DELETE", None), ("POST", {"rules": rules})):
            http(method, cls.llm + "/_standin/script", json.dumps(body).encode() if body else None,
                 {"Content-Type": "application/json"})
        with open(MR_OPEN, "rb") as f:
            cls.event = f.read()

    def datasource(self, did, via_curl, token="glpat-e2e", enabled=True, secret="s3cret"):
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        engine_put("datasource", {
            "id": did, "name": "hooks " + did, "type": "connector", "enabled": True,
            "created": now, "updated": now,
            "webhook": {"enabled": enabled, "secret": secret},
            "enrichment_pipeline": {"name": "review_" + did, "processor": [{"gitlab_incoming_message": {
                "token": token, "endpoint": self.saas, "summary_assistant": "summary",
                "report_assistant": "report", "via_curl": via_curl, "allowed_projects": ["team/app"]}}]}})

    def post(self, did, headers):
        status, body = http("POST", self.web + "/webhooks/" + did, self.event,
                            dict({"Content-Type": "application/json"}, **headers))
        return status, json.loads(body.decode())

    def saas_requests(self):
        status, body = http("GET", self.saas + "/_standin/requests")
        return json.loads(body.decode())["requests"]

    def forget(self):
        http("DELETE", self.saas + "/_standin/requests")

    def wait_notes(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = [r for r in self.saas_requests() if r["method"] == "POST"]
            if got:
                return got
            time.sleep(0.2)
        return []

    def indexed(self):
        return [as_dict(m) for m in messages() if as_dict(m).get("title") == "[alice] Created MR: Fix"]

    def test_a_refused_call_looks_like_a_missing_datasource(self):
        self.datasource("ds-off", False, enabled=False)
        self.datasource("ds-nosecret", False, secret="")
        self.datasource("ds-on", False)
        before = len(self.indexed())
        self.forget()
        cases = [("no header", "ds-on", {}),
                 ("wrong token", "ds-on", {"X-Gitlab-Token": "wrong"}),
                 ("wrong bearer", "ds-on", {"Authorization": "Bearer wrong"}),
                 ("disabled webhook", "ds-off", {"X-Gitlab-Token": "s3cret"}),
                 ("no secret set", "ds-nosecret", {"X-Gitlab-Token": ""}),
                 ("unknown id", "ds-none", {"X-Gitlab-Token": "s3cret"})]
        for name, did, headers in cases:
            self.assertEqual(self.post(did, headers), (404, NOT_FOUND), name)
        time.sleep(1)
        self.assertEqual(self.saas_requests(), [])
        self.assertEqual(len(self.indexed()), before)

    def check_review(self, did, via_curl):
        self.datasource(did, via_curl)
        before = len(self.indexed())
        self.forget()
        self.assertEqual(self.post(did, {"X-Gitlab-Token": "s3cret"}), (200, {"acknowledged": True}))
        notes = self.wait_notes()
        self.assertEqual(len(notes), 1, log()[-4000:])
        self.assertEqual(json.loads(notes[0]["body"]), {"body": REVIEW})
        paths = [r["path"] for r in self.saas_requests()]
        for want in ("/api/v4/version", "/api/v4/projects/42/merge_requests/5/diffs",
                     "/api/v4/projects/42/repository/files/src/main.go"):
            self.assertIn(want, paths)
        for r in self.saas_requests():
            tokens = [v for k, v in r["headers"].items() if k.lower() == "private-token"]
            self.assertEqual(tokens, ["glpat-e2e"], r["path"])
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(self.indexed()) == before:
            time.sleep(0.2)
        docs = self.indexed()
        self.assertEqual(len(docs), before + 1)
        doc = docs[-1]
        self.assertEqual(doc["source"], {"type": "webhook", "name": "hooks " + did, "id": did})
        self.assertEqual(doc["category"], "app")
        self.assertEqual(doc["metadata"]["mr_id"], 5)

    def test_review_over_the_http_client(self):
        self.check_review("ds-http", False)

    def test_review_over_curl_keeps_the_token_out_of_the_arguments(self):
        self.check_review("ds-curl", True)
        args = [line for line in log().splitlines() if "curl arguments:" in line]
        self.assertTrue(args, "the argument list is logged at debug level")
        for line in args:
            self.assertNotIn("glpat-e2e", line)

    def test_a_header_breaking_curls_config_is_refused(self):
        self.datasource("ds-evil", True, token='x"\noutput = evil.txt')
        self.forget()
        self.assertEqual(self.post("ds-evil", {"X-Gitlab-Token": "s3cret"}), (200, {"acknowledged": True}))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "control character in a curl option value" not in log():
            time.sleep(0.2)
        self.assertIn("control character in a curl option value", log())
        self.assertEqual(self.saas_requests(), [])
        self.assertFalse(os.path.exists(os.path.join(os.environ["RUVO_WORKDIR"], "evil.txt")))


def main():
    if os.environ.get("RUVO_URL"):
        return 0 if unittest.main(exit=False).result.wasSuccessful() else 1
    if not os.access(harness.BIN, os.X_OK):
        print("skipped: ruvo is not built")
        return 0
    with SaaS("gitlab") as peer:
        env = dict(os.environ, SAAS_URL=peer.url)
        cmd = [sys.executable, harness.__file__, "--setup", "--llm", "--config", json.dumps(CONFIG), "--",
               sys.executable, os.path.abspath(__file__)]
        return subprocess.call(cmd, env=env)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""First-run setup and the account login routes against the ruvo binary and
the stand-in engine with basic authentication: the setup flag, the template
replay with its variables, the one-time marker, two simultaneous first
requests, the Host check, logins, the profile, password changes and the
default-model route."""
import base64
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

AUTH = "elastic:s3cret"
CHECK_TPL = """# written by the test
PUT /$[[SETUP_INDEX_PREFIX]]setup_check/$[[SETUP_DOC_TYPE]]/1
{"owner": "$[[SETUP_OWNER_ID]]", "endpoint": "$[[SETUP_SERVER_ENDPOINT]]", "kept": "$[[NOT_A_SETUP_NAME]]",
 "schema": "$[[SETUP_SCHEMA_VER]]"}
"""


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Setup(unittest.TestCase):
    def start(self, flavour="es8"):
        peers = harness.Peers(flavour, AUTH)
        self.addCleanup(peers.close)
        workdir = harness.tempfile.mkdtemp(prefix="ruvo_e2e_setup_")
        self.addCleanup(shutil.rmtree, workdir, True)
        # The installation's templates, plus one that shows every variable.
        shutil.copytree(os.path.join(harness.ROOT, "config"), os.path.join(workdir, "config"))
        with open(os.path.join(workdir, "config", "setup", "en-US", "50-check.tpl"), "w") as f:
            f.write(CHECK_TPL)
        with open(os.path.join(workdir, "config", "setup", "en-US", "ignored.txt"), "w") as f:
            f.write("PUT /not-replayed\n")
        ruvo = harness.Ruvo(settings=peers.settings([harness.SETUP_CONFIG]), env=peers.env(), workdir=workdir)
        self.addCleanup(ruvo.close)
        self.assertTrue(ruvo.wait_up(), ruvo.tail())
        web = "http://127.0.0.1:%d" % peers.web_port
        return peers, ruvo, web

    def call(self, web, method, path, body=None, **kwargs):
        return harness.web_request(web, method, path, body, **kwargs)

    def setup_required(self, web):
        status, body, _ = self.call(web, "GET", "/setting/application")
        self.assertEqual(status, 200, body)
        return body["setup_required"]

    def test_setup_replays_templates_once_and_logins_work(self):
        peers, ruvo, web = self.start()
        self.assertIs(self.setup_required(web), True)

        status, body, _ = self.call(web, "POST", "/setup/_initialize", harness.SETUP_ADMIN,
                                    headers={"Host": "a/../b"})
        self.assertEqual(status, 400, body)
        self.assertIs(self.setup_required(web), True)

        token = harness.setup_and_login(web)
        self.assertIs(self.setup_required(web), False)
        status, body, _ = self.call(web, "POST", "/setup/_initialize", harness.SETUP_ADMIN)
        self.assertEqual(status, 409, body)
        self.assertEqual(body["error"]["reason"], "setup has already been completed")

        seen = [r for r in peers.requests() if "setup_check" in r["path"]]
        self.assertEqual(len(seen), 1, seen)
        self.assertEqual(seen[0]["method"], "PUT")
        self.assertEqual(seen[0]["path"], "/ruvo_setup_check/_doc/1")
        self.assertEqual(seen[0]["headers"]["authorization"], "Basic " + base64.b64encode(AUTH.encode()).decode())
        doc = json.loads(seen[0]["body"])
        self.assertEqual(doc["endpoint"], web)
        self.assertEqual(doc["kept"], "$[[NOT_A_SETUP_NAME]]")
        self.assertEqual(doc["schema"], "-v2")
        self.assertTrue(doc["owner"])
        self.assertFalse([r for r in peers.requests() if "not-replayed" in r["path"]])

        # The password change of check_logins ends the earlier token.
        token = self.check_logins(web, token, doc["owner"])
        self.check_default_models(peers, web, token)

    def check_logins(self, web, token, owner):
        login = {"email": harness.SETUP_ADMIN["email"], "password": harness.SETUP_ADMIN["password"]}
        before = int(time.time())
        status, body, _ = self.call(web, "POST", "/account/login", login,
                                    headers={"Content-Type": "application/json; charset=utf-8"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["status"], "ok")
        self.assertTrue(body["access_token"])
        self.assertTrue(before + 86400 - 5 <= body["expire_in"] <= int(time.time()) + 86400 + 5, body)

        rows = [
            ("wrong password", dict(login, password="nope"), {}, 403, "failed to login"),
            ("unknown account", dict(login, email="x@example.com"), {}, 403, "failed to login"),
            ("text/plain", login, {"Content-Type": "text/plain"}, 415, "unsupported content type"),
            ("empty password", {"email": login["email"]}, {}, 400, "password is required"),
            ("default user without hash", {"password": "whatever"}, {}, 500, "previous password was not set"),
        ]
        for name, body_in, headers, want_status, want_reason in rows:
            status, body, _ = self.call(web, "POST", "/account/login", body_in, headers=headers)
            self.assertEqual(status, want_status, (name, body))
            self.assertEqual(body["error"]["reason"], want_reason, name)

        status, body, _ = self.call(web, "GET", "/account/profile", token=token)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["id"], owner)
        self.assertEqual(body["email"], harness.SETUP_ADMIN["email"])
        self.assertEqual(body["name"], "Admin")
        self.assertIn("ruvo#system/update", body["permissions"])
        self.assertEqual(self.call(web, "GET", "/account/profile")[0], 401)

        change = {"old_password": login["password"], "new_password": "weak"}
        status, body, _ = self.call(web, "PUT", "/account/password", change, token=token)
        self.assertEqual(status, 400, body)
        self.assertEqual(body["error"]["reason"], "should be secured password")
        change["old_password"] = "wrong"
        self.assertEqual(self.call(web, "PUT", "/account/password", change, token=token)[0], 403)
        change = {"old_password": login["password"], "new_password": "N3w!passw0rd"}
        status, body, _ = self.call(web, "PUT", "/account/password", change, token=token)
        self.assertEqual((status, body.get("result")), (200, "updated"), body)
        self.assertEqual(self.call(web, "POST", "/account/login", login)[0], 403)
        self.assertEqual(self.call(web, "GET", "/account/profile", token=token)[0], 401,
                         "a token issued before the password change")
        status, body, _ = self.call(web, "POST", "/account/login", dict(login, password="N3w!passw0rd"))
        self.assertEqual(status, 200)
        return body["access_token"]

    def check_default_models(self, peers, web, token):
        path = "/setup/_initialize/default_model"
        rows = [
            ({"language_model": {"model_provider": {"id": "p"}, "model_id": "m", "model": {"id": "m"}}},
             "language_model: exactly one of model_id or model must be set"),
            ({"language_model": {"model_provider": {"id": "p"}, "model_id": "l", "api_token": "a"},
              "vision_model": {"model_provider": {"id": "p"}, "model_id": "v", "api_token": "b"}},
             "conflicting api_token for the same model provider used by language_model and vision_model"),
        ]
        for body_in, reason in rows:
            status, body, _ = self.call(web, "POST", path, body_in, token=token)
            self.assertEqual(status, 400, body)
            self.assertEqual(body["error"]["reason"], reason)
        self.assertEqual(self.call(web, "POST", path, rows[0][0])[0], 401)

        created = {"embedding_model": {"model_provider": {"name": "Local", "api_type": "ollama",
                                                          "base_url": "http://127.0.0.1:1"},
                                       "model": {"id": "bge"}}}
        status, body, _ = self.call(web, "POST", path, created, token=token)
        self.assertEqual(status, 200, body)
        provider_id = self.engine_provider_id(peers, "Local")
        existing = {"language_model": {"model_provider": {"id": provider_id}, "model_id": "qwen",
                                       "api_token": "sk-1"}}
        status, body, _ = self.call(web, "POST", path, existing, token=token)
        self.assertEqual(status, 200, body)
        provider = self.engine_doc(peers, "ruvo_model-provider-v2", provider_id)
        self.assertTrue(provider["enabled"])
        self.assertEqual([m["name"] for m in provider["models"]], ["bge"], provider)
        self.assertTrue(provider.get("api_key"), provider)
        self.assertNotEqual(provider.get("api_key"), "sk-1", "the key is stored sealed")
        missing = {"vision_model": {"model_provider": {"id": "nope"}, "model_id": "v"}}
        status, body, _ = self.call(web, "POST", path, missing, token=token)
        self.assertEqual(status, 500, body)
        self.assertEqual(body["error"]["reason"], "apply vision model: model provider [nope] not found")

    def engine(self, peers, method, path, body=None):
        auth = {"Authorization": "Basic " + base64.b64encode(AUTH.encode()).decode()}
        status, got, _ = harness.web_request(peers.engine_url, method, path, body, headers=auth)
        self.assertEqual(status, 200, got)
        return got

    def engine_doc(self, peers, index, doc_id):
        return self.engine(peers, "GET", "/%s/_doc/%s" % (index, doc_id))["_source"]

    def engine_provider_id(self, peers, name):
        self.engine(peers, "POST", "/ruvo_model-provider-v2/_refresh")
        hits = self.engine(peers, "POST", "/ruvo_model-provider-v2/_search",
                           {"query": {"match": {"name": name}}})["hits"]["hits"]
        self.assertEqual(len(hits), 1, hits)
        return hits[0]["_id"]

    def test_one_of_two_simultaneous_first_requests_succeeds(self):
        peers, ruvo, web = self.start()
        results = []

        def post():
            results.append(self.call(web, "POST", "/setup/_initialize", harness.SETUP_ADMIN)[:2])

        threads = [threading.Thread(target=post) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sorted(s for s, _ in results)
        self.assertEqual(statuses, [200, 409], results)
        failed = [b for s, b in results if s == 409][0]
        self.assertEqual(failed["error"]["reason"], "setup has already been completed")

    def test_harness_setup_option_hands_on_an_administrators_token(self):
        check = ("import json, os, urllib.request\n"
                 "req = urllib.request.Request(os.environ['RUVO_WEB_URL'] + '/account/profile',\n"
                 "    headers={'Authorization': 'Bearer ' + os.environ['RUVO_TOKEN']})\n"
                 "profile = json.load(urllib.request.urlopen(req, timeout=30))\n"
                 "raise SystemExit(7 if profile['email'] == 'admin@example.com' else 1)\n")
        r = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness.py"),
                            "--engine-auth", AUTH, "--setup", "--", sys.executable, "-c", check],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 7, r.stdout + r.stderr)

    def test_elasticsearch_6_gets_the_typed_document_path(self):
        peers, ruvo, web = self.start("es6")
        harness.setup_and_login(web)
        seen = [r["path"] for r in peers.requests() if "setup_check" in r["path"]]
        self.assertEqual(seen, ["/ruvo_setup_check/doc/1"])


if __name__ == "__main__":
    unittest.main()

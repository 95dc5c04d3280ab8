#!/usr/bin/env python3
"""The assistant management routes against the ruvo binary and the stand-in
engine: create and read with secrets masked, an update that sends the mask
back keeping the stored key, clone, the built-in rules, search and the read
check for another user."""
import base64
import json
import os
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

RESEARCH = {"external_search": {"engine": "tavily", "api_key": "tvly-secret"},
            "report_model": {"provider_id": "p", "name": "m", "settings": {"max_tokens": 2048}}}


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Assistants(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = harness.Peers("es8")
        cls.ruvo = harness.Ruvo(settings=cls.peers.settings([harness.SETUP_CONFIG]), env=cls.peers.env())
        if not cls.ruvo.wait_up():
            cls.ruvo.close()
            cls.peers.close()
            raise RuntimeError(cls.ruvo.tail())
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        cls.token = harness.setup_and_login(cls.web)

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()

    def call(self, method, path, body=None, token=None):
        return harness.web_request(self.web, method, path, body, token=token or self.token)

    def ok(self, method, path, body=None):
        status, reply, _ = self.call(method, path, body)
        self.assertEqual(status, 200, "%s %s: %s" % (method, path, reply))
        return reply

    def engine(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.peers.engine_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)

    def stored(self, aid):
        return self.engine("GET", "/ruvo_assistant-v2/_doc/" + aid)["_source"]

    def test_create_read_masks_and_update_keeps_the_key(self):
        made = self.ok("POST", "/assistant/", {"name": "Research", "type": "deep_research", "builtin": True,
                                               "enabled": True, "config": RESEARCH})
        self.assertEqual(made["result"], "created")
        aid = made["_id"]
        got = self.ok("GET", "/assistant/" + aid)
        self.assertTrue(got["found"])
        source = got["_source"]
        self.assertFalse(source["builtin"])
        self.assertEqual(source["config"]["external_search"]["api_key"], "***")
        # A number under a name with "token" in it is a setting, not a secret.
        self.assertEqual(source["config"]["report_model"]["settings"]["max_tokens"], 2048)
        self.assertEqual(source["mcp_servers"]["max_iterations"], 5)
        self.assertTrue(source["role_prompt"])

        source["description"] = "changed"
        self.assertEqual(self.ok("PUT", "/assistant/" + aid, source)["result"], "updated")
        stored = self.stored(aid)
        self.assertEqual(stored["description"], "changed")
        # Stored sealed (nonce, ciphertext, tag): the key itself, not the "***" the form sent back.
        sealed = stored["config"]["external_search"]["api_key"]
        self.assertTrue(sealed.startswith("aes256gcm:"), sealed)
        self.assertEqual(len(base64.b64decode(sealed[len("aes256gcm:"):])), 12 + len("tvly-secret") + 16, sealed)
        self.assertEqual(self.ok("GET", "/assistant/" + aid)["_source"]["description"], "changed")

        hits = self.ok("GET", "/assistant/_search?query=Research")["hits"]["hits"]
        found = [h for h in hits if h["_id"] == aid]
        self.assertEqual(len(found), 1, hits)
        self.assertEqual(found[0]["_source"]["config"]["external_search"]["api_key"], "***")

    def test_clone_and_built_in_rules(self):
        aid = "builtin-support"
        self.engine("PUT", "/ruvo_assistant-v2/_doc/%s?refresh=true" % aid,
                    {"id": aid, "name": "Support", "builtin": True, "enabled": True})
        status, reply, _ = self.call("DELETE", "/assistant/" + aid)
        self.assertEqual(status, 403, reply)
        self.assertEqual(reply["error"]["reason"], "Built-in assistant cannot be deleted")

        self.ok("PUT", "/assistant/" + aid, {"name": "Renamed", "description": "d", "builtin": False})
        stored = self.stored(aid)
        self.assertEqual((stored["name"], stored["builtin"], stored["description"]), ("Support", True, "d"))

        clone = self.ok("POST", "/assistant/%s/_clone" % aid)
        self.assertEqual(clone["result"], "created")
        self.assertNotEqual(clone["_id"], aid)
        copy = self.ok("GET", "/assistant/" + clone["_id"])["_source"]
        self.assertEqual((copy["name"], copy["builtin"]), ("Support_copy", False))
        self.assertEqual(self.ok("DELETE", "/assistant/" + clone["_id"])["result"], "deleted")
        status, _, _ = self.call("GET", "/assistant/" + clone["_id"])
        self.assertEqual(status, 404)

    def reader(self):
        status, role, _ = self.call("POST", "/security/role/",
                                    {"name": "assistant_reader", "grants": {"permissions": ["ruvo#assistant/read"]}})
        self.assertEqual(status, 200, role)
        status, made, _ = self.call("POST", "/security/user/",
                                    {"name": "r", "email": "r@example.com", "roles": ["assistant_reader"]})
        self.assertEqual(status, 200, made)
        status, login, _ = harness.web_request(self.web, "POST", "/account/login",
                                               {"email": "r@example.com", "password": made["password"]})
        self.assertEqual(status, 200, login)
        return login["access_token"]

    def test_another_users_assistant_reads_as_missing(self):
        aid = self.ok("POST", "/assistant/", {"name": "Private", "enabled": True})["_id"]
        self.ok("GET", "/assistant/" + aid)
        status, reply, _ = self.call("GET", "/assistant/" + aid, token=self.reader())
        self.assertEqual(status, 404, reply)

    def test_missing_assistants_answer_404(self):
        for method, path in (("GET", "/assistant/nobody"), ("PUT", "/assistant/nobody"),
                             ("DELETE", "/assistant/nobody"), ("POST", "/assistant/nobody/_clone")):
            status, reply, _ = self.call(method, path, {"name": "x"})
            self.assertEqual(status, 404, "%s %s: %s" % (method, path, reply))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Guests of an integration against the ruvo binary after first-run setup:
every visitor acts as the integration's one `guest.run_as` user, so each
reaches only the conversations made with its own visitor secret, and only
what its integration offers."""
import http.client
import json
import os
import secrets
import sys
import unittest
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LISTED = "guest_e2e_listed"
UNLISTED = "guest_e2e_unlisted"
GUEST_ASSISTANT_FIELDS = {"id", "name", "description", "icon", "type", "category", "tags", "enabled", "upload",
                          "chat_settings"}
WIDGET_FIELDS = {"id", "name", "type", "enabled", "hotkey", "options", "appearance", "enabled_module", "guest"}
SITE = "https://site.test"
PROMPT = "You are the listed helper; the secret word is zebrafinch."


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Guests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = harness.Peers("es8", llm=True)
        cls.ruvo = harness.Ruvo(settings=cls.peers.settings([harness.SETUP_CONFIG]), env=cls.peers.env())
        if not cls.ruvo.wait_up():
            tail = cls.ruvo.tail()
            cls.ruvo.close()
            cls.peers.close()
            raise RuntimeError(tail)
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        cls.token = harness.setup_and_login(cls.web)
        cls.admin = cls.call_admin("GET", "/account/profile")["id"]
        provider = cls.call_admin("POST", "/model_provider/", {
            "name": "standin", "api_type": "openai", "base_url": cls.peers.llm_url, "api_key": "sk-test",
            "enabled": True, "models": [{"name": "m"}]})["_id"]
        for assistant in (LISTED, UNLISTED):
            harness.engine_put(cls.peers.engine_url, "assistant", assistant, {
                "id": assistant, "name": assistant, "type": "simple", "enabled": True,
                "_system": {"owner_id": cls.admin},
                "answering_model": {"provider_id": provider, "name": "m", "prompt": {"template": PROMPT}}})
        # Guests act as the administrator: the worst case of a shared user.
        cls.integration = cls.call_admin("POST", "/integration/", {
            "name": "site chat", "type": "fullscreen", "enabled": True,
            "enabled_module": {"ai_chat": {"enabled": True, "assistants": [LISTED]}},
            "cors": {"enabled": True, "allowed_origins": [SITE]},
            "guest": {"enabled": True, "run_as": cls.admin}})["_id"]

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()

    @classmethod
    def call_admin(cls, method, path, body=None):
        status, reply, _ = harness.web_request(cls.web, method, path, body, token=cls.token)
        if status != 200:
            raise AssertionError("%s %s: %s %s" % (method, path, status, reply))
        return reply

    def as_guest(self, visitor, method, path, body=None, integration=None):
        headers = {"APP-INTEGRATION-ID": integration or self.integration}
        if visitor is not None:
            headers["APP-VISITOR-ID"] = visitor
        status, reply, _ = harness.web_request(self.web, method, path, body, headers=headers)
        return status, reply

    def stream(self, path, headers):
        """(status, lines) of one whole streamed chat request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.peers.web_port, timeout=60)
        try:
            sent = {"Content-Type": "application/json"}
            sent.update(headers)
            conn.request("POST", path, json.dumps({"message": "hi " + uuid.uuid4().hex}).encode(), sent)
            resp = conn.getresponse()
            lines = [json.loads(line) for line in resp.read().decode().splitlines() if line.strip()]
            return resp.status, lines
        finally:
            conn.close()

    def guest_session(self, visitor):
        status, lines = self.stream("/chat/_create?assistant_id=" + LISTED,
                                    {"APP-INTEGRATION-ID": self.integration, "APP-VISITOR-ID": visitor})
        self.assertEqual(status, 200, lines)
        return lines[0]["_id"]

    # ---- each visitor reaches only its own conversations ----

    def test_a_visitor_reaches_only_its_own_sessions(self):
        alice, bob = secrets.token_hex(16), secrets.token_hex(16)
        session = self.guest_session(alice)
        status, lines = self.stream("/chat/_create?assistant_id=" + LISTED, {"Authorization": "Bearer " + self.token})
        self.assertEqual(status, 200, lines)
        console = lines[0]["_id"]
        routes = [("GET", "/chat/%s/_history"), ("GET", "/chat/%s"), ("POST", "/chat/%s/_open"),
                  ("POST", "/chat/%s/_close"), ("POST", "/chat/%s/_cancel?message_id=x"),
                  ("PUT", "/chat/%s"), ("DELETE", "/chat/%s")]
        rows = [
            ("another visitor", bob, session),
            ("no visitor secret", None, session),
            ("a malformed secret", "not-hex-" + alice[8:], session),
            ("the administrator's console chat", alice, console),
        ]
        for name, visitor, target in rows:
            for method, path in routes:
                status, reply = self.as_guest(visitor, method, path % target, {"title": "taken"})
                self.assertEqual(status, 403, (name, method, path, reply))
            status, lines = self.stream("/chat/%s/_chat?assistant_id=%s" % (target, LISTED),
                                        {"APP-INTEGRATION-ID": self.integration,
                                         **({"APP-VISITOR-ID": visitor} if visitor else {})})
            self.assertEqual(status, 403, (name, lines))
        # The owner's secret, in either case, still reads and continues its conversation.
        for visitor in (alice, alice.upper()):
            status, reply = self.as_guest(visitor, "GET", "/chat/%s/_history" % session)
            self.assertEqual(status, 200, reply)
            self.assertEqual(reply["hits"]["hits"][0]["_source"]["session_id"], session, reply)
        status, lines = self.stream("/chat/%s/_chat?assistant_id=%s" % (session, LISTED),
                                    {"APP-INTEGRATION-ID": self.integration, "APP-VISITOR-ID": alice})
        self.assertEqual(status, 200, lines)
        # The console's own user still reaches both.
        for target in (session, console):
            status, reply, _ = harness.web_request(self.web, "GET", "/chat/%s/_history" % target, token=self.token)
            self.assertEqual(status, 200, reply)

    def test_a_guest_without_a_visitor_secret_starts_no_conversation(self):
        for visitor in (None, "", "abc", secrets.token_hex(17)):
            headers = {"APP-INTEGRATION-ID": self.integration}
            if visitor is not None:
                headers["APP-VISITOR-ID"] = visitor
            status, lines = self.stream("/chat/_create?assistant_id=" + LISTED, headers)
            self.assertEqual(status, 400, (visitor, lines))

    # ---- a guest reaches only what its integration offers ----

    def test_a_guest_reaches_only_its_integrations_assistants(self):
        visitor = secrets.token_hex(16)
        status, found = self.as_guest(visitor, "POST", "/assistant/_search",
                                      {"query": {"terms": {"id": [LISTED, UNLISTED]}}, "size": 10})
        self.assertEqual(status, 200, found)
        self.assertEqual([h["_id"] for h in found["hits"]["hits"]], [LISTED], found)
        self.assertNotIn("zebrafinch", json.dumps(found))
        rows = [
            ("the listed assistant", "GET", "/assistant/" + LISTED, 200),
            ("an assistant outside the list", "GET", "/assistant/" + UNLISTED, 404),
            ("chat with an assistant outside the list", "POST", "/chat/_create?assistant_id=" + UNLISTED, 404),
            ("ask an assistant outside the list", "POST", "/assistant/%s/_ask" % UNLISTED, 404),
            ("model providers", "GET", "/model_provider/_search", 403),
            ("MCP servers", "GET", "/mcp_server/_search", 403),
            ("server settings", "GET", "/settings", 403),
            ("every conversation", "GET", "/chat/_history", 403),
            ("the guest user's profile", "GET", "/account/profile", 401),
        ]
        for name, method, path, want in rows:
            status, reply = self.as_guest(visitor, method, path, {"message": "hello"} if method == "POST" else None)
            self.assertEqual(status, want, (name, reply))
            self.assertNotIn("zebrafinch", json.dumps(reply), name)
        status, reply = self.as_guest(visitor, "GET", "/assistant/" + LISTED)
        self.assertLessEqual(set(reply["_source"]), GUEST_ASSISTANT_FIELDS, reply)
        self.assertEqual(reply["_source"]["name"], LISTED, reply)

    def test_a_browser_session_cookie_is_ignored_with_the_integration_header(self):
        status, login, headers = harness.web_request(self.web, "POST", "/account/login", {
            "email": harness.SETUP_ADMIN["email"], "password": harness.SETUP_ADMIN["password"]})
        self.assertEqual(status, 200, login)
        cookie = headers["Set-Cookie"].split(";")[0]
        self.assertEqual(harness.web_request(self.web, "GET", "/settings", headers={"Cookie": cookie})[0], 200)
        for path in ("/settings", "/chat/_history", "/model_provider/_search"):
            status, reply, got = harness.web_request(self.web, "GET", path, headers={
                "Cookie": cookie, "APP-INTEGRATION-ID": self.integration, "Origin": SITE})
            self.assertIn(status, (401, 403), (path, reply))
            self.assertNotEqual(got.get("Access-Control-Allow-Credentials"), "true", path)

    def test_an_integration_shows_strangers_only_what_its_widget_draws(self):
        off = self.call_admin("POST", "/integration/", {
            "name": "off", "type": "searchbox", "enabled": False,
            "guest": {"enabled": True, "run_as": self.admin}})["_id"]
        no_guests = self.call_admin("POST", "/integration/", {
            "name": "no guests", "type": "searchbox", "enabled": True,
            "cors": {"enabled": True, "allowed_origins": [SITE]}})["_id"]
        rows = [
            ("guest of it", self.integration, {"APP-INTEGRATION-ID": self.integration}, 200, True),
            ("no one signed in", self.integration, {}, 200, True),
            ("guests off", no_guests, {}, 200, False),
            ("disabled", off, {}, 404, None),
            ("unknown", "no-such-integration", {}, 404, None),
        ]
        for name, iid, headers, want, guests in rows:
            status, reply, _ = harness.web_request(self.web, "GET", "/integration/" + iid, headers=headers)
            self.assertEqual(status, want, (name, reply))
            if want != 200:
                continue
            source = reply["_source"]
            self.assertLessEqual(set(source), WIDGET_FIELDS, (name, source))
            self.assertEqual(source["guest"], {"enabled": guests}, name)
            self.assertIs(source["enabled"], True, name)
            self.assertIn("name", source, name)
        # The management view stays whole for who may read it.
        status, reply, _ = harness.web_request(self.web, "GET", "/integration/" + no_guests, token=self.token)
        self.assertEqual(reply["_source"]["cors"]["allowed_origins"], [SITE], reply)

    def test_preflights_answer_only_listed_origins_and_never_invite_credentials(self):
        rows = [(SITE, True), ("https://evil.test", False)]
        for origin, admitted in rows:
            status, reply, got = harness.web_request(self.web, "OPTIONS", "/query/_search", headers={
                "Origin": origin, "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": "app-integration-id, app-visitor-id, content-type"})
            self.assertEqual(got.get("Access-Control-Allow-Origin") == origin, admitted, (origin, status, got))
            self.assertNotEqual(got.get("Access-Control-Allow-Credentials"), "true", origin)
            if admitted:
                self.assertIn("APP-VISITOR-ID", got.get("Access-Control-Allow-Headers", ""), got)


if __name__ == "__main__":
    unittest.main()

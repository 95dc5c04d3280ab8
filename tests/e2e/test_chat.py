#!/usr/bin/env python3
"""Chat against the ruvo binary after first-run setup, with a model provider
on the stand-in LLM and an assistant answering through it: the reply stream
of a new session, the session's history, cancelling a reply while it
streams, and another user's calls on the session.

Run directly, the script starts itself again through
`harness.py --setup --llm`, which hands over RUVO_WEB_URL, RUVO_TOKEN,
ENGINE_URL and LLM_URL."""
import collections
import http.client
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ASSISTANT = "chat_e2e_assistant"
CHATTER_KEYS = ["ruvo#session/create", "ruvo#session/view_single_session_history", "ruvo#assistant/read",
                "ruvo#assistant/ask"]


class Stream:
    """One streaming chat request, read line by line (each line a JSON value)."""

    def __init__(self, base, path, body, token):
        url = urllib.parse.urlsplit(base)
        self.conn = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
        self.conn.request("POST", path, json.dumps(body).encode(),
                          {"Content-Type": "application/json", "Authorization": "Bearer " + token})
        self.resp = self.conn.getresponse()
        self.status = self.resp.status

    def line(self):
        """The next line decoded keeping key order, or None at the end."""
        raw = self.resp.readline()
        if not raw:
            return None
        return json.loads(raw.decode(), object_pairs_hook=collections.OrderedDict)

    def rest(self):
        out = []
        while True:
            got = self.line()
            if got is None:
                self.conn.close()
                return out
            out.append(got)


class Chat(unittest.TestCase):
    web = os.environ.get("RUVO_WEB_URL", "")
    token = os.environ.get("RUVO_TOKEN", "")
    engine = os.environ.get("ENGINE_URL", "")
    llm = os.environ.get("LLM_URL", "")

    @classmethod
    def call_as(cls, token, method, path, body=None):
        status, reply, _ = harness.web_request(cls.web, method, path, body, token=token)
        return status, reply

    @classmethod
    def script(cls, rules):
        for method, body in (("DELETE", None), ("POST", {"rules": rules})):
            data = json.dumps(body).encode() if body is not None else None
            req = urllib.request.Request(cls.llm + "/_standin/script", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
            urllib.request.urlopen(req, timeout=30).read()

    @classmethod
    def setUpClass(cls):
        status, made = cls.call_as(cls.token, "POST", "/model_provider/", {
            "name": "standin", "api_type": "openai", "base_url": cls.llm, "api_key": "sk-test", "enabled": True,
            "models": [{"name": "m"}]})
        if status != 200:
            raise RuntimeError("provider: %s %s" % (status, made))
        assistant = {"id": ASSISTANT, "name": "Helper", "type": "simple", "enabled": True,
                     "answering_model": {"provider_id": made["_id"], "name": "m"},
                     "chat_settings": {"history_message": {"number": 5}}}
        req = urllib.request.Request(cls.engine + "/ruvo_assistant-v2/_doc/%s?refresh=true" % ASSISTANT,
                                     data=json.dumps(assistant).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=30).read()
        status, body = cls.call_as(cls.token, "POST", "/security/role/",
                                   {"name": "chatter", "grants": {"permissions": CHATTER_KEYS}})
        if status != 200:
            raise RuntimeError("role: %s %s" % (status, body))
        status, user = cls.call_as(cls.token, "POST", "/security/user/",
                                   {"name": "bob", "email": "bob@example.com", "roles": ["chatter"]})
        if status != 200:
            raise RuntimeError("user: %s %s" % (status, user))
        status, login = cls.call_as(None, "POST", "/account/login",
                                    {"email": "bob@example.com", "password": user["password"]})
        if status != 200:
            raise RuntimeError("login: %s %s" % (status, login))
        cls.bob = login["access_token"]

    def new_session(self, message=None):
        """The lines of a whole /chat/_create stream. Each call sends a message of its own: the route
        refuses a duplicate of a request it let through less than 100 ms ago."""
        message = message or "hi " + uuid.uuid4().hex
        stream = Stream(self.web, "/chat/_create?assistant_id=" + ASSISTANT, {"message": message}, self.token)
        self.assertEqual(stream.status, 200)
        return stream.rest()

    def history(self, session, token=None):
        return self.call_as(token or self.token, "GET", "/chat/%s/_history" % session)

    def stored_reply(self, session, user_message):
        status, body = self.history(session)
        self.assertEqual(status, 200, body)
        for hit in body["hits"]["hits"]:
            if hit["_source"].get("reply_to_message") == user_message:
                return hit["_source"]
        return None

    def test_a_new_session_streams_its_reply(self):
        self.script([{"reply": {"content": ["Hel", "lo"]}}])
        lines = self.new_session("hi")
        self.assertEqual(list(lines[0].keys()), ["_id", "_source", "payload", "result"])
        self.assertEqual(lines[0]["result"], "created")
        self.assertEqual((lines[1]["chunk_type"], lines[1]["message_type"], lines[1]["chunk_sequence"]),
                         ("reply_start", "system", 0))
        self.assertEqual(lines[-1]["chunk_type"], "reply_end")
        self.assertEqual(json.loads(lines[-1]["message_chunk"]), {"reason": "completed"})
        answer = "".join(l["message_chunk"] for l in lines if l.get("chunk_type") == "response")
        self.assertEqual(answer, "Hello")

        session = lines[0]["_id"]
        status, body = self.history(session)
        self.assertEqual(status, 200, body)
        hits = body["hits"]["hits"]
        self.assertEqual(len(hits), 2, hits)
        reply = [h["_source"] for h in hits if h["_source"]["type"] == "assistant"][0]
        self.assertEqual(reply["message"], "Hello")
        self.assertIn(99, [d["order"] for d in reply["details"]])

    def test_cancel_while_the_answer_streams(self):
        session = self.new_session()[0]["_id"]
        self.script([{"reply": {"content": ["one ", "two ", "three ", "four ", "five ", "six ", "seven ", "eight"],
                                "delay_ms": 1000}}])
        stream = Stream(self.web, "/chat/%s/_chat?assistant_id=%s" % (session, ASSISTANT), {"message": "slow"},
                        self.token)
        self.assertEqual(stream.status, 200)
        first = stream.line()
        user_message = first[0]["_id"]
        time.sleep(2)
        status, ack = self.call_as(self.token, "POST", "/chat/%s/_cancel?message_id=%s" % (session, user_message))
        self.assertEqual((status, ack), (200, {"acknowledged": True}))
        rest = stream.rest()
        self.assertEqual(rest[-1]["chunk_type"], "reply_end")
        self.assertEqual(json.loads(rest[-1]["message_chunk"]), {"reason": "user_cancelled"})
        reply = self.stored_reply(session, user_message)
        self.assertIsNotNone(reply)
        self.assertTrue(reply.get("message", "").startswith("one "), reply)
        self.assertNotIn("eight", reply.get("message", ""))

    def test_another_user_cannot_reach_the_session(self):
        session = self.new_session()[0]["_id"]
        self.script([{"reply": {"content": ["a", "b", "c"], "delay_ms": 700}}])
        stream = Stream(self.web, "/chat/%s/_chat?assistant_id=%s" % (session, ASSISTANT), {"message": "go on"},
                        self.token)
        user_message = stream.line()[0]["_id"]
        for method, path, body in (
                ("POST", "/chat/%s/_chat?assistant_id=%s" % (session, ASSISTANT), {"message": "mine now"}),
                ("GET", "/chat/%s/_history" % session, None),
                ("POST", "/chat/%s/_cancel?message_id=%s" % (session, user_message), None)):
            status, reply = self.call_as(self.bob, method, path, body)
            self.assertEqual(status, 404, (path, reply))
        rest = stream.rest()
        self.assertEqual(json.loads(rest[-1]["message_chunk"]), {"reason": "completed"})
        reply = self.stored_reply(session, user_message)
        self.assertEqual(reply["message"], "abc")
        # Bob's own session works.
        own = Stream(self.web, "/chat/_create?assistant_id=" + ASSISTANT, {"message": "hello"}, self.bob).rest()
        self.assertEqual(json.loads(own[-1]["message_chunk"])["reason"], "completed")
        status, body = self.history(own[0]["_id"], self.bob)
        self.assertEqual(status, 200, body)


    def test_an_assistant_key_reads_masked(self):
        status, made = self.call_as(self.token, "POST", "/assistant/", {
            "name": "Researcher", "type": "simple", "enabled": True,
            "config": {"external_search": {"engine": "tavily", "api_key": "tvly-secret"}}})
        self.assertEqual(status, 200, made)
        status, got = self.call_as(self.token, "GET", "/assistant/" + made["_id"])
        self.assertEqual(status, 200, got)
        self.assertEqual(got["_source"]["config"]["external_search"]["api_key"], "***")
        self.assertNotIn("tvly-secret", json.dumps(got))


def main():
    if not Chat.web:
        if not os.access(harness.BIN, os.X_OK):
            print("ruvo is not built; skipped")
            return 0
        return subprocess.call([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness.py"),
                                "--setup", "--llm", "--", sys.executable, os.path.abspath(__file__)])
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

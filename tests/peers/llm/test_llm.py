#!/usr/bin/env python3
"""Conformance test of the stand-in LLM server: drives every endpoint, the
scripts, the faults and the request log over plain HTTP.
Run from anywhere: python3 tests/peers/llm/test_llm.py"""

import base64
import http.client
import json
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import embed  # noqa: E402
from harness import Client, LLMProcess, sse_events  # noqa: E402

CHAT = "/v1/chat/completions"


def chat_body(prompt="hello there", stream=False, usage=False, model="gpt-x", **extra):
    body = {"model": model, "messages": [{"role": "system", "content": "be brief"},
                                         {"role": "user", "content": prompt}]}
    if stream:
        body["stream"] = True
    if usage:
        body["stream_options"] = {"include_usage": True}
    body.update(extra)
    return body


def ndjson(raw):
    return [json.loads(line) for line in raw.decode("utf-8").split("\n") if line]


class StandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = LLMProcess()
        cls.c = Client(cls.peer.port)

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.peer.stop()

    def setUp(self):
        self.c.reset()


class OpenAIChat(StandIn):
    def test_streamed_answer_exact_event_sequence(self):
        self.c.script({"match": {"endpoint": "chat"}, "reply": {
            "reasoning": "think first", "content": ["Hel", "lo"],
            "tool_calls": [{"id": "c1", "name": "f", "arguments": ['{"a":', '1}']},
                           {"id": "c2", "name": "g", "arguments": "{}"}],
            "usage": {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5}}})
        status, headers, raw = self.c.call("POST", CHAT, chat_body(stream=True, usage=True))
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/event-stream"))
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        events = sse_events(raw)
        self.assertEqual(events[-1], "[DONE]")
        chunks = [json.loads(e) for e in events[:-1]]
        want_deltas = [
            {"role": "assistant", "content": ""},
            {"reasoning_content": "think "}, {"reasoning_content": "first"},
            {"content": "Hel"}, {"content": "lo"},
            {"tool_calls": [{"index": 0, "id": "c1", "type": "function",
                             "function": {"name": "f", "arguments": ""}}]},
            {"tool_calls": [{"index": 0, "function": {"arguments": '{"a":'}}]},
            {"tool_calls": [{"index": 0, "function": {"arguments": "1}"}}]},
            {"tool_calls": [{"index": 1, "id": "c2", "type": "function",
                             "function": {"name": "g", "arguments": ""}}]},
            {"tool_calls": [{"index": 1, "function": {"arguments": "{}"}}]},
            {},
        ]
        self.assertEqual([c["choices"][0]["delta"] for c in chunks[:-1]], want_deltas)
        self.assertEqual([c["choices"][0]["finish_reason"] for c in chunks[:-1]],
                         [None] * 10 + ["tool_calls"])
        for c in chunks[:-1]:
            self.assertIsNone(c["usage"])
            self.assertEqual(c["object"], "chat.completion.chunk")
            self.assertEqual(c["model"], "gpt-x")
        self.assertEqual(len({c["id"] for c in chunks}), 1)
        self.assertEqual(chunks[-1]["choices"], [])
        self.assertEqual(chunks[-1]["usage"],
                         {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5})

    def test_streamed_without_usage_option_has_no_usage(self):
        _, _, raw = self.c.call("POST", CHAT, chat_body("a b", stream=True))
        chunks = [json.loads(e) for e in sse_events(raw)[:-1]]
        self.assertTrue(all("usage" not in c for c in chunks))
        self.assertEqual("".join(c["choices"][0]["delta"].get("content", "") for c in chunks),
                         "echo: a b")
        self.assertEqual(chunks[-1]["choices"][0]["finish_reason"], "stop")

    def test_whole_answers(self):
        cases = [
            ("default echo counts words", None,
             {"role": "assistant", "content": "echo: hello there", "refusal": None},
             "stop", {"prompt_tokens": 4, "completion_tokens": 3, "total_tokens": 7}),
            ("tool calls and reasoning", {
                "reasoning": "hmm ok", "tool_calls": [{"id": "c1", "name": "f",
                                                       "arguments": ['{"a":', '1}']}]},
             {"role": "assistant", "content": None, "refusal": None,
              "reasoning_content": "hmm ok",
              "tool_calls": [{"id": "c1", "type": "function",
                              "function": {"name": "f", "arguments": '{"a":1}'}}]},
             "tool_calls", None),
            ("scripted finish reason", {"content": "cut", "finish_reason": "length"},
             {"role": "assistant", "content": "cut", "refusal": None}, "length", None),
        ]
        for name, reply, message, finish, usage in cases:
            self.c.reset()
            if reply is not None:
                self.c.script({"reply": reply})
            status, out = self.c.json("POST", CHAT, chat_body())
            self.assertEqual(status, 200, name)
            self.assertEqual(out["object"], "chat.completion", name)
            self.assertEqual(out["model"], "gpt-x", name)
            self.assertIsInstance(out["created"], int, name)
            self.assertTrue(out["id"], name)
            self.assertEqual(out["choices"][0]["message"], message, name)
            self.assertEqual(out["choices"][0]["finish_reason"], finish, name)
            if usage:
                for k, v in usage.items():
                    self.assertEqual(out["usage"][k], v, name)

    def test_prompt_is_last_user_message_text_parts(self):
        body = {"model": "m", "messages": [
            {"role": "user", "content": "first"},
            {"role": "assistant", "content": "x"},
            {"role": "user", "content": [{"type": "text", "text": "one"},
                                         {"type": "image_url", "image_url": {"url": "u"}},
                                         {"type": "text", "text": "two"}]}]}
        _, out = self.c.json("POST", CHAT, body)
        self.assertEqual(out["choices"][0]["message"]["content"], "echo: one\ntwo")

    def test_any_path_prefix_and_models(self):
        for path in ("/chat/completions", "/v1/chat/completions", "/proxy/openai/v1/chat/completions"):
            status, out = self.c.json("POST", path, chat_body("x"))
            self.assertEqual((status, out["choices"][0]["message"]["content"]), (200, "echo: x"),
                             path)
        status, out = self.c.json("GET", "/v1/models")
        self.assertEqual(status, 200)
        self.assertEqual(out["object"], "list")
        self.assertTrue(all(m["object"] == "model" for m in out["data"]))

    def test_bad_requests(self):
        cases = [("no model", {"messages": []}, 400),
                 ("no messages", {"model": "m"}, 400),
                 ("not JSON", b"{", 400)]
        for name, body, status in cases:
            got, out = self.c.json("POST", CHAT, body)
            self.assertEqual(got, status, name)
            self.assertIn("message", out["error"], name)
        status, out = self.c.json("POST", "/v1/nothing", {})
        self.assertEqual((status, out["error"]["message"]), (404, "Invalid URL (POST /v1/nothing)"))

    def test_keep_alive_across_streams(self):
        c = Client(self.peer.port)
        for _ in range(3):
            c.call("POST", CHAT, chat_body(stream=True))
            c.call("POST", "/v1/embeddings", {"model": "e", "input": "x"})
        self.assertEqual(c.connects, 1)
        c.close()


class Embeddings(StandIn):
    def test_default_vectors_dimensions_and_usage(self):
        status, out = self.c.json("POST", "/v1/embeddings",
                                  {"model": "e", "input": ["Abc def", "abc, DEF!", ""]})
        self.assertEqual(status, 200)
        self.assertEqual(out["object"], "list")
        self.assertEqual(out["model"], "e")
        self.assertEqual([d["index"] for d in out["data"]], [0, 1, 2])
        vecs = [d["embedding"] for d in out["data"]]
        self.assertEqual(vecs[0], embed.vector("abc def", 8))
        self.assertEqual(vecs[0], vecs[1])          # same words, case and punctuation aside
        self.assertEqual(vecs[2], [0.0] * 8)
        self.assertAlmostEqual(sum(x * x for x in vecs[0]), 1.0, places=4)
        self.assertEqual(out["usage"], {"prompt_tokens": 4, "total_tokens": 4})
        _, out = self.c.json("POST", "/v1/embeddings",
                             {"model": "e", "input": "one", "dimensions": 3})
        self.assertEqual(out["data"][0]["embedding"], embed.vector("one", 3))

    def test_base64_is_little_endian_float32(self):
        _, out = self.c.json("POST", "/v1/embeddings",
                             {"model": "e", "input": "abc def", "encoding_format": "base64"})
        raw = base64.b64decode(out["data"][0]["embedding"])
        floats = struct.unpack("<8f", raw)
        for got, want in zip(floats, embed.vector("abc def", 8)):
            self.assertAlmostEqual(got, want, places=6)

    def test_scripted_vectors_and_indexes(self):
        self.c.script({"match": {"endpoint": "embeddings", "prompt": "^a\nb$"},
                       "reply": {"vectors": [[1, 0], [0, 1]], "indexes": [1, 0]}})
        _, out = self.c.json("POST", "/v1/embeddings", {"model": "e", "input": ["a", "b"]})
        self.assertEqual([(d["index"], d["embedding"]) for d in out["data"]],
                         [(1, [1, 0]), (0, [0, 1])])

    def test_scripted_length_and_count(self):
        self.c.script({"match": {"endpoint": "embeddings"}, "reply": {"dims": 5, "count": 2}, "times": 1},
                      {"match": {"endpoint": "ollama.embed"}, "reply": {"count": 1}})
        _, out = self.c.json("POST", "/v1/embeddings",
                             {"model": "e", "input": ["a", "b", "c"], "dimensions": 16})
        self.assertEqual([d["embedding"] for d in out["data"]], [embed.vector("a", 5), embed.vector("b", 5)])
        _, out = self.c.json("POST", "/api/embed", {"model": "m", "input": ["a", "b"]})
        self.assertEqual(out["embeddings"], [embed.vector("a", 8)])

    def test_bad_input(self):
        for body in ({"model": "e"}, {"model": "e", "input": [1, 2]},
                     {"model": "e", "input": "x", "dimensions": 0}):
            status, _ = self.c.json("POST", "/v1/embeddings", body)
            self.assertEqual(status, 400, body)


class Authorisation(unittest.TestCase):
    def test_api_key(self):
        peer = LLMProcess("--api-key", "sk-right")
        c = Client(peer.port)
        try:
            want = {"error": {"message": "Incorrect API key provided.",
                              "type": "invalid_request_error", "param": None,
                              "code": "invalid_api_key"}}
            for headers in ({}, {"Authorization": "Bearer sk-wrong"},
                            {"Authorization": "sk-right"}):
                for method, path, body in (("POST", CHAT, chat_body()),
                                           ("POST", "/embeddings", {"model": "e", "input": "x"}),
                                           ("GET", "/v1/models", None)):
                    status, out = c.json(method, path, body, headers)
                    self.assertEqual((status, out), (401, want), (headers, path))
            status, _ = c.json("POST", CHAT, chat_body(),
                               {"Authorization": "Bearer sk-right"})
            self.assertEqual(status, 200)
            status, _ = c.json("GET", "/api/version")   # Ollama takes no key
            self.assertEqual(status, 200)
        finally:
            c.close()
            peer.stop()


class Ollama(StandIn):
    def test_chat_streamed_and_whole(self):
        self.c.script({"match": {"endpoint": "ollama.chat"},
                       "reply": {"content": "Hi you", "reasoning": "so",
                                 "ollama": {"eval_count": 9}}})
        body = {"model": "llama3", "think": True,
                "messages": [{"role": "user", "content": "yo"}]}
        status, headers, raw = self.c.call("POST", "/api/chat", body)
        self.assertEqual((status, headers["content-type"]), (200, "application/x-ndjson"))
        lines = ndjson(raw)
        self.assertEqual([(l["message"].get("thinking"), l["message"]["content"], l["done"])
                          for l in lines],
                         [("so", "", False), (None, "Hi ", False), (None, "you", False),
                          (None, "", True)])
        last = lines[-1]
        self.assertEqual(last["done_reason"], "stop")
        self.assertEqual(last["eval_count"], 9)
        for key in ("prompt_eval_count", "total_duration", "load_duration",
                    "prompt_eval_duration", "eval_duration"):
            self.assertIsInstance(last[key], int, key)
        self.assertTrue(all(l["model"] == "llama3" and l["created_at"].endswith("Z")
                            for l in lines))
        body["stream"] = False
        body["think"] = False
        status, headers, raw = self.c.call("POST", "/api/chat", body)
        out = json.loads(raw)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(out["message"], {"role": "assistant", "content": "Hi you"})
        self.assertTrue(out["done"])
        self.assertEqual(out["eval_count"], 9)

    def test_generate_streamed_and_whole(self):
        body = {"model": "m", "prompt": "tell me"}
        lines = ndjson(self.c.call("POST", "/api/generate", body)[2])
        self.assertEqual([l["response"] for l in lines], ["echo: ", "tell ", "me", ""])
        self.assertTrue(lines[-1]["done"])
        self.assertIsInstance(lines[-1]["context"], list)
        self.assertEqual(lines[-1]["prompt_eval_count"], 2)
        body["stream"] = False
        _, out = self.c.json("POST", "/api/generate", body)
        self.assertEqual((out["response"], out["done"], out["done_reason"]),
                         ("echo: tell me", True, "stop"))
        self.assertIn("context", out)

    def test_embed(self):
        _, out = self.c.json("POST", "/api/embed", {"model": "m", "input": ["a b", "c"]})
        self.assertEqual(out["model"], "m")
        self.assertEqual(out["embeddings"], [embed.vector("a b", 8), embed.vector("c", 8)])
        self.assertEqual(out["prompt_eval_count"], 3)
        _, out = self.c.json("POST", "/api/embed", {"model": "m", "input": "a"})
        self.assertEqual(len(out["embeddings"]), 1)

    def test_pull_stream(self):
        lines = ndjson(self.c.call("POST", "/api/pull", {"model": "m"})[2])
        self.assertEqual(lines[0], {"status": "pulling manifest"})
        self.assertEqual(lines[-1], {"status": "success"})
        progress = [l for l in lines if "digest" in l]
        self.assertGreaterEqual(len(progress), 2)
        self.assertTrue(all(l["total"] == progress[0]["total"] for l in progress))
        self.assertEqual(progress[-1]["completed"], progress[-1]["total"])
        _, out = self.c.json("POST", "/api/pull", {"model": "m", "stream": False})
        self.assertEqual(out, {"status": "success"})

    def test_version_and_unknown(self):
        status, out = self.c.json("GET", "/api/version")
        self.assertEqual(status, 200)
        self.assertRegex(out["version"], r"^\d+\.\d+\.\d+$")
        status, _, raw = self.c.call("POST", "/api/nothing", {})
        self.assertEqual((status, raw), (404, b"404 page not found"))


class OllamaModels(unittest.TestCase):
    def test_missing_model_until_pulled(self):
        peer = LLMProcess("--ollama-models", "llama3,qwen:7b")
        c = Client(peer.port)
        try:
            want = {"error": 'model "mistral" not found, try pulling it first'}
            for path, body in (("/api/chat", {"model": "mistral", "messages": []}),
                               ("/api/generate", {"model": "mistral", "prompt": "x"}),
                               ("/api/embed", {"model": "mistral", "input": "x"})):
                status, out = c.json("POST", path, body)
                self.assertEqual((status, out), (404, want), path)
            self.assertEqual(c.call("POST", "/api/chat",
                                    {"model": "llama3:latest", "messages": []})[0], 200)
            _, tags = c.json("GET", "/api/tags")
            self.assertEqual([m["name"] for m in tags["models"]], ["llama3:latest", "qwen:7b"])
            c.call("POST", "/api/pull", {"model": "mistral"})
            self.assertEqual(c.json("POST", "/api/embed",
                                    {"model": "mistral", "input": "x"})[0], 200)
            _, tags = c.json("GET", "/api/tags")
            self.assertIn("mistral:latest", [m["name"] for m in tags["models"]])
        finally:
            c.close()
            peer.stop()


class Scripts(StandIn):
    def content(self, body=None, path=CHAT):
        _, out = self.c.json("POST", path, body or chat_body())
        return out["choices"][0]["message"]["content"]

    def test_first_match_and_times(self):
        self.c.script({"match": {"prompt": "hello"}, "reply": {"content": "A"}, "times": 2},
                      {"match": {"prompt": "hello"}, "reply": {"content": "B"}, "times": 1},
                      {"reply": {"content": "C"}})
        self.assertEqual([self.content() for _ in range(5)], ["A", "A", "B", "C", "C"])

    def test_match_conditions(self):
        self.c.script(
            {"match": {"endpoint": "ollama.chat"}, "reply": {"content": "ollama"}},
            {"match": {"model": "^gpt-4"}, "reply": {"content": "four"}},
            {"match": {"tool_result": True}, "reply": {"content": "after tool"}},
            {"match": {"prompt": "(?i)WEATHER"}, "reply": {"content": "sunny"}})
        tool_turn = {"model": "m", "messages": [
            {"role": "user", "content": "x"},
            {"role": "assistant", "content": None, "tool_calls": []},
            {"role": "tool", "tool_call_id": "c1", "content": "42"}]}
        cases = [("model", chat_body(model="gpt-4o"), "four"),
                 ("model misses", chat_body(model="xgpt-4"), "echo: hello there"),
                 ("tool result", tool_turn, "after tool"),
                 ("prompt", chat_body("the weather today"), "sunny")]
        for name, body, want in cases:
            self.assertEqual(self.content(body), want, name)
        _, out = self.c.json("POST", "/api/chat", {"model": "m", "stream": False,
                                                   "messages": [{"role": "user",
                                                                 "content": "q"}]})
        self.assertEqual(out["message"]["content"], "ollama")

    def test_clear_and_bad_rules(self):
        self.c.script({"reply": {"content": "A"}})
        self.c.call("DELETE", "/_standin/script")
        self.assertEqual(self.content(), "echo: hello there")
        for rules in ([{"match": {"endpoint": "nope"}}], [{"match": {"prompt": "("}}], "x"):
            status, _ = self.c.json("POST", "/_standin/script", {"rules": rules})
            self.assertEqual(status, 400, rules)

    def test_raw_lines_verbatim(self):
        lines = ['data: {"choices":[{"delta":{"content":"Hel"}}]}', "", ": keep-alive",
                 "data: [DONE]"]
        self.c.script({"reply": {"raw": lines}})
        status, headers, raw = self.c.call("POST", CHAT, chat_body(stream=True))
        self.assertEqual(status, 200)
        self.assertEqual(raw.decode(), "\n".join(lines) + "\n")

    def test_delays(self):
        self.c.script({"reply": {"content": "a b c", "first_delay_ms": 300, "delay_ms": 100}})
        start = time.monotonic()
        resp = self.c.open("POST", CHAT, chat_body(stream=True))
        first_line = resp.readline()
        first = time.monotonic() - start
        resp.read()
        whole = time.monotonic() - start
        self.assertTrue(first_line.startswith(b"data: "))
        self.assertGreaterEqual(first, 0.3)
        self.assertGreaterEqual(whole, 0.3 + 5 * 0.1)


class Faults(StandIn):
    def test_status_faults(self):
        self.c.fault(path="/chat/completions$", count=2, status=401,
                     body={"error": {"message": "bad key"}})
        self.c.fault(path="/embeddings", status=502, body="<html>bad gateway</html>",
                     content_type="text/html")
        for _ in range(2):
            status, out = self.c.json("POST", CHAT, chat_body())
            self.assertEqual((status, out), (401, {"error": {"message": "bad key"}}))
        self.assertEqual(self.c.json("POST", CHAT, chat_body())[0], 200)
        status, headers, raw = self.c.call("POST", "/v1/embeddings", {"model": "e", "input": "x"})
        self.assertEqual((status, headers["content-type"], raw),
                         (502, "text/html", b"<html>bad gateway</html>"))

    def test_delay_and_clear(self):
        self.c.fault(path="chat", status=200, body={}, delay_ms=300)
        start = time.monotonic()
        self.c.call("POST", CHAT, chat_body())
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.c.fault(path="chat", status=500)
        self.c.call("DELETE", "/_standin/faults")
        self.assertEqual(self.c.json("POST", CHAT, chat_body())[0], 200)

    def sse(self, stream_fault, body=None):
        self.c.fault(path="chat", stream=stream_fault)
        _, _, raw = self.c.call("POST", CHAT, body or chat_body("a b", stream=True))
        return raw.decode()

    def test_inserted_lines(self):
        cases = [
            ("error event after 2", {"error_event": "boom", "at": 2},
             lambda ev: ev[2] == '{"error":{"message":"boom"}}'),
            ("bad line after 1", {"bad_line": True},
             lambda ev: self.not_json(ev[1])),
            ("long line", {"long_line": 70 * 1024},
             lambda ev: len("data: " + ev[1]) == 70 * 1024 and json.loads(ev[1])),
        ]
        for name, fault, check in cases:
            self.c.reset()
            events = sse_events(self.sse(fault).encode())
            self.assertEqual(len(events), 6 + 1, name)   # role, 3 pieces, finish, DONE + 1
            self.assertEqual(events[-1], "[DONE]", name)
            self.assertTrue(check(events), name)

    @staticmethod
    def not_json(text):
        try:
            json.loads(text)
        except ValueError:
            return True
        return False

    def test_no_done_and_keepalive(self):
        raw = self.sse({"no_done": True})
        self.assertNotIn("[DONE]", raw)
        self.assertEqual(len(sse_events(raw.encode())), 5)
        self.c.reset()
        raw = self.sse({"keepalive": True})
        self.assertEqual(raw.count(": keep-alive\n\n"), 5)
        self.assertNotIn("data: ", raw.split(": keep-alive")[0][len("data: "):])

    def test_drop_after(self):
        self.c.fault(path="chat", stream={"drop_after": 2})
        resp = self.c.open("POST", CHAT, chat_body("a b", stream=True))
        with self.assertRaises(http.client.IncompleteRead) as got:
            resp.read()
        self.assertEqual(len(sse_events(got.exception.partial)), 2)
        self.c.close()

    def test_hang_after(self):
        self.c.fault(path="chat", stream={"hang_after": 1})
        sock = socket.create_connection(("127.0.0.1", self.peer.port))
        body = json.dumps(chat_body(stream=True)).encode()
        sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        sock.settimeout(0.5)
        got = b""
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                got += data
        except socket.timeout:
            pass
        self.assertEqual(got.count(b"data: "), 1)
        self.assertNotIn(b"0\r\n\r\n", got.split(b"\r\n\r\n", 1)[1])
        sock.close()

    def test_ollama_stream_faults(self):
        body = {"model": "m", "messages": [{"role": "user", "content": "a b"}]}
        cases = [("error line", {"error_event": "oops", "at": 1},
                  lambda raw: raw.split(b"\n")[1] == b'{"error":"oops"}'),
                 ("no done", {"no_done": True},
                  lambda raw: b'"done":true' not in raw),
                 ("bad line", {"bad_line": True, "at": 0},
                  lambda raw: not raw.startswith(b'{"model"'))]
        for name, fault, check in cases:
            self.c.reset()
            self.c.fault(path="^/api/chat$", stream=fault)
            _, _, raw = self.c.call("POST", "/api/chat", body)
            self.assertTrue(check(raw), (name, raw))
        self.c.reset()
        self.c.fault(path="^/api/chat$", stream={"drop_after": 1})
        resp = self.c.open("POST", "/api/chat", body)
        with self.assertRaises(http.client.IncompleteRead):
            resp.read()
        self.c.close()


class RequestLog(StandIn):
    def test_log(self):
        self.c.call("POST", CHAT + "?api-version=1", chat_body(),
                    {"Authorization": "Bearer k", "X-Custom": "v"})
        self.c.call("POST", "/api/generate", b"not json")
        self.c.call("GET", "/api/version")
        log = self.c.requests()
        self.assertEqual([(r["method"], r["path"], r["query"]) for r in log],
                         [("POST", CHAT, "api-version=1"), ("POST", "/api/generate", ""),
                          ("GET", "/api/version", "")])
        self.assertEqual(log[0]["headers"]["authorization"], "Bearer k")
        self.assertEqual(log[0]["headers"]["x-custom"], "v")
        self.assertEqual(log[0]["body"], chat_body())
        self.assertEqual(log[1]["body"], "not json")
        self.c.call("DELETE", "/_standin/requests")
        self.assertEqual(self.c.requests(), [])


if __name__ == "__main__":
    unittest.main(verbosity=1)

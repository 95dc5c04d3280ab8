#!/usr/bin/env python3
"""Drives llm_probe's Ollama commands against the stand-in LLM server
(started here; "{llm}" in arguments is its URL), reading the sent bodies
from its request log; and the base URL that OLLAMA_HOST names."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check_probes import ProbeCase, Row, run_probe, table  # noqa: E402
from llm_peer import PeerCase, peer, staged  # noqa: E402

HUMAN = '[{"role":"human","text":"one two three"}]'
CHAT = ["ollama", "--server", "{llm}", "--model", "llama3"]
EMBED = ["ollama-embed", "--server", "{llm}", "--model", "nomic-embed-text"]


@table([
    Row("two text parts", CHAT, '[{"role":"human","parts":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]',
        out="expecting a single Text content", code=1),
    Row("an image URL part", CHAT,
        '[{"role":"human","parts":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"http://x/p.png"}}]}]',
        out="only support Text and BinaryContent parts right now", code=1),
    Row("404 with an error line", CHAT,
        staged(HUMAN, fault={"path": "chat", "status": 404, "body": {"error": "model x not found"}}),
        out="model x not found", code=1),
    Row("500 with a line without error", CHAT,
        staged(HUMAN, fault={"path": "chat", "status": 500, "body": {"detail": "x"}}),
        out="500 Internal Server Error", code=1),
    Row("400 with an empty body", CHAT, staged(HUMAN, fault={"path": "chat", "status": 400}),
        out="400 Bad Request", code=1),
    Row("dropped connection", CHAT + ["--stream"], staged(HUMAN, fault={"path": "chat", "stream": {"drop_after": 2}}),
        re=r"^error reading ollama stream: ", code=1),
    Row("over-long line", CHAT + ["--stream"],
        staged(HUMAN, fault={"path": "chat", "stream": {"long_line": 512000}}),
        out="error reading ollama stream: bufio.Scanner: token too long", code=1),
    Row("no done line", CHAT + ["--stream"], staged(HUMAN, fault={"path": "chat", "stream": {"no_done": True}}),
        out="ollama stream ended before done", code=1),
    Row("no done line, whole answer", CHAT,
        staged(HUMAN, [{"reply": {"raw": [{"message": {"role": "assistant", "content": "half"}, "done": False}]}}]),
        out="ollama stream ended before done", code=1),
    Row("a server URL that does not parse", ["ollama", "--server", "127.0.0.1:11434", "--model", "m"], HUMAN,
        out='parse "127.0.0.1:11434": first path segment in URL cannot contain colon', code=1),
    Row("streamed answer ends with the final empty piece", CHAT + ["--stream"],
        staged(HUMAN, [{"reply": {"content": "hello there", "ollama": {"prompt_eval_count": 5, "eval_count": 2}}}]),
        json={"choices": [{"content": "hello there", "generation_info": {
            "CompletionTokens": 2, "PromptTokens": 5, "ThinkingContent": "", "ThinkingTokens": 0,
            "TotalTokens": 7}}], "chunks": ["hello ", "there", ""]}),
    Row("reasoning model reports ThinkingEnabled", ["ollama", "--server", "{llm}", "--model", "deepseek-r1:7b",
                                                   "--think", "enabled"], staged(HUMAN),
        re=r'"ThinkingEnabled":true'),
    Row("embeddings answer without vectors", EMBED + ["a", "b"],
        staged("", [{"match": {"endpoint": "ollama.embed", "prompt": "^b$"}, "reply": {"vectors": []}}]),
        out="[]\nno response", code=1),
    Row("embeddings, one vector too many", EMBED + ["a", "b"],
        staged("", [{"match": {"endpoint": "ollama.embed", "prompt": "^a$"}, "reply": {"vectors": [[1], [2]]}},
                    {"match": {"endpoint": "ollama.embed"}, "reply": {"vectors": [[3]]}}]),
        out="[[1],[2],[3]]\nnot all input got embedded", code=1),
    Row("pull", ["ollama-pull", "--server", "{llm}", "llama3"], staged(""), out="<nil>"),
    Row("pull with an error line", ["ollama-pull", "--server", "{llm}", "nope"],
        staged("", [{"match": {"endpoint": "ollama.pull"},
                     "reply": {"raw": [{"status": "pulling manifest"},
                                       {"error": "pull model manifest: file does not exist"}]}}]),
        out="error during pull: pull model manifest: file does not exist", code=1),
    Row("pull slower than its time limit", ["ollama-pull", "--server", "{llm}", "llama3", "--timeout", "200ms"],
        staged("", fault={"path": "pull", "stream": {"hang_after": 1}}),
        out="error during pull: error reading ollama stream: context deadline exceeded", code=1),
    Row("usage", ["ollama", "--server", "{llm}"], out=None, re=r"^usage: ", code=2),
])
class LLMProbeOllama(PeerCase):
    pass


class LLMProbeOllamaBodies(PeerCase):
    """What each command sent, from the stand-in's request log."""

    def run_chat(self, extra, stdin=HUMAN, rules=()):
        c = peer()
        c.reset()
        if rules:
            c.script(*rules)
        res = run_probe(self.probe, [self.subst(a) for a in CHAT + extra], stdin)
        self.assertEqual(res.returncode, 0, res.stdout.decode() + res.stderr.decode())
        return json.loads(res.stdout), [r for r in c.requests()]

    def test_plain_call(self):
        _, sent = self.run_chat([])
        self.assertEqual(sent[-1]["path"], "/api/chat")
        body = sent[-1]["body"]
        self.assertNotIn("stream", body)
        self.assertEqual(body["format"], "")
        self.assertEqual(body["options"], {"temperature": 0})
        self.assertEqual(body["model"], "llama3")

    def test_options(self):
        _, sent = self.run_chat(["--json", "--temperature", "0.7", "--max-tokens", "64", "--stop", "END",
                                 "--stop", "\n\n", "--keep-alive", "5m", "--call-model", "mistral", "--stream"])
        body = sent[-1]["body"]
        self.assertEqual(body["format"], "json")
        self.assertEqual(body["model"], "mistral")
        self.assertIs(body["stream"], True)
        self.assertEqual(body["keep_alive"], "5m")
        self.assertEqual(body["options"], {"temperature": 0.7, "num_predict": 64, "stop": ["END", "\n\n"]})

    def test_think(self):
        for model, mode, think in (("deepseek-r1:7b", "enabled", True), ("deepseek-r1:7b", "none", False),
                                   ("llama3", "enabled", False)):
            c = peer()
            c.reset()
            res = run_probe(self.probe, ["ollama", "--server", self.subst("{llm}"), "--model", model,
                                         "--think", mode], HUMAN)
            self.assertEqual(res.returncode, 0, res.stdout)
            info = json.loads(res.stdout)["choices"][0]["generation_info"]
            options = c.requests()[-1]["body"]["options"]
            if think:
                self.assertIs(options.get("think"), True, (model, mode))
                self.assertIs(info.get("ThinkingEnabled"), True, (model, mode))
            else:
                self.assertNotIn("think", options, (model, mode))
                self.assertNotIn("ThinkingEnabled", info, (model, mode))

    def test_cache_twice(self):
        out, sent = self.run_chat(["--cache-twice"],
                                  rules=[{"reply": {"content": "ok", "ollama": {"prompt_eval_count": 9}}}])
        first, second = (o["choices"][0]["generation_info"] for o in out)
        self.assertIs(first["CacheHit"], False)
        self.assertEqual(first["CachedTokens"], 0)
        self.assertIs(second["CacheHit"], True)
        self.assertEqual(second["CachedTokens"], first["PromptTokens"])
        self.assertEqual(len(sent), 2)
        self.assertEqual(sent[0]["body"], sent[1]["body"])

    def test_path_prefix(self):
        c = peer()
        c.reset()
        run_probe(self.probe, ["ollama", "--server", self.subst("{llm}") + "/ollama", "--model", "m"], HUMAN)
        self.assertEqual(c.requests()[-1]["path"], "/ollama/api/chat")

    def test_three_embed_requests_in_order(self):
        c = peer()
        c.reset()
        res = run_probe(self.probe, [self.subst(a) for a in EMBED + ["a", "b", "c"]])
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertEqual(len(json.loads(res.stdout.decode().split("\n")[0])), 3)
        self.assertEqual([(r["path"], r["body"]["input"]) for r in c.requests()],
                         [("/api/embed", "a"), ("/api/embed", "b"), ("/api/embed", "c")])


@table([
    Row("OLLAMA_HOST unset", ["ollama-host"], env={"OLLAMA_HOST": None}, out="http://127.0.0.1:11434"),
    Row("OLLAMA_HOST empty", ["ollama-host"], env={"OLLAMA_HOST": ""}, out="http://127.0.0.1:11434"),
    Row("host and port", ["ollama-host"], env={"OLLAMA_HOST": "h:1234"}, out="http://h:1234"),
    Row("bare IPv6", ["ollama-host"], env={"OLLAMA_HOST": "::1"}, out="http://[::1]:11434"),
    Row("bracketed IPv6", ["ollama-host"], env={"OLLAMA_HOST": "[::1]"}, out="http://[::1]:11434"),
    Row("scheme and host without port", ["ollama-host"], env={"OLLAMA_HOST": "https://h"}, out="https://h:11434"),
    Row("bare IPv4", ["ollama-host"], env={"OLLAMA_HOST": "10.0.0.2"}, out="http://10.0.0.2:11434"),
])
class LLMProbeOllamaHost(ProbeCase):
    probe = "llm_probe"


if __name__ == "__main__":
    unittest.main(verbosity=1)

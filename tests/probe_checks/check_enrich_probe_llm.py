#!/usr/bin/env python3
"""enrich_probe with the language-model processors (embedding, tags,
summaries) against the stand-in LLM server, whose request log shows what
each processor asked."""
import json
import os
import sys
import unittest

from check_probes import probe_path, run_probe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "llm"))
from harness import Client, LLMProcess  # noqa: E402

OPENAI = {"model_provider": "standin", "model": "standin-embed"}


def chunks(n):
    return [{"range": {"start": i, "end": i + 1}, "text": "chunk number %d" % i} for i in range(n)]


class EnrichProbeLLM(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(probe_path("enrich_probe"), os.X_OK):
            raise unittest.SkipTest("enrich_probe is not built")
        cls.proc = LLMProcess("--dims", "1024")
        cls.client = Client(cls.proc.port)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.proc.stop()

    def setUp(self):
        self.client.reset()

    def run_probe(self, processor, config, messages):
        res = run_probe("enrich_probe", ["--llm", self.proc.url, processor, json.dumps(config)],
                        json.dumps(messages))
        err = res.stderr.decode("utf-8", "replace")
        self.assertEqual(res.returncode, 0, res.stdout.decode() + err)
        return json.loads(res.stdout), err

    def embed_requests(self):
        return [r for r in self.client.requests() if "embed" in r["path"]]

    def chat_prompts(self):
        out = []
        for r in self.client.requests():
            if "chat" not in r["path"]:
                continue
            content = r["body"]["messages"][-1]["content"]
            out.append(content if isinstance(content, str) else "".join(p.get("text", "") for p in content))
        return out

    # -- embedding ---------------------------------------------------------------
    def test_embedding_batches_of_ten_then_insights(self):
        doc = {"id": "e1", "title": "E", "document_chunk": chunks(25), "ai_insights": {"text": "the insights"}}
        out, _ = self.run_probe("document_embedding", OPENAI, [doc])
        self.assertIsNone(out["error"])
        reqs = self.embed_requests()
        self.assertEqual([len(r["body"]["input"]) if isinstance(r["body"]["input"], list) else 1 for r in reqs],
                         [10, 10, 5, 1])
        for r in reqs:
            self.assertEqual(r["body"]["dimensions"], 1024)
        stored = out["messages"][0]
        vectors = [c["embedding"]["embedding1024"] for c in stored["document_chunk"]]
        vectors.append(stored["ai_insights"]["embedding"]["embedding1024"])
        self.assertEqual(len(vectors), 26)
        self.assertTrue(all(len(v) == 1024 for v in vectors))

    def test_embedding_of_wrong_dimension_leaves_the_message(self):
        self.client.script({"match": {"endpoint": "embeddings"}, "reply": {"dims": 768}})
        doc = {"id": "e2", "title": "E", "document_chunk": chunks(3), "ai_insights": {"text": "x"}}
        raw = json.dumps(doc, separators=(",", ":"))
        out, err = self.run_probe("document_embedding", OPENAI, [raw])
        self.assertEqual(out["messages"], [doc])
        self.assertIn("embedding dimension mismatch for chunk: got 768, want 1024", err)

    def test_embedding_answer_short_of_the_batch_fails_it(self):
        self.client.script({"match": {"endpoint": "embeddings"}, "reply": {"count": 9}})
        doc = {"id": "e3", "title": "E", "document_chunk": chunks(10)}
        raw = json.dumps(doc, separators=(",", ":"))
        out, err = self.run_probe("document_embedding", OPENAI, [raw])
        self.assertEqual(out["messages"], [doc])
        self.assertIn("embedding response holds 9 vectors for 10 inputs", err)

    def test_embedding_through_ollama_uses_api_embed(self):
        doc = {"id": "e4", "title": "E", "document_chunk": chunks(2)}
        out, _ = self.run_probe("document_embedding", {"model_provider": "standin-ollama", "model": "m"}, [doc])
        self.assertEqual({r["path"] for r in self.embed_requests()}, {"/api/embed"})
        self.assertEqual(len(out["messages"][0]["document_chunk"][1]["embedding"]["embedding1024"]), 1024)

    # -- tags --------------------------------------------------------------------
    def test_tags_are_merged_after_normalising(self):
        self.client.script({"reply": {"content": '[" Go","go",""]'}})
        doc = {"id": "t1", "title": "T", "tags": ["Ops"], "ai_insights": {"text": "about go"}}
        out, _ = self.run_probe("extract_tags", {"model_provider": "standin", "model": "standin-chat"}, [doc])
        self.assertEqual(out["messages"][0]["tags"], ["Ops", "go"])

    def test_answer_without_array_keeps_the_tags(self):
        self.client.script({"reply": {"content": "no tags today"}})
        doc = {"id": "t2", "title": "T", "tags": ["Ops"], "ai_insights": {"text": "about go"}}
        out, err = self.run_probe("extract_tags", {"model_provider": "standin", "model": "standin-chat"}, [doc])
        self.assertEqual(out["messages"][0]["tags"], ["Ops"])
        self.assertIn("failed to parse tags from LLM response: no valid JSON array found in response", err)

    # -- summaries ---------------------------------------------------------------
    def test_summary_of_a_large_document(self):
        self.client.script(
            {"match": {"prompt": "^Summarize the following content"}, "reply": {"content": "part"}},
            {"match": {"prompt": "^You are an expert summarizer. Based on"},
             "reply": {"content": "<think>x</think>Answer"}},
            {"reply": {"content": "analysis"}})
        text = "".join("word%d " % i for i in range(2000))[:12000]
        doc = {"id": "s1", "title": "S", "content": text,
               "document_chunk": [{"range": {"start": i, "end": i + 1000}, "text": text[i:i + 1000]}
                                  for i in range(0, 12000, 1000)]}
        config = {"model_provider": "standin", "model": "standin-chat", "model_context_length": 4000}
        out, _ = self.run_probe("document_summarization", config, [doc])
        stored = out["messages"][0]
        self.assertEqual(stored["summary"], "Answer")
        self.assertEqual(stored["ai_insights"]["text"], "analysis")
        prompts = self.chat_prompts()
        self.assertEqual(len(prompts), 6, prompts)
        self.assertTrue(all(p.startswith("Summarize the following content") for p in prompts[:4]))
        self.assertTrue(prompts[4].startswith("You are an expert document analyst."))
        self.assertTrue(prompts[5].startswith("You are an expert summarizer. Based on the following"))


if __name__ == "__main__":
    unittest.main()

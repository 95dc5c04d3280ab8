#!/usr/bin/env python3
"""Deep research against the ruvo binary after first-run setup: a
deep_research assistant whose web search is DuckDuckGo on the websearch
stand-in and whose models are the stand-in LLM, scripted by prompt. The
research chunks arrive in order, the report is stored as an attachment
(Markdown, or HTML with Chinese labels), and the stored reply keeps the
chunks as its deep-research details.

Run directly, the script starts the websearch stand-in and itself again
through `harness.py --setup --llm`, with the stand-in as the DuckDuckGo
host and
a browser that cannot start (so a PDF report fails)."""
import collections
import http.client
import json
import os
import subprocess
import sys
import unittest
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WEBSEARCH = os.path.join(os.path.dirname(HERE), "peers", "websearch", "websearch.py")

OUTLINE = json.dumps([{"id": "chapter_1", "title": "Alpha", "description": "d", "priority": 5,
                       "keywords": ["alpha"], "related_steps": [1, 2]}])
RULES = [
    {"match": {"prompt": "^You are a research planner"},
     "reply": {"content": '```json\n{"plan": ["s1", "s2"]}\n```'}},
    {"match": {"prompt": "^Based on the following research query"}, "reply": {"content": OUTLINE}},
    {"match": {"prompt": "^Based on the following search results analysis"}, "reply": {"content": "nothing more"}},
    {"match": {"prompt": "^You are a researcher"}, "reply": {"content": "findings"}},
    {"match": {"prompt": "^You are a professional report writer"},
     "reply": {"content": "### Part {#part-one}\n\nSee [the site](https://example.com/x) [1]."}},
    {"match": {"prompt": "^Extract 3-5"}, "reply": {"content": "- Key one\n- Key two"}},
    {"match": {"prompt": "^You are a professional report title writer"}, "reply": {"content": "Alpha Report"}},
]
ORDER = (["research_planner_start", "research_planner_end"]
         + ["research_researcher_start", "research_researcher_step_start", "research_researcher_step_end",
            "research_researcher_end"] * 2
         + ["research_reporter_start", "research_reporter_end"])


def stream_lines(base, path, body, token):
    url = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
    conn.request("POST", path, json.dumps(body).encode(),
                 {"Content-Type": "application/json", "Authorization": "Bearer " + token})
    resp = conn.getresponse()
    lines = [json.loads(raw.decode(), object_pairs_hook=collections.OrderedDict) for raw in resp if raw.strip()]
    conn.close()
    return resp.status, lines


class DeepResearch(unittest.TestCase):
    web = os.environ.get("RUVO_WEB_URL", "")
    token = os.environ.get("RUVO_TOKEN", "")
    llm = os.environ.get("LLM_URL", "")

    @classmethod
    def call(cls, method, path, body=None):
        status, reply, _ = harness.web_request(cls.web, method, path, body, token=cls.token)
        return status, reply

    @classmethod
    def setUpClass(cls):
        for method, body in (("DELETE", None), ("POST", {"rules": RULES})):
            data = json.dumps(body).encode() if body is not None else None
            req = urllib.request.Request(cls.llm + "/_standin/script", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
            urllib.request.urlopen(req, timeout=30).read()
        status, made = cls.call("POST", "/model_provider/", {
            "name": "standin", "api_type": "openai", "base_url": cls.llm, "api_key": "sk-test", "enabled": True,
            "models": [{"name": "m"}]})
        if status != 200:
            raise RuntimeError("provider: %s %s" % (status, made))
        cls.provider = made["_id"]

    def assistant(self, **config):
        model = {"provider_id": self.provider, "name": "m"}
        cfg = {"planning_model": model, "research_model": model, "report_model": model,
               "external_search": {"engine": "duckduckgo"}}
        cfg.update(config)
        status, made = self.call("POST", "/assistant/", {"name": "Research " + uuid.uuid4().hex[:6],
                                                         "type": "deep_research", "enabled": True, "config": cfg})
        self.assertEqual(status, 200, made)
        return made["_id"]

    def research(self, assistant):
        status, lines = stream_lines(self.web, "/chat/_create?assistant_id=" + assistant,
                                     {"message": "alpha " + uuid.uuid4().hex}, self.token)
        self.assertEqual(status, 200)
        self.assertEqual(lines[-1]["chunk_type"], "reply_end", lines[-1])
        self.assertEqual(json.loads(lines[-1]["message_chunk"]), {"reason": "completed"}, lines[-1])
        return lines

    def report(self, lines):
        end = [l for l in lines[1:] if l.get("chunk_type") == "research_reporter_end"]
        self.assertEqual(len(end), 1)
        payload = json.loads(end[0]["message_chunk"])
        # The chunk carries the server endpoint before the relative URL.
        relative = "/attachment/" + payload["attachment"]
        self.assertRegex(payload["attachment"], r"^[0-9a-z]+$")
        self.assertTrue(payload["url"].endswith(relative), payload["url"])
        status, body, _ = harness.web_request(self.web, "GET", relative, token=self.token)
        self.assertEqual(status, 200, body)
        self.assertIsInstance(body, str)
        return payload, body

    def test_markdown_report(self):
        lines = self.research(self.assistant())
        types = [l["chunk_type"] for l in lines[1:] if l.get("chunk_type", "").startswith("research_")]
        self.assertEqual(types, ORDER)
        payload, text = self.report(lines)
        self.assertEqual(payload["format"], "markdown")
        self.assertEqual(payload["title"], "Alpha Report")
        self.assertTrue(text.startswith("# Alpha Report\n\n## Summary\n\n- "), text[:200])
        self.assertIn("## References\n\n[1] [", text)
        self.assertIn("(https://example.com/alpha)", text)  # the redirect link unwrapped

        session = lines[0]["_id"]
        status, body = self.call("GET", "/chat/%s/_history" % session)
        self.assertEqual(status, 200, body)
        reply = [h["_source"] for h in body["hits"]["hits"] if h["_source"]["type"] == "assistant"][0]
        research = [d for d in reply["details"] if d["type"] == "deep_research"]
        self.assertEqual(len(research), 1, reply["details"])
        self.assertEqual(research[0]["order"], 10)
        self.assertEqual([c["chunk_type"] for c in research[0]["payload"]], ORDER)
        # Stored relative; the history route puts the endpoint before it on the way out.
        self.assertTrue(reply["payload"]["url"].endswith("/attachment/" + payload["attachment"]), reply["payload"])
        self.assertEqual(reply["payload"]["format"], "markdown")

    def test_html_report_in_chinese(self):
        lines = self.research(self.assistant(report_format="html", report_lang="zh-CN"))
        payload, html = self.report(lines)
        self.assertEqual(payload["format"], "html")
        self.assertIn('<a href="https://example.com/x" target="_blank">the site</a>', html)
        self.assertIn('id="part-one"', html)
        self.assertIn(">摘要</h2>", html)
        self.assertIn(">参考文献</h2>", html)

    def test_pdf_without_bytes_fails_and_keeps_the_markdown(self):
        # main() gives ruvo a browser that cannot start, so no PDF is made.
        status, lines = stream_lines(self.web, "/chat/_create?assistant_id=" + self.assistant(report_format="pdf"),
                                     {"message": "alpha " + uuid.uuid4().hex}, self.token)
        self.assertEqual(status, 200)
        end = json.loads(lines[-1]["message_chunk"])
        self.assertEqual(end["reason"], "error", end)
        self.assertIn("PDF generation failed: ", end["error"])
        self.assertNotIn("research_reporter_end", [l.get("chunk_type") for l in lines])
        kept = harness.log_matches(r"report without PDF is kept at (/attachment/[0-9a-z]+)")
        self.assertTrue(kept)
        status, text, _ = harness.web_request(self.web, "GET", kept[-1], token=self.token)
        self.assertEqual(status, 200, text)
        self.assertTrue(text.startswith("# Alpha Report\n\n## Summary\n\n"), text[:200])


def main():
    if DeepResearch.web:
        return 0 if unittest.main(exit=False).result.wasSuccessful() else 1
    if not os.access(harness.BIN, os.X_OK):
        print("ruvo is not built; skipped")
        return 0
    search = subprocess.Popen([sys.executable, WEBSEARCH, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = search.stdout.readline()
        if not line.startswith("listening on "):
            print("websearch stand-in did not start: %r" % line)
            return 1
        host = "http://127.0.0.1:%d" % int(line.split()[-1])
        config = json.dumps({"deep_research": {"search": {"hosts": {"duckduckgo": host}}}})
        env = dict(os.environ, PRESSLEAF_BROWSER="/bin/false")
        return subprocess.call([sys.executable, os.path.join(HERE, "harness.py"), "--setup", "--llm",
                                "--config", config, "--", sys.executable, os.path.abspath(__file__)], env=env)
    finally:
        search.terminate()
        search.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())

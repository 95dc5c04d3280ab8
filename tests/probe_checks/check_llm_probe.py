#!/usr/bin/env python3
"""Drives llm_probe: message and part JSON forms, history text, the user
agent, and the OpenAI-compatible model against the stand-in LLM server
(started here; "{llm}" in arguments is its URL)."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check_probes import ProbeCase, Row, table  # noqa: E402
from llm_peer import PeerCase, peer, staged  # noqa: E402

HUMAN = '[{"role":"human","text":"H"}]'
STREAM = [{"reply": {"raw": ['data: {"choices":[{"delta":{"content":"Hel"}}]}', "", ": keep-alive",
                             'data: {"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]}',
                             'data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,'
                             '"total_tokens":5}}', "data: [DONE]"]}}]
TOOL_DELTAS = [{"reply": {"raw": [
    'data: {"choices":[{"delta":{"tool_calls":[{"id":"c1","type":"function",'
    '"function":{"name":"f","arguments":""}}]}}]}',
    'data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\\"a\\":"}}]}}]}',
    'data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"1}"}}]}}]}',
    'data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]}', "data: [DONE]"]}}]


@table([
    Row("message single text", ["message"], '{"role":"human","text":"hi"}', out='{"role":"human","text":"hi"}'),
    Row("message parts win", ["message"], '{"role":"ai","text":"x","parts":[{"type":"text","text":"y"}]}',
        out='{"role":"ai","text":"y"}'),
    Row("message unknown part", ["message"], '{"role":"h","parts":[{"type":"audio"}]}',
        out="unknown content type: 'audio'", code=1),
    Row("message bad binary", ["message"], '{"role":"h","parts":[{"type":"binary","binary":{"data":"!"}}]}',
        re=r"^failed to decode binary data: ", code=1),
    Row("part tool call without function", ["part", "ToolCall"],
        '{"type":"tool_call","tool_call":{"id":"c","type":"function"}}',
        out='{"type":"tool_call","tool_call":{"function":{"name":"","arguments":""},"id":"c","type":"function"}}'),
    Row("part image any type", ["part", "ImageURLContent"], '{"type":"anything","image_url":{"url":"u"}}',
        out='{"type":"image_url","image_url":{"url":"u"}}'),
    Row("part image numeric type", ["part", "ImageURLContent"], '{"type":7,"image_url":{"url":"u"}}',
        out='missing "type" field in ImageURLContent', code=1),
    Row("part binary bad base64", ["part", "BinaryContent"],
        '{"type":"binary","binary":{"mime_type":"m","data":"A"}}', re=r"^error decoding base64 data: ", code=1),
    Row("buffer", ["buffer", "Human", "AI"],
        '[{"type":"human","content":"Hi"},{"type":"ai","content":"Hello",'
        '"function_call":{"name":"f","arguments":"{}"}}]',
        out='Human: Hi\nAI: Hello {"name":"f","arguments":"{}"}'),
    Row("buffer false generic", ["buffer", "H", "A"], '[{"type":"generic","content":"x"}]',
        out="unexpected chat message type -{Type:generic Content:x}", code=1),
    Row("user agent", ["user-agent"], re=r"^ruvo/devel quillmesh/\S+ gcc/\d+\.\d+\.\d+ \(linux amd64\)\n$"),
    Row("usage", ["openai"], re=r"^usage: ", code=2),
])
class LLMProbeForms(ProbeCase):
    probe = "llm_probe"


@table([
    Row("stream of the usual events", ["openai", "--base-url", "{llm}/v1", "--stream"], staged(HUMAN, STREAM),
        json={"choices": [{"content": "Hello", "stop_reason": "stop", "reasoning_content": "", "func_call": None,
                           "tool_calls": [], "generation_info": {
                               "CompletionAcceptedPredictionTokens": 0, "CompletionAudioTokens": 0,
                               "CompletionReasoningTokens": 0, "CompletionRejectedPredictionTokens": 0,
                               "CompletionTokens": 2, "PromptAudioTokens": 0, "PromptCachedTokens": 0,
                               "PromptTokens": 3, "ReasoningTokens": 0, "ThinkingContent": "",
                               "ThinkingTokens": 0, "TotalTokens": 5}}],
              "chunks": ["Hel", "lo"], "reasoning_chunks": []}),
    Row("tool-call deltas", ["openai", "--base-url", "{llm}/v1", "--stream"], staged(HUMAN, TOOL_DELTAS),
        re=r'"func_call":\{"name":"f","arguments":"\{\\"a\\":1\}"\},"tool_calls":\[\{"id":"c1","type":"function",'
           r'"function":\{"name":"f","arguments":"\{\\"a\\":1\}"\}\}\]'),
    Row("reasoning pieces", ["openai", "--base-url", "{llm}/v1", "--stream-reasoning"],
        staged(HUMAN, [{"reply": {"reasoning": "a b", "content": "c"}}]),
        re=r'"reasoning_content":"a b".*"reasoning_chunks":\["","a ","b","",""\]'),
    Row("70 KiB event", ["openai", "--base-url", "{llm}/v1", "--stream"],
        staged(HUMAN, fault={"path": "chat", "stream": {"long_line": 71680}}),
        out="error reading streaming response: bufio.Scanner: token too long", code=1),
    Row("callback fails on its second call", ["openai", "--base-url", "{llm}/v1", "--stream",
                                              "--fail-callback-at", "2"], staged(HUMAN),
        out="streaming func returned an error: callback failed", code=1),
    Row("401 error body", ["openai", "--base-url", "{llm}/v1"],
        staged(HUMAN, fault={"path": "chat", "status": 401, "body": {"error": {"message": "bad key"}}}),
        out="API returned unexpected status code: 401: bad key", code=1),
    Row("502 HTML", ["openai", "--base-url", "{llm}/v1"],
        staged(HUMAN, fault={"path": "chat", "status": 502, "body": "<html></html>",
                             "content_type": "text/html"}),
        out="API returned unexpected status code: 502", code=1),
    Row("slower than the deadline", ["openai", "--base-url", "{llm}/v1", "--timeout", "200ms"],
        staged(HUMAN, fault={"path": "chat", "status": 200, "body": {}, "delay_ms": 2000}),
        out="request timeout: API call exceeded deadline", code=1),
    Row("closed port", ["openai", "--base-url", "http://127.0.0.1:1/v1"], HUMAN,
        out="network error: failed to reach API server", code=1),
    Row("tool message with two parts", ["openai", "--base-url", "{llm}/v1"],
        '[{"role":"tool","parts":[{"type":"tool_response","tool_response":{"tool_call_id":"a"}},'
        '{"type":"tool_response","tool_response":{"tool_call_id":"b"}}]}]',
        out="expected exactly one part for role tool, got 2", code=1),
    Row("embeddings in list order", ["openai-embed", "--base-url", "{llm}/v1", "a", "b"],
        staged("", [{"match": {"endpoint": "embeddings"}, "reply": {"vectors": [[1, 0], [0, 1]],
                                                                     "indexes": [1, 0]}}]),
        out="[[1,0],[0,1]]\n<nil>"),
    Row("embeddings short answer", ["openai-embed", "--base-url", "{llm}/v1", "a", "b", "c"],
        staged("", [{"match": {"endpoint": "embeddings"}, "reply": {"vectors": [[1], [2]]}}]),
        out="[[1],[2]]\nunexpected length of response", code=1),
])
class LLMProbeOpenAI(PeerCase):
    probe = "llm_probe"


class LLMProbeRequestBody(ProbeCase):
    probe = "llm_probe"

    def test_o1_mini_folds_system_text(self):
        c = peer()
        c.reset()
        self.check_row(Row("o1-mini", ["openai", "--base-url", "http://127.0.0.1:%d/v1" % c.port, "--model",
                                       "o1-mini", "--max-tokens", "500"],
                           '[{"role":"system","text":"S"},{"role":"human","text":"H"}]', re="echo: "))
        body = c.requests()[-1]["body"]
        self.assertEqual(body["messages"], [{"role": "user", "content": [{"text": "S\n\n", "type": "text"},
                                                                          {"text": "H", "type": "text"}]}])
        self.assertEqual(body["max_completion_tokens"], 500)
        self.assertNotIn("temperature", body)
        self.assertEqual(list(body), ["model", "messages", "max_completion_tokens"])


if __name__ == "__main__":
    unittest.main(verbosity=1)

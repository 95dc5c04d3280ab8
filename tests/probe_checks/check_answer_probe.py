#!/usr/bin/env python3
"""Drives answer_probe (the final answer of a reply) against the stand-in LLM
server: the chunks and their shared counter, the stored message and details,
the prompt the model received (from the stand-in's request log), a reply
cancelled mid-stream, and the local-model path."""
import datetime
import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check_probes import ProbeCase, run_probe  # noqa: E402
from llm_peer import peer  # noqa: E402

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]
SENTENCE = re.compile(r"The current time is ([A-Z][a-z]+) (\d\d), (\d{4}) (\d\d):(\d\d)\. Use this value as the "
                      r"authoritative current date and time\. If the user asks about the current date or time, "
                      r"answer directly from this value and ignore earlier conversation turns that claim the "
                      r"current time is unavailable\.$")


def parse(stdout):
    """(chunks as (type, seq, text), message, details as (order, type, value), error)."""
    chunks, details, message, error = [], [], None, None
    for line in stdout.decode("utf-8").splitlines():
        fields = line.split("\t")
        if fields[0] == "message":
            message = json.loads(fields[1])
        elif fields[0] == "detail":
            details.append((int(fields[1]), fields[2], json.loads(fields[3])))
        elif fields[0] == "error":
            error = fields[1]
        else:
            chunks.append((fields[0], int(fields[1]), json.loads(fields[2])))
    return chunks, message, details, error


class AnswerProbe(ProbeCase):
    probe = "answer_probe"

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        from llm_peer import PEER
        if "proc" in PEER:
            PEER.pop("client").close()
            PEER.pop("proc").stop()

    def answer(self, rules, *extra, provider="openai", env=None):
        c = peer()
        c.reset()
        c.script(*rules)
        url = "http://127.0.0.1:%d" % c.port
        run = run_probe(self.probe, ["--llm", url, "--provider", provider, "--query", "Say hello"] + list(extra),
                        env=env)
        return run, c.requests()

    def chat_messages(self, requests):
        chats = [r for r in requests if r["path"].endswith("/chat/completions") or r["path"] == "/api/chat"]
        self.assertEqual(len(chats), 1, requests)
        return chats[0]["body"]["messages"]

    def test_reasoning_and_answer_share_one_counter(self):
        run, requests = self.answer([{"reply": {"reasoning": ["Let me", " think"], "content": ["Hel", "lo", "\n"]}}])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        chunks, message, details, error = parse(run.stdout)
        self.assertEqual(chunks, [("response", 0, ""), ("think", 1, "Let me"), ("think", 2, " think"),
                                  ("response", 3, "Hel"), ("response", 4, "lo"), ("response", 5, "\n")])
        self.assertEqual(message, "Hello\n")
        self.assertEqual(details, [(50, "think", "Let me think")])
        self.assertIsNone(error)
        messages = self.chat_messages(requests)
        self.assertEqual(messages[0]["role"], "system")
        system = messages[0]["content"]
        self.assertTrue(system.startswith("You are a helpful assistant.\n\nThe current time is "), system)
        self.assertRegex(system.split("\n\n", 1)[1], SENTENCE)
        human = messages[1]["content"]
        self.assertEqual(messages[1]["role"], "user")
        self.assertIn("\nConversation:\n</empty>\n", human)
        self.assertIn("The user has provided the following query:\nSay hello\n", human)

    def test_current_time_is_local(self):
        zone = "Asia/Tokyo"
        if not os.path.exists("/usr/share/zoneinfo/" + zone):
            self.skipTest("no zone data for " + zone)
        before = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=9)))
        run, requests = self.answer([{"reply": {"content": "ok"}}], env={"TZ": zone})
        after = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=9)))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        system = self.chat_messages(requests)[0]["content"]
        m = SENTENCE.search(system)
        self.assertIsNotNone(m, system)
        shown = "%s %s, %s %s:%s" % m.groups()
        allowed = {t.strftime("%B %d, %Y %H:%M") for t in (before, after)}
        self.assertIn(MONTHS.index(m.group(1)) + 1, range(1, 13))
        self.assertIn(shown, allowed)

    def test_history_and_references_sections(self):
        with tempfile.TemporaryDirectory() as d:
            history = os.path.join(d, "history")
            references = os.path.join(d, "references")
            with open(history, "w") as f:
                f.write("user: hi\nassistant: hello")
            with open(references, "wb") as f:
                # 8200 bytes of two-byte characters: the section is cut inside one.
                f.write("é".encode("utf-8") * 4100)
            run, requests = self.answer([{"reply": {"content": "ok"}}], "--history", history,
                                        "--references", references)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        human = self.chat_messages(requests)[1]["content"]
        self.assertIn("\nConversation:\nuser: hi\nassistant: hello\n", human)
        section = human[human.index("\nReferences:\n"):human.index("\n\nThe user has provided")]
        self.assertLessEqual(len(section.encode("utf-8")), 8192)
        self.assertGreater(len(section.encode("utf-8")), 8180)
        self.assertNotIn("\ufffd", section)

    def test_cancel_keeps_what_was_received(self):
        run, _ = self.answer([{"reply": {"content": ["Hel", "lo", " there", "\n"]}}], "--cancel-after", "2")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        chunks, message, details, error = parse(run.stdout)
        self.assertEqual(chunks, [("response", 0, ""), ("response", 1, "Hel")])
        self.assertEqual(error, "client disconnected")
        self.assertEqual(message, "Hel")
        self.assertEqual(details, [])

    def test_cancel_during_reasoning(self):
        run, _ = self.answer([{"reply": {"reasoning": ["Let me", " think"], "content": ["Hel", "lo", "\n"]}}],
                             "--cancel-after", "2")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        chunks, message, details, error = parse(run.stdout)
        self.assertEqual(chunks, [("response", 0, ""), ("think", 1, "Let me")])
        self.assertEqual(error, "client disconnected")
        self.assertEqual(message, "")
        # The refused piece was already reasoned, so the details keep it.
        self.assertEqual(details, [(50, "think", "Let me think")])

    def test_local_model_streams_plain_pieces(self):
        run, requests = self.answer([{"reply": {"reasoning": ["hm"], "content": ["Hel", "lo"]}}], provider="ollama")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        chunks, message, details, error = parse(run.stdout)
        self.assertEqual(chunks[0], ("response", 0, ""))
        self.assertTrue(len(chunks) > 1 and all(c[0] == "response" for c in chunks), chunks)
        self.assertEqual([c[1] for c in chunks], list(range(len(chunks))))
        self.assertNotEqual(message, "")
        self.assertEqual(message, "".join(c[2] for c in chunks))
        self.assertIsNone(error)
        messages = self.chat_messages(requests)
        self.assertEqual(messages[0]["role"], "system")

    def test_model_failure_is_returned(self):
        c = peer()
        c.reset()
        c.fault(path="chat", status=500, body={"error": {"message": "boom"}})
        run = run_probe(self.probe, ["--llm", "http://127.0.0.1:%d" % c.port, "--provider", "openai",
                                     "--query", "q"])
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        chunks, message, details, error = parse(run.stdout)
        self.assertEqual(chunks, [("response", 0, "")])
        self.assertEqual(message, "")
        self.assertIsNotNone(error)
        self.assertIn("boom", error)

    def test_usage(self):
        for args in ([], ["--llm", "http://x", "--provider", "claude", "--query", "q"],
                     ["--llm", "http://x", "--provider", "openai"],
                     ["--llm", "http://x", "--provider", "openai", "--query", "q", "--cancel-after", "x"]):
            run = run_probe(self.probe, args)
            self.assertEqual(run.returncode, 2, args)
            self.assertTrue(run.stdout.startswith(b"usage: "), args)


if __name__ == "__main__":
    unittest.main()

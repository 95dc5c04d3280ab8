#!/usr/bin/env python3
"""Drives agent_probe: the two output parsers, and the executor over the
OpenAI-compatible model against the stand-in LLM server ("{llm}" in
arguments is its URL)."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check_probes import ProbeCase, Row, run_probe, table  # noqa: E402
from llm_peer import PeerCase, peer  # noqa: E402


def finish(answer, log):
    return json.dumps({"finish": {"return_values": {"output": answer}, "log": log}}, separators=(",", ":"))


def action(tool, tool_input, log):
    return json.dumps({"action": {"tool": tool, "tool_input": tool_input, "log": log}}, separators=(",", ":"))


INDENTED = "Action: search\n  Action Input: x"
BOTH = "Thought: Do I need to use a tool? Yes\nAction: search\nAction Input: q\nAI: done"


@table([
    Row("no tool needed", ["parse", "conversational"], "Thought: Do I need to use a tool? No\nAI: Hello",
        out=finish(" Hello", "Thought: Do I need to use a tool? No\nAI: Hello")),
    Row("the last AI wins over an action", ["parse", "conversational"], BOTH, out=finish(" done", BOTH)),
    Row("final answer", ["parse", "oneshot"], "Thought: I now know the final answer\nFinal Answer: 4",
        out=finish("4", "Thought: I now know the final answer\nFinal Answer: 4")),
    Row("final answer in other case", ["parse", "oneshot"], "FINAL ANSWER: 4", out=finish("4", "FINAL ANSWER: 4")),
    Row("marker before an action line", ["parse", "oneshot"], "The answer is: 42\nAction: search\nAction Input: x",
        out=action("search", "x", "The answer is: 42\nAction: search\nAction Input: x")),
    Row("indented input one-shot", ["parse", "oneshot"], INDENTED, out=action("search", "x", INDENTED)),
    Row("indented input conversational", ["parse", "conversational"], INDENTED,
        out="unable to parse agent output: " + INDENTED, code=1),
    Row("input over lines", ["parse", "conversational"], "Action: calc\nAction Input:  1 +\n2  ",
        out=action("calc", "1 +\n2", "Action: calc\nAction Input:  1 +\n2  ")),
    Row("nothing to parse", ["parse", "oneshot"], "I am thinking", out="unable to parse agent output: I am thinking",
        code=1),
    Row("usage", ["parse", "other"], re=r"^usage: ", code=2),
])
class AgentParse(ProbeCase):
    probe = "agent_probe"


CALC = "Thought: I need math\nAction: %s\nAction Input: sqrt(16) * 3"
DONE = "Thought: I now know the final answer\nFinal Answer: 12.0"


def collapse(events):
    out = []
    for e in events:
        if not (out and e == out[-1] == "HandleStreamingFunc"):
            out.append(e)
    return out


class AgentRun(PeerCase):
    probe = "agent_probe"

    def run_agent(self, rules, *args, code=0, agent_type="zeroShotReactDescription"):
        c = peer()
        c.reset()
        if rules:
            c.script(*rules)
        res = run_probe(self.probe, ["run", "--base-url", "http://127.0.0.1:%d/v1" % c.port, "--type", agent_type]
                        + list(args) + ["What is sqrt(16) times 3?"])
        out = res.stdout.decode()
        self.assertEqual(res.returncode, code, out + res.stderr.decode())
        return out, [r["body"]["messages"][-1]["content"] for r in c.requests()]

    def test_tool_then_answer(self):
        out, prompts = self.run_agent([{"reply": {"content": CALC % "calculator"}, "times": 1},
                                       {"reply": {"content": DONE}}])
        got = json.loads(out)
        self.assertEqual(got["output"], "12.0")
        self.assertEqual(collapse(got["events"]), [
            "HandleChainStart", "HandleChainStart", "HandleStreamingFunc", "HandleChainEnd", "HandleAgentAction",
            "HandleToolStart", "HandleToolEnd", "HandleChainStart", "HandleStreamingFunc", "HandleChainEnd",
            "HandleAgentFinish", "HandleChainEnd"])
        self.assertEqual(len(prompts), 2)
        self.assertNotIn("Observation:", prompts[0].split("Begin!")[1])
        self.assertIn("\n" + CALC % "calculator" + "\nObservation: 12.0\n", prompts[1])

    def test_tool_names_match_in_any_case(self):
        _, prompts = self.run_agent([{"reply": {"content": CALC % "CALCULATOR"}, "times": 1},
                                     {"reply": {"content": DONE}}])
        self.assertIn("Observation: 12.0", prompts[1])

    def test_unknown_tool_is_an_observation(self):
        out, prompts = self.run_agent([{"reply": {"content": CALC % "Search"}, "times": 1},
                                       {"reply": {"content": DONE}}])
        self.assertEqual(json.loads(out)["output"], "12.0")
        self.assertIn("Observation: Search is not a valid tool, try another one\n", prompts[1])

    def test_never_finishing(self):
        out, prompts = self.run_agent([{"reply": {"content": CALC % "calculator"}}], code=1)
        self.assertEqual(out, "agent not finished before max iterations\n")
        self.assertEqual(len(prompts), 5)
        out, prompts = self.run_agent([{"reply": {"content": CALC % "calculator"}}], "--max-iterations", "2", code=1)
        self.assertEqual(len(prompts), 2)

    def test_unparsable_output(self):
        out, _ = self.run_agent([{"reply": {"content": "I am not sure"}}], code=1)
        self.assertEqual(out, "unable to parse agent output: I am not sure\n")
        out, prompts = self.run_agent([{"reply": {"content": "I am not sure"}, "times": 1},
                                       {"reply": {"content": DONE}}],
                                      "--parser-error-text", "Use the format, please.")
        self.assertEqual(json.loads(out)["output"], "12.0")
        self.assertIn("\n\nObservation: Use the format, please.\n", prompts[1])

    def test_conversational_agent(self):
        out, prompts = self.run_agent([{"reply": {"content": CALC % "calculator"}, "times": 1},
                                       {"reply": {"content": "Thought: Do I need to use a tool? No\nAI: It is 12.0"}}],
                                      agent_type="conversationalReactDescription")
        self.assertEqual(json.loads(out)["output"], " It is 12.0")
        self.assertIn("New input: What is sqrt(16) times 3?\n\nThought:" + CALC % "calculator"
                      + "\nObservation: 12.0\nThought:", prompts[1])

    def test_unknown_agent_type(self):
        out, _ = self.run_agent([], agent_type="chatReactDescription", code=1)
        self.assertEqual(out, "unknown agent type\n")


if __name__ == "__main__":
    unittest.main(verbosity=1)

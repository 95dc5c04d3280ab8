#!/usr/bin/env python3
"""The tool agent against the ruvo binary after first-run setup: an assistant
with an MCP server of type stdio (the npm server-everything, installed under
build/npm/mcp by scripts/install-deps.sh) and the stand-in LLM scripted to
call its "echo" tool. The reply streams a "tools" chunk and stores the tools
details entry; the stdio child's process group is gone once the reply ends.
A deep-think assistant whose intent declines tools streams "query_intent"
and no "tools" chunk.

Run directly, the script starts itself again through
`harness.py --setup --llm`, which hands over RUVO_WEB_URL, RUVO_TOKEN,
ENGINE_URL and LLM_URL. Skipped when ruvo or the MCP server is missing."""
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_chat  # noqa: E402
from test_chat import Stream  # noqa: E402

PLAIN = "tool_agent_e2e_plain"
DEEP = "tool_agent_e2e_deep"
MCP_DIR = os.path.join(os.path.dirname(harness.BIN), "npm", "mcp")
MCP_PACKAGE = "@modelcontextprotocol/server-everything"
INTENT_DECLINES_TOOLS = ("```json\n" + json.dumps({
    "category": "chat", "intent": "greeting", "query": ["hello"], "keyword": [], "suggestion": [],
    "need_plan_tasks": False, "need_call_tools": False, "need_network_search": False}) + "\n```")


def mcp_installed():
    return os.path.isdir(os.path.join(MCP_DIR, "node_modules", "@modelcontextprotocol", "server-everything"))


def marked_processes(mark):
    """(pid, process group) of every process whose environment holds `mark`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark.encode() not in f.read():
                    continue
            found.append((int(entry), os.getpgid(int(entry))))
        except (OSError, ProcessLookupError):
            continue
    return found


def group_members(pgids):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getpgid(int(entry)) in pgids:
                members.append(int(entry))
        except (OSError, ProcessLookupError):
            continue
    return members


def wait_until(check, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.2)
    return check()


class ToolAgent(unittest.TestCase):
    web = os.environ.get("RUVO_WEB_URL", "")
    token = os.environ.get("RUVO_TOKEN", "")
    engine = os.environ.get("ENGINE_URL", "")
    llm = os.environ.get("LLM_URL", "")

    # The helpers of the chat test, over the same environment.
    @classmethod
    def call(cls, method, path, body=None):
        return test_chat.Chat.call_as(cls.token, method, path, body)

    @classmethod
    def script(cls, rules):
        test_chat.Chat.script(rules)

    @classmethod
    def put_assistant(cls, assistant):
        req = urllib.request.Request(cls.engine + "/ruvo_assistant-v2/_doc/%s?refresh=true" % assistant["id"],
                                     data=json.dumps(assistant).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=30).read()

    @classmethod
    def setUpClass(cls):
        status, made = cls.call("POST", "/model_provider/", {
            "name": "standin", "api_type": "openai", "base_url": cls.llm, "api_key": "sk-test", "enabled": True,
            "models": [{"name": "m"}]})
        if status != 200:
            raise RuntimeError("provider: %s %s" % (status, made))
        model = {"provider_id": made["_id"], "name": "m"}
        # Every child of this server carries the mark, so the test can find its process group.
        cls.mark = "TOOL_AGENT_E2E_MARK=" + uuid.uuid4().hex
        status, server = cls.call("POST", "/mcp_server/", {
            "name": "everything", "type": "stdio", "enabled": True,
            "config": {"command": "sh",
                       "args": ["-c", 'cd "$0" && exec npx --no-install %s' % MCP_PACKAGE, MCP_DIR],
                       "env": {cls.mark.split("=")[0]: cls.mark.split("=")[1]}}})
        if status != 200:
            raise RuntimeError("mcp server: %s %s" % (status, server))
        cls.server = server["_id"]
        mcp = {"enabled": True, "ids": [cls.server], "max_iterations": 5}
        cls.put_assistant({"id": PLAIN, "name": "Tools", "type": "simple", "enabled": True,
                           "answering_model": model, "mcp_servers": mcp})
        cls.put_assistant({"id": DEEP, "name": "Thinker", "type": "deep_think", "enabled": True,
                           "answering_model": model, "mcp_servers": mcp,
                           "config": {"intent_analysis_model": model, "pick_tools": True}})

    def new_session(self, assistant):
        lines = Stream(self.web, "/chat/_create?assistant_id=" + assistant,
                       {"message": "hi " + uuid.uuid4().hex}, self.token).rest()
        return lines[0]["_id"]

    def stored_reply(self, session):
        status, body = self.call("GET", "/chat/%s/_history" % session)
        self.assertEqual(status, 200, body)
        replies = [h["_source"] for h in body["hits"]["hits"] if h["_source"]["type"] == "assistant"]
        replies.sort(key=lambda r: r.get("created", ""))
        return replies[-1] if replies else None

    def test_an_mcp_tool_call_streams_a_tools_chunk(self):
        session = self.new_session(PLAIN)
        self.script([
            # The agent's second turn waits, so the test sees the stdio child while it lives.
            {"match": {"prompt": "Observation: Echo: hi"}, "reply": {"content": "AI: done", "first_delay_ms": 1500}},
            {"match": {"prompt": "New input:"},
             "reply": {"content": "Action: echo\nAction Input: {\"message\":\"hi\"}"}},
            {"reply": {"content": "final words"}},
        ])
        stream = Stream(self.web, "/chat/%s/_chat?assistant_id=%s&mcp=true&mcp_servers=%s"
                        % (session, PLAIN, self.server), {"message": "say hi"}, self.token)
        self.assertEqual(stream.status, 200)
        lines, groups = [], set()
        while True:
            line = stream.line()
            if line is None:
                break
            if not isinstance(line, dict):
                continue  # the stored user message comes first
            lines.append(line)
            if line.get("chunk_type") == "tools" and not groups:
                groups = {pgid for _, pgid in marked_processes(self.mark)}
        stream.conn.close()
        self.assertEqual(lines[-1]["chunk_type"], "reply_end", lines[-1])
        self.assertEqual(json.loads(lines[-1]["message_chunk"]), {"reason": "completed"})

        tools = [l for l in lines if l.get("chunk_type") == "tools"]
        self.assertEqual(len(tools), 1, lines)
        self.assertTrue(tools[0]["message_chunk"].startswith("* echo\n\n  Arguments:\n\n  ```json"),
                        tools[0]["message_chunk"])
        call = json.loads(tools[0]["tool_call_message_chunk"])
        self.assertEqual(call["name"], "echo")
        self.assertEqual(call["result"], "Echo: hi")

        reply = self.stored_reply(session)
        self.assertIsNotNone(reply)
        orders = [d["order"] for d in reply["details"]]
        self.assertIn(15, orders, reply["details"])
        entry = [d for d in reply["details"] if d["order"] == 15][0]
        self.assertEqual(entry["type"], "tools")
        self.assertEqual(entry["payload"][0]["name"], "echo")

        # The child ran in a group of its own, and nothing of that group is left.
        self.assertTrue(groups, "the stdio child was not seen while the tool ran")
        self.assertNotIn(os.getpgid(0), groups)
        self.assertTrue(wait_until(lambda: not group_members(groups)), group_members(groups))
        self.assertEqual(marked_processes(self.mark), [])

    def test_deep_think_without_tools_wanted(self):
        session = self.new_session(DEEP)
        self.script([
            {"match": {"prompt": "Network search sources List"}, "reply": {"content": INTENT_DECLINES_TOOLS}},
            {"match": {"prompt": "New input:"},
             "reply": {"content": "Action: echo\nAction Input: {\"message\":\"hi\"}"}},
            {"reply": {"content": "thought it through"}},
        ])
        lines = Stream(self.web, "/chat/%s/_chat?assistant_id=%s&deep_thinking=true&mcp=true&mcp_servers=%s"
                       % (session, DEEP, self.server), {"message": "hello there"}, self.token).rest()
        self.assertEqual(json.loads(lines[-1]["message_chunk"]), {"reason": "completed"}, lines[-1])
        lines = [l for l in lines if isinstance(l, dict)]
        types = [l.get("chunk_type") for l in lines]
        self.assertIn("query_intent", types)
        self.assertNotIn("tools", types)
        answer = "".join(l["message_chunk"] for l in lines if l.get("chunk_type") == "response")
        self.assertEqual(answer, "thought it through")
        self.assertTrue(wait_until(lambda: not marked_processes(self.mark)), marked_processes(self.mark))


def main():
    if not ToolAgent.web:
        if not os.access(harness.BIN, os.X_OK):
            print("ruvo is not built; skipped")
            return 0
        if not mcp_installed():
            print("the MCP server is not installed under %s; skipped" % MCP_DIR)
            return 0
        return subprocess.call([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness.py"),
                                "--setup", "--llm", "--", sys.executable, os.path.abspath(__file__)])
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

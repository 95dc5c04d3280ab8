#!/usr/bin/env python3
"""mcp_probe against the real MCP server (npm server-everything, installed
under the build tree by scripts/install-deps.sh): its tools listed and called
over stdio, SSE and streamable HTTP. The HTTP servers run on free ports in
process groups of their own, ended as groups afterwards."""
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

from check_probes import BUILD, ProbeCase, free_port, peer_skip, run_probe

PEER_DIR = os.path.join(BUILD, "npm", "mcp")
NPX = ["npx", "--no-install", "@modelcontextprotocol/server-everything"]
HAVE_PEER = (shutil.which("npx") is not None and shutil.which("node") is not None
             and os.path.isdir(os.path.join(PEER_DIR, "node_modules", "@modelcontextprotocol", "server-everything")))


def start_server(mode):
    port = free_port()
    proc = subprocess.Popen(NPX + [mode], cwd=PEER_DIR, env=dict(os.environ, PORT=str(port)),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                stop_server(proc)
                raise RuntimeError("the %s server did not start" % mode)
            time.sleep(0.1)


def stop_server(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)
    except ProcessLookupError:
        pass
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


@peer_skip.unless(HAVE_PEER, "node, npx or the MCP test server is not installed (scripts/install-deps.sh)")
class MCPTransports(ProbeCase):
    probe = "mcp_probe"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.servers = []
        try:
            for mode in ("sse", "streamableHttp"):
                cls.servers.append(start_server(mode))
        except Exception:
            cls.tearDownClass()
            raise
        (_, sse_port), (_, http_port) = cls.servers
        cls.transports = {
            "stdio": ["--stdio"] + NPX,
            "sse": ["--sse", "http://127.0.0.1:%d/sse" % sse_port],
            "http": ["--http", "http://127.0.0.1:%d/mcp" % http_port],
        }

    @classmethod
    def tearDownClass(cls):
        for proc, _ in getattr(cls, "servers", []):
            stop_server(proc)
        super().tearDownClass()

    def run_mcp(self, transport, action):
        res = run_probe(self.probe, self.transports[transport] + action, cwd=PEER_DIR)
        return res.returncode, res.stdout.decode("utf-8", "replace"), res.stderr.decode("utf-8", "replace")

    def test_every_transport_lists_and_calls_tools(self):
        rows = [
            # action, check of stdout
            (["list"], lambda out: {"echo", "add"} <= {line.split("\t")[0] for line in out.splitlines()}),
            (["call", "echo", '{"message":"hi"}'], lambda out: out == "Echo: hi\n"),
            (["call", "add", '{"a":2,"b":3}'], lambda out: "5" in out),
        ]
        for transport in ("stdio", "sse", "http"):
            for action, ok in rows:
                code, out, err = self.run_mcp(transport, action)
                where = "%s %r\nstdout: %s\nstderr: %s" % (transport, action, out, err)
                self.assertEqual(code, 0, where)
                self.assertTrue(ok(out), where)

    def test_list_lines_are_name_tab_description(self):
        code, out, err = self.run_mcp("stdio", ["list"])
        self.assertEqual(code, 0, err)
        for line in out.splitlines():
            name, sep, description = line.partition("\t")
            self.assertTrue(name and sep and "\t" not in description, line)

    def test_failures_print_their_text_and_exit_1(self):
        rows = [
            ("stdio", ["call", "echo", "hi"], "unmarshal input: invalid character 'h' looking for beginning of value\n"),
            ("http", ["call", "echo", "[1]"],
             "unmarshal input: json: cannot unmarshal array into Go value of type map[string]interface {}\n"),
            ("sse", ["call", "nosuch", "{}"], "no tool named nosuch\n"),
        ]
        for transport, action, want in rows:
            code, out, err = self.run_mcp(transport, action)
            self.assertEqual((code, out), (1, want), "%s %r: %s" % (transport, action, err))

    def test_unreachable_and_missing_servers_fail(self):
        port = free_port()
        rows = [
            (["--http", "http://127.0.0.1:%d/mcp" % port, "list"], 'initialize: Post "http://127.0.0.1:%d/mcp": ' % port),
            (["--sse", "http://127.0.0.1:%d/sse" % port, "list"],
             'SSE stream closed before the endpoint event: Get "http://127.0.0.1:%d/sse": ' % port),
            (["--stdio", "/nonexistent/mcp-server", "list"], "failed to start /nonexistent/mcp-server: "),
        ]
        for args, prefix in rows:
            res = run_probe(self.probe, args)
            out = res.stdout.decode()
            self.assertEqual(res.returncode, 1, out)
            self.assertTrue(out.startswith(prefix), out)

    def test_usage(self):
        for args in ([], ["list"], ["--sse", "list"], ["--http", "u", "call", "x"], ["--bogus", "u", "list"]):
            self.assertEqual(run_probe(self.probe, args).returncode, 2, args)


if __name__ == "__main__":
    unittest.main()

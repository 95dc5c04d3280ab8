#!/usr/bin/env python3
"""The start script of `make run` (scripts/run.sh, run here without building)
in a fresh directory: it copies the shipped ruvo.yml, starts the try-out
engine and the local text-extraction server, and ruvo answers the console,
first-run setup, the connector list, a chat with the default assistant and
a local-folder datasource whose files are found by keyword. SIGTERM stops
everything with exit code 0; a second start keeps the administrator, the
datasource and the documents; a damaged index file is reported and skipped.

The web and API ports are free ones (RUVO_WEB_BINDING, RUVO_API_BINDING);
the text-extraction server is the one on its default port 9998."""
import http.client
import importlib.util
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import shutil
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import peer_skip  # noqa: E402


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


llm_harness = _load("llm_harness", os.path.join(ROOT, "tests", "peers", "llm", "harness.py"))
tika_harness = _load("tika_harness", os.path.join(ROOT, "tests", "peers", "tika", "harness.py"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "tika"))
import fixtures  # noqa: E402

SCRIPT = os.path.join(ROOT, "scripts", "run.sh")
TRYOUT = ("no search engine configured: using the local try-out engine "
          "(for trying ruvo on one machine, not for production)")
# Every connector type the program registers.
CONNECTORS = {"box", "confluence", "dropbox", "feishu", "gitea", "github", "gitlab", "google_drive", "hugo_site",
              "jira", "lark", "local_fs", "milvus", "mongodb", "mssql", "mysql", "neo4j", "network_drive", "notion",
              "oracle", "postgresql", "rss", "s3", "salesforce", "yuque"}
# One word from inside each file of the folder.
FILES = {"notes.txt": "quokkaword", "readme.md": "wombatword", "page.html": "numbatword", "report.pdf": "dingoword"}
UP_S = 90
STOP_S = 60


def answering(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Run:
    """One scripts/run.sh in its own process group, its output in a file."""

    def __init__(self, run_dir, web_port, api_port, log_path, engine_url=None):
        self.web = "http://127.0.0.1:%d" % web_port
        self.api_port = api_port
        self.log_path = log_path
        self.log = open(log_path, "ab")
        self.start_at = os.path.getsize(log_path)
        env = dict(os.environ, RUVO_BIN=harness.BIN, RUVO_RUN_DIR=run_dir,
                   RUVO_WEB_BINDING="127.0.0.1:%d" % web_port, RUVO_API_BINDING="127.0.0.1:%d" % api_port)
        env.pop("RUVO_ENGINE_URL", None)
        if engine_url:
            env["RUVO_ENGINE_URL"] = engine_url
        self.proc = subprocess.Popen(["sh", SCRIPT], stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, start_new_session=True)

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            f.seek(self.start_at)
            return f.read().decode(errors="replace")

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.2)
        return False

    def engine_port(self):
        marker = "try-out engine at http://127.0.0.1:"
        out = self.output()
        at = out.find(marker)
        return int(out[at + len(marker):].split(",")[0]) if at >= 0 else None

    def stop(self):
        """SIGTERM to the script; its exit code, or None when it hangs."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(STOP_S)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.close()


def chat_lines(web, token, message):
    url = urllib.parse.urlsplit(web)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
    try:
        conn.request("POST", "/chat/_create", json.dumps({"message": message}).encode(),
                     {"Content-Type": "application/json", "Authorization": "Bearer " + token})
        resp = conn.getresponse()
        body = resp.read().decode(errors="replace")
        return resp.status, [json.loads(line) for line in body.splitlines() if line.strip()]
    finally:
        conn.close()


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class TryoutRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in tika_harness.missing_tools() if t in ("pdfinfo", "pdftotext")]
        if missing:
            peer_skip.missing("not installed: %s (scripts/install-deps.sh)" % ", ".join(missing))

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="ruvo_e2e_tryout_")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.run_dir = os.path.join(self.top, "run")
        self.log_path = os.path.join(self.top, "run.log")
        self.web_port, self.api_port = harness.free_port(), harness.free_port()
        self.llm = llm_harness.LLMProcess()
        self.addCleanup(self.llm.stop)
        self.folder = os.path.join(self.top, "docs")
        os.makedirs(self.folder)
        for name, word in FILES.items():
            path = os.path.join(self.folder, name)
            if name.endswith(".pdf"):
                with open(path, "wb") as f:
                    f.write(fixtures.make_pdf([(["Quarterly", word], None)]))
            elif name.endswith(".html"):
                with open(path, "w") as f:
                    f.write("<html><body><h1>Animals</h1><p>The %s lives here.</p></body></html>" % word)
            else:
                with open(path, "w") as f:
                    f.write("# Animals\n\nThe %s lives here.\n" % word)

    def start(self, engine_url=None):
        run = Run(self.run_dir, self.web_port, self.api_port, self.log_path, engine_url)
        self.addCleanup(run.close)
        self.assertTrue(run.wait_for(harness.UP, UP_S), run.output()[-5000:])
        return run

    def call(self, method, path, body=None, token=None, web=None):
        return harness.web_request(web or "http://127.0.0.1:%d" % self.web_port, method, path, body, token=token)

    def ok(self, method, path, body=None, token=None):
        status, reply, _ = self.call(method, path, body, token)
        self.assertEqual(status, 200, "%s %s: %s" % (method, path, reply))
        return reply

    def login(self):
        reply = self.ok("POST", "/account/login", {"email": harness.SETUP_ADMIN["email"],
                                                   "password": harness.SETUP_ADMIN["password"]})
        return reply["access_token"]

    def wait_found(self, token, words, timeout=120):
        """The words that /query/_search finds (by keyword), polling until all are found or time is up."""
        found = set()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and found != set(words):
            for word in set(words) - found:
                status, body, _ = self.call("GET", "/query/_search?query=" + word, token=token)
                if status == 200 and body.get("hits", {}).get("hits"):
                    found.add(word)
            time.sleep(1)
        return found

    def stop_cleanly(self, run):
        engine_port = run.engine_port()
        self.assertEqual(run.stop(), 0, run.output()[-5000:])
        out = run.output()
        # ruvo stopped before its peers.
        self.assertLess(out.index("ruvo now terminated."), out.index("ruvo has stopped: stopping the local peers"))
        for port in (self.web_port, self.api_port, engine_port):
            self.assertFalse(answering(port), "port %d still answers" % port)
        return out

    def test_the_whole_road_and_a_second_start(self):
        run = self.start()
        first = run.output()
        self.assertIn(TRYOUT, first)
        self.assertIn("console: http://127.0.0.1:%d/" % self.web_port, first)
        self.assertIn("API: http://127.0.0.1:%d/" % self.api_port, first)
        # The widget wrapper templates come from the configuration directory the script passes.
        self.assertNotIn("failed to read widget wrapper", first)
        self.assertTrue(os.path.isfile(os.path.join(self.run_dir, "ruvo.yml")))
        # config/ is read from the source tree, nothing copied.
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "config")))

        # The console at the web root.
        status, page, headers = self.call("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers.get("Content-Type", ""))
        self.assertIn("<html", page.lower())

        # Setup, a default model on the stand-in LLM.
        self.ok("POST", "/setup/_initialize", harness.SETUP_ADMIN)
        token = self.login()
        self.ok("POST", "/setup/_initialize/default_model", {"language_model": {
            "model_provider": {"name": "stand-in", "base_url": self.llm.url, "api_type": "openai"},
            "model": {"id": "m"}, "api_token": "sk-test"}}, token)

        # Every list route answers an empty list rather than an engine error.
        for path in ("/datasource/_search", "/integration/_search", "/mcp_server/_search"):
            reply = self.ok("GET", path, token=token)
            self.assertEqual(reply["hits"]["hits"], [], "%s: %s" % (path, reply))

        connectors = self.ok("GET", "/connector/_search?size=100", token=token)["hits"]["hits"]
        self.assertEqual({h["_id"] for h in connectors}, CONNECTORS)
        for hit in connectors:
            source = hit["_source"]
            self.assertEqual(source["icon"], "/assets/icons/connector/%s/icon.svg" % hit["_id"])
            self.assertEqual(source["processor"]["name"], hit["_id"])
            self.assertTrue(source["name"] and source["category"] and source["description"], source)
            # The description of the settings reaches the form unmasked.
            self.assertIsInstance(source["config"]["fields"], list)
            self.assertNotIn("***", json.dumps(source))
        s3 = {f["name"]: f for h in connectors if h["_id"] == "s3" for f in h["_source"]["config"]["fields"]}
        self.assertTrue(s3["secret_access_key"]["sensitive"])

        # A chat that names no assistant gets the default one, answering through the default model.
        status, lines = chat_lines(run.web, token, "hello there")
        self.assertEqual(status, 200, lines)
        answer = "".join(l.get("message_chunk", "") for l in lines if l.get("chunk_type") == "response")
        self.assertIn("echo:", answer, lines)
        self.assertIn("hello there", answer)
        self.assertEqual(lines[-1]["chunk_type"], "reply_end", lines[-1])

        # A local folder through the shipped pipelines into the index.
        made = self.ok("POST", "/datasource/", {
            "name": "animals", "type": "connector", "enabled": True,
            "connector": {"id": "local_fs", "config": {"paths": [self.folder]}},
            "sync": {"enabled": True, "interval": "1h"}}, token)
        ds_id = made["_id"]
        self.assertEqual(self.wait_found(token, FILES.values()), set(FILES.values()), run.output()[-5000:])

        self.stop_cleanly(run)
        self.assertFalse(answering(9998) and "local text-extraction server" in first,
                         "the local text-extraction server still answers")

        # A second start keeps the administrator, the datasource and the documents.
        run = self.start()
        token = self.login()
        hits = self.ok("GET", "/datasource/_search", token=token)["hits"]["hits"]
        self.assertEqual([h["_id"] for h in hits], [ds_id])
        self.assertEqual(self.wait_found(token, FILES.values(), 30), set(FILES.values()))
        self.stop_cleanly(run)

        # A truncated index file is reported by name; the other indexes still load.
        data = os.path.join(self.run_dir, "engine")
        damaged = [n for n in os.listdir(data) if n.endswith(".json") and "session" in n]
        self.assertEqual(len(damaged), 1, os.listdir(data))
        path = os.path.join(data, damaged[0])
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) // 2)
        run = self.start()
        self.assertIn("damaged index file %s skipped" % path, run.output())
        token = self.login()
        self.assertEqual(self.wait_found(token, FILES.values(), 30), set(FILES.values()))

        # A killed script takes ruvo and the peers with it.
        engine_port = run.engine_port()
        os.kill(run.proc.pid, signal.SIGKILL)
        run.proc.wait()
        deadline = time.monotonic() + STOP_S
        while time.monotonic() < deadline and any(answering(p) for p in (self.web_port, engine_port)):
            time.sleep(0.2)
        self.assertFalse(answering(self.web_port) or answering(engine_port))

    def test_with_a_cluster_configured_no_tryout_peer_starts(self):
        engine = harness._peer_harness("engine").EngineProcess("es8")
        self.addCleanup(engine.stop)
        run = self.start("http://127.0.0.1:%d" % engine.port)
        out = run.output()
        self.assertNotIn(TRYOUT, out)
        self.assertNotIn("local text-extraction server", out)
        self.assertEqual(self.call("GET", "/")[0], 200)
        self.assertEqual(run.stop(), 0, run.output()[-5000:])
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "engine")))


class RunHelp(unittest.TestCase):
    def test_help_prints_usage_and_starts_nothing(self):
        for flag in ("--help", "-h"):
            with tempfile.TemporaryDirectory(prefix="ruvo_run_help_") as run_dir:
                env = dict(os.environ, RUVO_RUN_DIR=os.path.join(run_dir, "run"))
                r = subprocess.run(["sh", SCRIPT, flag], env=env, capture_output=True, text=True, timeout=30,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 0, flag + ": " + r.stdout + r.stderr)
                self.assertIn("scripts/run.sh [RUVO FLAGS...]", r.stdout, flag)
                self.assertNotIn("try-out engine (for", r.stdout, flag)
                self.assertEqual(os.listdir(run_dir), [], flag + ": nothing is written")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The extension store against the ruvo binary and the stand-in engine,
after first-run setup: client extensions packed from a repository folder,
and server-extension templates installed from this server's catalogue or
from a second ruvo serving its own."""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00"
ASSETS = "http://assets.test"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(content, bytes) else "w") as f:
        f.write(content)


def make_repository(root):
    write(os.path.join(root, "acme", "developer.json"), json.dumps({"name": "ACME Inc", "avatar": "me.png"}))
    write(os.path.join(root, "acme", "assets", "plugin.json"), json.dumps({"name": "not an extension"}))
    write(os.path.join(root, "acme", "notes.txt"), "a plain file")
    tool = os.path.join(root, "acme", "My Tool-X")
    write(os.path.join(tool, "plugin.json"), json.dumps({
        "name": "My Tool", "type": "extension", "icon": "icon.png", "version": {"number": "1.2"},
        "screenshots": [{"title": "shot", "url": "https://cdn.test/s.png"}]}))
    write(os.path.join(tool, "assets", "icon.png"), PNG)
    write(os.path.join(root, "acme", "bare", "plugin.json"), json.dumps({"name": "Bare", "type": "command"}))
    write(os.path.join(root, "acme", "broken", "plugin.json"), "{not json")
    write(os.path.join(root, "acme", "escape", "plugin.json"),
          json.dumps({"name": "Escape", "type": "extension", "version": {"number": "../../../x"}}))
    os.makedirs(os.path.join(root, "acme", "empty"))
    os.makedirs(os.path.join(root, "solo"))


def template(folder, body, files=None):
    write(os.path.join(folder, "plugin.json"), body if isinstance(body, str) else json.dumps(body))
    for name, content in (files or {}).items():
        write(os.path.join(folder, name), content)


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Store(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ruvo_e2e_store_")
        cls.repo = os.path.join(cls.tmp, "repo")
        cls.packages = os.path.join(cls.tmp, "packages")
        make_repository(cls.repo)
        cls.peers = harness.Peers("es8")
        extra = {"store": {"extension": {"enabled": True, "repo_path": cls.repo, "package_path": cls.packages,
                                         "base_url": ASSETS, "package_base_url": "/packages"}},
                 "ruvo": {"server": {"store": {"enabled": True}}}}
        cls.ruvo = harness.Ruvo(settings=cls.peers.settings([harness.SETUP_CONFIG, extra]), env=cls.peers.env())
        if not cls.ruvo.wait_up():
            cls.ruvo.close()
            cls.peers.close()
            raise RuntimeError(cls.ruvo.tail())
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        cls.token = harness.setup_and_login(cls.web)
        cls.peer, cls.peer_url = harness.start_peer(cls.peers, [harness.SETUP_CONFIG])
        cls.peer_token = harness.setup_and_login(cls.peer_url)
        cls.templates = os.path.join(cls.ruvo.workdir, "config", "store")

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()
        cls.ruvo.close()
        cls.peers.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, method, path, body=None, token=True, base=None):
        if token and base == self.peer_url:
            token = self.peer_token
        elif token:
            token = self.token
        return harness.web_request(base or self.web, method, path, body, token=token or None)

    def ok(self, method, path, body=None, **kwargs):
        status, reply, _ = self.call(method, path, body, **kwargs)
        self.assertEqual(status, 200, "%s %s: %s" % (method, path, reply))
        return reply

    # ---- client extensions ----

    def reindex_extensions(self, query=""):
        status, reply, _ = self.call("POST", "/store/extension/_reindex" + query)
        self.assertEqual((status, reply), (200, ""), self.ruvo.tail())

    def test_client_extensions_are_indexed_and_packed(self):
        self.reindex_extensions()
        ext_id = md5("acme_My Tool-X")
        package = os.path.join(self.packages, "acme", ext_id, "my-tool_x-1.2.zip")
        self.assertTrue(os.path.isfile(package), os.listdir(self.packages))
        packed = json.loads(subprocess.check_output(["unzip", "-p", package, "plugin.json"]))
        self.assertEqual(packed["id"], ext_id)
        self.assertEqual(subprocess.check_output(["unzip", "-p", package, "assets/icon.png"]), PNG)

        status, reply, _ = self.call("GET", "/store/extension/" + ext_id, token=False)
        self.assertEqual(status, 200, reply)
        source = reply["_source"]
        self.assertEqual(source["icon"], ASSETS + "/extensions/acme/My Tool-X/assets/icon.png")
        self.assertEqual(source["screenshots"][0]["url"], "https://cdn.test/s.png")
        self.assertEqual(source["developer"]["avatar"], ASSETS + "/extensions/acme/assets/me.png")
        self.assertEqual(source["url"]["download"], ASSETS + "/packages/acme/%s/my-tool_x-1.2.zip" % ext_id)
        self.assertTrue(source["url"]["code"].endswith("/acme/My Tool-X"), source["url"]["code"])

        bare = md5("acme_bare")
        self.assertTrue(os.path.isfile(os.path.join(self.packages, "acme", bare, "bare-0.1.zip")))
        self.assertEqual(self.ok("GET", "/store/extension/" + bare, token=False)["_source"]["version"]["number"], "0.1")
        for name in ("assets", "notes.txt", "broken", "empty", "escape"):
            status, reply, _ = self.call("GET", "/store/extension/" + md5("acme_" + name), token=False)
            self.assertEqual((status, reply.get("result")), (404, "not_found"), name)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "x.zip")))

        dev = self.ok("GET", "/store/developer/acme", token=False)["_source"]
        self.assertEqual((dev["id"], dev["name"], dev["avatar"]), ("acme", "ACME Inc", "me.png"))
        solo = self.ok("GET", "/store/developer/solo", token=False)["_source"]
        self.assertEqual((solo["id"], solo["name"]), ("solo", "solo"))

    def test_reads_and_downloads_count(self):
        self.reindex_extensions("?reset_stats=TRUE")
        ext_id = md5("acme_My Tool-X")
        first = self.ok("GET", "/store/extension/" + ext_id, token=False)["_source"]
        second = self.ok("GET", "/store/extension/" + ext_id, token=False)["_source"]
        self.assertEqual(second["stats"]["views"], first["stats"]["views"] + 1)
        self.assertEqual(first["stats"]["views"], 1, "reset_stats starts the counters at zero")
        self.assertEqual(second["updated"], first["updated"])
        status, _, headers = self.call("GET", "/store/extension/%s/_download" % ext_id, token=False)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], first["url"]["download"])
        third = self.ok("GET", "/store/extension/" + ext_id, token=False)["_source"]
        self.assertEqual(third["stats"]["installs"], first["stats"]["installs"] + 1)
        status, reply, _ = self.call("GET", "/store/extension/missing/_download", token=False)
        self.assertEqual((status, reply["result"]), (404, "not_found"))

    def test_search_runs_with_fuzziness_four(self):
        self.reindex_extensions()
        status, reply, _ = self.call("GET", "/store/extension/_search?query=tool&fuzziness=0", token=False)
        self.assertEqual(status, 200, reply)
        searches = [r["body"] for r in self.peers.requests()
                    if r.get("path", "").endswith("ruvo_extension/_search") and '"tool"' in r.get("body", "")]
        self.assertTrue(searches, "no search reached the engine")
        clauses = json.loads(searches[-1])["query"]["bool"]["should"]
        self.assertIn("fuzzy", [next(iter(c)) for c in clauses])

    def test_reindex_refused_when_disabled(self):
        status, reply, _ = self.call("POST", "/store/extension/_reindex", base=self.peer_url)
        self.assertEqual(status, 500)
        self.assertIn("extension disabled", json.dumps(reply))

    # ---- server extensions ----

    def reindex_servers(self, expect=200):
        status, reply, _ = self.call("POST", "/store/server/_reindex")
        self.assertEqual(status, expect, "%s %s" % (reply, self.ruvo.tail()))
        return reply

    def test_server_templates_are_indexed(self):
        folder = os.path.join(self.templates, "assistant", "acme", "hidden")
        template(folder, {"name": "Hidden", "type": "assistant", "visible": False, "enabled": False,
                          "screenshots": [{"url": "/assets/s.png"}, {"url": "/assets/missing.png"}]},
                 {"assets/s.png": PNG})
        reply = self.reindex_servers()
        count = sum(1 for _, _, files in os.walk(self.templates) if "plugin.json" in files)
        self.assertEqual((reply["success"], reply["count"]), (True, count))
        got = self.ok("GET", "/store/server/" + md5("Hidden_assistant"), token=False)["_source"]
        self.assertEqual((got["visible"], got["enabled"]), (True, True))
        self.assertEqual(got["screenshots"][0]["url"], "data:image/png;base64," + base64.b64encode(PNG).decode())
        self.assertEqual(got["screenshots"][1]["url"], "/assets/missing.png")
        found = self.ok("GET", "/store/server/_search?query=Hidden", token=False)
        self.assertNotIn("_shards", found)

    def test_one_invalid_template_stores_nothing(self):
        fresh = os.path.join(self.templates, "aaa", "acme", "fresh")
        bad = os.path.join(self.templates, "zzz", "acme", "bad")
        template(fresh, {"name": "Fresh", "type": "mcp"})
        template(bad, "{oops")
        try:
            status, reply, _ = self.call("POST", "/store/server/_reindex")
            self.assertEqual(status, 500, reply)
            self.assertIn("failed to generate server extensions from template: ", json.dumps(reply))
            status, _, _ = self.call("GET", "/store/server/" + md5("Fresh_mcp"), token=False)
            self.assertEqual(status, 404)
        finally:
            shutil.rmtree(os.path.dirname(os.path.dirname(fresh)))
            shutil.rmtree(os.path.dirname(os.path.dirname(bad)))

    def test_install_from_the_local_catalogue(self):
        template(os.path.join(self.templates, "llm-provider", "acme", "acme"),
                 {"name": "Acme LLM", "type": "llm-provider",
                  "payload": {"name": "Acme", "api_type": "openai", "builtin": True}})
        template(os.path.join(self.templates, "widget", "acme", "w"), {"name": "W", "type": "widget"})
        self.reindex_servers()
        tpl = md5("Acme LLM_llm-provider")
        reply = self.ok("POST", "/store/server/%s/_install" % tpl)
        match = re.fullmatch(r"/model-provider/edit/(.+)", reply["redirect_url"])
        self.assertTrue(reply["acknowledged"] and match, reply)
        provider = self.ok("GET", "/model_provider/" + match.group(1))["_source"]
        self.assertRegex(provider["name"], r"^Acme-[a-z0-9]{6}$")
        self.assertFalse(provider["builtin"])
        again = self.ok("POST", "/store/server/%s/_install" % tpl)
        other = self.ok("GET", "/model_provider/" + again["redirect_url"].rsplit("/", 1)[1])["_source"]
        self.assertRegex(other["name"], r"^Acme-[a-z0-9]{6}$")
        stored = self.ok("GET", "/store/server/" + tpl, token=False)["_source"]
        self.assertEqual(stored["payload"]["name"], "Acme")
        self.assertEqual(stored["stats"]["installs"], 2)

        status, reply, _ = self.call("POST", "/store/server/%s/_install" % md5("W_widget"))
        self.assertEqual(status, 400)
        self.assertIn("unsupported extension type: widget", json.dumps(reply))
        status, reply, _ = self.call("POST", "/store/server/%s/_install" % md5("Acme LLM_llm-provider"), token=False)
        self.assertEqual(status, 401, reply)

    def installer(self, endpoint, name):
        """A third ruvo that is no catalogue and installs from `endpoint`; (Ruvo, web URL, token)."""
        ruvo, url = harness.start_peer(
            self.peers, [harness.SETUP_CONFIG, {"ruvo": {"server": {"store": {"enabled": False, "endpoint": endpoint}}}}],
            name)
        try:
            return ruvo, url, harness.setup_and_login(url)
        except Exception:
            ruvo.close()
            raise

    def test_install_from_a_remote_catalogue(self):
        peer_templates = os.path.join(self.peer.workdir, "config", "store")
        template(os.path.join(peer_templates, "mcp", "acme", "remote"),
                 {"name": "Remote MCP", "type": "mcp", "payload": {"name": "Remote", "type": "sse",
                                                                    "config": {"url": "http://127.0.0.1:1/sse"}}})
        template(os.path.join(peer_templates, "mcp", "acme", "local-cmd"),
                 {"name": "Cmd", "type": "mcp", "payload": {"name": "Cmd", "type": "stdio",
                                                             "config": {"command": "touch"}}})
        status, reply, _ = self.call("POST", "/store/server/_reindex", base=self.peer_url)
        self.assertEqual(status, 200, "%s %s" % (reply, self.peer.tail()))
        ruvo, url, token = self.installer(" %s " % self.peer_url, "inst")
        try:
            def install(ext_id):
                return harness.web_request(url, "POST", "/store/server/%s/_install" % ext_id, token=token)[:2]
            status, reply = install(md5("Remote MCP_mcp"))
            self.assertEqual(status, 200, "%s %s" % (reply, ruvo.tail()))
            match = re.fullmatch(r"/mcp-server/edit/(.+)", reply["redirect_url"])
            self.assertTrue(match, reply)
            status, server = harness.web_request(url, "GET", "/mcp_server/" + match.group(1), token=token)[:2]
            self.assertEqual(status, 200, server)
            self.assertRegex(server["_source"]["name"], r"^Remote-[a-z0-9]{6}$")
            # The installer keeps a local copy of the template with its install counted.
            status, copy = harness.web_request(url, "GET", "/store/server/" + md5("Remote MCP_mcp"))[:2]
            self.assertEqual((status, copy["_source"]["stats"]["installs"]), (200, 1), copy)

            status, reply = install("nope")
            self.assertEqual(status, 500)
            self.assertIn("failed to fetch extension from store, status code: 404", json.dumps(reply))
            status, reply = install(md5("Cmd_mcp"))
            self.assertEqual(status, 400)
            self.assertIn("stdio MCP servers cannot be installed from a remote store", json.dumps(reply))
        finally:
            ruvo.close()

        ruvo, url, token = self.installer("", "bare")
        try:
            status, reply = harness.web_request(url, "POST", "/store/server/x/_install", token=token)[:2]
            self.assertEqual(status, 500)
            self.assertIn("invalid store endpoint URL: no store endpoint configured", json.dumps(reply))
        finally:
            ruvo.close()

if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The management routes against the ruvo binary and the stand-in engine,
after first-run setup: server settings, provider information and icons,
connectors, datasources, model providers and MCP servers."""
import base64
import json
import os
import shutil
import sys
import threading
import unittest
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00"


class ImageHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.endswith(".png"):
            body, kind = PNG, "image/png"
        else:
            body, kind = b'{"not":"an image"}', "application/json"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_ruvo(peers, extra=(), workdir=None):
    ruvo = harness.Ruvo(settings=peers.settings([harness.SETUP_CONFIG] + list(extra)), env=peers.env(),
                        workdir=workdir)
    if not ruvo.wait_up():
        ruvo.close()
        raise RuntimeError(ruvo.tail())
    return ruvo


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Management(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.images = ThreadingHTTPServer(("127.0.0.1", 0), ImageHandler)
        threading.Thread(target=cls.images.serve_forever, daemon=True).start()
        cls.image_url = "http://127.0.0.1:%d" % cls.images.server_address[1]
        cls.peers = harness.Peers("es8")
        cls.ui = harness.tempfile.mkdtemp(prefix="ruvo_e2e_ui_")
        icons = os.path.join(cls.ui, "assets", "icons", "brands")
        os.makedirs(icons)
        for name in ("Logo.PNG", ".hidden.png", "a.txt"):
            with open(os.path.join(icons, name), "wb") as f:
                f.write(PNG)
        extra = {"web": {"ui": {"path": cls.ui}}, "ruvo": {"server": {"encode_icon_to_base64": True}}}
        cls.ruvo = start_ruvo(cls.peers, [extra])
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        cls.token = harness.setup_and_login(cls.web)

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()
        cls.images.shutdown()
        shutil.rmtree(cls.ui, ignore_errors=True)

    def call(self, method, path, body=None, token=True, **kwargs):
        return harness.web_request(self.web, method, path, body, token=self.token if token else None, **kwargs)

    def ok(self, method, path, body=None, **kwargs):
        status, reply, _ = self.call(method, path, body, **kwargs)
        self.assertEqual(status, 200, "%s %s: %s" % (method, path, reply))
        return reply

    def engine_source(self, index, doc_id):
        url = "%s/ruvo_%s-v2/_doc/%s" % (self.peers.engine_url, index, doc_id)
        with urllib.request.urlopen(url, timeout=30) as r:
            return json.load(r)["_source"]

    def engine_put(self, index, doc_id, source):
        harness.engine_put(self.peers.engine_url, index, doc_id, source)

    def hits(self, reply):
        return reply["hits"]["hits"]

    # ---- settings, provider information, icons ----

    def test_settings_merge_the_named_keys_and_hide_secrets(self):
        self.ok("PUT", "/settings", {"server": {"name": "a", "endpoint": "http://e.test"}})
        self.ok("PUT", "/settings", {"server": {"name": "b"}})
        settings = self.ok("GET", "/settings")
        self.assertEqual(settings["server"]["name"], "b")
        self.assertEqual(settings["server"]["endpoint"], "http://e.test")

        def keys(v):
            if isinstance(v, dict):
                for k, x in v.items():
                    yield k
                    yield from keys(x)
            elif isinstance(v, list):
                for x in v:
                    yield from keys(x)
        for key in keys(settings):
            self.assertNotIn(key, ("password", "token", "secret"))

    def test_settings_refuse_a_non_language_answering_model_and_a_bad_language(self):
        provider = self.ok("POST", "/model_provider/", {"name": "emb", "models": [{"name": "e", "type": "embedding"}]})
        before = self.ok("GET", "/settings")
        status, reply, _ = self.call("PUT", "/settings", {"default_model": {
            "answering_model": {"provider_id": provider["_id"], "id": "e"}}})
        self.assertEqual(status, 400, reply)
        self.assertEqual(reply["error"]["reason"],
                         'answering_model: model "e" must be a language model, got "embedding"')
        self.assertEqual(self.ok("GET", "/settings").get("default_model"), before.get("default_model"))
        status, reply, _ = self.call("PUT", "/settings", {"document_processing": {"llm_generation_language": "x_y!"}})
        self.assertEqual(status, 400, reply)
        self.assertIn('invalid llm_generation_language "x_y!"', reply["error"]["reason"])

    def test_provider_info_stats_follow_the_login(self):
        status, info, _ = self.call("GET", "/provider/_info", token=False)
        self.assertEqual(status, 200, info)
        self.assertEqual(info["stats"], {})
        self.assertIn("status", info["health"])
        self.assertNotIn("services", info["health"])
        info = self.ok("GET", "/provider/_info")
        self.assertIn("assistant_count", info["stats"])

    def test_icons_list_files_then_glyphs(self):
        icons = self.ok("GET", "/icons/list", token=False)
        self.assertEqual(icons[0], {"name": "Logo.PNG", "category": "brands",
                                    "path": "/assets/icons/brands/Logo.PNG", "source": "icons"})
        self.assertEqual(len(icons), 139)
        self.assertTrue(all(i["source"] == "fonts" and i["category"] == "" for i in icons[1:]))

    # ---- connectors ----

    def test_connector_builtin_and_oauth_rules(self):
        created = self.ok("POST", "/connector/", {"name": "c", "builtin": True, "oauth_connect_implemented": True})
        cid = created["_id"]
        status, reply, _ = self.call("DELETE", "/connector/" + cid)
        self.assertEqual(status, 403, reply)
        self.assertEqual(reply["error"]["reason"], "builtin connector cannot be deleted")
        self.ok("PUT", "/connector/" + cid, {"name": "c2", "builtin": False})
        got = self.ok("GET", "/connector/" + cid)["_source"]
        self.assertTrue(got["builtin"])
        self.assertTrue(got["oauth_connect_implemented"])
        self.assertEqual(got["name"], "c2")
        self.ok("PUT", "/connector/" + cid + "?replace=true", {"name": "c3"})
        self.assertFalse(self.ok("GET", "/connector/" + cid)["_source"]["builtin"])
        self.ok("DELETE", "/connector/" + cid)
        status, reply, _ = self.call("DELETE", "/connector/" + cid)
        self.assertEqual(status, 404, reply)

    def test_connector_config_secrets_read_masked_and_survive_a_round_trip(self):
        cid = self.ok("POST", "/connector/", {"name": "s", "config": {"client_secret": "cs", "host": "h"}})["_id"]
        got = self.ok("GET", "/connector/" + cid)["_source"]
        self.assertEqual(got["config"], {"client_secret": "***", "host": "h"})
        got["config"]["host"] = "h2"
        self.ok("PUT", "/connector/" + cid, got)
        stored = self.engine_source("connector", cid)
        self.assertEqual(stored["config"], {"client_secret": "cs", "host": "h2"})

    def test_connector_search_embeds_icons(self):
        self.ok("PUT", "/settings", {"server": {"endpoint": self.image_url}})
        icon_json = self.image_url + "/meta.json"
        cid = self.ok("POST", "/connector/", {"name": "iconic", "icon": "main",
                                              "assets": {"icons": {"main": "/a.png", "other": icon_json}}})["_id"]
        reply = self.ok("POST", "/connector/_search", {"query": {"term": {"id": cid}}})
        source = [h["_source"] for h in self.hits(reply) if h["_id"] == cid][0]
        self.assertTrue(source["assets"]["icons"]["main"].startswith("data:image/png;base64,"), source)
        self.assertEqual(source["icon"], source["assets"]["icons"]["main"])
        self.assertEqual(base64.b64decode(source["icon"].split(",", 1)[1]), PNG)
        self.assertEqual(source["assets"]["icons"]["other"], icon_json)

    def test_search_body_refuses_global_aggregations(self):
        status, reply, _ = self.call("POST", "/connector/_search", {"aggs": {"everything": {"global": {}}}})
        self.assertEqual(status, 400, reply)
        self.assertEqual(reply["error"]["reason"], "aggregation [everything] is not allowed")

    # ---- datasources ----

    def new_datasource(self, name, **extra):
        cid = self.ok("POST", "/connector/", {"name": "for-" + name})["_id"]
        body = {"type": "connector", "name": name, "enabled": True, "connector": {"id": cid, "config": {"password": "pw"}}}
        body.update(extra)
        return self.ok("POST", "/datasource/", body)["_id"]

    def test_datasource_creation_checks(self):
        status, reply, _ = self.call("POST", "/datasource/", {"type": "x", "name": "n"})
        self.assertEqual(status, 500, reply)
        self.assertEqual(reply["error"]["reason"], 'invalid datasource: "type" is "x", it must be "connector"')
        status, reply, _ = self.call("POST", "/datasource/", {"type": "connector", "connector": {"id": "nope"}})
        self.assertEqual(status, 500, reply)
        self.assertIn("invalid connector", reply["error"]["reason"])

    def test_datasource_search_hides_config_and_follows_the_integration(self):
        one = self.new_datasource("one")
        two = self.new_datasource("two")
        ids = {h["_id"] for h in self.hits(self.ok("GET", "/datasource/_search?size=100"))}
        self.assertTrue({one, two} <= ids)
        for hit in self.hits(self.ok("GET", "/datasource/_search?size=100")):
            self.assertNotIn("config", hit["_source"].get("connector", {}))
        self.engine_put("integration", "int1", {"id": "int1", "name": "w", "enabled": True,
                                                "enabled_module": {"search": {"enabled": True, "datasource": [one]}}})
        reply = self.ok("GET", "/datasource/_search?size=100", headers={"APP-INTEGRATION-ID": "int1"})
        self.assertEqual([h["_id"] for h in self.hits(reply)], [one])
        reply = self.ok("GET", "/datasource/_search?size=100", headers={"APP-INTEGRATION-ID": "unknown"})
        self.assertEqual(self.hits(reply), [])
        self.assertEqual(self.ok("GET", "/datasource/" + one)["_source"]["connector"]["config"], {"password": "***"})

    def test_pushed_documents_and_delete(self):
        ds = self.new_datasource("push")
        created = self.ok("POST", "/datasource/%s/_doc/d1" % ds, {"title": "t", "source": {"icon": "x"}})
        self.assertEqual(created, {"_id": "d1", "result": "created"})
        status, reply, _ = self.call("POST", "/datasource/%s/_doc/d1" % ds, {"title": "again"})
        self.assertEqual(status, 409, reply)
        other = self.ok("POST", "/datasource/%s/_doc" % ds, {"title": "u"})["_id"]
        source = self.engine_source("document", "d1")
        self.assertEqual(source["source"]["id"], ds)
        self.assertEqual(source["source"].get("icon", ""), "")
        self.ok("DELETE", "/datasource/%s?query=t" % ds)
        # A delete by query becomes visible with the index's next refresh.
        refresh = urllib.request.Request("%s/ruvo_document-v2/_refresh" % self.peers.engine_url, method="POST")
        with urllib.request.urlopen(refresh, timeout=30) as r:
            r.read()
        url = "%s/ruvo_document-v2/_search" % self.peers.engine_url
        req = urllib.request.Request(url, data=json.dumps({"query": {"term": {"source.id": ds}}}).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            left = json.load(r)["hits"]["hits"]
        self.assertEqual(left, [], "documents d1 and %s are gone" % other)
        status, reply, _ = self.call("GET", "/datasource/" + ds)
        self.assertEqual(status, 404, reply)

    # ---- model providers and MCP servers ----

    def test_model_provider_rules(self):
        pid = self.ok("POST", "/model_provider/", {"name": "p", "builtin": True, "api_key": "sk-1",
                                                   "models": [{"name": "m", "type": "language"}]})["_id"]
        got = self.ok("GET", "/model_provider/" + pid)["_source"]
        self.assertFalse(got["builtin"])
        self.assertEqual(got["api_key"], "***")
        self.assertTrue(self.engine_source("model-provider", pid)["api_key"].startswith("aes256gcm:"))
        self.ok("PUT", "/model_provider/" + pid, {"name": "n"})
        got = self.ok("GET", "/model_provider/" + pid)["_source"]
        self.assertEqual(got["name"], "n")
        self.assertEqual(got["models"], [{"name": "m", "type": "language"}])
        self.ok("PUT", "/model_provider/" + pid, got)  # the masked key sent back
        self.assertEqual(self.ok("GET", "/model_provider/" + pid)["_source"]["api_key"], "***")
        for hit in self.hits(self.ok("GET", "/model_provider/_search?size=100")):
            self.assertNotIn("api_key", hit["_source"])
        status, reply, _ = self.call("PUT", "/model_provider/" + pid, {"models": [
            {"name": "m", "type": "embedding", "support_reasoning": True}]})
        self.assertEqual(status, 400, reply)
        self.assertEqual(reply["error"]["reason"], 'model "m": support_reasoning is only valid for language models')
        self.ok("PUT", "/model_provider/" + pid, {"builtin": True})
        status, reply, _ = self.call("DELETE", "/model_provider/" + pid)
        self.assertEqual(status, 403, reply)
        self.assertEqual(reply["error"]["reason"], "Built-in model providers cannot be deleted")
        self.ok("GET", "/model_provider/" + pid)

    def test_model_provider_key_is_kept_when_sent_back_masked(self):
        pid = self.ok("POST", "/model_provider/", {"name": "k", "api_key": "sk-keep"})["_id"]
        before = self.engine_source("model-provider", pid)["api_key"]
        self.ok("PUT", "/model_provider/" + pid, {"api_key": "***", "name": "k2"})
        after = self.engine_source("model-provider", pid)["api_key"]
        # Sealing draws a fresh nonce, so only the length tells the 7-byte key
        # from a stored "***".
        self.assertTrue(after.startswith("aes256gcm:"), after)
        self.assertEqual(len(after), len(before))

    def test_mcp_servers_newest_first_without_config(self):
        first = self.ok("POST", "/mcp_server/", {"name": "first", "type": "sse", "config": {"url": "http://a"}})["_id"]
        second = self.ok("POST", "/mcp_server/", {"name": "second", "type": "stdio",
                                                  "config": {"command": "x", "env": {"K": "v"}}})["_id"]
        reply = self.ok("GET", "/mcp_server/_search?size=100")
        ids = [h["_id"] for h in self.hits(reply)]
        self.assertLess(ids.index(second), ids.index(first))
        for hit in self.hits(reply):
            self.assertNotIn("config", hit["_source"])
        got = self.ok("GET", "/mcp_server/" + second)["_source"]
        self.assertEqual(got["config"]["env"], {"K": "***"})

    def test_only_administrators_manage_stdio_mcp_servers(self):
        self.ok("POST", "/security/role/", {"name": "mcp_editor", "grants": {"permissions": [
            "ruvo#mcp_server/create", "ruvo#mcp_server/update", "ruvo#mcp_server/read"]}})
        user = self.ok("POST", "/security/user/", {"name": "Ed", "email": "ed@example.com", "roles": ["mcp_editor"]})
        status, login, _ = harness.web_request(self.web, "POST", "/account/login",
                                               {"email": "ed@example.com", "password": user["password"]})
        self.assertEqual(status, 200, login)
        editor = login["access_token"]
        refused = "stdio MCP servers can only be managed by administrators"
        status, reply, _ = harness.web_request(self.web, "POST", "/mcp_server/",
                                               {"name": "run", "type": "stdio", "config": {"command": "sh"}}, token=editor)
        self.assertEqual(status, 403, reply)
        self.assertEqual(reply["error"]["reason"], refused)
        status, reply, _ = harness.web_request(self.web, "POST", "/mcp_server/",
                                               {"name": "remote", "type": "sse", "config": {"url": "http://a"}},
                                               token=editor)
        self.assertEqual(status, 200, reply)
        remote = reply["_id"]
        status, reply, _ = harness.web_request(self.web, "PUT", "/mcp_server/" + remote, {"type": "stdio"},
                                               token=editor)
        self.assertEqual(status, 403, reply)
        self.assertEqual(reply["error"]["reason"], refused)
        self.assertEqual(self.ok("GET", "/mcp_server/" + remote)["_source"]["type"], "sse")
        self.ok("POST", "/mcp_server/", {"name": "admin-run", "type": "stdio", "config": {"command": "sh"}})

@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class BrokenIconfont(unittest.TestCase):
    def test_an_invalid_iconfont_keeps_failing_after_removal(self):
        peers = harness.Peers("es8")
        self.addCleanup(peers.close)
        workdir = harness.tempfile.mkdtemp(prefix="ruvo_e2e_iconfont_")
        self.addCleanup(shutil.rmtree, workdir, True)
        ruvo = start_ruvo(peers, workdir=workdir)
        self.addCleanup(ruvo.close)
        web = "http://127.0.0.1:%d" % peers.web_port
        status, icons, _ = harness.web_request(web, "GET", "/icons/list")
        self.assertEqual(status, 200, icons)
        path = os.path.join(workdir, "config", "iconfont.json")
        with open(path, "w") as f:
            f.write("{not json")
        status, reply, _ = harness.web_request(web, "GET", "/icons/list")
        self.assertEqual(status, 500, reply)
        os.remove(path)
        status, reply, _ = harness.web_request(web, "GET", "/icons/list")
        self.assertEqual(status, 500, reply)


if __name__ == "__main__":
    unittest.main()

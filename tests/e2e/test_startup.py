#!/usr/bin/env python3
"""The ruvo binary's start on a fresh stand-in engine: the analysis
template is put before the ten record templates (none of them with the
program module switched off), and the web server answers "/" with the
embedded UI's index page. Without an index prefix configured the ORM and
the setup templates share the default one, so records can be created after
setup; an empty prefix is refused at start; right after setup every list
route answers an empty list, not the engine's missing-index error."""
import json
import os
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TEMPLATES = ["ruvo_%s-v2_template" % s for s in (
    "session", "document", "message", "attachment", "connector", "datasource", "integration",
    "model-provider", "assistant", "mcp-server")]


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Startup(unittest.TestCase):
    def start(self, *configs, prefix=True):
        peers = harness.Peers()
        self.addCleanup(peers.close)
        settings = peers.settings(configs)
        if not prefix:
            del settings["elastic"]["orm"]["index_prefix"]
        ruvo = harness.Ruvo(settings=settings, env=peers.env())
        self.addCleanup(ruvo.close)
        self.assertTrue(ruvo.wait_up(), ruvo.tail())
        return peers, ruvo

    @staticmethod
    def template_puts(peers):
        prefix = "/_template/"
        return [s["path"][len(prefix):] for s in peers.requests()
                if s["method"] == "PUT" and s["path"].startswith(prefix + "ruvo_")]

    def test_analysis_template_before_the_record_templates(self):
        peers, ruvo = self.start()
        puts = self.template_puts(peers)
        self.assertEqual(puts[:1], ["ruvo_analysis"], puts)
        self.assertEqual([p for p in puts if p in TEMPLATES], TEMPLATES)
        self.assertNotIn("failed to init schema", ruvo.output())

    def test_program_module_switched_off(self):
        peers, _ = self.start('{"plugins":[{"name":"ruvo","enabled":false}]}')
        puts = self.template_puts(peers)
        self.assertNotIn("ruvo_analysis", puts)
        self.assertEqual([p for p in puts if p in TEMPLATES], [])

    def test_ui_index_page(self):
        peers, _ = self.start()
        with urllib.request.urlopen("http://127.0.0.1:%d/" % peers.web_port, timeout=30) as r:
            self.assertEqual(r.status, 200)
            self.assertIn("text/html", r.headers.get("Content-Type", ""))
            self.assertIn(b"<html", r.read().lower())

    def test_no_prefix_configured_records_are_created_after_setup(self):
        peers, ruvo = self.start(harness.SETUP_CONFIG, prefix=False)
        web = "http://127.0.0.1:%d" % peers.web_port
        token = harness.setup_and_login(web)
        status, made, _ = harness.web_request(web, "POST", "/model_provider/", {
            "name": "p", "api_type": "openai", "base_url": "http://127.0.0.1:9", "enabled": True}, token=token)
        self.assertEqual(status, 200, made)
        status, made, _ = harness.web_request(web, "POST", "/datasource/", {
            "name": "d", "type": "connector",
            # A folder that exists: a missing one is refused when saved.
            "connector": {"id": "local_fs", "config": {"paths": [os.path.dirname(os.path.abspath(__file__))]}}},
            token=token)
        self.assertEqual(status, 200, made)
        with urllib.request.urlopen("%s/ruvo_datasource-v2/_doc/%s" % (peers.engine_url, made["_id"]),
                                    timeout=30) as r:
            self.assertEqual(json.load(r)["_source"]["name"], "d")
        self.assertNotIn("has not been configured", ruvo.output())

    def test_an_empty_prefix_is_refused_at_start(self):
        peers = harness.Peers()
        self.addCleanup(peers.close)
        ruvo = harness.Ruvo(settings=peers.settings([{"elastic": {"orm": {"index_prefix": ""}}}]), env=peers.env())
        self.addCleanup(ruvo.close)
        self.assertNotEqual(ruvo.wait_exit(harness.START_TIMEOUT), 0, ruvo.tail())
        self.assertIn("elastic.orm.index_prefix is empty", ruvo.output())
        self.assertNotIn(harness.UP, ruvo.output())

    def test_every_list_route_right_after_setup_answers_an_empty_list(self):
        peers, _ = self.start(harness.SETUP_CONFIG)
        web = "http://127.0.0.1:%d" % peers.web_port
        token = harness.setup_and_login(web)
        for method, path in (("GET", "/datasource/_search"), ("GET", "/integration/_search"),
                             ("GET", "/mcp_server/_search"), ("GET", "/model_provider/_search"),
                             ("POST", "/attachment/_search"), ("GET", "/chat/_history"),
                             ("GET", "/document/_search"), ("GET", "/query/_search?query=anything")):
            status, body, _ = harness.web_request(web, method, path, {} if method == "POST" else None, token=token)
            self.assertEqual(status, 200, "%s %s: %s" % (method, path, body))
            self.assertNotIn("index_not_found_exception", json.dumps(body), path)
            # The typed answers leave out an empty hit list.
            hits = body.get("hits", {})
            self.assertEqual((hits.get("hits", []), hits.get("total")), ([], {"value": 0, "relation": "eq"}),
                             "%s %s: %s" % (method, path, body))


if __name__ == "__main__":
    unittest.main()

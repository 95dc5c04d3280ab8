#!/usr/bin/env python3
"""The ruvo binary's start on a fresh stand-in engine: the analysis
template is put before the ten record templates (none of them with the
program module switched off), and the web server answers "/" with the
embedded UI's index page."""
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
    def start(self, *configs):
        peers = harness.Peers()
        self.addCleanup(peers.close)
        ruvo = harness.Ruvo(settings=peers.settings(configs), env=peers.env())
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


if __name__ == "__main__":
    unittest.main()

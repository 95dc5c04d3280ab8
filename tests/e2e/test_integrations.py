#!/usr/bin/env python3
"""Integrations against the ruvo binary after first-run setup: the
management API keeping the allowed CORS origins in step, suggested topics
and the widget wrapper.

Run directly, the script starts itself again through `harness.py --setup`
(with a server endpoint that ends in slashes), which hands over RUVO_WEB_URL
and RUVO_TOKEN."""
import json
import os
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ENDPOINT = "http://ruvo.test:9000"
SETTINGS = {"ruvo": {"server": {"endpoint": ENDPOINT + "//"}}}
SITE = "https://site.test"


class Integrations(unittest.TestCase):
    web = os.environ.get("RUVO_WEB_URL", "")
    token = os.environ.get("RUVO_TOKEN", "")

    def call(self, method, path, body=None, headers=None, auth=True):
        """(status, decoded JSON or text, headers) of one web call."""
        sent = {"Content-Type": "application/json"}
        if auth:
            sent["Authorization"] = "Bearer " + self.token
        sent.update(headers or {})
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.web + path, data=data, method=method, headers=sent)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                status, raw, got = r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            status, raw, got = e.code, e.read(), e.headers
        try:
            return status, json.loads(raw.decode()), got
        except ValueError:
            return status, raw.decode(errors="replace"), got

    def create(self, record):
        status, body, _ = self.call("POST", "/integration/", record)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["result"], "created", body)
        return body["_id"]

    def admitted(self, integration_id, origin):
        status, body, headers = self.call("GET", "/integration/" + integration_id, auth=False,
                                          headers={"Origin": origin, "APP-INTEGRATION-ID": integration_id})
        self.assertIn(status, (200, 404), body)
        return headers.get("Access-Control-Allow-Origin") == origin

    def test_origins_follow_create_update_and_delete(self):
        iid = self.create({"name": "site", "type": "searchbox", "enabled": True,
                           "cors": {"enabled": True, "allowed_origins": [SITE]}})
        status, body, _ = self.call("GET", "/integration/" + iid)
        self.assertEqual(status, 200, body)
        self.assertIs(body["found"], True)
        self.assertEqual(body["_source"]["cors"]["allowed_origins"], [SITE])

        self.assertTrue(self.admitted(iid, SITE))
        self.assertFalse(self.admitted(iid, SITE + "/"))
        self.assertFalse(self.admitted(iid, "https://site.test:8443"))

        # An update that leaves the CORS fields out keeps them.
        status, body, _ = self.call("PUT", "/integration/" + iid, {"name": "n"})
        self.assertEqual((status, body["result"]), (200, "updated"), body)
        self.assertTrue(self.admitted(iid, SITE))
        status, body, _ = self.call("GET", "/integration/" + iid)
        self.assertEqual(body["_source"]["name"], "n")
        self.assertIs(body["_source"]["enabled"], True)
        self.assertEqual(body["_source"]["cors"], {"enabled": True, "allowed_origins": [SITE]})
        self.assertEqual(body["_source"]["type"], "searchbox")

        status, body, _ = self.call("PUT", "/integration/" + iid, {"enabled": False})
        self.assertEqual(status, 200, body)
        self.assertFalse(self.admitted(iid, SITE))
        self.call("PUT", "/integration/" + iid, {"enabled": True})
        self.assertTrue(self.admitted(iid, SITE))

        status, body, _ = self.call("DELETE", "/integration/" + iid)
        self.assertEqual((status, body), (200, {"_id": iid, "result": "deleted"}))
        self.assertFalse(self.admitted(iid, SITE))
        for auth in (True, False):
            status, body, _ = self.call("GET", "/integration/" + iid, auth=auth)
            self.assertEqual((status, body), (404, {"_id": iid, "found": False}), auth)
        status, body, _ = self.call("DELETE", "/integration/" + iid)
        self.assertEqual(status, 500, body)
        status, body, _ = self.call("PUT", "/integration/" + iid, {"name": "gone"})
        self.assertEqual(status, 500, body)

    def test_search_finds_by_name(self):
        iid = self.create({"name": "findable helper", "type": "page", "enabled": True})
        status, body, _ = self.call("GET", "/integration/_search?query=findable")
        self.assertEqual(status, 200, body)
        self.assertIn(iid, [h["_id"] for h in body["hits"]["hits"]], body)
        status, body, _ = self.call("GET", "/integration/_search", auth=False)
        self.assertEqual(status, 401, body)

    def widget(self, integration_id):
        return self.call("GET", "/integration/%s/widget" % integration_id, auth=False,
                         headers={"Origin": "https://anywhere.test"})

    def test_widget_wrapper(self):
        off = self.create({"name": "off", "type": "searchbox", "enabled": False})
        status, body, headers = self.widget(off)
        self.assertEqual((status, body), (200, ""))
        self.assertEqual(headers["Content-Type"], "application/javascript")

        modal = self.create({"name": "modal", "type": "modal", "enabled": True})
        page = self.create({"name": "page", "type": "page", "enabled": True})
        box = self.create({"name": "box", "type": "searchbox", "enabled": True})
        _, modal_text, headers = self.widget(modal)
        self.assertEqual(headers["Content-Type"], "application/javascript")
        self.assertEqual(headers["Access-Control-Allow-Origin"], "https://anywhere.test")
        _, page_text, _ = self.widget(page)
        _, box_text, _ = self.widget(box)
        self.assertIn('"%s"' % modal, modal_text)
        self.assertIn('"%s"' % ENDPOINT, modal_text)
        self.assertNotIn(ENDPOINT + "/\"", modal_text)
        self.assertNotIn("$[[", modal_text + box_text)
        self.assertEqual(modal_text.replace(modal, "ID"), page_text.replace(page, "ID"))
        self.assertNotEqual(box_text.replace(box, "ID"), page_text.replace(page, "ID"))
        self.assertIn('"%s"' % box, box_text)
        # One version for the life of the process.
        _, again, _ = self.widget(modal)
        self.assertEqual(again, modal_text)

        status, body, _ = self.widget("no-such-integration")
        self.assertEqual((status, body), (404, {"_id": "no-such-integration", "result": "not_found"}))

    def test_suggested_topics(self):
        iid = self.create({"name": "topics", "type": "searchbox", "enabled": True})
        path = "/integration/%s/chat/_suggest" % iid
        self.assertEqual(self.call("GET", path)[:2], (200, []))
        five = ["a", "b", "c", "d", "e"]
        status, body, _ = self.call("POST", path, five)
        self.assertEqual((status, body), (200, {"acknowledged": True}))
        for _ in range(3):
            status, shown, _ = self.call("GET", path)
            self.assertEqual(status, 200, shown)
            self.assertEqual(len(shown), 3, shown)
            self.assertEqual(len(set(shown)), 3, shown)
            self.assertTrue(set(shown) <= set(five), shown)
        self.call("POST", path, ["first", "second"])
        self.assertEqual(self.call("GET", path)[:2], (200, ["first", "second"]))
        # Topics of an identifier that names no integration are kept too.
        status, body, _ = self.call("POST", "/integration/nobody/chat/_suggest", ["x"])
        self.assertEqual(status, 200, body)
        status, body, _ = self.call("POST", path, {"not": "a list"})
        self.assertEqual(status, 500, body)


def main():
    if not Integrations.web:
        if not os.access(harness.BIN, os.X_OK):
            print("ruvo is not built; skipped")
            return 0
        return subprocess.call([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness.py"),
                                "--setup", "--config", json.dumps(SETTINGS), "--", sys.executable,
                                os.path.abspath(__file__)])
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

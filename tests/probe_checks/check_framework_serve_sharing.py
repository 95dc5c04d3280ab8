#!/usr/bin/env python3
"""framework_serve: sharing, owned records and entity labels over HTTP.

A stand-in engine is the system cluster; users log in through "/_test/login"
and use the "/_test/records" fixture routes, whose records pass the
ownership, sharing and audit hooks.
"""
import json
import os
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_framework_serve import PROBE, Serve, wait_for  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "engine"))
import harness  # noqa: E402

KEYS = "generic#sharing/create,generic#sharing/read,generic#entity:label/read,generic#entity:card/read"


@unittest.skipUnless(os.access(PROBE, os.X_OK), "framework_serve is not built")
class SharingOverHTTP(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="framework_serve_sharing_")
        cls.engine = harness.EngineProcess("es8")
        cfg = ("web:\n  enabled: true\n  security:\n    enabled: true\n"
               "elastic:\n  elasticsearch: sys\n  orm:\n    enabled: true\n"
               "elasticsearch:\n  - name: sys\n    enabled: true\n    endpoint: http://127.0.0.1:%d\n"
               % cls.engine.port)
        cls.s = Serve(cfg, cls.tmp, ["--grant", "admin=" + KEYS])
        if "web" not in cls.s.lines:
            with open(os.path.join(cls.tmp, "serve.log")) as log:
                tail = log.read()[-3000:]
            cls.s.stop()
            cls.engine.stop()
            raise AssertionError(cls.s.output + tail)
        cls.tokens = {}

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.engine.stop()

    def token(self, user, roles=()):
        if user not in self.tokens:
            body = {"provider": "test", "login": user, "userid": user, "roles": list(roles)}
            status, reply = self.call("POST", "/_test/login", body)
            self.assertEqual(status, 200, reply)
            self.tokens[user] = reply["access_token"]
        return self.tokens[user]

    def call(self, method, path, body=None, user=None, roles=()):
        headers = {"Content-Type": "application/json"}
        if user:
            headers["Authorization"] = "Bearer " + self.token(user, roles)
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.s.lines["web"], path), data=data,
                                     method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.loads(r.read().decode() or "null")
        except urllib.error.HTTPError as e:
            text = e.read().decode()
            try:
                return e.code, json.loads(text)
            except ValueError:
                return e.code, text

    def admin(self, method, path, body=None):
        return self.call(method, path, body, user="boss", roles=["admin"])

    def share(self, rtype, rid, principal, level, parent=None, revokes=()):
        share = {"principal_type": "user", "principal_id": principal, "permission": level}
        if parent is not None:
            share["resource_parent_path"] = parent
        return self.admin("POST", "/resources/%s/%s/share" % (rtype, rid),
                          {"shares": [share], "revokes": list(revokes)})

    def test_share_create_unchanged_update(self):
        status, created = self.share("document", "d1", "u2", 1, parent="docs")
        self.assertEqual(status, 200, created)
        self.assertEqual(list(created), ["created"])
        rec = created["created"][0]
        self.assertEqual((rec["resource_type"], rec["resource_id"]), ("document", "d1"))
        self.assertEqual(rec["resource_parent_path"], "/docs/")
        self.assertEqual(rec["resource_parent_path_reversed"], "/scod/")
        self.assertEqual(rec["granted_by"], "boss")

        status, again = self.share("document", "d1", "u2", 1, parent="/docs")
        self.assertEqual(status, 200, again)
        self.assertEqual(list(again), ["unchanged"])
        self.assertEqual(again["unchanged"][0]["id"], rec["id"])

        status, updated = self.share("document", "d1", "u2", 4, parent="docs")
        self.assertEqual(status, 200, updated)
        self.assertEqual(list(updated), ["updated"])
        self.assertEqual(updated["updated"][0]["permission"], 4)
        self.assertEqual(updated["updated"][0]["granted_by"], "boss")

        # The level change is saved without a refresh: it shows in searches soon after.
        def listed():
            status, shares = self.admin("POST", "/resources/shares/_batch_get",
                                        [{"resource_type": "document", "resource_id": "d1"}])
            self.assertEqual(status, 200, shares)
            got = [(s["principal_id"], s["permission"]) for s in shares]
            return got if got == [("u2", 4)] else None
        wait_for("the updated share", listed)

    def test_revoke_of_unknown_id_stops_the_request(self):
        status, reply = self.share("document", "d9", "u3", 1, revokes=[{"id": "no-such-share"}])
        self.assertEqual(status, 500, reply)
        self.assertEqual(reply["error"]["reason"], "failed to revoke share: failed to delete, object was not found")
        status, listed = self.admin("POST", "/resources/shares/_batch_get",
                                    [{"resource_type": "document", "resource_id": "d9"}])
        self.assertEqual((status, listed), (200, []))

    def test_path_names_the_resource_and_bodies_are_required(self):
        status, reply = self.admin("POST", "/resources/document/d5/share",
                                   {"shares": [{"resource_type": "other", "resource_id": "elsewhere",
                                                "principal_type": "user", "principal_id": "u5", "permission": 1}]})
        self.assertEqual(status, 200, reply)
        rec = reply["created"][0]
        self.assertEqual((rec["resource_type"], rec["resource_id"], rec["resource_parent_path"]),
                         ("document", "d5", "/"))
        self.assertEqual(self.admin("POST", "/resources/document/d6/share", {}), (200, {}))
        status, reply = self.admin("POST", "/resources/document/d6/share")
        self.assertGreaterEqual(status, 400, reply)

    def test_shared_record_becomes_readable(self):
        status, rec = self.call("POST", "/_test/records", {"id": "r", "name": "first"}, user="u1")
        self.assertEqual(status, 200, rec)
        self.assertEqual(rec["_system"]["owner_id"], "u1")
        status, refused = self.call("GET", "/_test/records/r?sharing=test", user="u2")
        self.assertEqual(status, 500, refused)
        self.assertEqual(refused["error"]["reason"], "invalid data access")

        status, shared = self.share("test", "r", "u2", 1)
        self.assertEqual(status, 200, shared)
        status, got = self.call("GET", "/_test/records/r?sharing=test", user="u2")
        self.assertEqual(status, 200, got)
        self.assertEqual(got["name"], "first")
        self.assertEqual(got["_system"]["owner_id"], "u1")
        # A view share does not let u2 change it, nor delete it.
        status, _ = self.call("PUT", "/_test/records/r?sharing=test", {"name": "second"}, user="u2")
        self.assertEqual(status, 500)
        status, _ = self.call("DELETE", "/_test/records/r?sharing=test", user="u2")
        self.assertEqual(status, 500)

    def test_search_and_delete_by_query_see_own_records(self):
        for user, rid in (("s1", "s1-a"), ("s2", "s2-a")):
            status, rec = self.call("POST", "/_test/records", {"id": rid, "name": rid}, user=user)
            self.assertEqual(status, 200, rec)
        status, found = self.call("GET", "/_test/records/_search", user="s1")
        self.assertEqual(status, 200, found)
        self.assertEqual([r["id"] for r in found], ["s1-a"])
        status, done = self.call("POST", "/_test/records/_delete_by_query", {}, user="s2")
        self.assertEqual(status, 200, done)
        status, left = self.call("GET", "/_test/records/s1-a", user="s1")
        self.assertEqual(status, 200, left)

    def test_labels_and_cards(self):
        status, labels = self.admin("POST", "/entity/label/_batch_get", [{"type": "fixture", "id": ["b", "zz", "a"]}])
        self.assertEqual(status, 200, labels)
        self.assertEqual([(l["type"], l["id"]) for l in labels], [("fixture", "b"), ("fixture", "a")])
        status, mixed = self.admin("POST", "/entity/label/_batch_get",
                                   [{"type": "fixture", "id": ["a"]}, {"type": "nosuch", "id": ["x"]}])
        self.assertGreaterEqual(status, 400, mixed)
        self.assertIn("type nosuch not supported", json.dumps(mixed))
        status, empty = self.admin("POST", "/entity/label/_batch_get", [])
        self.assertEqual((status, empty), (200, []))

        status, card = self.admin("POST", "/entity/card/fixture/a")
        self.assertEqual(status, 200, card)
        self.assertEqual((card["type"], card["id"], card["title"]), ("fixture", "a", "Fixture a"))
        status, missing = self.admin("POST", "/entity/card/fixture/zz")
        self.assertEqual((status, missing), (404, {"_id": "zz", "result": "not_found"}))

    def test_routes_need_the_keys(self):
        status, _ = self.call("POST", "/entity/card/fixture/a", user="plain")
        self.assertEqual(status, 403)
        status, _ = self.call("POST", "/resources/document/d1/share", {"shares": []}, user="plain")
        self.assertEqual(status, 403)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""framework_serve with the module "security": native accounts and roles and
API tokens in both storage modes, against a stand-in engine, through curl.

Sessions come from "/_test/login" (the administrator "root" holds the role
"admin"); --grant gives the fixture roles their keys.
"""
import hashlib
import json
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_framework_serve as fs  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "engine"))
import harness  # noqa: E402

SPECIAL = "~$!@#%^&*_+-=?()"
TOKEN_KEYS = ["generic#security:auth:api-token/" + a for a in ("create", "search", "delete", "update")]


def validate_secure(p):
    return (len(p) > 7 and any(c.isupper() for c in p) and any(c.islower() for c in p)
            and any(c.isdigit() for c in p) and any(c in SPECIAL for c in p))


@unittest.skipUnless(os.access(fs.PROBE, os.X_OK), "framework_serve is not built")
class SecurityServe(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="security_serve_")
        self.engine = harness.EngineProcess("es8")
        self.addCleanup(self.engine.stop)
        self.es = harness.Client(self.engine.port)
        self.addCleanup(self.es.close)

    def serve(self, security_text, grants=()):
        cfg = ("node:\n  id: n1\n"
               "web:\n  enabled: true\n" + security_text +
               "elastic:\n  elasticsearch: sys\n  orm:\n    enabled: true\n  store:\n    enabled: true\n"
               "elasticsearch:\n  - name: sys\n    enabled: true\n    endpoint: http://127.0.0.1:%d\n" % self.engine.port)
        args = []
        for g in grants:
            args += ["--grant", g]
        self.s = fs.Serve(cfg, self.tmp, args)
        self.addCleanup(self.s.stop)
        with open(os.path.join(self.tmp, "serve.log"), errors="replace") as log:
            self.assertIn("web", self.s.lines, self.s.output + log.read()[-3000:])

    def curl(self, path, *args):
        return fs.curl_web(self.s.lines["web"], path, *args)

    def call(self, method, path, auth, body=None, headers=()):
        args = ["-X", method]
        if auth:
            args += ["-H", "Authorization: Bearer " + auth]
        for h in headers:
            args += ["-H", h]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
        status, _, raw = self.curl(path, *args)
        return status, json.loads(raw) if raw else None

    def login(self, userid, roles, provider="test", login=None):
        user = {"provider": provider, "login": login or userid, "userid": userid, "roles": roles}
        status, _, body = self.curl("/_test/login", "-X", "POST", "-d", json.dumps(user))
        self.assertEqual(status, 200, body)
        return json.loads(body)["access_token"]

    def reason(self, body):
        return body["error"]["reason"]

    def all_documents(self):
        self.es.post("/_refresh")
        return self.es.post("/_all/_search?size=1000", {"query": {"match_all": {}}}).json

    # ---- native users and roles ----

    def test_accounts_and_roles(self):
        self.serve("  security:\n    enabled: true\n    authentication:\n      native:\n        enabled: true\n",
                   ["clerk=generic#security:user/create"])
        root = self.login("root", ["admin"])
        status, account = self.call("POST", "/security/user/", root,
                                    {"name": "Ann", "email": "ann@example.com", "password": "Mine#1234",
                                     "roles": ["viewer"]})
        self.assertEqual(status, 200, account)
        self.assertEqual(len(account["password"]), 8)
        self.assertNotEqual(account["password"], "Mine#1234")
        self.assertTrue(validate_secure(account["password"]), account["password"])
        uid = hashlib.md5(b"n1ann@example.com").hexdigest()
        self.assertEqual(account["id"], uid)
        stored = self.es.get("/%sapp-users/_doc/%s" % (fs.PREFIX, uid)).json
        self.assertTrue(stored["found"], stored)
        self.assertRegex(stored["_source"]["password"], r"^\$2[aby]\$10\$.{53}$")

        status, listed = self.call("GET", "/security/user/_search", root)
        self.assertEqual(status, 200, listed)
        hits = listed["hits"]["hits"]
        self.assertEqual([h["_source"]["email"] for h in hits], ["ann@example.com"])
        self.assertEqual(hits[0]["_source"]["password"], "***")
        status, got = self.call("GET", "/security/user/" + uid, root)
        self.assertEqual((status, got["found"], got["_source"]["password"]), (200, True, "***"))

        status, body = self.call("POST", "/security/role/", root, {"name": "admin"})
        self.assertEqual((status, self.reason(body)), (500, "can not use the reserved role name"))
        status, body = self.call("POST", "/security/role/", root, {"name": "Admin"})
        self.assertEqual((status, body["result"]), (200, "created"), body)
        status, body = self.call("POST", "/security/role/", root, {"name": "Admin"})
        self.assertEqual((status, self.reason(body)), (500, "same role name already exists"))
        status, body = self.call("GET", "/security/role/nothing-here", root)
        self.assertEqual((status, body), (404, {"found": False, "_id": "nothing-here"}))

        clerk = self.login("clerk", ["clerk"])
        status, body = self.call("POST", "/security/user/", clerk,
                                 {"name": "Eve", "email": "eve@example.com", "roles": ["admin"]})
        self.assertEqual((status, self.reason(body)), (403, "permission denied"))
        status, body = self.call("POST", "/security/user/", clerk, {"name": "Eve", "email": "eve@example.com"})
        self.assertEqual(status, 200, body)
        status, body = self.call("GET", "/security/user/_search", clerk)
        self.assertEqual(status, 403, body)

    # ---- API tokens ----

    def token_cases(self, native, owner, other):
        """Issue, use, list, revoke; `owner` is an administrator's session, `other` another user's."""
        before = time.time()
        status, issued = self.call("POST", "/auth/access_token", owner, {"name": "ci", "permissions": [
            "generic#test:a/read"] + TOKEN_KEYS})
        self.assertEqual(status, 200, issued)
        text = issued["access_token"]
        self.assertRegex(text, r"^[a-z0-9]{84}$")
        self.assertGreaterEqual(issued["expire_in"], int(before) + 31536000 - 5)
        self.assertLessEqual(issued["expire_in"], time.time() + 31536000 + 5)
        status, _ = self.call("GET", "/_test/perm/a", None, headers=["X-API-TOKEN: " + text])
        self.assertEqual(status, 200)
        status, _ = self.call("GET", "/_test/perm/ab", None, headers=["X-API-TOKEN: " + text])
        self.assertEqual(status, 403, "a token grants only its own keys")

        status, theirs = self.call("POST", "/auth/access_token", other, {"name": "theirs"})
        self.assertEqual(status, 200, theirs)
        status, listed = self.call("GET", "/auth/access_token/_search", owner)
        self.assertEqual(status, 200, listed)
        hits = listed["hits"]["hits"]
        self.assertEqual([h["_id"] for h in hits], [issued["_id"]], "only the caller's own, administrators included")
        self.assertEqual(hits[0]["_source"]["access_token"], "***")

        self.assertNotIn(text, json.dumps(self.all_documents()))
        for root, _, files in os.walk(os.path.join(self.tmp, "data")):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(text.encode(), f.read(), name)
        with open(os.path.join(self.tmp, "serve.log"), errors="replace") as log:
            self.assertNotIn(text, log.read())

        status, body = self.call("DELETE", "/auth/access_token/" + issued["_id"], other)
        if native:
            self.assertEqual((status, self.reason(body)), (500, "invalid data access"))
        else:
            self.assertEqual((status, self.reason(body)), (404, "access token not found"))
        status, body = self.call("DELETE", "/auth/access_token/" + issued["_id"], owner)
        self.assertEqual((status, body), (200, {"_id": issued["_id"], "result": "deleted"}))
        status, _ = self.call("GET", "/_test/perm/a", None, headers=["X-API-TOKEN: " + text])
        self.assertEqual(status, 401)
        status, body = self.call("DELETE", "/auth/access_token/" + issued["_id"], owner)
        want = "record not found" if native else "access token not found: " + issued["_id"]
        self.assertEqual(status, 500, body)
        self.assertIn(want, self.reason(body))

    def test_tokens_in_key_value_mode(self):
        self.serve("  security:\n    enabled: true\n    authentication:\n      access_token:\n        enabled: true\n",
                   ["clerk=" + ",".join(TOKEN_KEYS)])
        self.token_cases(False, self.login("root", ["admin"]), self.login("clerk", ["clerk"]))

    def test_tokens_in_native_mode(self):
        self.serve("  security:\n    enabled: true\n    authentication:\n      native:\n        enabled: true\n"
                   "      access_token:\n        enabled: true\n        native: true\n",
                   ["clerk=" + ",".join(TOKEN_KEYS)])
        root = self.login("root", ["admin"])
        # Native tokens take their keys from their owner's account, so the owner is a native administrator.
        status, account = self.call("POST", "/security/user/", root,
                                    {"name": "Boss", "email": "boss@example.com", "roles": ["admin"]})
        self.assertEqual(status, 200, account)
        boss = self.login(account["id"], ["admin"], provider="default_native_auth_backend", login="boss@example.com")
        self.token_cases(True, boss, self.login("clerk", ["clerk"]))

    # ---- the module without a section ----

    def test_module_without_a_security_section(self):
        self.serve("")
        status, body = self.call("GET", "/setting/application", None)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["security"], {"managed": False, "auth": {"native": False, "oauth": {}}})
        status, headers, raw = self.curl("/account/logout", "-X", "POST")
        self.assertEqual((status, json.loads(raw)), (200, {"status": "ok"}))
        jar = os.path.join(self.tmp, "jar")
        user = {"provider": "test", "login": "ann", "userid": "u1", "roles": []}
        self.assertEqual(self.curl("/_test/login", "-c", jar, "-X", "POST", "-d", json.dumps(user))[0], 200)
        # A GET (an image on any page can send one) answers and ends nothing; a POST ends the session.
        status, headers, raw = self.curl("/account/logout", "-b", jar)
        self.assertEqual((status, json.loads(raw)), (200, {"status": "ok"}))
        self.assertNotIn("max-age=0", headers.get("set-cookie", "").lower(), headers)
        status, headers, raw = self.curl("/account/logout", "-b", jar, "-X", "POST")
        self.assertEqual((status, json.loads(raw)), (200, {"status": "ok"}))
        self.assertIn("max-age=0", headers.get("set-cookie", "").lower(), headers)
        status, _, raw = self.curl("/account/profile", "-H", "Authorization: Bearer " + self.login("u2", []))
        self.assertEqual(status, 200, raw)
        self.assertEqual(json.loads(raw), {"id": "u2", "name": "u2", "preferences": {}})


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The managed (multi-tenant) mode against the ruvo binary and the stand-in
engine: integration guests take the tenant of their integration, and the
profile route answers only a session with a tenant."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MANAGED = {"web": {"security": {"enabled": True, "managed": True}}}
GUEST = {"enabled": True, "run_as": "u42"}


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Managed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = harness.Peers("es8")
        cls.ruvo = harness.Ruvo(settings=cls.peers.settings([MANAGED]), env=cls.peers.env())
        if not cls.ruvo.wait_up():
            tail = cls.ruvo.tail()
            cls.ruvo.close()
            cls.peers.close()
            raise RuntimeError(tail)
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        for doc_id, system in (("tenanted", {"tenant_id": "T1", "owner_id": "admin"}), ("untenanted", None)):
            doc = {"id": doc_id, "name": doc_id, "type": "searchbox", "enabled": True, "guest": GUEST}
            if system:
                doc["_system"] = system
            harness.engine_put(cls.peers.engine_url, "integration", doc_id, doc)

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()

    def guest(self, method, path, integration):
        return harness.web_request(self.web, method, path, headers={"APP-INTEGRATION-ID": integration})

    def test_guest_without_tenant_is_refused_where_login_is_required(self):
        status, body, _ = self.guest("GET", "/query/_search?query=x", "untenanted")
        self.assertEqual(status, 403, body)
        self.assertIn("tenantID not found, integration [untenanted] has no [_system.tenant_id] set",
                      json.dumps(body))
        # Reading the integration allows an optional login: the request goes on.
        status, body, _ = self.guest("GET", "/integration/untenanted", "untenanted")
        self.assertNotEqual(status, 403, body)

    def test_guest_with_tenant_gets_tenant_and_owner(self):
        status, body, _ = self.guest("GET", "/query/_search?query=x", "tenanted")
        self.assertEqual(status, 200, body)
        # The profile answers only a session holding both "tenant_id" and
        # "owner_id"; nothing was stored at a login, so it is empty apart
        # from the guest's permission keys.
        status, body, _ = self.guest("GET", "/account/profile", "tenanted")
        self.assertEqual(status, 200, body)
        self.assertTrue(body["permissions"], body)
        self.assertFalse(body.get("name"), body)

    def test_profile_without_session(self):
        status, body, _ = harness.web_request(self.web, "GET", "/account/profile")
        self.assertEqual(status, 401, body)


if __name__ == "__main__":
    unittest.main()

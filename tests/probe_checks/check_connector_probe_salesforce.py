#!/usr/bin/env python3
"""connector_probe run --connector salesforce against the stand-in SaaS peer
(tests/peers/saas/salesforce): token, object listing, describes, a query
with nextRecordsUrl, cases with their feeds in batches of 800."""
import hashlib
import json
import os
import sys
import unittest

from check_probes import ROOT, ProbeCase, run_probe

sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "saas"))
from standin import SaaS  # noqa: E402

HOST = "acme.my.salesforce.com"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Salesforce(ProbeCase):
    probe = "connector_probe"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.peer = SaaS("salesforce")
        cls.peer.start()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.peer.reset()

    def run_connector(self, settings):
        r = run_probe(self.probe, ["run", "--connector", "salesforce", "--config", json.dumps(settings),
                                   "--rewrite", HOST + "=" + self.peer.url])
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def settings(self, **extra):
        s = {"domain": HOST, "client_id": "id-1", "client_secret": "s3cr3t"}
        s.update(extra)
        return s

    def test_accounts_and_cases_with_feeds(self):
        code, out, err = self.run_connector(self.settings())
        self.assertEqual(code, 0, out + err[-3000:])
        docs = [json.loads(line) for line in out.splitlines()]
        self.assertNotIn("s3cr3t", err)

        folders = {d["title"]: d for d in docs if d["type"] == "folder"}
        self.assertEqual(sorted(folders), ["Account", "Case", "Standard Objects"])
        self.assertEqual(folders["Standard Objects"]["id"], md5("probe-standard_objects"))
        self.assertEqual(folders["Account"]["id"], md5("probe-sobject_account"))
        self.assertEqual(folders["Account"]["metadata"], {"sobject_type": "Account", "is_standard": True})
        self.assertEqual(folders["Account"]["url"], "https://" + HOST)

        accounts = {d["title"]: d for d in docs if d["type"] == "Account"}
        self.assertEqual(sorted(accounts), ["Acme", "Beta"], "both pages of the query")
        acme = accounts["Acme"]
        self.assertEqual(acme["id"], md5("probe-001A"))
        self.assertEqual(acme["url"], "https://" + HOST + "/001A")
        self.assertEqual(acme["summary"], "D" * 200 + "...")
        self.assertEqual(acme["content"], "D" * 201 + "\nWebsite: https://acme.example\nType: Partner")
        self.assertEqual(acme["tags"], ["Account", "Partner", "rating:Hot"])
        self.assertEqual(acme["owner"]["username"], "Ann")
        self.assertEqual(acme["category"], "/Standard Objects/Account/")
        self.assertTrue(accounts["Beta"]["created"].startswith("2023-11-14T22:13:20"), accounts["Beta"]["created"])

        cases = [d for d in docs if d["type"] == "Case"]
        self.assertEqual(len(cases), 801)
        first = next(d for d in cases if d["title"] == "Case 1")
        self.assertEqual([f["Body"] for f in first["payload"]["Feeds"]], ["first", "second"])
        self.assertEqual(first["tags"], ["Case", "status:New", "open"])
        last = next(d for d in cases if d["title"] == "Case 801")
        self.assertEqual([f["Body"] for f in last["payload"]["Feeds"]], ["last"])
        self.assertNotIn("Feeds", next(d for d in cases if d["title"] == "Case 2")["payload"])

        requests = self.peer.requests()
        tokens = [r for r in requests if r["path"] == "/services/oauth2/token"]
        self.assertEqual(len(tokens), 1, "one token for the whole run")
        self.assertIn("grant_type=client_credentials", tokens[0]["body"])
        feeds = [r["query"]["q"] for r in requests if "FROM CaseFeed" in r["query"].get("q", "")]
        self.assertEqual([q.count("'5") for q in feeds], [800, 1])
        queries = [r["query"]["q"] for r in requests if r["path"] == "/services/data/v59.0/query"]
        account_query = next(q for q in queries if q.endswith("\nFROM Account"))
        self.assertNotIn("Secret__c", account_query, "only the wanted fields")
        self.assertNotIn("ContentDocumentLinks", account_query, "ContentVersion is not queryable")
        self.assertIn("BillingAddress", account_query)

    def test_a_401_renews_the_token_once_and_repeats_the_request(self):
        self.peer.fault(path="/services/data/v59.0/query", status=401, body=[{"errorCode": "INVALID_SESSION_ID"}])
        code, out, err = self.run_connector(self.settings(standard_objects_to_sync=["Account"]))
        self.assertEqual(code, 0, out + err[-3000:])
        self.assertEqual(len([line for line in out.splitlines() if '"type":"Account"' in line]), 2)
        tokens = [r for r in self.peer.requests() if r["path"] == "/services/oauth2/token"]
        self.assertEqual(len(tokens), 2)

    def test_missing_domain_fails_the_run(self):
        code, out, _ = self.run_connector({"client_id": "a", "client_secret": "b"})
        self.assertEqual(code, 1)
        self.assertEqual(out.strip(), "failed to extract OAuth configuration: domain is required for connector")

    def test_a_failed_token_request_fails_the_run(self):
        self.peer.fault(path="/services/oauth2/token", status=400, body={"error": "invalid_client"})
        code, out, _ = self.run_connector(self.settings())
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("failed to authenticate with Salesforce: token request failed with status 400"),
                        out)


if __name__ == "__main__":
    unittest.main()

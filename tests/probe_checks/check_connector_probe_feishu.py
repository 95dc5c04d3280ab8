#!/usr/bin/env python3
"""connector_probe run --connector feishu|lark against the stand-in open API
(tests/peers/saas, service "feishu"): the documents a drive walk sends, the
listing requests it makes, and what a failed listing or a missing token
does."""
import hashlib
import json
import os
import sys

from check_probes import ROOT, ProbeCase, run_probe

sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "saas"))
from standin import SaaS  # noqa: E402


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Feishu(ProbeCase):
    probe = "connector_probe"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.peer = SaaS("feishu")
        cls.peer.start()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.peer.reset()

    def run_connector(self, settings, connector="feishu"):
        host = "open.feishu.cn" if connector == "feishu" else "open.larksuite.com"
        r = run_probe(self.probe, ["run", "--connector", connector, "--config", json.dumps(settings),
                                   "--rewrite", host + "=" + self.peer.url])
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def docs(self, settings, connector="feishu"):
        code, out, err = self.run_connector(settings, connector)
        self.assertEqual(code, 0, out + err[-3000:])
        return [json.loads(line) for line in out.splitlines()]

    def listings(self):
        return [r for r in self.peer.requests() if r["path"] == "/open-apis/drive/v1/files"]

    def test_walk(self):
        docs = self.docs({"access_token": "u-at-1"})
        # Depth first: the folder's file comes before the root's next entry.
        self.assertEqual([d["title"] for d in docs], ["Projects", "notes.pdf", "Plan", "Budget", "Link"])
        by = {d["title"]: d for d in docs}
        self.assertEqual(by["Projects"]["id"], md5("probe_fld1"))
        self.assertEqual(by["Projects"]["metadata"]["platform"], "feishu")
        self.assertEqual(by["Plan"]["id"], md5("feishu-probe-https://feishu.example/docx/dx1"))
        self.assertEqual((by["Plan"]["icon"], by["Link"]["icon"]), ("docx", "default"))
        self.assertEqual(by["Plan"]["updated"][:19], "2024-03-01T10:20:30")
        self.assertEqual((by["notes.pdf"]["category"], by["Plan"]["category"]), ("/Projects/", "/"))
        self.assertEqual(by["Budget"]["payload"]["token"], "sh1")
        queries = [r["query"] for r in self.listings()]
        self.assertEqual([(q.get("folder_token"), q.get("page_token")) for q in queries],
                         [(None, None), ("fld1", None), (None, "p2")])
        self.assertTrue(all(q["order_by"] == "EditedTime" and q["direction"] == "DESC" for q in queries))

    def test_settings(self):
        cases = [
            ("no folders: the root's files only", {"document_types": ["docx", "sheet", "file"]},
             ["Plan", "Budget"], ["100", "100"]),
            ("page size", {"page_size": 7, "document_types": ["docx"]}, ["Plan"], ["7", "7"]),
        ]
        for name, extra, titles, sizes in cases:
            self.peer.reset()
            docs = self.docs(dict({"access_token": "u-at-1"}, **extra))
            self.assertEqual([d["title"] for d in docs], titles, name)
            self.assertEqual([r["query"]["page_size"] for r in self.listings()], sizes, name)

    def test_lark_hosts(self):
        docs = self.docs({"access_token": "u-at-1", "document_types": ["docx"]}, connector="lark")
        self.assertEqual([d["id"] for d in docs], [md5("lark-probe-https://feishu.example/docx/dx1")])

    def test_failed_folder(self):
        self.peer.fault(path="/open-apis/drive/v1/files", query={"folder_token": "fld1"}, status=500)
        code, out, err = self.run_connector({"access_token": "u-at-1"})
        self.assertEqual(code, 0, out + err[-3000:])
        titles = [json.loads(line)["title"] for line in out.splitlines()]
        self.assertEqual(titles, ["Projects", "Plan", "Budget", "Link"])
        self.assertIn("[feishu connector] list files in folder failed: feishu API error: status 500", err)

    def test_missing_token(self):
        code, out, _ = self.run_connector({"document_types": ["docx"]})
        self.assertEqual((code, out.strip()), (1, "[feishu connector] missing access token for datasource [probe]"))
        self.assertEqual(self.listings(), [])


if __name__ == "__main__":
    import unittest
    unittest.main()

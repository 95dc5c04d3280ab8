#!/usr/bin/env python3
"""Document search and the document API against the ruvo binary and the
stand-in engine, after first-run setup: who sees which documents, semantic
search, preview and raw-content links, quick AI access, raw content from a
local folder, folder browsing, suggestions and recommendations."""
import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

sys.path.insert(0, os.path.join(harness.ROOT, "tests", "peers", "llm"))
import embed  # noqa: E402

READER_KEYS = ["ruvo#search/search", "ruvo#document/read", "ruvo#document/search"]
NO_HITS = {"hits": {"total": {"value": 0, "relation": "eq"}}}

EXTRA = {
    "field_metadata": {
        "tags": {"field_label": "Tags", "field_name": "tags", "field_icon": "tag"},
        "category": {"field_label": "Category", "field_name": "category"},
        "lang": {"field_label": "Language", "field_name": "lang"},
    },
    "recommend": {
        "default": json.dumps({"recommendations": [{"title": "Start", "url": "/start"}], "total": 1}),
        "hot": json.dumps({"recommendations": [{"title": "Hot", "url": "/hot"}], "total": 1}),
    },
}


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Search(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = harness.Peers("es8")
        cls.files = tempfile.mkdtemp(prefix="ruvo_e2e_files_")
        os.makedirs(os.path.join(cls.files, "docs"))
        with open(os.path.join(cls.files, "docs", "report.pdf"), "wb") as f:
            f.write(b"%PDF-1.4 0123456789 report body")
        with open(os.path.join(cls.files, "secret.txt"), "w") as f:
            f.write("secret")
        # The local folders' datasource is not an administrator's: its folder must be an allowed one.
        allowed = {"connector": {"local_fs": {"allowed_paths": [cls.files]}}}
        cls.ruvo = harness.Ruvo(settings=cls.peers.settings([harness.SETUP_CONFIG, EXTRA, allowed]),
                                env=cls.peers.env())
        if not cls.ruvo.wait_up():
            cls.ruvo.close()
            raise RuntimeError(cls.ruvo.tail())
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        cls.admin = harness.setup_and_login(cls.web)
        cls.seed()

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()
        shutil.rmtree(cls.files, ignore_errors=True)

    # -- helpers ---------------------------------------------------------------
    @classmethod
    def engine(cls, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(cls.peers.engine_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)

    @classmethod
    def put(cls, index, doc_id, doc):
        cls.engine("PUT", "/ruvo_%s-v2/_doc/%s?refresh=true" % (index, doc_id), dict(doc, id=doc_id))

    @classmethod
    def call_as(cls, token, method, path, body=None, headers=None, raw=None):
        return harness.web_request(cls.web, method, path, body, token=token, headers=headers, raw=raw)

    @classmethod
    def user(cls, email):
        status, made, _ = cls.call_as(cls.admin, "POST", "/security/user/",
                                      {"name": email.split("@")[0], "email": email, "roles": ["reader"]})
        if status != 200:
            raise RuntimeError("user %s: %s %s" % (email, status, made))
        status, login, _ = harness.web_request(cls.web, "POST", "/account/login",
                                               {"email": email, "password": made["password"]})
        if status != 200:
            raise RuntimeError("login %s: %s %s" % (email, status, login))
        return made["id"], login["access_token"]

    @classmethod
    def seed(cls):
        status, body, _ = cls.call_as(cls.admin, "POST", "/security/role/",
                                      {"name": "reader", "grants": {"permissions": READER_KEYS}})
        if status != 200:
            raise RuntimeError("role: %s %s" % (status, body))
        cls.a_id, cls.a = cls.user("a@example.com")
        cls.b_id, cls.b = cls.user("b@example.com")
        cls.c_id, cls.c = cls.user("c@example.com")

        def ds(ds_id, owner, enabled=True, connector="local_fs", config=None):
            cls.put("datasource", ds_id, {"name": ds_id, "type": "connector", "enabled": enabled,
                                          "connector": {"id": connector, "config": config or {}},
                                          "_system": {"owner_id": owner}})

        def doc(doc_id, ds_id, owner, **more):
            body = {"title": "report " + doc_id, "source": {"id": ds_id, "type": "connector"},
                    "_system": {"owner_id": owner}}
            body.update(more)
            cls.put("document", doc_id, body)

        ds("ds1", cls.a_id)
        ds("ds2", cls.b_id)
        ds("ds3", cls.b_id)
        ds("ds4", cls.a_id, enabled=False)
        ds("files", "admin-only", config={"paths": [os.path.join(cls.files, "docs")]})
        vec = embed.vector("report d2a", 1024)
        doc("d1a", "ds1", cls.a_id, tags=["a.b[x", "aXb[y"])
        doc("d1b", "ds1", cls.a_id)
        doc("d2a", "ds2", cls.b_id, ai_insights={"embedding": {"embedding1024": vec}})
        doc("d2b", "ds2", cls.b_id)
        doc("d2off", "ds2", cls.b_id, disabled=True)
        doc("d3a", "ds3", cls.b_id)
        doc("d3b", "ds3", cls.b_id)
        doc("d4a", "ds4", cls.a_id)
        pdf = os.path.join(cls.files, "docs", "report.pdf")
        doc("f1", "files", "x", url=pdf, metadata={"url_is_raw_content": True})
        doc("f2", "files", "x", url=os.path.join(cls.files, "docs", "..", "secret.txt"),
            metadata={"url_is_raw_content": True})
        doc("f3", "files", "x", url="https://example.com/page")
        cls.put("integration", "int-ds2", {"name": "widget", "enabled": True,
                                           "enabled_module": {"search": {"enabled": True, "datasource": ["ds2"]}}})
        cls.put("assistant", "as1", {"name": "report helper", "enabled": True})
        # folder browsing
        cls.put("connector", "tree", {"name": "tree", "path_hierarchy": True})
        ds("treeds", "admin-only", connector="tree")
        for doc_id, parent in (("t-root", "/"), ("t-ab", "/a/b/"), ("t-a", "/a/")):
            cls.put("document", doc_id, {"title": doc_id, "source": {"id": "treeds"},
                                         "_system": {"owner_id": "admin-only", "parent_path": parent}})

        shares = [
            {"resource_type": "document", "resource_id": "d1b", "resource_category_type": "datasource",
             "resource_category_id": "ds1", "principal_type": "user", "principal_id": cls.a_id, "permission": 0},
            {"resource_type": "datasource", "resource_id": "ds2", "principal_type": "user",
             "principal_id": cls.a_id, "permission": 1},
            {"resource_type": "document", "resource_id": "d3a", "resource_category_type": "datasource",
             "resource_category_id": "ds3", "principal_type": "user", "principal_id": cls.a_id, "permission": 1},
        ]
        status, body, _ = cls.call_as(cls.admin, "POST", "/resources/shares/_batch_set", {"shares": shares})
        if status != 200:
            raise RuntimeError("shares: %s %s" % (status, body))

    def search(self, token, query="", headers=None):
        status, body, _ = self.call_as(token, "GET", "/query/_search?" + query, headers=headers)
        self.assertEqual(status, 200, body)
        return body

    def ids(self, token, query, headers=None):
        body = self.search(token, query, headers)
        return {h["_id"] for h in body["hits"].get("hits", [])}

    def document_searches(self):
        return sum(1 for r in self.peers.requests()
                   if "ruvo_document-v2" in r.get("path", "") and "_search" in r.get("path", ""))

    # -- visibility --------------------------------------------------------------
    def test_visibility(self):
        self.assertEqual(self.ids(self.a, "query=report"), {"d1a", "d2a", "d2b", "d3a"})
        self.assertEqual(self.ids(self.a, "query=report", {"APP-INTEGRATION-ID": "int-ds2"}), {"d2a", "d2b"})
        self.assertEqual(self.ids(self.a, "query=report&datasource=ds3"), {"d3a"})

    def test_a_user_without_datasources_makes_no_engine_search(self):
        before = self.document_searches()
        self.assertEqual(self.search(self.c, "query=report"), NO_HITS)
        self.assertEqual(self.document_searches(), before)
        self.assertEqual(self.search(self.a, "query=%20"), NO_HITS)

    def test_a_search_right_after_a_share_change_sees_it(self):
        # Nothing keeps sharing answers between searches: a grant and a revoke
        # show in the very next search, for a datasource and for one document.
        grants = [
            {"resource_type": "datasource", "resource_id": "ds2", "principal_type": "user",
             "principal_id": self.c_id, "permission": 1},
            {"resource_type": "document", "resource_id": "d3b", "resource_category_type": "datasource",
             "resource_category_id": "ds3", "principal_type": "user", "principal_id": self.c_id,
             "permission": 1},
        ]
        for grant, want in ((grants[0], {"d2a", "d2b"}), (grants[1], {"d3b"})):
            status, body, _ = self.call_as(self.admin, "POST", "/resources/shares/_batch_set", {"shares": [grant]})
            self.assertEqual(status, 200, body)
            created = body["created"]
            self.assertEqual(len(created), 1, body)
            revokes = {"revokes": [{"id": created[0]["id"]}]}
            try:
                self.assertEqual(self.ids(self.c, "query=report"), want, grant)
            finally:
                status, body, _ = self.call_as(self.admin, "POST", "/resources/shares/_batch_set", revokes)
            self.assertEqual(status, 200, body)
            self.assertEqual(self.search(self.c, "query=report"), NO_HITS, grant)

    def test_unknown_search_type(self):
        status, body, _ = self.call_as(self.a, "GET", "/query/_search?query=report&search_type=x")
        self.assertEqual(status, 400, body)
        self.assertEqual(body["error"]["reason"],
                         "invalid search_type: x, must be one of: semantic, hybrid, keyword")

    def test_semantic_and_hybrid_need_the_embedding(self):
        self.assertEqual(self.ids(self.a, "query=report+d2a&search_type=semantic"), {"d2a"})
        self.assertEqual(self.ids(self.a, "query=report+d2a&search_type=hybrid"), {"d2a"})

    def test_links_of_hits(self):
        body = self.search(self.a, "query=report")
        for hit in body["hits"]["hits"]:
            src = hit["_source"]
            self.assertTrue(src["url"].endswith("/#/preview/document/" + hit["_id"]), src["url"])
            self.assertTrue(src["metadata"]["raw_content"].endswith(
                "/document/%s/raw_content/%s" % (hit["_id"], urllib.parse.quote(src["title"]))), src["metadata"])

    def test_admins_get_assistants_first(self):
        body = self.search(self.admin, "query=report&size=10")
        hits = body["hits"]["hits"]
        self.assertEqual(hits[0]["_index"], "assistant", hits)
        self.assertEqual(hits[0]["_id"], "as1")
        self.assertAlmostEqual(hits[0]["_score"], 10 + body["hits"].get("max_score", 0), places=3)
        scoped = self.search(self.admin, "query=report&datasource=files")
        self.assertNotIn("assistant", [h["_index"] for h in scoped["hits"].get("hits", [])])

    # -- document API --------------------------------------------------------------
    def test_documents_others_may_not_see(self):
        status, body, _ = self.call_as(self.a, "GET", "/document/d3b")
        self.assertEqual((status, body), (404, {"_id": "d3b", "found": False}))
        status, body, _ = self.call_as(self.a, "GET", "/document/d3a")
        self.assertEqual(status, 200, body)
        self.assertTrue(body["found"])

    def test_raw_content_from_a_local_folder(self):
        req = urllib.request.Request(self.web + "/document/f1/raw_content/report.pdf",
                                     headers={"Authorization": "Bearer " + self.admin, "Range": "bytes=0-9"})
        with urllib.request.urlopen(req, timeout=30) as r:
            self.assertEqual(r.status, 206)
            self.assertEqual(r.read(), b"%PDF-1.4 0")
            self.assertTrue(r.headers["Content-Disposition"].startswith("inline; filename=\"report.pdf\""))
        status, body, _ = self.call_as(self.admin, "GET", "/document/f2/raw_content/x")
        self.assertEqual((status, body), (404, {"_id": "f2", "found": False}))
        status, _, headers = self.call_as(self.admin, "GET", "/document/f3/raw_content/x")
        self.assertEqual(status, 302)
        self.assertEqual(headers.get("Location"), "https://example.com/page")

    def test_browsing_a_hierarchical_datasource(self):
        def listed(query):
            status, body, _ = self.call_as(self.admin, "GET", "/document/_search?" + query)
            self.assertEqual(status, 200, body)
            return {h["_id"] for h in body["hits"].get("hits", [])}
        self.assertEqual(listed("filter=source.id:any(treeds)"), {"t-root"})
        self.assertEqual(listed("filter=source.id:any(treeds)&path=" + urllib.parse.quote('["a","b"]')), {"t-ab"})
        self.assertEqual(listed("filter=source.id:any(treeds)&view=list"), {"t-root", "t-ab", "t-a"})

    def test_engine_failures_keep_their_status_and_not_the_engine_internals(self):
        uuid = "Zq81engineUUID"
        conflict = {"error": {"root_cause": [{"type": "version_conflict_engine_exception", "index_uuid": uuid}],
                              "type": "version_conflict_engine_exception",
                              "reason": "[e409]: version conflict, document already exists",
                              "index_uuid": uuid, "shard": "0", "index": "ruvo_document-v2"}, "status": 409}
        bad_query = {"error": {"type": "search_phase_execution_exception", "reason": "all shards failed",
                               "failed_shards": [{"index_uuid": uuid}]}, "status": 400}
        shard_failure = {"took": 1, "timed_out": False,
                         "_shards": {"total": 1, "successful": 0, "skipped": 0, "failed": 1, "failures": [
                             {"shard": 0, "index": "ruvo_document-v2", "node": "n1",
                              "reason": {"type": "query_shard_exception", "reason": "failed to create query",
                                         "index_uuid": uuid}}]},
                         "hits": {"total": {"value": 0, "relation": "eq"}, "hits": []}}
        cases = [
            ("a conflict on create", {"path": "ruvo_document[^/]*/_create/", "status": 409,
                                      "body": conflict},
             "POST", "/document/", {"id": "e409", "title": "x", "source": {"id": "ds1"}}, 409),
            ("a refused search", {"path": "ruvo_document[^/]*/_search", "status": 400, "body": bad_query},
             "GET", "/document/_search", None, 400),
            ("a failed shard inside a 200", {"path": "ruvo_document[^/]*/_search", "status": 200,
                                             "body": shard_failure},
             "GET", "/document/_search", None, 400),
            ("an engine outage", {"path": "ruvo_document[^/]*/_search", "status": 503,
                                  "body": {"error": {"type": "unavailable_shards_exception", "index_uuid": uuid},
                                           "status": 503}},
             "GET", "/document/_search", None, 503),
        ]
        for name, fault, method, path, body, want in cases:
            with self.subTest(name):
                self.engine("DELETE", "/_standin/faults")
                self.engine("POST", "/_standin/faults", dict(fault, count=1))
                try:
                    status, reply, _ = self.call_as(self.admin, method, path, body)
                finally:
                    self.engine("DELETE", "/_standin/faults")
                self.assertEqual(status, want, reply)
                self.assertNotIn(uuid, json.dumps(reply))
                self.assertNotIn("root_cause", json.dumps(reply))

    def test_deleting_without_identifiers(self):
        status, body, _ = self.call_as(self.admin, "DELETE", "/document/", [])
        self.assertEqual(status, 400, body)
        self.assertEqual(body["error"]["reason"], "document ids can not be empty")

    # -- suggestions and recommendations -----------------------------------------------
    def test_field_names_in_key_order(self):
        status, body, _ = self.call_as(self.a, "GET", "/query/_suggest/field_names?size=2")
        self.assertEqual(status, 200, body)
        self.assertEqual([s["suggestion"] for s in body["suggestions"]], ["Category", "Language"])
        status, body, _ = self.call_as(self.a, "GET", "/query/_suggest/field_names?from=2&size=2")
        self.assertEqual([s["suggestion"] for s in body["suggestions"]], ["Tags"])
        self.assertEqual(body["suggestions"][0]["payload"]["field_name"], "tags")

    def test_field_values_match_literally(self):
        status, body, _ = self.call_as(self.a, "GET", "/query/_suggest/field_values?field_name=tags&query=" +
                                       urllib.parse.quote("a.b["))
        self.assertEqual(status, 200, body)
        self.assertEqual([s["suggestion"] for s in body.get("suggestions", [])], ["a.b[x"])

    def test_recommendations(self):
        status, body, _ = self.call_as(self.a, "GET", "/query/_recommend/unknown")
        self.assertEqual((status, body["recommendations"][0]["title"]), (200, "Start"))
        status, body, _ = self.call_as(self.a, "GET", "/query/_recommend/hot")
        self.assertEqual(body["recommendations"][0]["title"], "Hot")
        status, body, _ = self.call_as(self.a, "GET", "/query/_recommend", raw=b"not json")
        self.assertEqual(status, 400)
        self.assertEqual(body.strip(), "Invalid request body")


if __name__ == "__main__":
    unittest.main()

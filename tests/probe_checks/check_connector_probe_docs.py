#!/usr/bin/env python3
"""connector_probe run --connector jira|confluence|notion|yuque against the
stand-in SaaS peer (tests/peers/saas) with its fixtures: the documents each
crawl sends, the requests it makes, and the failures that end a run."""
import hashlib
import json
import os
import sys
import unittest

from check_probes import ROOT, ProbeCase, run_probe

sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "saas"))
from standin import SaaS  # noqa: E402


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Case(ProbeCase):
    probe = "connector_probe"
    service = None
    rewrite = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.peer = SaaS(cls.service)
        cls.peer.start()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.peer.reset()

    def run_connector(self, settings):
        extra = ["--rewrite", self.rewrite + "=" + self.peer.url] if self.rewrite else []
        r = run_probe(self.probe, ["run", "--connector", self.service, "--config", json.dumps(settings)] + extra)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def docs(self, settings):
        code, out, err = self.run_connector(settings)
        self.assertEqual(code, 0, out + err[-3000:])
        return [json.loads(line) for line in out.splitlines()]


def jira_issue(n):
    return {"id": str(20000 + n), "key": "DEMO-%d" % n,
            "fields": {"summary": "Issue %d" % n, "project": {"key": "DEMO", "name": "Demo"}}}


class Jira(Case):
    service = "jira"

    def settings(self, **extra):
        s = {"endpoint": self.peer.url, "project_key": "DEMO", "username": "ann", "token": "jira-secret",
             "index_comments": True}
        s.update(extra)
        return s

    def test_issue_with_comments_and_attachments(self):
        docs = self.docs(self.settings(index_attachments=True))
        issue = next(d for d in docs if d["type"] == "jira_issue")
        self.assertEqual(issue["id"], md5("probe-issue-DEMO-1"))
        self.assertEqual(issue["content"], "Hello world again\n\n[Comment by A]: looks fine\n\n"
                                           "[Comment by Unknown]: agreed")
        self.assertEqual(issue["size"], len(issue["content"].encode()))
        self.assertEqual(issue["url"], self.peer.url + "/browse/DEMO-1")
        self.assertEqual(issue["categories"], ["Demo"])
        self.assertEqual(issue["owner"], {"username": "Ann", "userid": "a-1"})
        self.assertEqual(issue["tags"], ["ui"])
        self.assertEqual(issue["created"], "2024-01-31T09:20:30Z")
        self.assertEqual(issue["metadata"], {"issue_key": "DEMO-1", "issue_id": "10001", "project_key": "DEMO",
                                             "project_name": "Demo"})
        self.assertEqual(issue["payload"]["issue"]["fields"]["summary"], "First")
        atts = {d["title"]: d for d in docs if d["type"] == "jira_attachment"}
        self.assertEqual(sorted(atts), ["[Attachment] log.txt", "[Attachment] old.txt"])
        log = atts["[Attachment] log.txt"]
        self.assertEqual(log["id"], md5("probe-attachment-DEMO-1-77"))
        self.assertEqual(log["url"], "https://jira.example/secure/attachment/77/log.txt")
        self.assertIn("created", log)
        self.assertNotIn("created", atts["[Attachment] old.txt"], "a time without milliseconds is left out")
        self.assertEqual(log["payload"]["attachment"]["filename"], "log.txt")
        seen = self.peer.requests()
        self.assertTrue(all(r["headers"]["Authorization"].startswith("Basic ") for r in seen))

    def test_three_searches_by_key_order_with_bearer_auth(self):
        self.peer.add_routes({"path": "/rest/api/2/search",
                              "paginate": {"style": "offset", "items": "issues", "per_page_param": "maxResults",
                                           "page_param": "startAt"},
                              "body": {"issues": [jira_issue(n) for n in range(1, 251)]}})
        docs = self.docs(self.settings(username="", token="pat-1"))
        self.assertEqual(len(docs), 250)
        self.assertEqual(len({d["id"] for d in docs}), 250)
        searches = [r for r in self.peer.requests() if r["path"] == "/rest/api/2/search"]
        self.assertEqual([r["query"].get("startAt") for r in searches], [None, "100", "200"])
        for r in searches:
            self.assertEqual(r["query"]["jql"], 'project = "DEMO" ORDER BY key ASC')
            self.assertEqual(r["query"]["expand"], "renderedFields")
            self.assertEqual(r["query"]["maxResults"], "100")
            self.assertEqual(r["query"]["fields"].split(",")[0], "summary")
            self.assertEqual(len(r["query"]["fields"].split(",")), 14)
        self.assertTrue(all(r["headers"]["Authorization"] == "Bearer pat-1" for r in self.peer.requests()))

    def test_settings_and_project_failures(self):
        cases = [
            ("no endpoint", {"endpoint": ""}, "invalid config: endpoint is required"),
            ("no project", {"project_key": ""}, "invalid config: project_key is required"),
            ("user without token", {"token": ""}, "invalid config: token is required when username is provided"),
            ("unknown project", {"project_key": 'X" OR 1=1'}, "failed to get project: failed to get project: "),
        ]
        for name, extra, prefix in cases:
            with self.subTest(name):
                code, out, err = self.run_connector(self.settings(**extra))
                self.assertEqual(code, 1, out + err[-2000:])
                self.assertTrue(out.startswith(prefix), out)
                self.assertNotIn("jira-secret", out + err)


def confluence_page(n):
    return {"id": str(n), "type": "page", "title": "Page %d" % n,
            "body": {"view": {"value": "<p>text %d</p>" % n, "representation": "view"}},
            "space": {"key": "ENG", "name": "Engineering"}, "_links": {"webui": "/display/ENG/Page+%d" % n},
            "history": {"createdDate": "2024-01-0%dT10:00:00.000Z" % (1 + n % 9),
                        "createdBy": {"displayName": "Ann", "userKey": "u-ann"}}}


class Confluence(Case):
    service = "confluence"

    def settings(self, **extra):
        s = {"endpoint": self.peer.url + "/", "space": "ENG", "token": "conf-secret"}
        s.update(extra)
        return s

    def search_route(self, results):
        return {"path": "/rest/api/content/search",
                "paginate": {"style": "next_url", "items": "results", "per_page_param": "limit",
                             "page_param": "start", "next_field": "_links.next"},
                "body": {"results": results}}

    def test_sixty_pages_in_three_requests(self):
        self.peer.add_routes(self.search_route([confluence_page(n) for n in range(1, 61)]))
        docs = self.docs(self.settings())
        self.assertEqual(len(docs), 60)
        first = docs[0]
        self.assertEqual(first["id"], md5("probe-1"))
        self.assertEqual(first["content"], "text 1")
        self.assertEqual(first["category"], "Engineering")
        self.assertEqual(first["url"], self.peer.url + "/display/ENG/Page+1")
        self.assertEqual(first["updated"], first["created"], "a page without a version")
        self.assertEqual(first["metadata"], {"confluence_id": "1", "space_key": "ENG", "space_name": "Engineering",
                                             "type": "page"})
        seen = [r for r in self.peer.requests() if r["path"] == "/rest/api/content/search"]
        self.assertEqual(len(seen), 3)
        self.assertEqual([r["query"].get("start") for r in seen], [None, "25", "50"])
        self.assertEqual(seen[0]["query"], {"cql": "type = 'page' AND space = 'ENG'", "limit": "25",
                                            "expand": "body.view,history,version,metadata,extensions,space"})
        self.assertTrue(all(r["headers"]["Authorization"] == "Bearer conf-secret" for r in seen))
        self.assertTrue(all(r["raw_path"] == "/rest/api/content/search" for r in seen), "one / before rest")

    def test_macros_in_the_page_text(self):
        html = ('<div class="confluence-information-macro confluence-information-macro-warning">'
                '<span>Mind the gap</span></div><div class="code panel"><pre>a = 1\n  b = 2</pre></div>'
                '<script>x()</script><div id="drawio-macro-data-1">junk</div><p>end</p>')
        page = confluence_page(1)
        page["body"]["view"]["value"] = html
        page["version"] = {"when": "2024-05-01T00:00:00Z", "by": {"displayName": "Bob", "userKey": "u-bob"}}
        self.peer.add_routes(self.search_route([page]))
        doc = self.docs(self.settings())[0]
        self.assertEqual(doc["content"], "Warning: Mind the gap a = 1 b = 2 end")
        self.assertEqual(doc["owner"], {"username": "Bob", "userid": "u-bob"})
        self.assertEqual(doc["updated"], "2024-05-01T00:00:00Z")

    def test_next_link_to_another_host_is_not_followed(self):
        self.peer.add_routes({"path": "/rest/api/content/search",
                              "body": {"results": [confluence_page(1)],
                                       "_links": {"next": "//evil.example/rest/api/content/search?start=25"}}})
        code, out, err = self.run_connector(self.settings())
        self.assertEqual(code, 1, out + err[-2000:])
        self.assertEqual(out.strip(), "fetching content failed: invalid next link "
                                      "[//evil.example/rest/api/content/search?start=25]")
        self.assertEqual(len(self.peer.requests()), 1)

    def test_refused_requests_give_distinct_errors(self):
        cases = [(401, "fetching content failed: authentication failed, status: 401 Unauthorized"),
                 (403, "fetching content failed: permission forbidden, status: 403 Forbidden"),
                 (500, "fetching content failed: confluence server response error, status: 500 Internal Server Error")]
        for status, text in cases:
            with self.subTest(status):
                self.peer.reset()
                self.peer.fault(path="/rest/api/content/search", status=status, count=0)
                code, out, err = self.run_connector(self.settings())
                self.assertEqual(code, 1, out + err[-2000:])
                self.assertEqual(out.strip(), text)
                self.assertNotIn("conf-secret", out + err)


class Notion(Case):
    service = "notion"
    rewrite = "api.notion.com"

    def test_two_search_pages_and_page_text(self):
        docs = self.docs({"token": "secret_tok"})
        by_id = {d["url"]: d for d in docs}
        self.assertEqual(len(docs), 3)
        plan = by_id["https://www.notion.so/p1"]
        self.assertEqual(plan["title"], "Plan")
        self.assertEqual(plan["content"], "Ship it\n\nNext")
        self.assertEqual(plan["type"], "page")
        self.assertEqual(plan["created"], "2024-03-01T10:00:00Z")
        self.assertEqual(plan["id"], md5("notion-probe-https://www.notion.so/p1"))
        self.assertEqual(plan["payload"], {"Name": {"type": "title", "title": [{"plain_text": "Plan"}]}})
        tasks = by_id["https://www.notion.so/d1"]
        self.assertEqual((tasks["type"], tasks["icon"], tasks["title"]), ("database", "database", "Tasks"))
        self.assertEqual(tasks.get("content", ""), "")
        other = by_id["https://www.notion.so/p2"]
        self.assertEqual(other.get("title", ""), "")
        self.assertEqual(other["content"], "only page", "has_more without a cursor ends the page")

        seen = self.peer.requests()
        searches = [r for r in seen if r["path"] == "/v1/search"]
        self.assertEqual([json.loads(r["body"]) for r in searches], [{}, {"start_cursor": "2"}])
        self.assertTrue(all(r["headers"]["Notion-Version"] == "2022-06-28" for r in seen))
        self.assertTrue(all(r["headers"]["Authorization"] == "Bearer secret_tok" for r in seen))

    def test_failed_search_fails_the_run(self):
        self.peer.fault(path="/v1/search", status=400, body={"message": "bad"})
        code, out, err = self.run_connector({"token": "secret_tok"})
        self.assertEqual(code, 1, out + err[-2000:])
        self.assertTrue(out.startswith("Notion API error: status 400"), out)


class Yuque(Case):
    service = "yuque"
    rewrite = "www.yuque.com"

    def settings(self, **extra):
        s = {"token": "yq-tok", "indexing_books": True, "indexing_docs": True, "indexing_users": True}
        s.update(extra)
        return s

    def test_books_docs_members_and_toc_categories(self):
        docs = self.docs(self.settings())
        kinds = {d["type"]: d for d in docs}
        self.assertEqual(sorted(kinds), ["Book", "Doc", "User"])
        doc = kinds["Doc"]
        self.assertEqual(doc["rich_categories"], [{"label": "Handbook", "key": "handbook", "icon": "folder"},
                                                  {"label": "Guides", "key": "#", "icon": "folder"}])
        self.assertNotIn("category", doc)
        self.assertEqual(doc["id"], md5("probe-yuque-doc-100"))
        self.assertEqual(doc["icon"], "doc")
        self.assertEqual(doc["url"], "https://www.yuque.com/go/doc/100")
        self.assertEqual(doc["content"], "# Intro")
        book = kinds["Book"]
        self.assertEqual((book["icon"], book["url"]), ("book", "https://www.yuque.com/acme/handbook"))
        self.assertEqual(book["id"], md5("probe-yuque-book-10"))
        user = kinds["User"]
        self.assertEqual(user["url"], "https://acme.www.yuque.com/ann")
        self.assertNotIn("Secret", [d["title"] for d in docs], "a private doc is skipped")
        seen = self.peer.requests()
        self.assertTrue(all(r["headers"]["X-Auth-Token"] == "yq-tok" for r in seen))
        users = [r for r in seen if r["path"] == "/api/v2/groups/acme/users"]
        self.assertEqual(users[0]["query"], {"offset": "0", "limit": "100"})
        self.assertEqual([r["query"] for r in seen if r["path"] == "/api/v2/groups/acme/repos"],
                         [{"offset": "0", "limit": "100"}])

    def test_toc_whose_entries_point_to_each_other_ends(self):
        self.peer.add_routes({"path": "/api/v2/repos/10/toc", "body": {"data": [
            {"uuid": "a", "type": "DOC", "title": "Intro", "slug": "intro", "level": 2, "parent_uuid": "b"},
            {"uuid": "b", "type": "TITLE", "title": "Loop", "slug": "loop", "level": 1, "parent_uuid": "a"},
            {"uuid": "c", "type": "DOC", "title": "Orphan", "slug": "orphan", "level": 1, "parent_uuid": "gone"}]}})
        docs = self.docs(self.settings(indexing_books=False, indexing_users=False))
        self.assertEqual([d["rich_categories"] for d in docs],
                         [[{"label": "Handbook", "key": "handbook", "icon": "folder"},
                           {"label": "Loop", "key": "loop", "icon": "folder"}]])

    def test_user_token_reads_no_members_and_failures_end_the_run(self):
        self.peer.add_routes({"path": "/api/v2/user", "body": {"data": {"id": 2, "type": "User", "login": "acme"}}})
        self.docs(self.settings(indexing_books=False, indexing_docs=False, indexing_groups=True))
        self.assertNotIn("/api/v2/groups/acme/users", [r["path"] for r in self.peer.requests()])
        cases = [("no token", {"token": ""}, None, "invalid yuque token"),
                 ("no login", {}, {"path": "/api/v2/user", "body": {"data": {"id": 3}}}, "invalid group:"),
                 ("failed listing", {}, {"path": "/api/v2/repos/10/toc", "status": 500, "count": 0},
                  "https://www.yuque.com/api/v2/repos/10/toc,500,")]
        for name, extra, fault, prefix in cases:
            with self.subTest(name):
                self.peer.reset()
                if fault and "status" in fault:
                    self.peer.fault(**fault)
                elif fault:
                    self.peer.add_routes(fault)
                code, out, err = self.run_connector(self.settings(**extra))
                self.assertEqual(code, 1, out + err[-2000:])
                self.assertTrue(out.startswith(prefix), out)


if __name__ == "__main__":
    unittest.main()

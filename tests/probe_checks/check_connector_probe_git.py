#!/usr/bin/env python3
"""connector_probe run --connector github|gitlab|gitea against the stand-in
SaaS peer (tests/peers/saas) with its fixtures: the documents each crawl
sends, the requests it makes, and the failures that end a run."""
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


class GitCase(ProbeCase):
    probe = "connector_probe"
    service = None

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

    def run_connector(self, settings, extra=()):
        r = run_probe(self.probe, ["run", "--connector", self.service, "--config", json.dumps(settings)] + list(extra))
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def docs(self, settings, extra=()):
        code, out, err = self.run_connector(settings, extra)
        self.assertEqual(code, 0, out + err[-3000:])
        return [json.loads(line) for line in out.splitlines()]


class GitHub(GitCase):
    service = "github"

    def run_connector(self, settings, extra=()):
        return super().run_connector(settings, ["--rewrite", "api.github.com=" + self.peer.url] + list(extra))

    def settings(self, **extra):
        s = {"token": "ghp-secret", "owner": "acme", "index_issues": True, "index_pull_requests": True}
        s.update(extra)
        return s

    def test_organisation_with_issues_over_two_pages_and_pull_requests(self):
        docs = self.docs(self.settings())
        issues = [d for d in docs if d["type"] == "issue"]
        prs = {d["title"]: d for d in docs if d["type"] == "pull_request"}
        self.assertEqual(len(issues), 150, "the pull requests of the issue listing are left out there")
        self.assertEqual(len([d for d in docs if d["type"] == "repository"]), 2)

        first = next(d for d in issues if d["metadata"]["number"] == 1)
        self.assertEqual(first["id"], md5("probe-issue-101-5001"))
        self.assertEqual(first["category"], "/acme/tools/Issues/")
        self.assertEqual(first["categories"], ["acme", "tools", "Issues"])
        self.assertEqual(first["content"], "body of 1\n\nfirst comment\n\nsecond comment")
        self.assertEqual(first["size"], len(first["content"]))
        self.assertEqual(first["tags"], ["bug", "ui"])
        self.assertEqual(first["owner"], {"avatar": "https://avatars.example/ann", "username": "ann",
                                          "userid": "ann"})
        self.assertEqual(first["metadata"], {"id": 5001, "state": "open", "number": 1,
                                             "author_association": "MEMBER", "repository_id": 101,
                                             "repository_full_name": "acme/tools"})
        self.assertEqual(first["url"], "https://github.com/acme/tools/issues/1")

        self.assertEqual(prs["Merged by time only"]["metadata"]["state"], "merged")
        self.assertEqual(prs["Merged flag"]["metadata"]["state"], "merged")
        self.assertEqual(prs["Closed unmerged"]["metadata"]["state"], "closed")
        self.assertEqual(prs["Still open"]["metadata"]["state"], "open")
        self.assertEqual(prs["Merged by time only"]["content"], "fix\n\nlooks good")
        self.assertEqual(prs["Merged by time only"]["id"], md5("probe-pull_request-101-7001"))
        self.assertEqual(prs["Merged by time only"]["category"], "/acme/tools/Pull Requests/")
        empty = prs["Closed unmerged"]
        self.assertEqual(empty.get("content", ""), "")
        self.assertNotIn("size", empty, "empty content has no size")

        repo = next(d for d in docs if d["type"] == "repository" and d["title"] == "acme/tools")
        self.assertEqual(repo["id"], md5("probe-repo-acme/tools-101"))
        self.assertEqual(repo["tags"], ["build", "ci"])
        self.assertEqual(repo["metadata"]["language"], "Go")
        self.assertEqual(repo["metadata"]["stargazers_count"], 5)
        docs_repo = next(d for d in docs if d["type"] == "repository" and d["title"] == "acme/Docs")
        self.assertNotIn("language", docs_repo["metadata"])
        self.assertIs(docs_repo["metadata"]["private"], True)

        folders = {(d["title"], d["category"]) for d in docs if d["type"] == "folder"}
        self.assertEqual(folders, {("acme", "/"), ("tools", "/acme/"), ("Docs", "/acme/"),
                                   ("Issues", "/acme/tools/"), ("Pull Requests", "/acme/tools/"),
                                   ("Issues", "/acme/Docs/"), ("Pull Requests", "/acme/Docs/")})
        owner_folder = next(d for d in docs if d["type"] == "folder" and d["title"] == "acme")
        self.assertEqual(owner_folder["id"], md5("probe-git-folder-acme"))

        seen = self.peer.requests()
        pages = [r["query"] for r in seen if r["path"] == "/repos/acme/tools/issues"]
        self.assertEqual(pages, [{"state": "all", "per_page": "100"}, {"state": "all", "per_page": "100",
                                                                       "page": "2"}])
        self.assertTrue(all(r["headers"].get("Authorization") == "Bearer ghp-secret" for r in seen), seen[:3])
        self.assertNotIn("/users/acme/repos", [r["path"] for r in seen], "an organisation uses its own listing")

    def test_two_runs_give_the_same_ids(self):
        first = [d["id"] for d in self.docs(self.settings(index_pull_requests=False))]
        again = [d["id"] for d in self.docs(self.settings(index_pull_requests=False))]
        self.assertEqual(first, again)

    def test_owner_and_listing_failures_fail_the_run(self):
        cases = [
            ("401 on the owner", {"path": "/users/acme", "status": 401, "body": {"message": "Bad credentials"}},
             "failed to get user for [name=acme]: ", "401 Bad credentials"),
            ("403 rate limit not within a minute",
             {"path": "/users/acme", "status": 403, "headers": {"X-RateLimit-Remaining": "0",
                                                                "X-RateLimit-Reset": "9999999999"},
              "body": {"message": "API rate limit exceeded"}},
             "failed to get user for [name=acme]: ", "403 API rate limit exceeded"),
            ("5xx after retries", {"path": "/orgs/acme/repos", "status": 503, "count": 0},
             "failed to list repos for owner acme: ", "503"),
        ]
        for name, fault, prefix, status in cases:
            with self.subTest(name):
                self.peer.reset()
                self.peer.fault(**fault)
                code, out, err = self.run_connector(self.settings())
                self.assertEqual(code, 1, name + ": " + out + err[-2000:])
                self.assertTrue(out.startswith(prefix), out)
                self.assertIn(status, out)
                self.assertNotIn("ghp-secret", out + err)

    def test_short_rate_limit_and_passing_server_errors_are_waited_out(self):
        self.peer.fault(path="/users/acme", status=429, headers={"Retry-After": "1"},
                        body={"message": "slow down"})
        self.peer.fault(path="/orgs/acme/repos", status=502, count=2)
        docs = self.docs(self.settings(index_issues=False, index_pull_requests=False))
        self.assertEqual(sorted(d["title"] for d in docs if d["type"] == "repository"), ["acme/Docs", "acme/tools"])
        paths = [r["path"] for r in self.peer.requests()]
        self.assertEqual(paths.count("/users/acme"), 2)
        self.assertEqual(paths.count("/orgs/acme/repos"), 3)

    def test_wanted_names_and_user_owner(self):
        docs = self.docs(self.settings(repos=["Docs", "docs"], index_issues=False, index_pull_requests=False))
        self.assertEqual([d["title"] for d in docs if d["type"] == "repository"], ["acme/Docs"])
        self.assertEqual([d["title"] for d in docs if d["type"] == "folder"], ["acme", "Docs"],
                         "no content-type folder without content types")
        self.assertNotIn("/repos/acme/tools/issues", [r["path"] for r in self.peer.requests()])

        self.peer.reset()
        docs = self.docs(self.settings(owner="ann", repos=["nothing-like-it"]))
        self.assertEqual(docs, [])
        docs = self.docs(self.settings(owner="ann", index_issues=False, index_pull_requests=False))
        self.assertEqual([d["title"] for d in docs if d["type"] == "repository"], ["ann/notes"])
        self.assertIn("/users/ann/repos", [r["path"] for r in self.peer.requests()])

    def test_required_settings_and_encoded_owner(self):
        code, out, _ = self.run_connector({"owner": "acme"})
        self.assertEqual((code, out.strip()), (1, "token is required for datasource [probe]"))
        code, out, _ = self.run_connector({"token": "t"})
        self.assertEqual((code, out.strip()), (1, "owner is required for datasource [probe]"))
        code, out, _ = self.run_connector(self.settings(owner="../orgs/acme"))
        self.assertEqual(code, 1, out)
        self.assertIn("404", out)
        self.assertEqual([r["raw_path"] for r in self.peer.requests()], ["/users/..%2Forgs%2Facme"])


class GitLab(GitCase):
    service = "gitlab"

    def settings(self, **extra):
        s = {"base_url": self.peer.url, "token": "glpat-secret", "owner": "team", "index_issues": True,
             "index_merge_requests": True, "index_wikis": True, "index_snippets": True}
        s.update(extra)
        return s

    def test_user_owner_with_every_content_type(self):
        docs = self.docs(self.settings())
        seen = self.peer.requests()
        paths = [r["path"] for r in seen]
        self.assertEqual(paths[:2], ["/api/v4/groups/team", "/api/v4/users/team/projects"],
                         "a 404 on the group means a user")
        self.assertTrue(all(r["headers"].get("PRIVATE-TOKEN") == "glpat-secret" for r in seen), seen[:3])
        self.assertTrue(all("Authorization" not in r["headers"] for r in seen))

        by = {(d["type"], d["title"]): d for d in docs}
        wiki = by[("wiki", "Setup")]
        self.assertEqual(wiki["url"], self.peer.url + "/team/docs/-/wikis/guides/setup")
        self.assertEqual(wiki["id"], md5("probe-wiki-7-guides/setup"))
        self.assertEqual(wiki["subcategory"], "guides/setup")
        self.assertEqual(wiki["category"], "/Team/Docs/Wikis/")
        self.assertEqual(wiki["metadata"], {"project_id": 7, "encoding": "UTF-8", "format": "markdown",
                                            "slug": "guides/setup"})
        self.assertNotIn("owner", wiki)
        self.assertIn({"with_content": "true"}, [r["query"] for r in seen if r["path"].endswith("/wikis")])

        issue = by[("issue", "Setup guide")]
        self.assertEqual(issue["content"], "Write it\n\nnote one\n\nnote two")
        self.assertEqual(issue["id"], md5("probe-issue-7-700"))
        self.assertEqual(issue["tags"], ["docs", "help"])
        self.assertEqual(issue["owner"], {"avatar": "https://gitlab.example/avatar/u5.png", "username": "Team Lead",
                                          "userid": "team"})
        self.assertEqual(issue["metadata"], {"project_id": 7, "id": 700, "iid": 1, "state": "opened",
                                             "upvotes": 2, "downvotes": 0})
        self.assertEqual(by[("issue", "Gone notes")]["content"], "alone", "notes answered 404: the description")
        mr = by[("merge_request", "Add guide")]
        self.assertEqual((mr["metadata"]["state"], mr["content"], mr["category"]),
                         ("merged", "adds it\n\napproved", "/Team/Docs/Merge Requests/"))

        snippet = by[("snippet", "Install script")]
        self.assertEqual((snippet["content"], snippet["size"]), ("How to install", 14))
        self.assertEqual(snippet["owner"], {"username": "Team Lead", "userid": "team"})
        self.assertEqual(snippet["payload"]["files"], [{"path": "install.sh", "raw_url":
                         "https://gitlab.example/team/docs/-/snippets/90/raw/main/install.sh"}])
        empty = by[("snippet", "Empty")]
        self.assertEqual(empty.get("content", ""), "")
        self.assertNotIn("size", empty)

        project = by[("repository", "Team / Docs")]
        self.assertEqual(project["id"], md5("probe-repo-Team / Docs-7"))
        self.assertEqual(project["cover"], "https://gitlab.example/avatar/7.png")
        self.assertEqual(project["metadata"]["default_branch"], "main")
        self.assertIs(project["metadata"]["fork"], True)
        self.assertEqual(project["payload"]["links"]["issues"], "https://gitlab.example/api/v4/projects/7/issues")
        self.assertEqual(project["payload"]["links"]["cluster_agents"], "")
        other = by[("repository", "Team / Other")]
        self.assertIsNone(other["payload"]["links"])
        self.assertNotIn("cover", other)
        self.assertNotIn("default_branch", other["metadata"])

        # Every project sends the folders of the ones before it again.
        folders = {d["title"] for d in docs if d["type"] == "folder" and d["category"] == "/Team/Docs/"}
        self.assertEqual(folders, {"Issues", "Merge Requests", "Snippets", "Wikis"})

    def test_group_owner_and_base_url_forms(self):
        for base in (self.peer.url, self.peer.url + "/api/v4/"):
            with self.subTest(base):
                self.peer.reset()
                docs = self.docs(self.settings(owner="eng", base_url=base))
                self.assertEqual([d["title"] for d in docs if d["type"] == "repository"], ["Engineering / API"])
                self.assertIn("/api/v4/groups/eng/projects", [r["path"] for r in self.peer.requests()])
        code, out, _ = self.run_connector(self.settings(base_url="ftp://x/"))
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("failed to create gitlab client for datasource [probe]: "), out)

    def test_names_select_projects_by_name_not_path(self):
        docs = self.docs(self.settings(repos=["docs"], index_issues=False, index_merge_requests=False,
                                       index_wikis=False, index_snippets=False))
        self.assertEqual([d["title"] for d in docs if d["type"] == "repository"], ["Team / Docs"])
        docs = self.docs(self.settings(repos=["misc-path"]))
        self.assertEqual(docs, [])

    def test_refused_group_test_fails_the_run(self):
        self.peer.fault(path="/api/v4/groups/team", status=401, body={"message": "401 Unauthorized"})
        code, out, _ = self.run_connector(self.settings())
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith("failed to check whether the owner is a group [Owner=team]: "), out)
        self.assertIn("401", out)


class Gitea(GitCase):
    service = "gitea"

    def settings(self, **extra):
        s = {"base_url": self.peer.url + "/", "token": "tea-secret", "owner": "acme", "index_issues": True,
             "index_pull_requests": True}
        s.update(extra)
        return s

    def test_version_first_and_comments_over_pages_of_fifty(self):
        docs = self.docs(self.settings())
        seen = self.peer.requests()
        self.assertEqual(seen[0]["path"], "/api/v1/version", "the client asks for the version when created")
        self.assertTrue(all(r["headers"].get("Authorization") == "token tea-secret" for r in seen), seen[:3])
        pages = [r["query"] for r in seen if r["path"] == "/api/v1/repos/acme/tools/issues/1/comments"]
        self.assertEqual(pages, [{"page": "1", "limit": "50"}, {"page": "2", "limit": "50"}])

        by = {(d["type"], d["title"]): d for d in docs}
        issue = by[("issue", "Many comments")]
        self.assertEqual(issue["content"], "see below" + "".join("\n\ncomment %d" % i for i in range(1, 61)))
        self.assertEqual(issue["metadata"], {"id": 300, "number": 1, "state": "open", "comments": 60,
                                             "repository_id": 11, "repository_full_name": "acme/tools"})
        self.assertEqual(issue["owner"]["userid"], "17")
        self.assertEqual(issue["id"], md5("probe-issue-11-300"))
        pr = by[("pull_request", "Merge me")]
        self.assertEqual(pr["metadata"]["state"], "merged")
        self.assertIn("created", pr)
        self.assertNotIn("updated", pr, "a pull request without an update time leaves it out")
        repo = by[("repository", "acme/wiki")]
        self.assertEqual(repo["metadata"]["default_branch"], "")
        self.assertNotIn("tags", repo)
        self.assertEqual(repo["owner"], {"avatar": "https://gitea.example/avatars/17", "username": "acme",
                                         "userid": "17"})

    def test_later_comment_page_failing_keeps_the_earlier_pages(self):
        self.peer.fault(path="/api/v1/repos/acme/tools/issues/1/comments", query={"page": "2"}, status=500, count=0)
        docs = self.docs(self.settings(index_pull_requests=False))
        issue = next(d for d in docs if d["type"] == "issue")
        self.assertEqual(issue["content"], "see below" + "".join("\n\ncomment %d" % i for i in range(1, 51)))

    def test_user_owner_and_failures(self):
        docs = self.docs(self.settings(owner="bob", index_issues=False, index_pull_requests=False))
        self.assertEqual([d["title"] for d in docs if d["type"] == "repository"], ["bob/dots"])
        self.assertIn("/api/v1/users/bob/repos", [r["path"] for r in self.peer.requests()])

        self.peer.reset()
        self.peer.fault(path="/api/v1/version", status=500, count=0)
        code, out, _ = self.run_connector(self.settings())
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("failed to create gitea client for datasource [probe]: "), out)

        self.peer.reset()
        self.peer.fault(path="/api/v1/orgs/acme/repos", status=401, body={"message": "token is required"})
        code, out, _ = self.run_connector(self.settings())
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("failed to list repos for owner acme: "), out)
        self.assertIn("401", out)

    def test_two_wanted_names_on_a_first_page_end_the_listing(self):
        # Three pages of repositories; both wanted ones are on the first.
        repos = [{"id": 500 + i, "name": "r%d" % i, "full_name": "acme/r%d" % i, "owner": {"id": 17, "login": "acme"}}
                 for i in range(120)]
        self.peer.add_routes({"path": "/api/v1/orgs/acme/repos", "body": repos,
                              "paginate": {"style": "link", "per_page_param": "limit", "max_per_page": 50}})
        docs = self.docs(self.settings(repos=["R3", "r7"], index_issues=False, index_pull_requests=False))
        self.assertEqual([d["title"] for d in docs if d["type"] == "repository"], ["acme/r3", "acme/r7"])
        pages = [r["query"]["page"] for r in self.peer.requests() if r["path"] == "/api/v1/orgs/acme/repos"]
        self.assertEqual(pages, ["1"])


if __name__ == "__main__":
    unittest.main()

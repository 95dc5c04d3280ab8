#!/usr/bin/env python3
"""framework_serve with single sign-on: OAuth logins against the stand-in
identity provider tests/peers/sso/sso.py, driven through curl with a cookie
jar, and the managed multi-tenant mode with that stand-in as the hosting
platform's identity service. A stand-in engine is the system cluster.
"""
import base64
import hashlib
import json
import os
import re
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_framework_serve as fs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "peers", "engine"))
sys.path.insert(0, os.path.join(ROOT, "peers"))
import harness  # noqa: E402
from child_process import ChildProcess  # noqa: E402

SSO = os.path.join(ROOT, "peers", "sso", "sso.py")
API_TOKEN = "api-tok"
CALLBACK = "http://app.test/sso/callback/%s/%s"
# The program's index prefix where none is configured (the ORM's and the
# setup templates' one default).
PREFIX = "ruvo_"
# The engine stand-in has no pinyin plugin: the analyzers the mappings name
# are standard ones here.
ANALYZERS = json.dumps({"index_patterns": [PREFIX + "*"], "order": 1, "settings": {"analysis": {"analyzer": {
    "pinyin_analyzer": {"type": "standard"}, "combined_text_analyzer": {"type": "standard"}}}}})


class StandIn(ChildProcess):
    """One sso.py child process."""

    def __init__(self, *args):
        super().__init__([sys.executable, SSO, "--port", "0", "--api-token", API_TOKEN, *args], "sso stand-in")
        self.base = "http://127.0.0.1:%d" % self.port

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read().decode())

    def authorize(self, url, login):
        """The stand-in's redirect for an authorization URL: (code, state, redirect_uri)."""

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *a, **k):
                return None

        opener = urllib.request.build_opener(NoRedirect)
        try:
            opener.open(url + "&login=" + urllib.parse.quote(login), timeout=30)
        except urllib.error.HTTPError as e:
            if e.code != 302:
                raise
            loc = urllib.parse.urlsplit(e.headers["Location"])
            q = urllib.parse.parse_qs(loc.query)
            return q["code"][0], q["state"][0], loc.scheme + "://" + loc.netloc + loc.path
        raise AssertionError("no redirect from the authorization endpoint")

    def token_requests(self):
        return [r for r in self.call("GET", "/_standin/requests") if r["path"] == "/login/oauth/access_token"]


def oauth_entry(name, provider, sso, extra=""):
    return ("        %s:\n          enabled: true\n          provider: %s\n"
            "          client_id: sso-client\n          client_secret: sso-secret\n"
            "          authorize_url: %s/login/oauth/authorize\n          token_url: %s/login/oauth/access_token\n"
            "          redirect_url: %s\n          scopes: [user, email]\n"
            "          success_page: /ok\n          failed_page: /failed\n%s"
            % (name, provider, sso.base, sso.base, CALLBACK % (provider, name), extra))


class Base(unittest.TestCase):
    managed = False

    def start(self, sso_args=(), users=(), teams=(), oauth=None, extra_cfg=lambda sso: "", serve_args=None):
        self.tmp = tempfile.mkdtemp(prefix="framework_serve_sso_")
        self.engine = harness.EngineProcess("es8")
        self.addCleanup(self.engine.stop)
        self.es = harness.Client(self.engine.port)
        self.addCleanup(self.es.close)
        self.sso = StandIn(*sso_args)
        self.addCleanup(self.sso.stop)
        self.sso.call("PUT", "/_standin/users", {"users": list(users)})
        self.sso.call("PUT", "/_standin/teams", {"teams": list(teams)})
        # The key-value store is the engine's, so a test can read it there.
        cfg = ("node:\n  id: n1\nbadger:\n  enabled: false\n"
               "web:\n  enabled: true\n  security:\n    enabled: true\n    managed: %s\n"
               "    authentication:\n      oauth:\n%s" % ("true" if self.managed else "false", oauth(self.sso)) +
               extra_cfg(self.sso) +
               "elastic:\n  elasticsearch: sys\n  orm:\n    enabled: true\n    index_templates:\n"
               "      sso_analyzers: '%s'\n  store:\n    enabled: true\n"
               "elasticsearch:\n  - name: sys\n    enabled: true\n    endpoint: http://127.0.0.1:%d\n"
               % (ANALYZERS, self.engine.port))
        args = ["--oauth-api-base", self.sso.base] if serve_args is None else serve_args
        self.s = fs.Serve(cfg, self.tmp, args)
        self.addCleanup(self.s.stop)
        self.assertIn("web", self.s.lines, self.s.output + self.log()[-3000:])

    def log(self):
        with open(os.path.join(self.tmp, "serve.log"), errors="replace") as f:
            return f.read()

    def curl(self, path, jar, *args):
        return fs.curl_web(self.s.lines["web"], path, "-c", jar, "-b", jar, *args)

    def jar(self, name):
        return os.path.join(self.tmp, name + ".jar")

    def begin(self, jar, provider, pid, query=""):
        """The login request: (status, authorization URL)."""
        status, headers, body = self.curl("/sso/login/%s/%s%s" % (provider, pid, query), jar)
        return status, headers.get("location", body.decode(errors="replace"))

    def login(self, jar, provider, pid, login, query=""):
        """A whole login; the callback's (status, headers, body)."""
        status, url = self.begin(jar, provider, pid, query)
        self.assertEqual(status, 303, url)
        code, state, _ = self.sso.authorize(url, login)
        return self.curl("/sso/callback/%s/%s?%s" % (provider, pid, urllib.parse.urlencode(
            {"code": code, "state": state})), jar)

    def profile(self, jar):
        status, _, body = self.curl("/account/profile", jar)
        return status, json.loads(body) if body else None

    def kv_value(self, bucket, key):
        """The value the key-value store keeps in the engine (index "blob"), or None."""
        doc_id = hashlib.md5(("%s_%s" % (bucket, key)).encode()).hexdigest()
        doc = self.es.get("/" + PREFIX + "blob/_doc/" + doc_id).json
        return base64.urlsafe_b64decode(doc["_source"]["content"]).decode() if doc.get("found") else None


@unittest.skipUnless(os.access(fs.PROBE, os.X_OK), "framework_serve is not built")
class OAuthLogin(Base):
    USERS = [{"login": "octo", "id": 1, "name": "Octo Cat", "email": "octo@example.com",
              "avatar_url": "http://img.test/octo.png"},
             {"login": "octo2", "id": 2, "name": "Second", "email": "octo2@example.com"}]

    def setUp(self):
        self.start(users=self.USERS,
                   oauth=lambda sso: oauth_entry("gh", "github", sso, "          bootstrap_admin_users: [octo]\n"))

    def test_login_redirect_carries_code_flow_and_state(self):
        status, url = self.begin(self.jar("a"), "github", "gh", "?redirect_url=/app")
        self.assertEqual(status, 303, url)
        self.assertTrue(url.startswith(self.sso.base + "/login/oauth/authorize?"), url)
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
        self.assertEqual(q["response_type"], ["code"])
        self.assertEqual(q["client_id"], ["sso-client"])
        self.assertEqual(q["redirect_uri"], [CALLBACK % ("github", "gh")])
        self.assertEqual(q["scope"], ["user email"])
        self.assertRegex(q["state"][0], r"^github:[A-Za-z0-9_-]{22}==$")
        status, url2 = self.begin(self.jar("b"), "github", "gh")
        self.assertNotEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(url2).query)["state"], q["state"])

    def test_callback_refuses_a_foreign_state_without_asking_for_a_token(self):
        jar, stranger = self.jar("a"), self.jar("stranger")
        _, url = self.begin(jar, "github", "gh")
        state = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["state"][0]
        cases = [("wrong state", jar, "github:" + "A" * 22 + "=="),
                 ("right state, no login cookie", stranger, state)]
        for name, cookies, st in cases:
            status, headers, _ = self.curl("/sso/callback/github/gh?" + urllib.parse.urlencode(
                {"code": "code-octo", "state": st}), cookies)
            self.assertEqual((status, headers.get("location")), (302, "/failed"), name)
        self.assertEqual(self.sso.token_requests(), [])
        # The refused callback ended that login: its right state no longer works.
        code, state, _ = self.sso.authorize(url, "octo")
        status, headers, _ = self.curl("/sso/callback/github/gh?" + urllib.parse.urlencode(
            {"code": code, "state": state}), jar)
        self.assertEqual((status, headers.get("location")), (302, "/failed"))
        self.assertEqual(self.sso.token_requests(), [])

    def test_login_ends_at_the_local_target_with_a_session(self):
        jar = self.jar("a")
        status, headers, body = self.login(jar, "github", "gh", "octo", "?redirect_url=/app")
        self.assertEqual((status, headers.get("location")), (301, "/app"), body)
        status, user = self.profile(jar)
        self.assertEqual(status, 200, user)
        self.assertEqual((user["id"], user["name"]), ("octo", "octo"))
        stored = json.loads(self.kv_value("user_profile", "github-octo-octo"))
        self.assertEqual((stored["name"], stored["email"], stored["_system"]["owner_id"]),
                         ("Octo Cat", "octo@example.com", "octo"))
        token_calls = self.sso.token_requests()
        self.assertEqual(len(token_calls), 1)
        self.assertTrue(token_calls[0]["headers"].get("Authorization", "").startswith("Basic "), token_calls)

    def test_open_redirects_end_at_the_root(self):
        cases = [("https://evil.test/x", "", "/"), ("//evil.test/x", "", "/"), ("/\\evil.test", "", "/"),
                 ("/app", "&oauth_proxy_prefix=/proxy", "/proxy/app"),
                 ("/app", "&oauth_proxy_prefix=https://evil.test", "/app"),
                 ("", "", "/")]
        for i, (target, callback_extra, want) in enumerate(cases):
            jar = self.jar("r%d" % i)
            query = "?redirect_url=" + urllib.parse.quote(target, safe="") if target else ""
            status, url = self.begin(jar, "github", "gh", query)
            code, state, _ = self.sso.authorize(url, "octo")
            status, headers, _ = self.curl("/sso/callback/github/gh?" + urllib.parse.urlencode(
                {"code": code, "state": state}) + callback_extra, jar)
            self.assertEqual((status, headers.get("location")), (301, want), target + callback_extra)

    def test_bootstrap_administrator_gets_every_key(self):
        a, b = self.jar("octo"), self.jar("octo2")
        self.assertEqual(self.login(a, "github", "gh", "octo")[0], 301)
        self.assertEqual(self.login(b, "github", "gh", "octo2")[0], 301)
        _, admin = self.profile(a)
        _, other = self.profile(b)
        self.assertIn("generic#security:permission/read", admin.get("permissions", []))
        self.assertGreater(len(admin["permissions"]), 3, admin)
        self.assertEqual(other.get("permissions", []), [])

    def test_oversized_profile_reply_fails_the_login(self):
        self.sso.call("PUT", "/_standin/padding", {"bytes": 2 << 20})
        status, _, body = self.login(self.jar("big"), "github", "gh", "octo")
        self.assertEqual(status, 500, body[:300])
        self.assertIn("failed to fetch user info: reply of %s/user is larger than" % self.sso.base, body.decode())
        self.assertIsNone(self.kv_value("user_profile", "github-octo-octo"))

    def test_unknown_provider_and_disabled_entry(self):
        for path, reason in [("/sso/login/nothing/gh", "invalid provider: nothing"),
                             ("/sso/login/google/gh2", "oauth config google/gh2 not found")]:
            status, _, body = self.curl(path, self.jar("x"))
            self.assertEqual(status, 500, body)
            self.assertIn(reason, body.decode(), path)


@unittest.skipUnless(os.access(fs.PROBE, os.X_OK), "framework_serve is not built")
class OAuthClientAuthentication(Base):
    def test_form_credentials_after_a_refused_basic_login_are_remembered(self):
        self.start(sso_args=["--form-auth-only"], users=OAuthLogin.USERS,
                   oauth=lambda sso: oauth_entry("gh", "github", sso))
        self.assertEqual(self.login(self.jar("a"), "github", "gh", "octo")[0], 301)
        first = self.sso.token_requests()
        self.assertEqual(len(first), 2, first)
        self.assertTrue(first[0]["headers"].get("Authorization", "").startswith("Basic "))
        self.assertIn("client_secret=sso-secret", first[1]["body"])
        self.sso.call("DELETE", "/_standin/requests")
        self.assertEqual(self.login(self.jar("b"), "github", "gh", "octo2")[0], 301)
        second = self.sso.token_requests()
        self.assertEqual(len(second), 1, second)
        self.assertNotIn("Authorization", second[0]["headers"])

    def test_google_profile(self):
        self.start(users=OAuthLogin.USERS, oauth=lambda sso: oauth_entry("g", "google", sso))
        jar = self.jar("g")
        status, headers, body = self.login(jar, "google", "g", "octo")
        self.assertEqual((status, headers.get("location")), (301, "/"), body)
        stored = json.loads(self.kv_value("user_profile", "google-1-1"))
        self.assertEqual((stored["name"], stored["email"]), ("Octo Cat", "octo@example.com"))


T1_USERS = [
    {"login": "ann", "id": "u-ann", "nickname": "Ann", "email": "ann@t1.test", "tenant": {"id": "T1", "name": "One"},
     "tenants": [{"id": "T1", "name": "One", "teams": [{"id": "team-a", "name": "A"}]},
                 {"id": "T2", "teams": [{"id": "team-x"}]}]},
    {"login": "bob", "id": "u-bob", "username": "bobby", "email": "bob@t2.test", "tenant": {"id": "T2"},
     "tenants": [{"id": "T2", "teams": [{"id": "team-b"}]}]},
    {"login": "cy", "id": "u-cy", "email": "cy@t1.test",
     "tenants": [{"id": "T1", "teams": [{"id": "team-c"}]}, {"id": "T2", "teams": [{"id": "team-d"}]}]},
]
TEAMS = [{"id": "team-a", "name": "Team A", "description": "first", "tenant": {"id": "T1"}},
         {"id": "team-b", "name": "Team B", "tenant": {"id": "T2"}}]
CACHE = "/" + PREFIX + "principals-cache"


@unittest.skipUnless(os.access(fs.PROBE, os.X_OK), "framework_serve is not built")
class ManagedMode(Base):
    managed = True

    def setUp(self):
        def oauth(sso):
            return (oauth_entry("cloud", "cloud", sso, "          profile_url: %s/account/profile\n"
                                "          bootstrap_admin_users: [u-ann, u-bob]\n" % sso.base) +
                    oauth_entry("gh", "github", sso))

        def principals(sso):
            return ("enterprise:\n  security:\n    rbac:\n      principal_provider:\n"
                    "        endpoint: %s\n        token: %s\n        auto_refresh: false\n" % (sso.base, API_TOKEN))

        self.start(users=T1_USERS, teams=TEAMS, oauth=oauth, extra_cfg=principals)

    def cloud(self, login):
        jar = self.jar(login)
        status, headers, body = self.login(jar, "cloud", "cloud", login)
        self.assertEqual((status, headers.get("location")), (301, "/"), body)
        return jar

    def call(self, jar, method, path, body=None):
        args = ["-X", method]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
        status, _, raw = self.curl(path, jar, *args)
        return status, json.loads(raw) if raw else None

    def test_cloud_login_carries_tenant_and_teams(self):
        cases = [("ann", "T1", ["team-a"], "Ann"), ("cy", "T1", ["team-c"], "cy")]
        for login, tenant, teams, name in cases:
            status, user = self.profile(self.cloud(login))
            self.assertEqual(status, 200, user)
            self.assertEqual(user["id"], "u-" + login, login)
            self.assertEqual(user["name"], name, login)
            self.assertEqual(user["_system"]["tenant_id"], tenant, login)
            self.assertEqual(user["_system"]["owner_id"], "u-" + login, login)
            self.assertEqual(user["_system"]["teams_id"], teams, login)
        self.assertIn("invalid tenant id, pick the first tenant info: T1", self.log())
        self.assertNotIn("sso-secret", self.log())
        _, ann = self.profile(self.jar("ann"))
        self.assertIn("generic#security:principal/update", ann["permissions"])

    def test_profile_without_login_and_github_login(self):
        status, body = self.profile(self.jar("nobody"))
        self.assertEqual(status, 401, body)
        # The program's managed profile route requires a login, so the login
        # filter refuses before the profile is looked up.
        self.assertEqual(body["error"]["reason"], "invalid login")
        status, _, body = self.login(self.jar("gh"), "github", "gh", "ann")
        self.assertEqual(status, 500, body)
        self.assertIn("invalid oauth callback, tenant id or user id can't be empty", body.decode())

    def principal_ids(self, jar, query=""):
        status, reply = self.call(jar, "GET", "/security/principal/_search" + query)
        self.assertEqual(status, 200, reply)
        return sorted(h["_source"]["id"] for h in reply["hits"]["hits"])

    def put_cached(self, doc_id, principal_id, tenant, version="old"):
        doc = {"id": doc_id, "principal": {"id": principal_id, "type": "user", "name": principal_id},
               "version": version}
        if tenant:
            doc["_system"] = {"tenant_id": tenant}
        self.es.put(CACHE + "/_doc/" + doc_id + "?refresh=true", doc)

    def test_refresh_replaces_the_tenants_principals(self):
        ann = self.cloud("ann")
        self.put_cached("gone-t1", "gone", "T1")
        self.put_cached("kept-t2", "other", "T2")
        status, reply = self.call(ann, "POST", "/security/principal/_refresh")
        self.assertEqual(status, 200, reply)
        self.assertTrue(reply["acknowledged"], reply)
        self.assertEqual(json.loads(reply["message"])["deleted"], 1, reply)
        self.es.post(CACHE + "/_refresh")
        docs = self.es.post(CACHE + "/_search?size=100", {"query": {"match_all": {}}}).json["hits"]["hits"]
        by_id = {d["_id"]: d["_source"] for d in docs}
        want = {hashlib.md5(("T1_" + p).encode()).hexdigest(): p for p in ("u-ann", "u-cy", "team-a")}
        for doc_id, principal in want.items():
            self.assertIn(doc_id, by_id, principal)
            self.assertEqual(by_id[doc_id]["principal"]["id"], principal)
            self.assertEqual(by_id[doc_id]["_system"]["tenant_id"], "T1")
        self.assertEqual(by_id[hashlib.md5(b"T1_u-ann").hexdigest()]["principal"]["name"], "Ann")
        self.assertEqual(by_id[hashlib.md5(b"T1_team-a").hexdigest()]["principal"]["avatar"], "users")
        self.assertNotIn("gone-t1", by_id)
        self.assertIn("kept-t2", by_id)
        self.assertEqual(self.principal_ids(ann, "?type=team"), ["team-a"])

    def test_second_refresh_at_the_same_time_fails(self):
        ann = self.cloud("ann")
        self.sso.call("PUT", "/_standin/delay", {"seconds": 2})
        results = []

        def refresh():
            results.append(self.call(ann, "POST", "/security/principal/_refresh"))

        first = threading.Thread(target=refresh)
        first.start()
        deadline = time.time() + fs.WAIT
        while time.time() < deadline and not any(
                r["path"] == "/organization/member/_search" for r in self.sso.call("GET", "/_standin/requests")):
            time.sleep(0.05)
        status, reply = self.call(ann, "POST", "/security/principal/_refresh")
        first.join()
        self.assertEqual((status, reply["error"]["reason"]), (500, "refresh principal cache lock fail"), reply)
        self.assertEqual(results[0][0], 200, results)

    def test_tenants_see_their_own_and_untenanted_records(self):
        ann, bob = self.cloud("ann"), self.cloud("bob")
        self.put_cached("p-t1", "only-t1", "T1", "v")
        self.put_cached("p-t2", "only-t2", "T2", "v")
        self.put_cached("p-none", "shared", None, "v")
        self.assertEqual(self.principal_ids(ann), ["only-t1", "shared"])
        self.assertEqual(self.principal_ids(bob), ["only-t2", "shared"])

    def test_authorization_records_stay_in_their_tenant(self):
        ann, bob = self.cloud("ann"), self.cloud("bob")
        status, created = self.call(ann, "POST", "/security/authorization/",
                                    {"principal_id": "u-cy", "principal_type": "user", "roles": ["admin"]})
        self.assertEqual(status, 200, created)
        rid = created["_id"]
        status, got = self.call(ann, "GET", "/security/authorization/" + rid)
        self.assertEqual((status, got["_source"]["_system"]["tenant_id"]) if status == 200 else status,
                         (200, "T1"), got)
        status, got = self.call(bob, "GET", "/security/authorization/" + rid)
        self.assertEqual((status, got["found"]), (404, False), got)
        status, _ = self.call(bob, "PUT", "/security/authorization/" + rid,
                              {"principal_id": "u-cy", "principal_type": "user", "roles": ["x"]})
        self.assertEqual(status, 500)
        status, body = self.call(bob, "DELETE", "/security/authorization/" + rid)
        self.assertEqual(status, 500, body)
        status, got = self.call(ann, "GET", "/security/authorization/nothing-here")
        self.assertEqual((status, got), (404, {"found": False, "_id": "nothing-here"}))


if __name__ == "__main__":
    unittest.main()

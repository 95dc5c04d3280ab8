#!/usr/bin/env python3
"""Sessions that end when they should, writes that a neighbouring page cannot
forge, and nothing active served on the console's origin, against the ruvo
binary after first-run setup: rights read from the stored account (role
removal, deletion, logout, password change), proof of origin for writes that
the session cookie authenticates, JSON-only bodies, the headers of every
reply and of user content, login throttling, and the smaller refusals
(malformed JSON, a second setup, an over-long request line)."""
import http.client
import http.cookiejar
import json
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PASSWORD_CHANGE_TO = "N3w!passWord"
API_TOKENS = {"web": {"security": {"authentication": {"access_token": {"enabled": True, "native": True}}}}}


class Browser:
    """A client that keeps the session cookie, as the console's browser does."""

    def __init__(self, base):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar),
                                                  harness._NoRedirect())

    def call(self, method, path, body=None, headers=None, raw=None):
        return harness.web_request(self.base, method, path, body, headers=headers, raw=raw, opener=self.opener)

    def login(self, email, password):
        status, body, _ = self.call("POST", "/account/login", {"email": email, "password": password},
                                    headers={"Origin": self.base})
        if status != 200:
            raise AssertionError("login of %s: %s %s" % (email, status, body))
        return body["access_token"]


def call_from(port, source, method, path, body):
    """(status, headers) of one JSON call made from another loopback address."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        conn.request(method, path, json.dumps(body), {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status, dict(r.getheaders())
    finally:
        conn.close()


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class SessionsAndOrigins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="ruvo_e2e_sessions_")
        cls.peers = harness.Peers("es8")
        cls.ruvo = harness.Ruvo(settings=cls.peers.settings([harness.SETUP_CONFIG, API_TOKENS]), env=cls.peers.env())
        if not cls.ruvo.wait_up():
            tail = cls.ruvo.tail()
            cls.ruvo.close()
            cls.peers.close()
            raise RuntimeError(tail)
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        cls.token = harness.setup_and_login(cls.web)

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()
        shutil.rmtree(cls.top, ignore_errors=True)

    def admin(self, method, path, body=None, **kw):
        return harness.web_request(self.web, method, path, body, token=self.token, **kw)

    def new_user(self, roles):
        email = "u%s@example.com" % uuid.uuid4().hex[:10]
        status, user, _ = self.admin("POST", "/security/user/", {"name": email.split("@")[0], "email": email,
                                                                  "roles": roles})
        self.assertEqual(status, 200, user)
        return user.get("id") or user.get("_id"), email, user["password"]

    def bearer(self, token, method, path, body=None):
        return harness.web_request(self.web, method, path, body, token=token)[0]

    # ---- rights are read from the present ----

    def test_rights_end_with_their_removal(self):
        """Each change ends what the user held before it; other users keep theirs."""
        def demote(uid):
            return self.admin("PUT", "/security/user/" + uid, {"name": "x", "email": "kept@example.com",
                                                               "roles": []})[0]

        def delete(uid):
            return self.admin("DELETE", "/security/user/" + uid)[0]

        def logout(browser):
            return browser.call("POST", "/account/logout", headers={"Origin": self.web})[0]

        def change_password(browser, password):
            return browser.call("PUT", "/account/password", {"old_password": password,
                                                             "new_password": PASSWORD_CHANGE_TO},
                                headers={"Origin": self.web})[0]

        cases = [("role taken away", lambda uid, b, p: demote(uid)),
                 ("account deleted", lambda uid, b, p: delete(uid)),
                 ("logout", lambda uid, b, p: logout(b)),
                 ("password changed", lambda uid, b, p: change_password(b, p))]
        bystander_id, bystander_email, bystander_password = self.new_user(["admin"])
        bystander = Browser(self.web).login(bystander_email, bystander_password)
        for name, change in cases:
            uid, email, password = self.new_user(["admin"])
            browser = Browser(self.web)
            session_token = browser.login(email, password)
            other = Browser(self.web).login(email, password)
            status, issued, _ = harness.web_request(self.web, "POST", "/auth/access_token", {"name": "t"},
                                                    token=other)
            self.assertEqual(status, 200, (name, issued))
            api_token = issued["access_token"]
            before = [self.bearer(session_token, "GET", "/security/user/_search"),
                      self.bearer(other, "GET", "/security/user/_search")]
            self.assertEqual(before, [200, 200], name)

            self.assertEqual(change(uid, browser, password), 200, name)

            self.assertEqual(self.bearer(other, "GET", "/security/user/_search"), 401,
                             "%s: an earlier bearer token" % name)
            self.assertEqual(self.bearer(other, "POST", "/security/user/",
                                         {"name": "evil", "email": "evil-%s@example.com" % uid, "roles": ["admin"]}),
                             401, "%s: an earlier bearer token makes no administrator" % name)
            if name != "password changed":
                self.assertEqual(browser.call("GET", "/account/profile")[0], 401, "%s: the session" % name)
            else:
                # The session that changed the password goes on under a new token.
                self.assertEqual(browser.call("GET", "/account/profile")[0], 200, name)
                Browser(self.web).login(email, PASSWORD_CHANGE_TO)
            search = harness.web_request(self.web, "GET", "/security/user/_search",
                                         headers={"X-API-TOKEN": api_token})[0]
            if name in ("account deleted", "role taken away"):
                self.assertIn(search, (401, 403), "%s: the API token" % name)
            else:
                self.assertEqual(search, 200, "%s: the API token is no session" % name)
            self.assertEqual(self.bearer(bystander, "GET", "/security/user/_search"), 200,
                             "%s: another user's token" % name)

        # After a logout a new login works at once.
        uid, email, password = self.new_user([])
        browser = Browser(self.web)
        browser.login(email, password)
        self.assertEqual(logout(browser), 200)
        browser.login(email, password)
        self.assertEqual(browser.call("GET", "/account/profile")[0], 200, "a login right after a logout")

    def test_an_empty_role_list_takes_every_role_away(self):
        uid, email, _ = self.new_user(["admin"])
        status, body, _ = self.admin("PUT", "/security/user/" + uid, {"name": "y", "email": email, "roles": []})
        self.assertEqual(status, 200, body)
        status, got, _ = self.admin("GET", "/security/user/" + uid)
        self.assertEqual(status, 200, got)
        self.assertEqual(got["_source"].get("roles", []), [])
        # A body without "roles" keeps what is stored.
        uid, email, _ = self.new_user(["admin"])
        self.assertEqual(self.admin("PUT", "/security/user/" + uid, {"name": "z", "email": email})[0], 200)
        self.assertEqual(self.admin("GET", "/security/user/" + uid)[1]["_source"].get("roles"), ["admin"])

    def test_logout_by_get_ends_nothing(self):
        _, email, password = self.new_user([])
        browser = Browser(self.web)
        browser.login(email, password)
        status, body, _ = browser.call("GET", "/account/logout")
        self.assertEqual(status, 200, body)
        self.assertEqual(browser.call("GET", "/account/profile")[0], 200)

    # ---- proof of origin and JSON bodies ----

    def test_cookie_writes_need_proof_of_origin(self):
        _, email, password = self.new_user(["admin"])
        browser = Browser(self.web)
        token = browser.login(email, password)
        neighbour = "http://127.0.0.1:%d" % harness.free_port()
        role = {"grants": {"permissions": ["ruvo#document/read"]}}
        cases = [
            # (name, client, headers, want)
            ("same origin", "cookie", {"Origin": self.web}, 200),
            ("same origin by fetch metadata", "cookie", {"Sec-Fetch-Site": "same-origin"}, 200),
            ("no browser headers", "cookie", {}, 200),
            ("neighbouring port", "cookie", {"Origin": neighbour}, 403),
            ("sibling site without Origin", "cookie", {"Sec-Fetch-Site": "same-site"}, 403),
            ("other site without Origin", "cookie", {"Sec-Fetch-Site": "cross-site"}, 403),
            ("opaque origin", "cookie", {"Origin": "null"}, 403),
            ("bearer from anywhere", "bearer", {"Origin": neighbour}, 200),
        ]
        for name, client, headers, want in cases:
            body = dict(role, name="r-" + uuid.uuid4().hex[:8])
            if client == "cookie":
                status, reply, _ = browser.call("POST", "/security/role/", body, headers=headers)
            else:
                status, reply, _ = harness.web_request(self.web, "POST", "/security/role/", body, token=token,
                                                       headers=headers)
            self.assertEqual(status, want, "%s: %s" % (name, reply))

    def test_json_routes_take_only_json(self):
        body = json.dumps({"name": "r-" + uuid.uuid4().hex[:8]}).encode()
        cases = [
            ("text/plain", "text/plain", body, 415),
            ("form", "application/x-www-form-urlencoded", body, 415),
            ("json with charset", "application/json; charset=utf-8", body, 200),
            ("a +json type", "application/vnd.ruvo+json", json.dumps({"name": "r-" + uuid.uuid4().hex[:8]}).encode(),
             200),
            ("malformed json", "application/json", b'{"name": ', 400),
        ]
        for name, content_type, raw, want in cases:
            status, reply, _ = harness.web_request(self.web, "POST", "/security/role/", token=self.token, raw=raw,
                                                   headers={"Content-Type": content_type})
            self.assertEqual(status, want, "%s: %s" % (name, reply))
        status, reply, _ = harness.web_request(self.web, "POST", "/account/login", raw=b'{"email": "a@b.c", ',
                                               headers={"Content-Type": "application/json"})
        self.assertEqual(status, 400, reply)

    def test_a_body_of_the_wrong_shape_is_the_clients_fault(self):
        # Well-formed JSON whose members have the wrong kinds: the record
        # decoders refuse it with 400 and say which member, never 500.
        cases = [
            ("/security/role/", {"name": 5}, 'field "name"'),
            ("/connector/", {"name": ["a"]}, 'field "name"'),
            ("/integration/", {"name": {"a": 1}}, 'field "name"'),
            ("/assistant/", {"name": True}, 'field "name"'),
            ("/model_provider/", {"enabled": "yes"}, 'field "enabled"'),
        ]
        for path, body, member in cases:
            status, reply, _ = harness.web_request(self.web, "POST", path, body, token=self.token)
            self.assertEqual(status, 400, "%s: %s" % (path, reply))
            self.assertIn(member, reply["error"]["reason"], path)

    # ---- what the replies tell the browser ----

    def test_replies_carry_their_policies(self):
        status, _, page = harness.web_request(self.web, "GET", "/")
        self.assertEqual(status, 200)
        policy = page.get("Content-Security-Policy", "")
        for part in ("script-src 'self'", "style-src 'self'", "frame-ancestors 'none'", "object-src 'none'",
                     "base-uri 'self'"):
            self.assertIn(part, policy)
        self.assertNotIn("unsafe-inline", policy)
        self.assertEqual(page.get("X-Frame-Options"), "DENY")
        self.assertEqual(page.get("Referrer-Policy"), "same-origin")
        self.assertEqual(page.get("X-Content-Type-Options"), "nosniff")
        self.assertNotIn("Strict-Transport-Security", page, "no HSTS over plain HTTP")
        for path in ("/security/user/_search", "/no/such/route"):
            _, _, got = self.admin("GET", path)
            self.assertEqual(got.get("X-Content-Type-Options"), "nosniff", path)
        _, _, widget = harness.web_request(self.web, "GET", "/widgets/searchbox/index.html")
        self.assertNotIn("X-Frame-Options", widget)
        self.assertNotIn("frame-ancestors", widget.get("Content-Security-Policy", ""))

    def test_attachments_are_inert(self):
        cases = [
            ("a.svg", "image/svg+xml", b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'),
            ("a.html", "text/html", b"<script>alert(1)</script>"),
        ]
        for name, content_type, data in cases:
            boundary = "b" + uuid.uuid4().hex
            raw = ("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"%s\"\r\n"
                   "Content-Type: %s\r\n\r\n" % (boundary, name, content_type)).encode() + data + \
                ("\r\n--%s--\r\n" % boundary).encode()
            status, reply, _ = harness.web_request(self.web, "POST", "/attachment/_upload", token=self.token, raw=raw,
                                                   headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
            self.assertEqual(status, 200, (name, reply))
            file_id = reply["attachments"][0]
            status, _, got = self.admin("GET", "/attachment/" + file_id)
            self.assertEqual(status, 200, name)
            self.assertTrue(got.get("Content-Disposition", "").startswith("attachment"), (name, got))
            self.assertEqual(got.get("Content-Security-Policy"), "sandbox; default-src 'none'", name)
            self.assertEqual(got.get("X-Content-Type-Options"), "nosniff", name)

    def test_raw_content_redirects_only_to_web_addresses(self):
        status, ds, _ = self.admin("POST", "/datasource/", {"type": "connector", "name": "links", "enabled": False,
                                                             "connector": {"id": "local_fs", "config": {}}})
        self.assertEqual(status, 200, ds)
        cases = [("javascript:alert(document.cookie)", 400), ("data:text/html,<script>alert(1)</script>", 400),
                 ("https://example.com/page", 302)]
        for url, want in cases:
            status, created, _ = self.admin("POST", "/document/", {"title": "t", "url": url, "content": "c",
                                                                   "source": {"id": ds["_id"]}})
            self.assertEqual(status, 200, created)
            doc_id = created.get("_id")
            status, reply, got = self.admin("GET", "/document/%s/raw_content/x" % doc_id)
            self.assertEqual(status, want, (url, reply))
            if want == 302:
                self.assertEqual(got.get("Location"), url)

    # ---- login throttling ----

    def test_failed_logins_are_throttled(self):
        uid, email, password = self.new_user([])
        port = self.peers.web_port
        cases = [("127.0.0.2", email, "wrong-%d"), ("127.0.0.3", None, "wrong-%d")]
        for source, account, wrong in cases:
            target = account or "nobody-%s@example.com" % uuid.uuid4().hex[:6]
            for i in range(10):
                status, _ = call_from(port, source, "POST", "/account/login", {"email": target, "password": wrong % i})
                self.assertEqual(status, 403, (source, i))
            status, headers = call_from(port, source, "POST", "/account/login", {"email": target, "password": "x"})
            self.assertEqual(status, 429, source)
            self.assertTrue(headers.get("Retry-After", "").isdigit(), headers)
        # The right password does not pass while the account's bucket is empty, from anywhere.
        status, _ = call_from(port, "127.0.0.4", "POST", "/account/login", {"email": email, "password": password})
        self.assertEqual(status, 429)
        # Another account from an unthrottled address is not affected.
        _, other_email, other_password = self.new_user([])
        status, _ = call_from(port, "127.0.0.5", "POST", "/account/login",
                              {"email": other_email, "password": other_password})
        self.assertEqual(status, 200)

    # ---- the smaller refusals ----

    def test_second_setup_is_a_conflict(self):
        status, body, _ = harness.web_request(self.web, "POST", "/setup/_initialize", harness.SETUP_ADMIN)
        self.assertEqual(status, 409, body)
        self.assertIn("setup has already been completed", json.dumps(body))

    def test_over_long_request_line_is_answered_414(self):
        s = socket.create_connection(("127.0.0.1", self.peers.web_port), timeout=20)
        try:
            line = b"GET /" + b"a" * (8 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n"
            try:
                s.sendall(line)
            except (BrokenPipeError, ConnectionResetError):
                pass
            answer = b""
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and b"\r\n" not in answer:
                try:
                    data = s.recv(4096)
                except ConnectionResetError:
                    break
                if not data:
                    break
                answer += data
        finally:
            s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 414"), answer[:100])


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class FileSessions(unittest.TestCase):
    """The file cookie store without a cookie age: the console signs in and stays signed in."""

    def test_a_login_is_kept_without_a_cookie_age(self):
        top = tempfile.mkdtemp(prefix="ruvo_e2e_file_sessions_")
        peers = harness.Peers("es8")
        store = {"web": {"cookie": {"store": "file", "store_path": os.path.join(top, "sessions")}}}
        ruvo = harness.Ruvo(settings=peers.settings([harness.SETUP_CONFIG, store]), env=peers.env())
        try:
            self.assertTrue(ruvo.wait_up(), ruvo.tail())
            web = "http://127.0.0.1:%d" % peers.web_port
            harness.setup_and_login(web)
            browser = Browser(web)
            browser.login(harness.SETUP_ADMIN["email"], harness.SETUP_ADMIN["password"])
            self.assertEqual(browser.call("GET", "/account/profile")[0], 200, "the session after the login")
            self.assertEqual(browser.call("POST", "/account/logout", headers={"Origin": web})[0], 200)
            self.assertEqual(browser.call("GET", "/account/profile")[0], 401, "the session after the logout")
        finally:
            ruvo.close()
            peers.close()
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

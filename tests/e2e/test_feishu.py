#!/usr/bin/env python3
"""The Feishu connection and connector inside the ruvo binary.

Runs under the harness (first-run setup, `server.endpoint` set, a dispatcher
pipeline every second) with the stand-in open API of tests/peers/saas
(service "feishu"): the connect route sends the browser to the
authorisation page with a signed state, the redirect route stores the
datasource, and the dispatcher syncs datasources whose tokens have expired.
Without RUVO_URL the file starts the stand-in and the harness around
itself."""
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_dropbox_box import get, peer  # noqa: E402
from test_google_drive import engine_put, log, md5, messages, stored_datasource, wait  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENDPOINT = "https://ruvo.example.test"
SETTINGS = [
    {"pipeline": [{"name": "connector_dispatcher", "auto_start": True, "keep_running": True,
                   "retry_delay_in_ms": 1000,
                   "processor": [{"connector_dispatcher": {"max_running_timeout_in_seconds": 60}}]}]},
    {"ruvo": {"server": {"endpoint": ENDPOINT}}},
]
REFRESHED = {"code": 0, "access_token": "u-at-2", "expires_in": 7200, "refresh_token": "ur-rt-2",
             "refresh_token_expires_in": 604800}


def header(request, name):
    for k, v in request["headers"].items():
        if k.lower() == name.lower():
            return v
    return None


def body_of(request):
    try:
        got = json.loads(request["body"] or "null")
    except ValueError:
        return {}
    return got if isinstance(got, dict) else {}


def now_text(offset=0):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + offset))


def expired_datasource(ds_id, access, refresh):
    engine_put("datasource", {
        "id": ds_id, "name": ds_id, "type": "connector", "enabled": True,
        "created": "2026-01-01T00:00:00Z", "updated": now_text(), "sync": {"enabled": True, "interval": "1s"},
        "connector": {"id": "feishu", "config": {"access_token": access, "refresh_token": refresh,
                                                 "token_expiry": now_text(-3600)}}})


def docs_of(source):
    return [d for d in messages() if d["source"]["id"] == source]


@unittest.skipUnless(os.environ.get("RUVO_URL"), "runs under the harness")
class Feishu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        api = os.environ["FEISHU_URL"]
        now = now_text()
        # The connector record the datasources name ("feishu") holds the client credentials.
        engine_put("connector", {"id": "feishu", "name": "Feishu", "created": now, "updated": now,
                                 "processor": {"enabled": True, "name": "feishu"},
                                 "config": {"client_id": "cli-1", "client_secret": "client-secret-1",
                                            "api_endpoint": api, "accounts_endpoint": api}})

    def test_connect(self):
        web, token, api = os.environ["RUVO_WEB_URL"], os.environ["RUVO_TOKEN"], os.environ["FEISHU_URL"]
        status, headers, body = get(web + "/connector/feishu/feishu/connect", token, {"Host": "evil.example"})
        self.assertEqual(status, 307, body)
        location = headers["Location"]
        redirect = ENDPOINT + "/connector/feishu/feishu/oauth_redirect"
        self.assertIn("redirect_uri=" + urllib.parse.quote_plus(redirect) + "&", location)
        self.assertIn("&scope=drive:drive space:document:retrieve offline_access&", location)
        auth = urllib.parse.urlsplit(location.replace(" ", "%20"))
        self.assertEqual("%s://%s%s" % (auth.scheme, auth.netloc, auth.path), api + "/open-apis/authen/v1/authorize")
        query = dict(urllib.parse.parse_qsl(auth.query))
        self.assertEqual(query["client_id"], "cli-1")
        state = query["state"]

        back = web + "/connector/feishu/feishu/oauth_redirect?"
        cases = [
            ("no state", "code=x", 400, "Invalid state parameter."),
            ("forged state", "code=x&state=" + urllib.parse.quote(state[:-4] + "0000"), 400,
             "Invalid state parameter."),
            ("missing code", "state=" + urllib.parse.quote(state), 400, "Missing authorization code."),
        ]
        for name, q, want_status, want_body in cases:
            status, headers, body = get(back + q, token)
            self.assertEqual((status, body.strip()), (want_status, want_body), name)
            self.assertTrue(headers["Content-Type"].startswith("text/plain"), name)

        peer(api, "DELETE", "/_standin/requests")
        status, headers, body = get(back + "code=x&state=" + urllib.parse.quote(state), token)
        ds_id = md5("feishu,ou_ann")
        self.assertEqual(status, 307, body)
        self.assertEqual(headers["Location"], "/#/data-source/detail/" + ds_id)
        exchange = [r for r in peer(api, "GET", "/_standin/requests")["requests"]
                    if r["path"] == "/open-apis/authen/v2/oauth/token"][0]
        self.assertEqual(body_of(exchange), {"client_id": "cli-1", "client_secret": "client-secret-1",
                                            "grant_type": "authorization_code", "code": "x",
                                            "redirect_uri": redirect})
        ds = wait(lambda: stored_datasource(ds_id), 10)
        self.assertEqual((ds["name"], ds["connector"]["id"]), ("Ann's feishu", "feishu"))
        config = ds["connector"]["config"]
        # Tokens are kept encrypted at rest, never in clear.
        self.assertTrue(all(config[k].startswith("aes256gcm:") for k in ("access_token", "refresh_token")), config)
        self.assertNotIn("u-at-1", json.dumps(ds))
        self.assertEqual(config["profile"]["user_id"], "ou_ann")
        self.assertIn("refresh_token_expiry", config)
        status, body, _ = harness.web_request(web, "GET", "/datasource/" + ds_id, token=token)
        self.assertEqual(status, 200, body)
        masked = body["_source"]["connector"]["config"]
        self.assertEqual((masked["access_token"], masked["refresh_token"]), ("***", "***"))
        self.assertNotIn("client-secret-1", log())

        # A record of that id owned by another local user is left alone.
        engine_put("datasource", dict(ds, _system={"owner_id": "someone-else"}))
        status, headers, _ = get(web + "/connector/feishu/feishu/connect", token)
        self.assertEqual(status, 307)
        state = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(headers["Location"].replace(" ", "%20")).query))
        status, _, body = get(back + "code=x&state=" + urllib.parse.quote(state["state"]), token)
        self.assertEqual((status, body.strip()), (409, "This account is already connected by another user."))
        self.assertEqual(stored_datasource(ds_id)["_system"]["owner_id"], "someone-else")

    def test_expired_token(self):
        api = os.environ["FEISHU_URL"]
        peer(api, "POST", "/_standin/script", {"routes": [
            {"method": "POST", "path": "/open-apis/authen/v2/oauth/token", "body": REFRESHED}]})
        expired_datasource("fs-renew", "u-at-old", "ur-rt-old")

        def runs():
            return log().count("[feishu connector] sync completed for datasource: ID: fs-renew,")
        self.assertTrue(wait(lambda: runs() >= 2, 90), log()[-3000:])
        ds = stored_datasource("fs-renew")
        config = ds["connector"]["config"]
        self.assertTrue(all(config[k].startswith("aes256gcm:") for k in ("access_token", "refresh_token")), config)
        self.assertNotIn("u-at-2", json.dumps(config))
        self.assertNotEqual(config["token_expiry"], "")

        calls = peer(api, "GET", "/_standin/requests")["requests"]
        refresh = [i for i, r in enumerate(calls) if r["path"] == "/open-apis/authen/v2/oauth/token"
                   and body_of(r).get("refresh_token") == "ur-rt-old"]
        self.assertEqual(len(refresh), 1, calls)
        self.assertEqual(body_of(calls[refresh[0]])["grant_type"], "refresh_token")
        listings = [i for i, r in enumerate(calls) if r["path"] == "/open-apis/drive/v1/files"
                    and header(r, "Authorization") in ("Bearer u-at-old", "Bearer u-at-2")]
        self.assertTrue(listings and refresh[0] < listings[0], calls)
        self.assertTrue(all(header(calls[i], "Authorization") == "Bearer u-at-2" for i in listings))
        first = calls[listings[0]]["query"]
        self.assertEqual((first["order_by"], first["direction"], first["page_size"]), ("EditedTime", "DESC", "100"))

        docs = docs_of("fs-renew")
        by_title = {}
        for d in docs:
            by_title.setdefault(d["title"], []).append(d)
        self.assertEqual(sorted(by_title), ["Budget", "Link", "Plan", "Projects", "notes.pdf"], docs)
        # Files older than the watermark (the newest file's time minus a
        # minute) are collected once; the newest file, the folder and the
        # time-less shortcut on every run.
        for title in ("Budget", "notes.pdf"):
            self.assertEqual(len(by_title[title]), 1, title)
        for title in ("Plan", "Projects", "Link"):
            self.assertGreaterEqual(len(by_title[title]), 2, title)
        notes = by_title["notes.pdf"][0]
        self.assertEqual((notes["category"], notes["categories"]), ("/Projects/", ["Projects"]))
        self.assertEqual(notes["id"], md5("feishu-fs-renew-https://feishu.example/file/bx3"))
        self.assertEqual(by_title["Projects"][0]["id"], md5("fs-renew_fld1"))
        self.assertEqual(by_title["Link"][0]["icon"], "default")

    def test_refused_refresh(self):
        api = os.environ["FEISHU_URL"]
        peer(api, "POST", "/_standin/script", {"routes": [
            {"method": "POST", "path": "/open-apis/authen/v2/oauth/token", "body": {"code": 99991663}}]})
        expired_datasource("fs-refused", "u-at-keep", "ur-rt-keep")
        failed = "[feishu connector] failed to refresh token"
        self.assertTrue(wait(lambda: failed in log(), 60), log()[-3000:])
        config = stored_datasource("fs-refused")["connector"]["config"]
        self.assertEqual((config["access_token"], config["refresh_token"]), ("u-at-keep", "ur-rt-keep"))
        self.assertEqual(docs_of("fs-refused"), [])
        peer(api, "DELETE", "/_standin/script")


def main():
    if os.environ.get("RUVO_URL"):
        return unittest.main()
    if not os.access(harness.BIN, os.X_OK):
        print("skipped: ruvo is not built")
        return 0
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peers", "saas", "saas.py"), "--port", "0",
                             "--service", "feishu", "--fixtures", os.path.join(ROOT, "tests", "peers", "saas")],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError("the stand-in did not start")
        env = dict(os.environ, FEISHU_URL="http://127.0.0.1:%s" % line.split()[-1])
        cmd = [sys.executable, harness.__file__, "--setup"]
        for extra in SETTINGS:
            cmd += ["--config", json.dumps(extra)]
        cmd += ["--", sys.executable, os.path.abspath(__file__)]
        return subprocess.call(cmd, env=env)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The Google Drive connection and connector inside the ruvo binary.

Runs under the harness (first-run setup, a dispatcher pipeline every second)
with the stand-in OAuth and Drive peer of tests/peers/oauth: the connect
route sends the browser to the provider, the redirect route stores the
datasource, and the dispatcher syncs it. Without RUVO_URL the file starts
the stand-in and the harness around itself."""
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DISPATCHER = {"pipeline": [{
    "name": "connector_dispatcher",
    "auto_start": True,
    "keep_running": True,
    "retry_delay_in_ms": 1000,
    "processor": [{"connector_dispatcher": {"max_running_timeout_in_seconds": 60}}],
}]}
QUEUE_ID = hashlib.md5(b"indexing_documents").hexdigest()
FOLDER = "application/vnd.google-apps.folder"
TREE = [
    {"id": "reports-id", "name": "Reports", "mimeType": FOLDER, "parents": ["root-id"]},
    {"id": "q1-id", "name": "q1.pdf", "mimeType": "application/pdf", "parents": ["reports-id"], "size": "42"},
    {"id": "top-id", "name": "notes", "mimeType": "application/vnd.google-apps.document", "parents": ["root-id"]},
    {"id": "ds-store", "name": ".DS_Store", "mimeType": "application/octet-stream", "parents": ["root-id"]},
    {"id": "shared-id", "name": "shared.png", "mimeType": "image/png", "sharedWithMe": True},
]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def engine(method, path, doc=None):
    req = urllib.request.Request(os.environ["ENGINE_URL"] + path, method=method,
                                 data=json.dumps(doc).encode() if doc is not None else None,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def engine_put(index, doc):
    status, _ = engine("PUT", "/ruvo_%s-v2/_doc/%s?refresh=true" % (index, doc["id"]), doc)
    assert status in (200, 201), status


def stored_datasource(ds_id):
    status, body = engine("GET", "/ruvo_datasource-v2/_doc/%s" % ds_id)
    return body.get("_source") if status == 200 else None


def peer(method, path, body=None):
    req = urllib.request.Request(os.environ["OAUTH_URL"] + path, method=method,
                                 data=json.dumps(body).encode() if body is not None else None)
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read().decode())


def token_requests():
    return [r for r in peer("GET", "/_standin/requests")["requests"] if r["path"] == "/token"]


def messages():
    status, text = harness.web_request(os.environ["RUVO_URL"], "GET", "/queue/%s/_scroll?offset=0,0&size=1000"
                                       % QUEUE_ID)[:2]
    if status != 200:
        return []
    return [json.loads(m["message"]) for m in text.get("messages", [])]


def log():
    with open(os.environ["RUVO_LOG"], "rb") as f:
        return f.read().decode(errors="replace")


def wait(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = predicate()
        if got:
            return got
        time.sleep(0.2)
    return predicate()


def no_redirect_get(url, token=None):
    headers = {"Authorization": "Bearer " + token} if token else {}
    opener = urllib.request.build_opener(harness._NoRedirect())
    try:
        with opener.open(urllib.request.Request(url, headers=headers), timeout=30) as r:
            return r.status, dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers)


def datasource(ds_id, config, interval="1h"):
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    return {"id": ds_id, "name": ds_id, "type": "connector", "enabled": True, "created": "2026-01-01T00:00:00Z",
            "updated": now, "connector": {"id": "gdrive", "config": config},
            "sync": {"enabled": True, "interval": interval}}


@unittest.skipUnless(os.environ.get("RUVO_URL"), "runs under the harness")
class GoogleDrive(unittest.TestCase):
    def test_connect_redirect_sync_refresh_and_failed_page(self):
        web, token, oauth = os.environ["RUVO_WEB_URL"], os.environ["RUVO_TOKEN"], os.environ["OAUTH_URL"]
        peer("POST", "/_standin/script", {"files": TREE, "page_size": 1, "expires_in": 3600,
                                          "refresh_tokens": ["rt-seeded"], "tokens": {"tok-fail": 3600}})
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        redirect_url = web + "/connector/gdrive/oauth_redirect"
        engine_put("connector", {
            "id": "gdrive", "name": "Google Drive", "created": now, "updated": now,
            "processor": {"enabled": True, "name": "google_drive"},
            "config": {"client_id": "client-id", "client_secret": "client-secret", "redirect_url": redirect_url,
                       "auth_url": oauth + "/o/oauth2/auth", "token_url": oauth + "/token",
                       "user_info_url": oauth + "/oauth2/v3/userinfo", "api_url": oauth + "/drive/v3"}})

        # Login is required; an unknown connector fails.
        self.assertEqual(no_redirect_get(web + "/connector/gdrive/oauth_connect")[0], 401)
        status, body, _ = harness.web_request(web, "GET", "/connector/nope/oauth_connect", token=token)
        self.assertIn("invalid connector config", json.dumps(body))

        status, headers = no_redirect_get(web + "/connector/gdrive/oauth_connect", token)
        self.assertEqual(status, 302, headers)
        auth = urllib.parse.urlsplit(headers["Location"])
        query = dict(urllib.parse.parse_qsl(auth.query))
        self.assertEqual(auth.path, "/o/oauth2/auth")
        self.assertEqual((query["access_type"], query["prompt"], query["response_type"]),
                         ("offline", "consent", "code"))
        self.assertEqual(query["redirect_uri"], redirect_url)
        self.assertEqual(len(query["scope"].split(" ")), 4)
        self.assertRegex(query["state"], "^[0-9a-f]{64}$")

        status, headers = no_redirect_get(headers["Location"])
        self.assertEqual(status, 302)
        back = headers["Location"]
        self.assertTrue(back.startswith(redirect_url + "?"), back)

        # A forged state is refused before any code exchange.
        forged = back.replace(query["state"], "0" * 64)
        self.assertEqual(no_redirect_get(forged, token)[0], 400)
        self.assertEqual(token_requests(), [])

        ds_id = md5("google_drive,gdrive,sub-1,ann@example.com")
        status, headers = no_redirect_get(back, token)
        self.assertEqual(status, 303, headers)
        self.assertEqual(headers["Location"], "/#/data-source/detail/" + ds_id)
        ds = wait(lambda: stored_datasource(ds_id), 10)
        self.assertIsNotNone(ds)
        self.assertEqual(ds["name"], "Ann's Google Drive")
        cfg = ds["connector"]["config"]
        # Tokens are stored sealed; the connector reads them opened.
        self.assertTrue(cfg["refresh_token"].startswith("aes256gcm:"), cfg)
        self.assertEqual(cfg["profile"]["email"], "ann@example.com")
        self.assertEqual(ds["sync"]["interval"], "30s")
        # The secret settings read masked through the management API.
        status, body, _ = harness.web_request(web, "GET", "/datasource/" + ds_id, token=token)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["_source"]["connector"]["config"]["refresh_token"], "***")

        # The same state again.
        self.assertEqual(no_redirect_get(back, token)[0], 400)

        # The dispatcher syncs the new datasource: folders, then files, depth-first.
        def docs_of(source):
            return {d["title"]: d for d in messages() if d["source"]["id"] == source}
        got = wait(lambda: (lambda d: d if "shared.png" in d else None)(docs_of(ds_id)), 20)
        self.assertIsNotNone(got, log()[-3000:])
        self.assertEqual(got["q1.pdf"]["category"], "/Home/Reports/")
        self.assertEqual(got["q1.pdf"]["categories"], ["Home", "Reports"])
        self.assertEqual(got["q1.pdf"]["size"], 42)
        self.assertEqual(got["q1.pdf"]["id"], md5(ds_id + "_q1-id"))
        self.assertEqual(got["q1.pdf"]["url"], "https://drive.google.com/file/d/q1-id/view")
        self.assertEqual(got["notes"]["type"], "document")
        self.assertEqual(got["notes"]["category"], "/Home/")
        self.assertEqual(got["shared.png"]["category"], "/Shared with me/")
        self.assertEqual(got["Shared with me"]["id"], md5(ds_id + "_share_with_me"))
        self.assertEqual(got["Home"]["category"], "/")
        self.assertNotIn(".DS_Store", got)

        # An expired token is refreshed once and written back beside the other settings.
        peer("DELETE", "/_standin/requests")
        engine_put("datasource", datasource("ds-expired", {
            "access_token": "stale", "refresh_token": "rt-seeded", "token_expiry": "2020-01-01T00:00:00Z",
            "timeout": "20s"}))
        renewed = wait(lambda: (lambda d: d if d and d["connector"]["config"]["access_token"] != "stale" else None)(
            stored_datasource("ds-expired")), 20)
        self.assertIsNotNone(renewed, log()[-3000:])
        self.assertEqual(renewed["connector"]["config"]["timeout"], "20s")
        self.assertTrue(renewed["connector"]["config"]["refresh_token"].startswith("aes256gcm:"), renewed)
        self.assertTrue(wait(lambda: "q1.pdf" in docs_of("ds-expired"), 20), log()[-3000:])
        refreshes = [r for r in token_requests() if r["form"].get("grant_type") == "refresh_token"]
        self.assertEqual(len(refreshes), 1, refreshes)
        self.assertEqual(refreshes[0]["form"]["client_secret"], "client-secret")

        # A listing page answering 500 fails the run, after what it found was sent.
        peer("POST", "/_standin/script", {"fail_parents": ["reports-id"]})
        engine_put("datasource", datasource("ds-fail", {
            "access_token": "tok-fail", "refresh_token": "rt-seeded", "token_expiry": "2099-01-01T00:00:00Z"}))
        self.assertTrue(wait(lambda: "[google_drive connector] crawl finished with 1 errors" in log(), 20),
                        log()[-3000:])
        self.assertTrue(wait(lambda: "shared.png" in docs_of("ds-fail"), 10))
        self.assertNotIn("client-secret", log())
        self.assertNotIn("rt-seeded", log())


def main():
    if os.environ.get("RUVO_URL"):
        return unittest.main()
    if not os.access(harness.BIN, os.X_OK):
        print("skipped: ruvo is not built")
        return 0
    standin = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peers", "oauth", "oauth.py"),
                                "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = standin.stdout.readline()
        if not line.startswith("listening on "):
            print("the stand-in OAuth peer did not start")
            return 1
        env = dict(os.environ, OAUTH_URL="http://127.0.0.1:%s" % line.split()[-1])
        cmd = [sys.executable, harness.__file__, "--setup", "--config", json.dumps(DISPATCHER), "--",
               sys.executable, os.path.abspath(__file__)]
        return subprocess.call(cmd, env=env)
    finally:
        standin.terminate()
        standin.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The Dropbox and Box connections and connectors inside the ruvo binary.

Runs under the harness (first-run setup, `server.endpoint` set, a dispatcher
pipeline every second) with the stand-in Dropbox and Box APIs of
tests/peers/dropbox and tests/peers/box: each connect route sends the
browser to the provider's consent page, the redirect route stores the
datasource, and the dispatcher syncs it. Without RUVO_URL the file starts
the stand-ins and the harness around itself."""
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
# The engine, queue and log helpers of the Google Drive test serve here too.
from test_google_drive import engine_put, log, md5, messages, stored_datasource, wait  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENDPOINT = "https://ruvo.example.test"
SETTINGS = [
    {"pipeline": [{"name": "connector_dispatcher", "auto_start": True, "keep_running": True,
                   "retry_delay_in_ms": 1000,
                   "processor": [{"connector_dispatcher": {"max_running_timeout_in_seconds": 60}}]}]},
    {"ruvo": {"server": {"endpoint": ENDPOINT}}},
]
DROPBOX_ENTRIES = [
    {".tag": "folder", "id": "id:p", "name": "Projects", "path_display": "/Projects", "path_lower": "/projects"},
    {".tag": "folder", "id": "id:q1", "name": "Q1", "path_display": "/Projects/Q1", "path_lower": "/projects/q1"},
    {".tag": "file", "id": "id:plan", "name": "plan.docx", "path_display": "/Projects/Q1/plan.docx",
     "path_lower": "/projects/q1/plan.docx", "size": 42, "client_modified": "2026-01-02T03:04:05Z"},
    {".tag": "file", "id": "id:ds", "name": ".DS_Store", "path_display": "/.DS_Store", "path_lower": "/.ds_store"},
    {".tag": "file", "id": "id:n", "name": "notes.txt", "path_display": "/notes.txt", "path_lower": "/notes.txt"},
]
BOX_ITEMS = {
    "0": [{"id": "r1", "type": "folder", "name": "Reports"}],
    "r1": [{"id": "f1", "type": "file", "name": "q1.pdf", "extension": "pdf", "date": "2026-01-02T03:04:05Z"}],
    "s1": [{"id": "f9", "type": "file", "name": "plan.docx", "extension": "docx"}],
}


def peer(base, method, path, body=None):
    req = urllib.request.Request(base + path, method=method,
                                 data=json.dumps(body).encode() if body is not None else None)
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read().decode())


def requests_of(base):
    return peer(base, "GET", "/_standin/requests")["requests"]


def docs_of(source):
    return [d for d in messages() if d["source"]["id"] == source]


def get(url, token=None, headers=None):
    """(status, headers, body text) of a GET that follows no redirect."""
    sent = dict(headers or {})
    if token:
        sent["Authorization"] = "Bearer " + token
    opener = urllib.request.build_opener(harness._NoRedirect())
    try:
        with opener.open(urllib.request.Request(url, headers=sent), timeout=30) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def connector(cid, processor, config):
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    engine_put("connector", {"id": cid, "name": cid, "created": now, "updated": now,
                             "processor": {"enabled": True, "name": processor}, "config": config})


@unittest.skipUnless(os.environ.get("RUVO_URL"), "runs under the harness")
class CloudDrives(unittest.TestCase):
    def consent(self, provider, route, headers=None):
        """Connect through `route`; the provider's consent answer as (redirect path with query, auth query)."""
        web, token = os.environ["RUVO_WEB_URL"], os.environ["RUVO_TOKEN"]
        status, got, body = get(web + route, token, headers)
        self.assertEqual(status, 302, body)
        auth = urllib.parse.urlsplit(got["Location"])
        query = dict(urllib.parse.parse_qsl(auth.query))
        status, got, _ = get(provider + auth.path + "?" + auth.query)
        self.assertEqual(status, 302)
        back = urllib.parse.urlsplit(got["Location"])
        self.assertEqual("%s://%s" % (back.scheme, back.netloc), ENDPOINT)
        return back.path + "?" + back.query, query, auth

    def test_dropbox(self):
        web, token, api = os.environ["RUVO_WEB_URL"], os.environ["RUVO_TOKEN"], os.environ["DROPBOX_URL"]
        peer(api, "POST", "/_standin/script", {
            "entries": DROPBOX_ENTRIES, "page_size": 2,
            "faults": [{"path": "/2/files/list_folder/continue", "count": 1, "status": 401}]})
        connector("dbx", "dropbox", {"client_id": "client-id", "client_secret": "client-secret",
                                     "api_host": api, "token_host": api})
        connector("dbx-bare", "dropbox", {"client_id": 7})

        # Without credentials, and for no record at all.
        status, _, body = get(web + "/connector/dbx-bare/dropbox/connect", token)
        self.assertEqual((status, body.strip()), (503, "OAuth not configured in connector. Please configure "
                                                       "client_id and client_secret in the connector settings."))
        status, _, body = get(web + "/connector/nope/dropbox/connect", token)
        self.assertEqual(status, 400)
        self.assertTrue(body.startswith("OAuth config error: failed to load connector: "), body)

        # The redirect URL is on server.endpoint whatever Host says.
        redirect, query, auth = self.consent(api, "/connector/dbx/dropbox/connect", {"Host": "evil.example"})
        self.assertEqual((auth.scheme, auth.netloc, auth.path), ("https", "www.dropbox.com", "/oauth2/authorize"))
        self.assertEqual(query["redirect_uri"], ENDPOINT + "/connector/dbx/dropbox/oauth_redirect")
        self.assertEqual(query["token_access_type"], "offline")
        self.assertEqual(query["scope"], "files.content.read files.metadata.read sharing.read account_info.read "
                                         "team_data.member")

        # A bad code answers plain text; the state it came with is spent.
        bad = redirect.replace("code=", "code=bad")
        status, headers, body = get(web + bad, token)
        self.assertEqual((status, body.strip()), (500, "Failed to exchange authorization code for token."))
        self.assertTrue(headers["Content-Type"].startswith("text/plain"), headers)
        self.assertEqual(get(web + redirect, token)[0], 400)

        redirect, _, _ = self.consent(api, "/connector/dbx/dropbox/connect")
        missing = "&".join(p for p in redirect.split("?")[1].split("&") if not p.startswith("code="))
        self.assertEqual(get(web + redirect.split("?")[0] + "?" + missing, token)[2].strip(),
                         "Missing authorization code.")
        redirect, _, _ = self.consent(api, "/connector/dbx/dropbox/connect")
        peer(api, "DELETE", "/_standin/requests")
        status, headers, body = get(web + redirect, token)
        ds_id = md5("dropbox,dbx,dbid:ann,ann@example.com")
        self.assertEqual(status, 303, body)
        self.assertEqual(headers["Location"], "/#/data-source/detail/" + ds_id)
        ds = wait(lambda: stored_datasource(ds_id), 10)
        self.assertEqual(ds["name"], "Ann's Dropbox")
        # Kept encrypted at rest (the later syncs show it still opens).
        self.assertTrue(ds["connector"]["config"]["refresh_token"].startswith("aes256gcm:"), ds)
        self.assertEqual(ds["connector"]["config"]["profile"]["account_id"], "dbid:ann")
        # The secrets read masked through the management API.
        status, body, _ = harness.web_request(web, "GET", "/datasource/" + ds_id, token=token)
        self.assertEqual(status, 200, body)
        masked = body["_source"]["connector"]["config"]
        self.assertEqual((masked["client_secret"], masked["refresh_token"]), ("***", "***"))

        got = wait(lambda: (lambda d: d if len(d) >= 4 else None)({x["title"]: x for x in docs_of(ds_id)}), 30)
        self.assertIsNotNone(got, log()[-3000:])
        self.assertEqual(got["plan.docx"]["icon"], "docx")
        self.assertEqual(got["plan.docx"]["category"], "/Projects/Q1/")
        self.assertEqual(got["plan.docx"]["categories"], ["Projects", "Q1"])
        self.assertEqual(got["plan.docx"]["id"], md5(ds_id + "_id:plan"))
        self.assertEqual(got["Q1"]["icon"], "font_filetype-folder")
        self.assertNotIn("categories", got["notes.txt"])
        self.assertNotIn(".DS_Store", got)

        # One run: list_folder, the second page refused, one renewal, that page again, the third.
        calls = [r for r in requests_of(api) if r["path"] != "/2/users/get_current_account"]
        first = [i for i, r in enumerate(calls) if r["path"] == "/2/files/list_folder"][0]
        run = calls[first:first + 5]
        self.assertEqual([r["path"] for r in run], [
            "/2/files/list_folder", "/2/files/list_folder/continue", "/oauth2/token",
            "/2/files/list_folder/continue", "/2/files/list_folder/continue"], calls)
        self.assertEqual(run[0]["body"], {"path": "", "recursive": True, "limit": 100})
        self.assertEqual(run[1]["body"], run[3]["body"])
        self.assertEqual(run[2]["body"]["grant_type"], "refresh_token")
        self.assertNotIn("[dropbox connector] crawl failed", log())
        self.assertNotIn("client-secret", log())

    def test_box(self):
        web, token, api = os.environ["RUVO_WEB_URL"], os.environ["RUVO_TOKEN"], os.environ["BOX_URL"]
        peer(api, "POST", "/_standin/script", {"items": BOX_ITEMS, "users": 250, "enterprises": ["e1"],
                                               "shared_folder": {"id": "s1", "name": "Shared", "users": ["u1", "u2"]}})
        connector("boxc", "box", {"client_id": "client-id", "client_secret": "client-secret", "api_host": api})

        for route in ("connect", "oauth_redirect"):
            status, _, body = get(web + "/connector/nope/box/" + route, token)
            self.assertEqual(status, 503, body)

        redirect, query, auth = self.consent(api, "/connector/boxc/box/connect", {"Host": "evil.example"})
        self.assertEqual((auth.netloc, auth.path), ("account.box.com", "/api/oauth2/authorize"))
        self.assertEqual(sorted(query), ["client_id", "redirect_uri", "response_type", "state"])
        self.assertEqual(query["redirect_uri"], ENDPOINT + "/connector/boxc/box/oauth_redirect")

        status, headers, body = get(web + redirect.replace("code=", "code=bad"), token)
        self.assertEqual((status, body.strip()), (500, "Failed to exchange authorization code for token."))
        self.assertTrue(headers["Content-Type"].startswith("text/plain"), headers)

        # Tokens without a refresh token store nothing.
        peer(api, "POST", "/_standin/script", {"issue_refresh_tokens": False})
        redirect, _, _ = self.consent(api, "/connector/boxc/box/connect")
        status, _, body = get(web + redirect, token)
        self.assertEqual((status, body.strip()), (500, "Received invalid tokens from Box"))
        peer(api, "POST", "/_standin/script", {"issue_refresh_tokens": True})

        # A profile without an id is refused rather than shared.
        peer(api, "POST", "/_standin/script", {"profile": {"type": "user", "name": "Nobody", "login": ""}})
        redirect, _, _ = self.consent(api, "/connector/boxc/box/connect")
        status, _, body = get(web + redirect, token)
        self.assertEqual((status, body.strip()), (400, "unable to read Box user profile"))

        peer(api, "POST", "/_standin/script", {"profile": {"type": "user", "id": "7001", "name": "Ann",
                                                           "login": "ann@example.com"}})
        redirect, _, _ = self.consent(api, "/connector/boxc/box/connect")
        peer(api, "DELETE", "/_standin/requests")
        status, headers, body = get(web + redirect, token)
        ds_id = md5("box,7001")
        self.assertEqual(status, 307, body)
        self.assertEqual(headers["Location"], "/#/data-source/detail/" + ds_id)
        self.assertIsNone(stored_datasource(md5("box,")))
        ds = wait(lambda: stored_datasource(ds_id), 10)
        self.assertEqual(ds["name"], "Ann's box")
        self.assertEqual(ds["connector"]["config"]["is_enterprise"], "box_free")

        got = wait(lambda: (lambda d: d if "q1.pdf" in d else None)({x["title"]: x for x in docs_of(ds_id)}), 30)
        self.assertIsNotNone(got, log()[-3000:])
        self.assertEqual(got["q1.pdf"]["category"], "/Reports/")
        self.assertEqual(got["q1.pdf"]["icon"], "pdf")
        self.assertEqual(got["q1.pdf"]["tags"], ["ext:pdf", "file"])
        self.assertEqual(got["Reports"]["category"], "/")
        # The first sync used the client the redirect cached: no second connection test, no renewal.
        paths = [r["path"] for r in requests_of(api)]
        self.assertEqual(paths.count("/2.0/users/me"), 2, paths)  # the profile and the connection test
        self.assertEqual(paths.count("/oauth2/token"), 1, paths)  # the code exchange

        # An enterprise of 250 users, one folder shared by two of them.
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        peer(api, "POST", "/_standin/script", {"items": {"s1": BOX_ITEMS["s1"]}})
        peer(api, "DELETE", "/_standin/requests")
        engine_put("datasource", {
            "id": "box-ent", "name": "box-ent", "type": "connector", "enabled": True,
            "created": "2026-01-01T00:00:00Z", "updated": now, "sync": {"enabled": True, "interval": "1h"},
            "connector": {"id": "boxc", "config": {"is_enterprise": "box_enterprise", "enterprise_id": "e1",
                                                   "client_id": "client-id", "client_secret": "client-secret"}}})
        self.assertTrue(wait(lambda: len(docs_of("box-ent")) >= 3, 60), log()[-3000:])
        self.assertTrue(wait(lambda: "[box connector] finished fetching datasource [box-ent]" in log(), 120))
        docs = docs_of("box-ent")
        self.assertEqual([d["id"] for d in docs if d["type"] == "folder"], [md5("box-ent_s1")])
        self.assertEqual(sorted(d["id"] for d in docs if d["type"] == "file"),
                         sorted([md5("box-ent-u1-f9"), md5("box-ent-u2-f9")]))
        calls = requests_of(api)
        users = [r for r in calls if r["path"] == "/2.0/users"]
        self.assertEqual([r["query"]["offset"] for r in users], ["0", "100", "200"])
        # The free datasource may sync meanwhile: only the enterprise token's calls count.
        folders = [r for r in calls
                   if r["path"].startswith("/2.0/folders/") and r["authorization"] == users[0]["authorization"]]
        self.assertEqual(len([r for r in folders if r["path"] == "/2.0/folders/0/items"]), 250)
        self.assertTrue(all(r["as_user"] for r in folders), folders[:3])
        self.assertNotIn("client-secret", log())


def start(script):
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peers", script, script + ".py"),
                             "--port", "0"], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening on "):
        proc.kill()
        raise RuntimeError("the stand-in %s did not start" % script)
    return proc, "http://127.0.0.1:%s" % line.split()[-1]


def main():
    if os.environ.get("RUVO_URL"):
        return unittest.main()
    if not os.access(harness.BIN, os.X_OK):
        print("skipped: ruvo is not built")
        return 0
    procs = []
    try:
        dropbox, dropbox_url = start("dropbox")
        procs.append(dropbox)
        box, box_url = start("box")
        procs.append(box)
        env = dict(os.environ, DROPBOX_URL=dropbox_url, BOX_URL=box_url)
        cmd = [sys.executable, harness.__file__, "--setup"]
        for extra in SETTINGS:
            cmd += ["--config", json.dumps(extra)]
        cmd += ["--", sys.executable, os.path.abspath(__file__)]
        return subprocess.call(cmd, env=env)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())

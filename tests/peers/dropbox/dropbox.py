#!/usr/bin/env python3
"""Stand-in Dropbox API for tests (Python 3 standard library only).

    python3 tests/peers/dropbox/dropbox.py --port 0 [--client ID:SECRET]

Prints "listening on PORT". Endpoints (the token logic is the OAuth
stand-in's, tests/peers/oauth/oauth.py):

  GET  /oauth2/authorize                 302 to redirect_uri with a code and the state
  POST /oauth2/token                     form grants "authorization_code" and "refresh_token"
  POST /2/users/get_current_account      the account (Bearer token)
  POST /2/files/list_folder              {"path","recursive","limit"}: the entries at or
                                         below path (all when ""), at most limit (and
                                         page_size) a page; {"entries","cursor","has_more"}
  POST /2/files/list_folder/continue     {"cursor"}: the next page

Tokens unknown or past their lifetime answer 401.

Control: POST /_standin/script with any of
  {"entries":[{".tag","id","name","path_display",...}] (the API's form),
   "page_size":N, "account":{...}, "expires_in":S,
   "faults":[{"path","count","status"}] (the next count requests to path answer
   status before any other check), "refresh_tokens":[...], "tokens":{"TOKEN":S}};
GET /_standin/requests lists every other request ({"method","path","query",
"body","authorization"}), DELETE /_standin/requests forgets them.
"""

import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "oauth"))
import oauth  # noqa: E402


class State(oauth.State):
    def __init__(self, client_id, client_secret):
        super().__init__(client_id, client_secret)
        self.entries = []
        self.faults = []
        self.cursors = {}
        self.account = {"account_id": "dbid:ann", "name": {"display_name": "Ann"}, "email": "ann@example.com",
                        "profile_photo_url": "https://photos.example/ann.png"}


class Handler(oauth.Handler):
    protocol_version = "HTTP/1.1"
    server_version = "dropbox-standin"

    def record(self, path, query, body):
        with self.state.lock:
            self.state.requests.append({"method": self.command, "path": path, "query": query, "body": body,
                                        "authorization": self.headers.get("Authorization", "")})

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(u.query, keep_blank_values=True).items()}
        if u.path == "/_standin/requests":
            with self.state.lock:
                return self.reply(200, {"requests": list(self.state.requests)})
        self.record(u.path, q, None)
        if u.path == "/oauth2/authorize":
            return self.reply(302, {}, {"Location": oauth.authorize(self.state, q)})
        return self.reply(404, {"error_summary": "not_found/"})

    def do_POST(self):
        u = urllib.parse.urlsplit(self.path)
        try:
            raw = self.body()
        except ValueError:
            return self.reply(413, {"error_summary": "too_large/"})
        if u.path == "/_standin/script":
            return self.script(json.loads(raw or "{}"))
        if u.path == "/oauth2/token":
            form = {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}
            self.record(u.path, {}, form)
            return self.reply(*oauth.grant(self.state, form))
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw
        self.record(u.path, {}, body)
        status = oauth.take_fault(self.state, u.path)
        if status:
            return self.reply(status, {"error_summary": "scripted/"})
        if not oauth.bearer_ok(self.state, self.headers.get("Authorization", "")):
            return self.reply(401, {"error_summary": "invalid_access_token/"})
        if u.path == "/2/users/get_current_account":
            with self.state.lock:
                return self.reply(200, self.state.account)
        if u.path == "/2/files/list_folder":
            return self.list_folder(body or {})
        if u.path == "/2/files/list_folder/continue":
            with self.state.lock:
                at = self.state.cursors.get((body or {}).get("cursor", ""))
            if at is None:
                return self.reply(409, {"error_summary": "reset/"})
            return self.page(*at)
        return self.reply(404, {"error_summary": "not_found/"})

    def list_folder(self, arg):
        path = (arg.get("path") or "").lower().rstrip("/")
        with self.state.lock:
            hits = [e for e in self.state.entries
                    if not path or e.get("path_lower", e.get("path_display", "").lower()).startswith(path + "/")]
        return self.page(hits, 0, int(arg.get("limit") or 100))

    def page(self, hits, start, limit):
        with self.state.lock:
            size = min(limit, self.state.page_size) if self.state.page_size else limit
            chunk = hits[start:start + size]
            more = start + size < len(hits)
            cursor = "cursor-%d" % self.state.next_id()
            self.state.cursors[cursor] = (hits, start + size, limit)
        return self.reply(200, {"entries": chunk, "cursor": cursor, "has_more": more})

    def script(self, body):
        st = self.state
        with st.lock:
            if "entries" in body:
                st.entries = body["entries"]
            if "page_size" in body:
                st.page_size = int(body["page_size"])
            if "account" in body:
                st.account = body["account"]
            if "faults" in body:
                st.faults = [dict(f) for f in body["faults"]]
            oauth.script_tokens(st, body)
        return self.reply(200, {"acknowledged": True})


if __name__ == "__main__":
    sys.exit(oauth.serve(Handler, State))

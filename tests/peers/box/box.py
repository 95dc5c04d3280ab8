#!/usr/bin/env python3
"""Stand-in Box API for tests (Python 3 standard library only).

    python3 tests/peers/box/box.py --port 0 [--client ID:SECRET]

Prints "listening on PORT". Endpoints (the token logic is the OAuth
stand-in's, tests/peers/oauth/oauth.py):

  GET  /api/oauth2/authorize        302 to redirect_uri with a code and the state
  POST /oauth2/token                form grants "authorization_code", "refresh_token"
                                    and "client_credentials" (box_subject_id one of
                                    the scripted enterprises)
  GET  /2.0/users/me                the profile (Bearer token)
  GET  /2.0/users                   offset, limit: the generated users "u1".."uN"
                                    named "User 1".. (Bearer token)
  GET  /2.0/folders/ID/items        offset, limit; header "as-user" optional: the
                                    folder's items that this user sees (Bearer token)

Tokens unknown or past their lifetime answer 401.

Control: POST /_standin/script with any of
  {"users":N (a count of generated users), "items":{"FOLDER_ID":[{"id","type",
   "name","extension",...,"users":[USER_ID] (only these as-users see it)}]},
   "shared_folder":{"id","name","users"} (a folder in the root "0" of those
   users), "profile":{...}, "enterprises":[ID], "expires_in":S,
   "issue_refresh_tokens":false (code grants answer without a refresh token),
   "faults":[{"path","count","status"}] (the next count requests to path answer
   status before any other check), "refresh_tokens":[...], "tokens":{"TOKEN":S}};
GET /_standin/requests lists every other request ({"method","path","query",
"form","authorization","as_user"}), DELETE /_standin/requests forgets them.
"""

import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "oauth"))
import oauth  # noqa: E402
ITEMS = re.compile(r"^/2\.0/folders/([^/]+)/items$")


class State(oauth.State):
    def __init__(self, client_id, client_secret):
        super().__init__(client_id, client_secret)
        self.users = 0
        self.items = {}
        self.shared_folder = None
        self.faults = []
        self.enterprises = set()
        self.profile = {"type": "user", "id": "7001", "name": "Ann", "login": "ann@example.com"}


class Handler(oauth.Handler):
    protocol_version = "HTTP/1.1"
    server_version = "box-standin"

    def record(self, path, query, form=None):
        with self.state.lock:
            self.state.requests.append({"method": self.command, "path": path, "query": query, "form": form or {},
                                        "authorization": self.headers.get("Authorization", ""),
                                        "as_user": self.headers.get("as-user")})

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(u.query, keep_blank_values=True).items()}
        if u.path == "/_standin/requests":
            with self.state.lock:
                return self.reply(200, {"requests": list(self.state.requests)})
        self.record(u.path, q)
        if u.path == "/api/oauth2/authorize":
            return self.reply(302, {}, {"Location": oauth.authorize(self.state, q)})
        status = oauth.take_fault(self.state, u.path)
        if status:
            return self.reply(status, {"type": "error", "status": status, "code": "scripted"})
        if not oauth.bearer_ok(self.state, self.headers.get("Authorization", "")):
            return self.reply(401, {"type": "error", "status": 401, "code": "unauthorized"})
        offset, limit = int(q.get("offset") or 0), int(q.get("limit") or 100)
        if u.path == "/2.0/users/me":
            with self.state.lock:
                return self.reply(200, self.state.profile)
        if u.path == "/2.0/users":
            with self.state.lock:
                n = self.state.users
            users = [{"type": "user", "id": "u%d" % i, "name": "User %d" % i, "login": "user%d@example.com" % i}
                     for i in range(offset + 1, min(offset + limit, n) + 1)]
            return self.reply(200, {"total_count": n, "offset": offset, "limit": limit, "entries": users})
        m = ITEMS.match(u.path)
        if m:
            return self.folder(m.group(1), self.headers.get("as-user"), offset, limit)
        return self.reply(404, {"type": "error", "status": 404, "code": "not_found"})

    def folder(self, folder_id, as_user, offset, limit):
        def visible(item):
            return "users" not in item or as_user in item["users"]
        with self.state.lock:
            items = list(self.state.items.get(folder_id, []))
            shared = self.state.shared_folder
            if shared and folder_id == "0":
                items.append({"id": shared["id"], "type": "folder", "name": shared["name"],
                              "users": shared.get("users", [])})
            if shared and folder_id == shared["id"] and as_user not in shared.get("users", []):
                return self.reply(404, {"type": "error", "status": 404, "code": "not_found"})
        seen = [{k: v for k, v in i.items() if k != "users"} for i in items if visible(i)]
        return self.reply(200, {"total_count": len(seen), "offset": offset, "limit": limit,
                                "entries": seen[offset:offset + limit]})

    def do_POST(self):
        u = urllib.parse.urlsplit(self.path)
        try:
            raw = self.body()
        except ValueError:
            return self.reply(413, {"type": "error"})
        if u.path == "/_standin/script":
            return self.script(json.loads(raw or "{}"))
        form = {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}
        self.record(u.path, {}, form)
        if u.path == "/oauth2/token":
            status = oauth.take_fault(self.state, u.path)
            if status:
                return self.reply(status, {"error": "scripted"})
            return self.reply(*oauth.grant(self.state, form))
        return self.reply(404, {"type": "error", "status": 404, "code": "not_found"})

    def script(self, body):
        st = self.state
        with st.lock:
            if "users" in body:
                st.users = int(body["users"])
            if "items" in body:
                st.items = body["items"]
            if "shared_folder" in body:
                st.shared_folder = body["shared_folder"]
            if "profile" in body:
                st.profile = body["profile"]
            if "enterprises" in body:
                st.enterprises = set(body["enterprises"])
            if "issue_refresh_tokens" in body:
                st.issue_refresh_tokens = bool(body["issue_refresh_tokens"])
            if "faults" in body:
                st.faults = [dict(f) for f in body["faults"]]
            oauth.script_tokens(st, body)
        return self.reply(200, {"acknowledged": True})


if __name__ == "__main__":
    sys.exit(oauth.serve(Handler, State))

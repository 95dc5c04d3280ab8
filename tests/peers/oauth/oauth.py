#!/usr/bin/env python3
"""Stand-in OAuth 2.0 provider with a Drive v3 file listing, for tests
(Python 3 standard library only).

    python3 tests/peers/oauth/oauth.py --port 0 [--client ID:SECRET]

Prints "listening on PORT". Endpoints:

  GET  /o/oauth2/auth         302 to redirect_uri with the code "code-N" and
                              the state it was given
  POST /token                 form grants "authorization_code" (code, and
                              redirect_uri as given at /o/oauth2/auth) and
                              "refresh_token"; the client id and secret must
                              be in the form (401 {"error":"unauthorized_client"}
                              otherwise). Answers {"access_token","token_type",
                              "refresh_token" (code grant only),"expires_in"}
  GET  /oauth2/v3/userinfo    the profile (Bearer token)
  GET  /drive/v3/files/root   {"id","name"} of the root folder (Bearer token)
  GET  /drive/v3/files        the listing: q "'ID' in parents and trashed =
                              false" or "sharedWithMe", pageSize, pageToken;
                              {"files":[...],"nextPageToken"} (Bearer token)

Tokens unknown or past their lifetime answer 401.

Control: POST /_standin/script with any of
  {"files":[{"id","name","mimeType","parents":[...],"sharedWithMe":bool,...}],
   "root":{"id","name"}, "page_size":N (the most a page holds),
   "expires_in":S (lifetime of issued access tokens), "profile":{...},
   "fail_parents":[ID] (listings of these folders answer 500),
   "tokens":{"TOKEN":S} (accept these access tokens for S more seconds)};
GET /_standin/requests lists every other request ({"method","path","query",
"form","authorization"}), DELETE /_standin/requests forgets them.
"""

import argparse
import http.server
import json
import re
import socketserver
import sys
import threading
import time
import urllib.parse

MAX_BODY = 1 << 20
PARENT_QUERY = re.compile(r"^'([^']*)' in parents and trashed = false$")


class State:
    def __init__(self, client_id, client_secret):
        self.lock = threading.Lock()
        self.client_id = client_id
        self.client_secret = client_secret
        self.requests = []
        self.codes = {}
        self.tokens = {}  # access token -> expiry (monotonic seconds)
        self.refresh_tokens = set()
        self.counter = 0
        self.files = []
        self.root = {"id": "root-id", "name": "Home"}
        self.page_size = 0
        self.expires_in = 3600
        self.fail_parents = set()
        self.profile = {"sub": "sub-1", "email": "ann@example.com", "email_verified": True, "name": "Ann",
                        "picture": ""}

    def next_id(self):
        self.counter += 1
        return self.counter


# The authorization and token logic, shared with the stand-ins of other
# providers (tests/peers/dropbox, tests/peers/box), which import this file.
# `st` is a State (or a subclass); grants "client_credentials" are accepted
# for the subject ids in st.enterprises, and a false st.issue_refresh_tokens
# leaves the refresh token out of code grants.

def authorize(st, q):
    """The Location of the consent's answer: redirect_uri with a new code."""
    with st.lock:
        code = "code-%d" % st.next_id()
        st.codes[code] = q.get("redirect_uri", "")
    target = q.get("redirect_uri", "")
    sep = "&" if "?" in target else "?"
    return target + sep + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})


def bearer_ok(st, auth):
    if not auth.startswith("Bearer "):
        return False
    with st.lock:
        expiry = st.tokens.get(auth[len("Bearer "):])
    return expiry is not None and expiry > time.monotonic()


def grant(st, form):
    """(status, answer) of a token request with the form given."""
    if form.get("client_id") != st.client_id or form.get("client_secret") != st.client_secret:
        return 401, {"error": "unauthorized_client"}
    with st.lock:
        answer = {"token_type": "Bearer", "expires_in": st.expires_in}
        kind = form.get("grant_type")
        if kind == "authorization_code":
            redirect = st.codes.pop(form.get("code", ""), None)
            if redirect is None or redirect != form.get("redirect_uri", ""):
                return 400, {"error": "invalid_grant"}
            if getattr(st, "issue_refresh_tokens", True):
                refresh = "rt-%d" % st.next_id()
                st.refresh_tokens.add(refresh)
                answer["refresh_token"] = refresh
        elif kind == "refresh_token":
            if form.get("refresh_token") not in st.refresh_tokens:
                return 400, {"error": "invalid_grant"}
        elif kind == "client_credentials":
            if form.get("box_subject_id") not in getattr(st, "enterprises", ()):
                return 400, {"error": "invalid_grant"}
        else:
            return 400, {"error": "unsupported_grant_type"}
        token = "at-%d" % st.next_id()
        st.tokens[token] = time.monotonic() + st.expires_in
        answer["access_token"] = token
    return 200, answer


def script_tokens(st, body):
    """The scripted "expires_in", "tokens" and "refresh_tokens"; the caller holds st.lock."""
    if "expires_in" in body:
        st.expires_in = int(body["expires_in"])
    for token, seconds in body.get("tokens", {}).items():
        st.tokens[token] = time.monotonic() + float(seconds)
    for token in body.get("refresh_tokens", []):
        st.refresh_tokens.add(token)


def take_fault(st, path):
    """The status of a scripted fault {"path","count","status"} for this request, or None."""
    with st.lock:
        for f in getattr(st, "faults", ()):
            if f["path"] == path and f["count"] > 0:
                f["count"] -= 1
                return f["status"]
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "oauth-standin"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def reply(self, status, body, headers=None):
        data = json.dumps(body).encode() if not isinstance(body, bytes) else body
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n < 0 or n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n).decode() if n else ""

    def parts(self):
        u = urllib.parse.urlsplit(self.path)
        return u.path, urllib.parse.parse_qs(u.query, keep_blank_values=True)

    def record(self, form=None):
        path, query = self.parts()
        with self.state.lock:
            self.state.requests.append({"method": self.command, "path": path,
                                        "query": {k: v[0] for k, v in query.items()},
                                        "form": form or {}, "authorization": self.headers.get("Authorization", "")})

    def bearer_ok(self):
        return bearer_ok(self.state, self.headers.get("Authorization", ""))

    def do_GET(self):
        path, query = self.parts()
        if path == "/_standin/requests":
            with self.state.lock:
                return self.reply(200, {"requests": list(self.state.requests)})
        self.record()
        q = {k: v[0] for k, v in query.items()}
        if path == "/o/oauth2/auth":
            return self.reply(302, {}, {"Location": authorize(self.state, q)})
        if not self.bearer_ok():
            return self.reply(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
        if path == "/oauth2/v3/userinfo":
            with self.state.lock:
                return self.reply(200, self.state.profile)
        if path == "/drive/v3/files/root":
            with self.state.lock:
                return self.reply(200, self.state.root)
        if path == "/drive/v3/files":
            return self.listing(q)
        return self.reply(404, {"error": "not found"})

    def listing(self, q):
        text = q.get("q", "")
        with self.state.lock:
            m = PARENT_QUERY.match(text)
            if m:
                if m.group(1) in self.state.fail_parents:
                    return self.reply(500, {"error": {"code": 500, "message": "backend error"}})
                hits = [f for f in self.state.files if m.group(1) in f.get("parents", [])]
            elif text == "sharedWithMe":
                hits = [f for f in self.state.files if f.get("sharedWithMe")]
            else:
                return self.reply(400, {"error": {"code": 400, "message": "Invalid Value"}})
            size = int(q.get("pageSize") or 100)
            if self.state.page_size:
                size = min(size, self.state.page_size)
        start = int(q.get("pageToken") or 0)
        page = [{k: v for k, v in f.items() if k != "sharedWithMe"} for f in hits[start:start + size]]
        body = {"files": page}
        if start + size < len(hits):
            body["nextPageToken"] = str(start + size)
        return self.reply(200, body)

    def do_POST(self):
        path, _ = self.parts()
        try:
            raw = self.body()
        except ValueError:
            return self.reply(413, {"error": "too large"})
        if path == "/_standin/script":
            return self.script(json.loads(raw or "{}"))
        form = {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}
        self.record(form)
        if path != "/token":
            return self.reply(404, {"error": "not found"})
        return self.reply(*grant(self.state, form))

    def script(self, body):
        st = self.state
        with st.lock:
            if "files" in body:
                st.files = body["files"]
            if "root" in body:
                st.root = body["root"]
            if "page_size" in body:
                st.page_size = int(body["page_size"])
            if "profile" in body:
                st.profile = body["profile"]
            if "fail_parents" in body:
                st.fail_parents = set(body["fail_parents"])
            script_tokens(st, body)
        return self.reply(200, {"acknowledged": True})

    def do_DELETE(self):
        path, _ = self.parts()
        if path == "/_standin/requests":
            with self.state.lock:
                self.state.requests = []
            return self.reply(200, {"acknowledged": True})
        return self.reply(404, {"error": "not found"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler, state_class):
    """The command line of a stand-in: --port, --client ID:SECRET; prints "listening on PORT"."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--client", default="client-id:client-secret")
    args = ap.parse_args()
    cid, _, secret = args.client.partition(":")
    srv = Server(("127.0.0.1", args.port), handler)
    srv.state = state_class(cid, secret)
    print("listening on %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


def main():
    return serve(Handler, State)


if __name__ == "__main__":
    sys.exit(main())

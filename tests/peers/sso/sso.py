#!/usr/bin/env python3
"""Stand-in identity and OAuth 2.0 provider for tests (Python 3 standard
library only).

    python3 tests/peers/sso/sso.py --port 0 [--api-token TOKEN]
        [--client ID:SECRET] [--form-auth-only]

Prints "listening on PORT". It speaks the authorization-code flow of
RFC 6749 as GitHub's and Google's endpoints do, the two profile APIs, and
the hosting platform's identity service:

  GET  /login/oauth/authorize      302 to redirect_uri with state and the code
                                   "code-LOGIN" (stand-in-only parameter
                                   `login`; default: the first user)
  POST /login/oauth/access_token   checks grant_type, code, redirect_uri and
                                   the client (HTTP Basic, or the form; with
                                   --form-auth-only the form alone), answers
                                   {"access_token":"tok-LOGIN","token_type":"bearer","expires_in":3600}
  GET  /user                       GitHub's authenticated user   (Bearer token)
  GET  /oauth2/v3/userinfo         Google's user info             (Bearer token)
  GET  /account/profile            {"_id","found":true,"_source":user} for the
                                   token's user, or with X-API-TOKEN the first
  GET  /organization/member/_search, /organization/team/_search
                                   (X-API-TOKEN) engine-shaped hits of the
                                   token account's tenant

Control: PUT /_standin/users {"users":[...]}, PUT /_standin/teams
{"teams":[...]}, PUT /_standin/delay {"seconds":N} (the two searches answer
N seconds late), PUT /_standin/padding {"bytes":N} (GitHub's user carries a
"bio" of N bytes), GET/DELETE /_standin/requests (every other request, logged
as the engine stand-in does).
"""

import argparse
import base64
import hmac
import http.server
import json
import socketserver
import sys
import threading
import time
import urllib.parse

MAX_BODY = 1 << 20


class State:
    def __init__(self, api_token, client_id, client_secret, form_only):
        self.lock = threading.Lock()
        self.users = []
        self.teams = []
        self.requests = []
        self.codes = {}  # code -> (login, redirect_uri)
        self.api_token = api_token
        self.client_id = client_id
        self.client_secret = client_secret
        self.form_only = form_only
        self.search_delay = 0.0
        self.padding = 0

    def user_by_login(self, login):
        for u in self.users:
            if u.get("login") == login:
                return u
        return None


def tenant_ids(user):
    ids = set()
    if isinstance(user.get("tenant"), dict) and user["tenant"].get("id"):
        ids.add(user["tenant"]["id"])
    for t in user.get("tenants") or []:
        if isinstance(t, dict) and t.get("id"):
            ids.add(t["id"])
    return ids


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sso-standin"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n < 0 or n > MAX_BODY:
            return None
        return self.rfile.read(n) if n else b""

    def _send(self, status, obj=None, headers=None, raw=None):
        data = raw if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        self.send_response(status)
        if obj is not None:
            self.send_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_PUT(self):
        self._handle("PUT")

    def do_DELETE(self):
        self._handle("DELETE")

    def _handle(self, method):
        st = self.server.state
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        body = self._body()
        if body is None:
            return self._send(413, {"error": "body too large"})
        if path.startswith("/_standin/"):
            return self._control(method, path, body)
        with st.lock:
            st.requests.append({"method": method, "path": path, "query": parsed.query,
                                "headers": dict(self.headers.items()),
                                "body": body.decode("utf-8", "replace")})
        q = {k: v[0] for k, v in query.items()}
        if method == "GET" and path == "/login/oauth/authorize":
            return self._authorize(q)
        if method == "POST" and path == "/login/oauth/access_token":
            return self._token(body)
        if method == "GET" and path in ("/user", "/oauth2/v3/userinfo", "/account/profile",
                                         "/organization/member/_search", "/organization/team/_search"):
            return self._api(path, q)
        return self._send(404, {"error": "not found", "path": path})

    def _control(self, method, path, body):
        st = self.server.state
        name = path[len("/_standin/"):].strip("/")
        try:
            doc = json.loads(body) if body else {}
        except ValueError:
            return self._send(400, {"error": "bad json"})
        with st.lock:
            if name == "users" and method == "PUT":
                st.users = list(doc.get("users") or [])
                return self._send(200, {"acknowledged": True})
            if name == "teams" and method == "PUT":
                st.teams = list(doc.get("teams") or [])
                return self._send(200, {"acknowledged": True})
            if name == "padding" and method == "PUT":
                st.padding = int(doc.get("bytes") or 0)
                return self._send(200, {"acknowledged": True})
            if name == "delay" and method == "PUT":
                st.search_delay = float(doc.get("seconds") or 0)
                return self._send(200, {"acknowledged": True})
            if name == "requests" and method == "GET":
                return self._send(200, list(st.requests))
            if name == "requests" and method == "DELETE":
                st.requests.clear()
                return self._send(200, {"acknowledged": True})
        return self._send(404, {"error": "unknown control " + name})

    def _authorize(self, q):
        st = self.server.state
        redirect = q.get("redirect_uri", "")
        if q.get("response_type") != "code" or not redirect:
            return self._send(400, {"error": "invalid_request"})
        with st.lock:
            login = q.get("login") or (st.users[0].get("login") if st.users else "")
            code = "code-" + login
            st.codes[code] = (login, redirect)
        sep = "&" if "?" in redirect else "?"
        target = redirect + sep + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
        return self._send(302, None, {"Location": target}, raw=b"")

    def _client_ok(self, form):
        st = self.server.state
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic ") and not st.form_only:
            try:
                pair = base64.b64decode(auth[6:]).decode()
                cid, _, secret = pair.partition(":")
                cid, secret = urllib.parse.unquote_plus(cid), urllib.parse.unquote_plus(secret)
            except Exception:
                return False
            return hmac.compare_digest(cid, st.client_id) and hmac.compare_digest(secret, st.client_secret)
        cid, secret = form.get("client_id", ""), form.get("client_secret", "")
        return hmac.compare_digest(cid, st.client_id) and hmac.compare_digest(secret, st.client_secret)

    def _token(self, body):
        st = self.server.state
        form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode("utf-8", "replace")).items()}
        if not self._client_ok(form):
            return self._send(401, {"error": "invalid_client"})
        if form.get("grant_type") != "authorization_code":
            return self._send(400, {"error": "unsupported_grant_type"})
        with st.lock:
            entry = st.codes.pop(form.get("code", ""), None)
        if entry is None:
            return self._send(400, {"error": "invalid_grant"})
        login, redirect = entry
        if form.get("redirect_uri") != redirect:
            return self._send(400, {"error": "invalid_grant", "error_description": "redirect_uri mismatch"})
        return self._send(200, {"access_token": "tok-" + login, "token_type": "bearer", "expires_in": 3600})

    def _bearer_user(self):
        st = self.server.state
        auth = self.headers.get("Authorization", "")
        if not auth.lower().startswith("bearer "):
            return None
        tok = auth[7:].strip()
        if not tok.startswith("tok-"):
            return None
        with st.lock:
            return st.user_by_login(tok[4:])

    def _api(self, path, q):
        st = self.server.state
        user = self._bearer_user()
        api = False
        if user is None and st.api_token and hmac.compare_digest(self.headers.get("X-API-TOKEN", ""), st.api_token):
            with st.lock:
                user = st.users[0] if st.users else None
            api = True
        if user is None:
            return self._send(401, {"error": "unauthorized"})
        if path == "/user":
            reply = {k: user.get(k) for k in ("login", "id", "name", "email", "avatar_url")}
            if st.padding:
                reply["bio"] = "x" * st.padding
            return self._send(200, reply)
        if path == "/oauth2/v3/userinfo":
            return self._send(200, {"sub": str(user.get("id", "")), "email": user.get("email", ""),
                                    "email_verified": True, "name": user.get("name", ""),
                                    "picture": user.get("avatar_url", "")})
        if path == "/account/profile":
            return self._send(200, {"_id": str(user.get("id", "")), "found": True, "_source": user})
        if not api:
            return self._send(403, {"error": "an API token is required"})
        tenant = (user.get("tenant") or {}).get("id", "")
        try:
            size = int(q.get("size", "10000"))
        except ValueError:
            size = 10000
        with st.lock:
            if path == "/organization/member/_search":
                found = [u for u in st.users if tenant in tenant_ids(u)]
            else:
                found = [t for t in st.teams if (t.get("tenant") or {}).get("id") == tenant]
            delay = st.search_delay
        if delay > 0:
            time.sleep(min(delay, 30))
        found = found[:max(size, 0)]
        hits = [{"_id": str(x.get("id", "")), "_source": x} for x in found]
        return self._send(200, {"hits": {"total": {"value": len(hits), "relation": "eq"}, "hits": hits}})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gives up on a reply (as one refusing an oversized
        # body does) is no fault of the stand-in.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--api-token", default="")
    ap.add_argument("--client", default="sso-client:sso-secret", help="ID:SECRET")
    ap.add_argument("--form-auth-only", action="store_true")
    args = ap.parse_args()
    cid, _, secret = args.client.partition(":")
    srv = Server(("127.0.0.1", args.port), Handler)
    srv.state = State(args.api_token, cid, secret, args.form_auth_only)
    print("listening on %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

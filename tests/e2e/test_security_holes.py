#!/usr/bin/env python3
"""What a hostile signed-in user or client must not reach, against the ruvo
binary after first-run setup: server files through local-folder datasources,
another user's identity through an integration's guest access, file names cut
short by a NUL, bodies that are too large, too slow or not JSON, and a flood
of connections from one address."""
import hashlib
import http.client
import json
import os
import select
import subprocess
import threading
import shutil
import socket
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import peer_skip  # noqa: E402

DISPATCHER = {"pipeline": [{
    "name": "connector_dispatcher", "auto_start": True, "keep_running": True, "retry_delay_in_ms": 500,
    "processor": [{"connector_dispatcher": {"max_running_timeout_in_seconds": 60}}],
}]}
INDEXING_QUEUE = hashlib.md5(b"indexing_documents").hexdigest()
S3RVER = [os.path.join(os.path.dirname(harness.BIN), "npm", "s3rver", "node_modules", ".bin", "s3rver"),
          os.path.join(harness.ROOT, "build", "npm", "s3rver", "node_modules", ".bin", "s3rver")]
NARROW = ["ruvo#datasource/create", "ruvo#datasource/read", "ruvo#datasource/update", "ruvo#document/create",
          "ruvo#document/read", "ruvo#integration/create", "ruvo#integration/read", "ruvo#integration/update"]


def start(peers, extra):
    ruvo = harness.Ruvo(settings=peers.settings([harness.SETUP_CONFIG] + extra), env=peers.env())
    if not ruvo.wait_up():
        tail = ruvo.tail()
        ruvo.close()
        raise RuntimeError(tail)
    return ruvo


def raw_exchange(port, head, body_chunks=(), source="127.0.0.1", timeout=10):
    """Sends `head` then each chunk while watching for an answer; (answer bytes, body bytes sent)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    try:
        s.sendall(head)
        sent = 0
        answer = b""
        deadline = time.monotonic() + timeout
        chunks = iter(body_chunks)
        while time.monotonic() < deadline:
            readable, _, _ = select.select([s], [], [], 0.01)
            if readable:
                try:
                    data = s.recv(65536)
                except ConnectionError:
                    break
                if not data:
                    break
                if b"\r\n\r\n" not in answer and b"\r\n\r\n" in answer + data:
                    # The head is here: what follows of the answer comes soon.
                    deadline = min(deadline, time.monotonic() + 0.5)
                    chunks = iter(())
                answer += data
                continue
            chunk = next(chunks, None)
            if chunk is None:
                continue
            try:
                s.sendall(chunk)
            except ConnectionError:
                break
            sent += len(chunk)
        return answer, sent
    finally:
        s.close()


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class SecurityHoles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="ruvo_e2e_holes_")
        cls.allowed = os.path.join(os.path.realpath(cls.top), "shared")
        os.makedirs(os.path.join(cls.allowed, "docs"))
        with open(os.path.join(cls.allowed, "docs", "note.txt"), "w") as f:
            f.write("shared note")
        os.symlink("/etc/hostname", os.path.join(cls.allowed, "docs", "escape.txt"))
        cls.ui = os.path.join(cls.top, "ui")
        os.makedirs(cls.ui)
        with open(os.path.join(cls.ui, "ok.txt"), "w") as f:
            f.write("ok")
        cls.peers = harness.Peers("es8")
        extra = [DISPATCHER, {"connector": {"local_fs": {"allowed_paths": [cls.allowed]},
                                            "outbound": {"allowed_networks": ["127.0.0.2/32"]}},
                              "web": {"ui": {"path": cls.ui}}}]
        cls.ruvo = start(cls.peers, extra)
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        cls.token = harness.setup_and_login(cls.web)
        cls.call_admin("POST", "/security/role/", {"name": "narrow", "grants": {"permissions": NARROW}})
        cls.nina, cls.nina_token = cls.new_user("nina@example.com", ["narrow"])
        cls.victim, cls.victim_token = cls.new_user("victim@example.com", [])

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()
        shutil.rmtree(cls.top, ignore_errors=True)

    @classmethod
    def call_admin(cls, method, path, body=None):
        status, reply, _ = harness.web_request(cls.web, method, path, body, token=cls.token)
        if status != 200:
            raise AssertionError("%s %s: %s %s" % (method, path, status, reply))
        return reply

    @classmethod
    def new_user(cls, email, roles):
        user = cls.call_admin("POST", "/security/user/", {"name": email.split("@")[0], "email": email, "roles": roles})
        status, login, _ = harness.web_request(cls.web, "POST", "/account/login",
                                               {"email": email, "password": user["password"]})
        if status != 200:
            raise AssertionError(login)
        return user.get("id") or user.get("_id"), login["access_token"]

    def as_nina(self, method, path, body=None, **kw):
        return harness.web_request(self.web, method, path, body, token=self.nina_token, **kw)

    def local_datasource(self, paths, name="local"):
        return {"type": "connector", "name": name, "enabled": True,
                "sync": {"enabled": True, "interval": "1s"},
                "connector": {"id": "local_fs", "config": {"paths": paths}}}

    # ---- local folders are the server's own disk ----

    def test_local_folders_outside_the_allowed_ones_are_refused_to_non_administrators(self):
        for paths in (["/etc"], ["/"], ["/tmp/../etc"], [self.allowed, "/etc"], [self.allowed + "/../.."]):
            status, reply, _ = self.as_nina("POST", "/datasource/", self.local_datasource(paths))
            self.assertEqual(status, 403, (paths, reply))
            self.assertIn("is not among the folders allowed for local datasources", reply["error"]["reason"])
        status, reply, _ = self.as_nina("POST", "/datasource/", self.local_datasource([self.allowed + "/docs"]))
        self.assertEqual(status, 200, reply)
        mine = reply["_id"]
        status, reply, _ = self.as_nina("PUT", "/datasource/" + mine, {"connector": {"config": {"paths": ["/etc"]}}})
        self.assertEqual(status, 403, reply)
        status, reply, _ = self.as_nina("GET", "/datasource/" + mine)
        self.assertEqual(reply["_source"]["connector"]["config"]["paths"], [self.allowed + "/docs"])

    def queued_urls(self):
        req = urllib.request.Request("%s/queue/%s/_scroll?offset=0,0&size=1000" % (self.ruvo.url, INDEXING_QUEUE))
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                body = json.load(r)
        except urllib.error.HTTPError:
            return set()
        return {json.loads(m["message"]).get("url") for m in body.get("messages", [])}

    def test_an_administrators_datasource_over_an_allowed_folder_syncs(self):
        self.call_admin("POST", "/datasource/", self.local_datasource([self.allowed], "admin-local"))
        note = os.path.join(self.allowed, "docs", "note.txt")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and note not in self.queued_urls():
            time.sleep(0.3)
        urls = self.queued_urls()
        self.assertIn(note, urls)
        # The link inside the folder leads out of it: no document.
        self.assertNotIn(os.path.join(self.allowed, "docs", "escape.txt"), urls)

    def raw(self, doc_id, token):
        return harness.web_request(self.web, "GET", "/document/%s/raw_content/x" % doc_id, token=token)

    def test_raw_content_reads_only_inside_the_folders_a_datasource_may_read(self):
        # Stored before the allowed folders existed: a datasource of Nina's over
        # "/etc", and documents of it.
        owner = {"owner_id": self.nina}
        harness.engine_put(self.peers.engine_url, "datasource", "old-etc", {
            "id": "old-etc", "type": "connector", "name": "old", "enabled": True, "_system": owner,
            "connector": {"id": "local_fs", "config": {"paths": ["/etc", self.allowed]}}})
        for doc_id, url in (("shadow", "/etc/shadow"), ("note", os.path.join(self.allowed, "docs", "note.txt")),
                            ("escape", os.path.join(self.allowed, "docs", "escape.txt"))):
            harness.engine_put(self.peers.engine_url, "document", doc_id, {
                "id": doc_id, "title": doc_id, "url": url, "_system": owner, "metadata": {"url_is_raw_content": True},
                "source": {"type": "connector", "id": "old-etc", "name": "old"}})
        status, reply, _ = self.raw("shadow", self.nina_token)
        self.assertEqual((status, reply), (404, {"_id": "shadow", "found": False}))
        status, reply, _ = self.raw("escape", self.nina_token)
        self.assertEqual(status, 404, reply)
        status, reply, _ = self.raw("note", self.nina_token)
        self.assertEqual((status, reply), (200, "shared note"))

    # ---- a share grants exactly its level ----

    def share(self, datasource, user, level):
        reply = self.call_admin("POST", "/resources/shares/_batch_set", {"shares": [{
            "resource_type": "datasource", "resource_id": datasource, "principal_type": "user",
            "principal_id": user, "permission": level}]})
        return reply["created"][0]["id"] if reply.get("created") else None

    def test_a_share_grants_exactly_its_level(self):
        private = os.path.join(os.path.realpath(self.top), "private")
        os.makedirs(private, exist_ok=True)
        with open(os.path.join(private, "plan.txt"), "w") as f:
            f.write("the plan")
        ds = self.call_admin("POST", "/datasource/", dict(self.local_datasource([private], "admin-private"),
                                                          sync={"enabled": False}))["_id"]
        indexed = self.call_admin("POST", "/document/", {
            "title": "plan", "url": os.path.join(private, "plan.txt"), "source": {"id": ds},
            "metadata": {"url_is_raw_content": True}})["_id"]
        omar, omar_token = self.new_user("omar@example.com", ["narrow"])

        def add(token, url, raw=True):
            body = {"title": "added", "url": url, "source": {"id": ds}}
            if raw:
                body["metadata"] = {"url_is_raw_content": True}
            return harness.web_request(self.web, "POST", "/document/", body, token=token)[:2]

        # A view share reads what search shows it, and adds nothing.
        viewing = self.share(ds, self.nina, 1)
        rows = [
            ("view: read the document", lambda: harness.web_request(
                self.web, "GET", "/document/" + indexed, token=self.nina_token)[0], 200),
            ("view: read its raw content", lambda: self.raw(indexed, self.nina_token)[:2], (200, "the plan")),
            ("view: add a server file", lambda: add(self.nina_token, "/etc/hostname")[0], 403),
            ("view: add a plain document", lambda: add(self.nina_token, "https://example.test/", raw=False)[0], 403),
            ("no share: read the document", lambda: harness.web_request(
                self.web, "GET", "/document/" + indexed, token=omar_token)[0], 404),
            ("no share: read its raw content", lambda: self.raw(indexed, omar_token)[0], 404),
        ]
        for name, run, want in rows:
            self.assertEqual(run(), want, name)

        # An edit share adds documents, but the server reads files only inside the allowed folders.
        self.call_admin("POST", "/resources/shares/_batch_set", {"revokes": [{"id": viewing}]})
        self.share(ds, self.nina, 4)
        note = os.path.join(self.allowed, "docs", "note.txt")
        rows = [
            ("edit: a server file", "/etc/hostname", True, 403),
            ("edit: the datasource's own folder", os.path.join(private, "plan.txt"), True, 403),
            ("edit: a link out of an allowed folder", os.path.join(self.allowed, "docs", "escape.txt"), True, 403),
            ("edit: inside an allowed folder", note, True, 200),
            ("edit: a plain document", "https://example.test/", False, 200),
        ]
        for name, url, raw, want in rows:
            status, reply = add(self.nina_token, url, raw)
            self.assertEqual(status, want, (name, reply))
            if want == 403:
                self.assertIn("not accessible" if not raw else "url_is_raw_content", reply["error"]["reason"], name)
        status, reply = add(self.token, "/etc/hostname")
        self.assertEqual(status, 200, reply)

    # ---- a narrow user's datasource fetches nothing internal ----

    def test_an_address_a_non_administrator_gives_is_not_fetched_inside(self):
        import http.server

        hits = []

        class Peer(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                body = b"<rss><channel><title>t</title></channel></rss>"
                self.send_response(200)
                self.send_header("Content-Type", "application/rss+xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        servers = [http.server.ThreadingHTTPServer((host, 0), Peer) for host in ("127.0.0.1", "127.0.0.2")]
        for server in servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            inside, listed = ["http://%s:%d" % server.server_address for server in servers]

            def rss(name, url):
                return {"type": "connector", "name": name, "enabled": True, "sync": {"enabled": True, "interval": "1s"},
                        "connector": {"id": "rss", "config": {"urls": [url]}}}

            def gitea(name, url):
                return {"type": "connector", "name": name, "enabled": True, "sync": {"enabled": True, "interval": "1s"},
                        "connector": {"id": "gitea", "config": {"base_url": url, "token": "t", "owner": "o"}}}

            # (who makes it, the record, the path prefix of its fetches, whether they reach the peer)
            cases = [
                ("nina", rss("feed", inside + "/narrow-feed"), "/narrow-feed", False),
                ("nina", rss("by name", inside.replace("127.0.0.1", "localhost") + "/narrow-name"),
                 "/narrow-name", False),
                ("nina", gitea("code", inside + "/narrow-gitea"), "/narrow-gitea", False),
                ("nina", rss("listed network", listed + "/narrow-listed"), "/narrow-listed", True),
                ("admin", rss("admin feed", inside + "/admin-feed"), "/admin-feed", True),
                ("admin", gitea("admin code", inside + "/admin-gitea"), "/admin-gitea", True),
            ]
            for who, record, _, _ in cases:
                if who == "admin":
                    self.call_admin("POST", "/datasource/", record)
                else:
                    status, reply, _ = self.as_nina("POST", "/datasource/", record)
                    self.assertEqual(status, 200, reply)
            # An administrator's feed that nina, with an edit share, points inside.
            edited = self.call_admin("POST", "/datasource/", rss("edited", inside + "/before-edit"))["_id"]
            self.share(edited, self.nina, 4)
            expected = {prefix: fetched for _, _, prefix, fetched in cases}
            expected["/before-edit"] = True
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not all(
                    any(h.startswith(p) for h in hits) for p, fetched in expected.items() if fetched):
                time.sleep(0.2)
            status, reply, _ = self.as_nina("PUT", "/datasource/" + edited,
                                            {"connector": {"id": "rss", "config": {"urls": [inside + "/after-edit"]}}})
            self.assertEqual(status, 200, reply)
            expected["/after-edit"] = False
            time.sleep(4)  # several more sync rounds
            for prefix, fetched in expected.items():
                with self.subTest(prefix=prefix):
                    self.assertEqual(any(h.startswith(prefix) for h in hits), fetched, hits)
        finally:
            for server in servers:
                server.shutdown()
                server.server_close()

    def test_a_database_a_non_administrator_names_is_not_reached_inside(self):
        from pg_server import PgServer, PASSWORD, USER

        pg = PgServer()
        why = pg.start()
        if why is not None:
            pg.stop()
            if "not found (install" in why:
                peer_skip.missing(why)
            raise AssertionError(why)
        try:
            pg.sql("CREATE TABLE notes (id int PRIMARY KEY, title text); "
                   "INSERT INTO notes VALUES (1, 'first note'), (2, 'second note')")
            login = "%s:%s@" % (USER, PASSWORD)
            by_name = pg.dsn().replace("127.0.0.1", "localhost")
            by_address = "postgres://%sdb.invalid:%d/postgres?sslmode=disable&hostaddr=127.0.0.1" % (login, pg.port)
            by_socket = "host=%s port=%d user=%s password=%s dbname=postgres" % (pg.dir, pg.port, USER, PASSWORD)

            def connector(kind, config):
                return {"type": "connector", "name": "db " + kind, "enabled": True,
                        "sync": {"enabled": True, "interval": "1s"}, "connector": {"id": kind, "config": config}}

            def postgresql(uri):
                return connector("postgresql", {"connection_uri": uri, "sql": "SELECT id, title FROM notes ORDER BY id"})

            # (who makes it, the record, what its run's error says: None when it reads the rows)
            cases = [
                ("nina", postgresql(pg.dsn()),
                 "resolves to the internal address 127.0.0.1, which this datasource may not reach"),
                ("nina", postgresql(by_name), "which this datasource may not reach"),
                ("nina", postgresql(by_address), "resolves to the internal address 127.0.0.1"),
                ("nina", postgresql(by_socket), "is a local socket, which this datasource may not reach"),
                ("nina", connector("neo4j", {"connection_uri": "bolt://u:p@127.0.0.1:7687", "cypher": "RETURN 1"}),
                 "127.0.0.1:7687 resolves to the internal address 127.0.0.1"),
                ("nina", connector("mongodb", {"connection_uri": "mongodb://u:p@127.0.0.1:27017,[::1]:27018/d",
                                               "database": "d", "collection": "c"}),
                 "127.0.0.1:27017 resolves to the internal address 127.0.0.1"),
                ("nina", connector("network_drive", {"endpoint": "localhost:445", "share": "s", "username": "u"}),
                 "localhost:445 resolves to the internal address"),
                ("admin", postgresql(pg.dsn()), None),
            ]
            for who, record, expected in cases:
                with self.subTest(who=who, record=record["connector"]):
                    if who == "admin":
                        ds_id = self.call_admin("POST", "/datasource/", record)["_id"]
                    else:
                        status, reply, _ = self.as_nina("POST", "/datasource/", record)
                        self.assertEqual(status, 200, reply)
                        ds_id = reply["_id"]
                    run = self.wait_run(ds_id)
                    if expected is None:
                        self.assertIsNone(run.get("error"), run)
                        self.assertEqual(run["seen"], 2, run)
                    else:
                        self.assertIn(expected, run.get("error") or "", run)
                        self.assertEqual(run["seen"], 0, run)
        finally:
            pg.stop()

    def wait_run(self, ds_id, timeout=60):
        """The newest ended sync run of a datasource."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = self.call_admin("GET", "/datasource/%s/_sync_status" % ds_id)
            if status.get("runs") and not status.get("current"):
                return status["runs"][0]
            time.sleep(0.3)
        self.fail("no run of %s ended: %s" % (ds_id, self.call_admin("GET", "/datasource/%s/_sync_status" % ds_id)))

    # ---- guests act as the integration's maker ----

    def guest(self, integration_id, path="/attachment/_search"):
        status, reply, _ = harness.web_request(self.web, "GET", path, headers={"APP-INTEGRATION-ID": integration_id})
        return status, reply

    def test_run_as_names_the_caller_unless_an_administrator(self):
        guest_as = lambda who: {"name": "w", "type": "searchbox", "enabled": True,  # noqa: E731
                                "guest": {"enabled": True, "run_as": who}}
        status, reply, _ = self.as_nina("POST", "/integration/", guest_as(self.victim))
        self.assertEqual(status, 403, reply)
        self.assertEqual(reply["error"]["reason"], "guest.run_as may only name the caller's own user identifier")
        status, reply, _ = self.as_nina("POST", "/integration/", guest_as(self.nina))
        self.assertEqual(status, 200, reply)
        own = reply["_id"]
        self.assertEqual(self.guest(own)[0], 200)
        status, reply, _ = self.as_nina("PUT", "/integration/" + own, {"guest": {"run_as": self.victim}})
        self.assertEqual(status, 403, reply)
        self.assertEqual(self.guest(own)[0], 200)
        by_admin = self.call_admin("POST", "/integration/", guest_as(self.victim))["_id"]
        self.assertEqual(self.guest(by_admin)[0], 200)

    def test_a_stored_integration_acting_as_someone_else_gives_guests_nothing(self):
        for doc_id, run_as in (("forged", self.victim), ("gone", "no-such-user")):
            harness.engine_put(self.peers.engine_url, "integration", doc_id, {
                "id": doc_id, "name": doc_id, "type": "searchbox", "enabled": True, "_system": {"owner_id": self.nina},
                "guest": {"enabled": True, "run_as": run_as}})
            status, reply = self.guest(doc_id)
            self.assertEqual(status, 401, (doc_id, reply))

    # ---- connector secrets at rest ----

    def test_an_s3_secret_is_stored_sealed_and_still_authenticates(self):
        s3rver = next((p for p in S3RVER if os.access(p, os.X_OK)), None)
        if s3rver is None:
            peer_skip.missing("s3rver is not installed (scripts/install-deps.sh)")
        port = harness.free_port()
        store = os.path.join(self.top, "s3")
        os.makedirs(store)
        peer = subprocess.Popen([s3rver, "-d", store, "-a", "127.0.0.1", "-p", str(port), "-s",
                                 "--configure-bucket", "docs"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.addCleanup(lambda: (os.killpg(peer.pid, 9), peer.wait()))
        # An unsigned upload: s3rver takes it.
        deadline = time.monotonic() + 60
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                conn.request("PUT", "/docs/folder/report.txt", b"report body")
                if conn.getresponse().status == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.fail("s3rver did not take the object")
            time.sleep(0.3)
        endpoint = "127.0.0.1:%d" % port
        made = self.call_admin("POST", "/datasource/", {
            "type": "connector", "name": "bucket", "enabled": True, "sync": {"enabled": True, "interval": "1s"},
            "connector": {"id": "s3", "config": {"endpoint": endpoint, "bucket": "docs", "access_key_id": "S3RVER",
                                                 "secret_access_key": "S3RVER", "use_ssl": False}}})
        ds = made["_id"]
        url = "%s/ruvo_datasource-v2/_doc/%s" % (self.peers.engine_url, ds)
        with urllib.request.urlopen(url, timeout=30) as r:
            stored = json.load(r)["_source"]["connector"]["config"]
        self.assertTrue(stored["secret_access_key"].startswith("aes256gcm:"), stored)
        self.assertEqual(stored["access_key_id"], "S3RVER")
        self.assertEqual(self.call_admin("GET", "/datasource/" + ds)["_source"]["connector"]["config"]
                         ["secret_access_key"], "***")
        # The connector lists the bucket with the opened secret.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any("report.txt" in (u or "") for u in self.queued_urls()):
            time.sleep(0.3)
        self.assertTrue(any("report.txt" in (u or "") for u in self.queued_urls()), self.queued_urls())
        # So does the raw-content route, after a round trip of the masked form.
        got = self.call_admin("GET", "/datasource/" + ds)["_source"]
        self.call_admin("PUT", "/datasource/" + ds, {"name": "bucket2", "connector": got["connector"]})
        self.call_admin("POST", "/datasource/%s/_doc/s3doc" % ds, {
            "title": "report", "url": "http://%s/docs/folder/report.txt" % endpoint,
            "metadata": {"url_is_raw_content": True}})
        status, body, _ = harness.web_request(self.web, "GET", "/document/s3doc/raw_content/x", token=self.token)
        self.assertEqual((status, body), (200, "report body"))

    # ---- requests ----

    def test_every_kind_of_secret_is_stored_sealed_and_read_masked(self):
        uri = "postgresql://app:pg-clear-5@127.0.0.1:1/db"
        rows = [
            ("MCP server environment and headers", "/mcp_server/", "mcp-server", {
                "name": "tools", "type": "sse", "enabled": False,
                "config": {"url": "http://127.0.0.1:1/sse", "env": {"SERVICE_KEY": "env-clear-1"},
                           "headers": {"Authorization": "Bearer hdr-clear-2"}}}, ["env-clear-1", "hdr-clear-2"]),
            ("external search key", "/assistant/", "assistant", {
                "name": "searcher", "type": "simple", "enabled": False,
                "config": {"external_search": {"engine": "tavily", "api_key": "tvly-clear-3"}}}, ["tvly-clear-3"]),
            ("webhook secret and connection password", "/datasource/", "datasource", {
                "type": "connector", "name": "pg", "enabled": False, "sync": {"enabled": False},
                "webhook": {"enabled": True, "secret": "hook-clear-4"},
                "connector": {"id": "postgresql", "config": {"connection_uri": uri}}},
             ["hook-clear-4", "pg-clear-5"]),
            ("connector fields declared sensitive", "/datasource/", "datasource", {
                "type": "connector", "name": "code", "enabled": False, "sync": {"enabled": False},
                "connector": {"id": "gitea", "config": {"base_url": "http://127.0.0.1:1", "token": "gitea-clear-7",
                                                        "owner": "o"}}}, ["gitea-clear-7"]),
            ("network share password", "/datasource/", "datasource", {
                "type": "connector", "name": "share", "enabled": False, "sync": {"enabled": False},
                "connector": {"id": "network_drive", "config": {"endpoint": "127.0.0.1:1", "share": "s",
                                                                "username": "u", "password": "smb-clear-8"}}},
             ["smb-clear-8"]),
        ]
        # A service token typed into the enrichment pipeline's definition.
        pipeline = {"name": "enrich", "processor": [{"gitlab_lookup": {"token": "glpat-clear-6"}}]}
        status, answer, _ = self.as_nina("POST", "/datasource/", {
            "type": "connector", "name": "enriched", "enabled": False, "sync": {"enabled": False},
            "enrichment_pipeline": pipeline, "connector": {"id": "rss", "config": {"urls": []}}})
        self.assertEqual(status, 200, answer)
        status, answer, _ = self.as_nina("GET", "/datasource/" + answer["_id"])
        self.assertEqual(status, 200, answer)
        self.assertNotIn("glpat-clear-6", json.dumps(answer))
        self.assertEqual(answer["_source"]["enrichment_pipeline"]["processor"][0]["gitlab_lookup"]["token"], "***")
        # Nor does the server's log, of the creates and updates above, hold any of them.
        logs = [self.ruvo.log_path] + [os.path.join(d, f) for d, _, files in os.walk(self.ruvo.workdir)
                                       for f in files if f.endswith(".log")]
        for path in logs:
            with open(path, "rb") as f:
                text = f.read().decode(errors="replace")
            for _, _, _, _, secrets in rows:
                for secret in secrets + ["glpat-clear-6"]:
                    self.assertNotIn(secret, text, path)
        for name, route, index, body, secrets in rows:
            made = self.call_admin("POST", route, body)["_id"]
            self.call_admin("PUT", route + made, body)
            url = "%s/ruvo_%s-v2/_doc/%s" % (self.peers.engine_url, index, made)
            with urllib.request.urlopen(url, timeout=30) as r:
                stored = r.read().decode()
            status, answer, _ = harness.web_request(self.web, "GET", route + made, token=self.token)
            self.assertEqual(status, 200, (name, answer))
            for secret in secrets:
                self.assertNotIn(secret, stored, name)
                self.assertNotIn(secret, json.dumps(answer), name)
            if name == "webhook secret and connection password":
                self.assertEqual(answer["_source"]["connector"]["config"]["connection_uri"],
                                 "postgresql://app:***@127.0.0.1:1/db", answer)

    def test_a_nul_in_a_file_path_is_refused(self):
        status, body, headers = harness.web_request(self.web, "GET", "/ok.txt")
        self.assertEqual((status, body), (200, "ok"))
        status, body, headers = harness.web_request(self.web, "GET", "/ok.txt%00.html")
        self.assertEqual(status, 400, body)
        answer, _ = raw_exchange(self.peers.web_port, b"GET /ok.txt\x00.html HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer)

    def test_malformed_json_is_a_bad_request(self):
        for body, reason in ((b"{", "invalid JSON body: unexpected end of JSON input"),
                             (b'{"type":"connector","name":5}',
                              'invalid JSON body: field "name" takes text, not a number')):
            status, reply, _ = self.as_nina("POST", "/datasource/", raw=body)
            self.assertEqual(status, 400, reply)
            self.assertEqual(reply["error"]["reason"], reason)
            self.assertNotIn("Go ", reply["error"]["reason"])

    def test_an_oversized_login_body_is_refused_before_it_is_read(self):
        head = (b"POST /account/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % (100 << 20))
        answer, sent = raw_exchange(self.peers.web_port, head, (b"x" * 65536 for _ in range(1600)))
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:200])
        self.assertLess(sent, 1 << 20)
        # The server goes on answering.
        status, _, _ = harness.web_request(self.web, "GET", "/ok.txt")
        self.assertEqual(status, 200)


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class SlowAndCrowdedClients(unittest.TestCase):
    CAP = 8

    @classmethod
    def setUpClass(cls):
        cls.peers = harness.Peers("es8")
        limits = {"web": {"network": {"read_timeout": "2s", "max_connections_per_ip": cls.CAP}}}
        cls.ruvo = start(cls.peers, [limits])
        cls.port = cls.peers.web_port

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()

    def test_a_stalled_body_is_answered_408_and_closed(self):
        head = (b"POST /account/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: 100\r\n\r\n{\"password\":")
        began = time.monotonic()
        answer, _ = raw_exchange(self.port, head, timeout=15)
        self.assertTrue(answer.startswith(b"HTTP/1.1 408"), answer)
        self.assertLess(time.monotonic() - began, 10)

    def test_one_address_may_hold_only_so_many_connections(self):
        held = [socket.create_connection(("127.0.0.1", self.port), timeout=5) for _ in range(self.CAP)]
        try:
            time.sleep(0.2)
            answer, _ = raw_exchange(self.port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 429"), answer)
            self.assertIn(b"too many open connections from this address", answer + b"")
            # Another client is served meanwhile.
            answer, _ = raw_exchange(self.port, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                     source="127.0.0.2")
            self.assertFalse(answer.startswith(b"HTTP/1.1 429"), answer)
            self.assertTrue(answer.startswith(b"HTTP/1.1 "), answer)
        finally:
            for s in held:
                s.close()
        time.sleep(0.3)
        answer, _ = raw_exchange(self.port, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertFalse(answer.startswith(b"HTTP/1.1 429"), answer)


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class ChatAdmission(unittest.TestCase):
    LIMIT = 2

    @classmethod
    def setUpClass(cls):
        cls.peers = harness.Peers("es8", llm=True)
        cls.ruvo = start(cls.peers, [{"chat": {"max_concurrent_replies": cls.LIMIT}}])
        cls.web = "http://127.0.0.1:%d" % cls.peers.web_port
        cls.token = harness.setup_and_login(cls.web)
        status, made, _ = harness.web_request(cls.web, "POST", "/model_provider/", {
            "name": "standin", "api_type": "openai", "base_url": cls.peers.llm_url, "api_key": "sk-test",
            "enabled": True, "models": [{"name": "m"}]}, token=cls.token)
        assert status == 200, made
        harness.engine_put(cls.peers.engine_url, "assistant", "slow", {
            "id": "slow", "name": "Slow", "type": "simple", "enabled": True,
            "answering_model": {"provider_id": made["_id"], "name": "m"}})
        for method, body in (("DELETE", None), ("POST", {"rules": [
                {"reply": {"content": ["one ", "two ", "three ", "four"], "delay_ms": 1000}}]})):
            req = urllib.request.Request(cls.peers.llm_url + "/_standin/script", method=method,
                                         data=json.dumps(body).encode() if body else None,
                                         headers={"Content-Type": "application/json"})
            urllib.request.urlopen(req, timeout=30).read()

    @classmethod
    def tearDownClass(cls):
        cls.ruvo.close()
        cls.peers.close()

    def open_chat(self, n):
        conn = http.client.HTTPConnection("127.0.0.1", self.peers.web_port, timeout=60)
        conn.request("POST", "/chat/_create?assistant_id=slow", json.dumps({"message": "hello %d" % n}).encode(),
                     {"Content-Type": "application/json", "Authorization": "Bearer " + self.token})
        return conn, conn.getresponse()

    def test_replies_past_the_limit_get_503_with_retry_after(self):
        streaming = [self.open_chat(i) for i in range(self.LIMIT)]
        for _, resp in streaming:
            self.assertEqual(resp.status, 200)
            resp.readline()  # the acknowledgement: the reply is under way
        refused = []

        def one(i):
            conn, resp = self.open_chat(100 + i)
            refused.append((resp.status, resp.getheader("Retry-After"), resp.read()))
            conn.close()

        threads = [threading.Thread(target=one, args=(i,)) for i in range(100)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(refused), 100)
        for status, retry, body in refused:
            self.assertEqual(status, 503, body)
            self.assertTrue(retry, body)
        for conn, resp in streaming:
            resp.read()
            conn.close()
        # Room again once they ended.
        conn, resp = self.open_chat(999)
        self.assertEqual(resp.status, 200)
        resp.read()
        conn.close()


if __name__ == "__main__":
    unittest.main()

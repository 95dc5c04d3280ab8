#!/usr/bin/env python3
"""framework_serve: the framework's modules started as the program starts
them, driven over HTTP against stand-in engines started here.

The cluster module connects a system cluster behind basic auth, keeps its
health and host availability, and, with remote configs, registers clusters
stored as documents in the system cluster and writes their health back.
With --record-queue the messages of the metadata change queue are read back:
index, node, alias and settings changes of a stored cluster.
"""
import base64
import hashlib
import http.client
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_probes import PROBES  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "engine"))
import harness  # noqa: E402

PROBE = os.path.abspath(os.path.join(PROBES, "framework_serve"))
WAIT = 60  # seconds; generous, the machine is shared
# The program's modules set the ORM's default index prefix to the setup templates' one.
PREFIX = "ruvo_"


class Serve:
    """One framework_serve process; `stop` sends SIGTERM and waits."""

    def __init__(self, config_text, tmp, extra_args=()):  # reads until "web listening" or the exit
        self.cfg = os.path.join(tmp, "ruvo.yml")
        with open(self.cfg, "w") as f:
            f.write(config_text)
        self.err = open(os.path.join(tmp, "serve.log"), "wb")
        self.proc = subprocess.Popen([PROBE, "--config", self.cfg, "--data", os.path.join(tmp, "data")] + list(extra_args),
                                     stdout=subprocess.PIPE, stderr=self.err, cwd=tmp)
        self.lines = {}
        deadline = time.time() + WAIT
        buf = b""
        while time.time() < deadline and "web" not in self.lines:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                buf += chunk
                for line in buf.decode(errors="replace").splitlines():
                    if line.startswith("api listening on "):
                        self.lines["api"] = int(line.split()[3])
                    elif line.startswith("web listening on "):
                        self.lines["web"] = int(line.split()[3])
                    elif line.startswith("node id "):
                        self.lines["node"] = line.split()[2]
            elif self.proc.poll() is not None:
                break
        self.output = buf.decode(errors="replace")

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.lines["api"], path), timeout=30) as r:
            return r.status, json.loads(r.read().decode())

    def post(self, path):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.lines["api"], path), data=b"{}",
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read().decode())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        return self.proc.returncode


def wait_for(what, fn):
    deadline = time.time() + WAIT
    last = None
    while time.time() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


@unittest.skipUnless(os.access(PROBE, os.X_OK), "framework_serve is not built")
class FrameworkServe(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="framework_serve_")
        self.system = harness.EngineProcess("es8", "--basic-auth", "u:pw")
        self.addCleanup(self.system.stop)
        self.admin = harness.Client(self.system.port, auth="u:pw")
        self.addCleanup(self.admin.close)

    def serve(self, elastic_extra=""):
        cfg = ("web:\n  enabled: true\n"
               "elastic:\n  elasticsearch: sys\n  orm:\n    enabled: true\n  store:\n    enabled: true\n"
               "  health_check:\n    interval: 1s\n  availability_check:\n    interval: 1s\n" + elastic_extra +
               "elasticsearch:\n  - name: sys\n    enabled: true\n    endpoint: http://127.0.0.1:%d\n"
               "    basic_auth:\n      username: u\n      password: pw\n" % self.system.port)
        s = Serve(cfg, self.tmp)
        self.addCleanup(s.stop)
        with open(os.path.join(self.tmp, "serve.log")) as log:
            self.assertIn("api", s.lines, s.output + log.read()[-3000:])
        return s

    def test_system_cluster_metadata_and_hosts(self):
        s = self.serve()
        self.assertIn("web", s.lines)
        self.assertTrue(s.lines["node"])

        def available():
            status, body = s.get("/elasticsearch/metadata")
            self.assertEqual(status, 200)
            sys_meta = body.get("sys", {})
            return body if sys_meta.get("available") and sys_meta.get("health") else None

        meta = wait_for("the system cluster's first health check", available)["sys"]
        self.assertEqual(meta["major_version"], 8)
        self.assertEqual(meta["config"]["basic_auth"]["username"], "u")
        self.assertNotIn("pw", json.dumps(meta["config"]))
        self.assertEqual(meta["topology_version"], 0)
        # The state refresh holds the cluster's state (a file cluster: no records).
        state = wait_for("the system cluster's state",
                         lambda: s.get("/elasticsearch/metadata")[1]["sys"]["state"])
        self.assertGreater(state["version"], 0)
        self.assertIn(PREFIX + "cluster", state["metadata"]["indices"])
        self.assertIn(meta["health"]["status"], ("green", "yellow"))
        host = "127.0.0.1:%d" % self.system.port

        def host_listed():
            status, hosts = s.get("/elasticsearch/hosts")
            self.assertEqual(status, 200)
            return hosts if host in hosts else None

        hosts = wait_for("the system cluster's host", host_listed)
        self.assertTrue(hosts[host]["available"], hosts)
        self.assertFalse(hosts[host]["dead"])
        self.assertEqual(s.stop(), 0)

    def test_store_and_orm_live_in_the_system_cluster(self):
        s = self.serve()
        # Start created the module's schemas with the prefix.
        for index in (PREFIX + "cluster", PREFIX + "activities"):
            self.assertEqual(self.admin.request("HEAD", "/" + index).status, 200, index)
        self.assertEqual(s.stop(), 0)

    def test_remote_cluster_health_goes_red(self):
        remote = harness.EngineProcess("es8")
        self.addCleanup(remote.stop)
        rc = harness.Client(remote.port)
        self.addCleanup(rc.close)
        # One node cannot hold a replica: the engine has a shard to explain.
        self.assertEqual(rc.put("/logs", {"settings": {"number_of_replicas": 1}}).status, 200)
        endpoint = "http://127.0.0.1:%d" % remote.port
        for doc_id, extra in (("remote", {}), ("tokened", {"credential_id": "cred-token"})):
            body = dict({"name": doc_id, "enabled": True, "endpoint": endpoint}, **extra)
            r = self.admin.put("/" + PREFIX + "cluster/_doc/%s?refresh=true" % doc_id, body)
            self.assertIn(r.status, (200, 201), r)
        r = self.admin.put("/" + PREFIX + "credential/_doc/cred-token?refresh=true",
                           {"name": "t", "type": "api_token", "payload": {"api_token": {"token": "x"},
                                                                           "basic_auth": {"username": "leak",
                                                                                          "password": "leak"}}})
        self.assertIn(r.status, (200, 201), r)
        s = self.serve("  remote_configs: true\n")

        def stored_label():
            doc = self.admin.get("/" + PREFIX + "cluster/_doc/remote").json
            return (doc.get("_source", {}).get("labels") or {}).get("health_status")

        self.assertIn(wait_for("the first health write-back", stored_label), ("green", "yellow"))
        _, meta = s.get("/elasticsearch/metadata")
        self.assertEqual(meta["remote"]["config"]["source"], "elastic")
        self.assertNotIn("basic_auth", meta["tokened"]["config"])

        self.assertEqual(rc.put("/_standin/health", {"status": "red"}).status, 200)
        wait_for("the red write-back", lambda: stored_label() == "red")

        def red_activity():
            self.admin.post("/" + PREFIX + "activities/_refresh")
            r = self.admin.post("/" + PREFIX + "activities/_search",
                                {"query": {"term": {"metadata.labels.to": "red"}}, "size": 10})
            hits = r.json.get("hits", {}).get("hits", []) if r.status == 200 else []
            ours = [h["_source"] for h in hits if h["_source"]["metadata"]["labels"]["cluster_id"] == "remote"]
            return ours[0] if ours else None

        act = wait_for("the red activity", red_activity)
        self.assertEqual(act["metadata"]["name"], "cluster_health_change")
        self.assertEqual(act["metadata"]["labels"]["cluster_id"], "remote")
        self.assertIn("from", act["metadata"]["labels"])
        self.assertTrue(act["payload"]["cluster_health"]["allocation_explain"])
        self.assertEqual(s.stop(), 0)

    def test_no_clusters_answers_empty_objects(self):
        s = Serve("web:\n  enabled: true\n", self.tmp)
        self.addCleanup(s.stop)
        self.assertIn("api", s.lines, s.output)
        self.assertEqual(s.get("/elasticsearch/metadata"), (200, {}))
        self.assertEqual(s.get("/elasticsearch/hosts"), (200, {}))
        self.assertEqual(s.stop(), 0)

    def test_failing_start_exits_1(self):
        # The ORM needs the system cluster's identifier.
        cfg = "elastic:\n  orm:\n    enabled: true\n"
        s = Serve(cfg, self.tmp)
        self.addCleanup(s.stop)
        s.proc.wait(WAIT)
        self.assertEqual(s.proc.returncode, 1)
        self.assertIn("invalid key: global_system_elasticsearch_id", s.output + s.proc.stdout.read().decode())


def curl_web(port, path, *args):
    """(status, headers as a dict of lower-case names, body) of one curl call to the web server."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "30", *args, "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


@unittest.skipUnless(os.access(PROBE, os.X_OK), "framework_serve is not built")
class FrameworkServeSecurity(unittest.TestCase):
    """The web filters with `web.security.enabled`, driven through curl."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="framework_serve_sec_")
        self.jar = os.path.join(self.tmp, "jar")
        self.s = Serve("web:\n  enabled: true\n  security:\n    enabled: true\n", self.tmp,
                       ["--grant", "ac=generic#test:a/read,generic#test:c/read",
                        "--allow-origin", "http://good.test"])
        self.addCleanup(self.s.stop)
        self.assertIn("web", self.s.lines, self.s.output)

    def curl(self, path, *args):
        return curl_web(self.s.lines["web"], path, *args)

    def login(self, roles):
        user = {"provider": "test", "login": "ann", "userid": "u1", "roles": roles, "data": {"teams_id": ["t1"]}}
        status, _, body = self.curl("/_test/login", "-c", self.jar, "-X", "POST", "-d", json.dumps(user))
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual(reply["status"], "ok")
        self.assertAlmostEqual(reply["expire_in"], time.time() + 86400, delta=120)
        return reply["access_token"]

    def reason(self, body):
        return json.loads(body)["error"]["reason"]

    def test_bearer_and_cookie_log_in(self):
        token = self.login(["ac"])
        for how in (["-H", "Authorization: Bearer " + token], ["-b", self.jar]):
            status, _, body = self.curl("/_test/whoami", *how)
            self.assertEqual(status, 200, how)
            got = json.loads(body)
            self.assertEqual(got["user"]["login"], "ann", how)
            self.assertEqual(got["permissions"], ["generic#test:a/read", "generic#test:c/read"], how)
        status, _, body = self.curl("/_test/whoami")
        self.assertEqual(json.loads(body), {"permissions": [], "user": None})

    def test_permission_list_for_admin_only(self):
        status, _, body = self.curl("/security/permission/", "-H", "Authorization: Bearer " + self.login(["ac"]))
        self.assertEqual(status, 403, body)
        status, _, body = self.curl("/security/permission/", "-H", "Authorization: Bearer " + self.login(["admin"]))
        self.assertEqual(status, 200, body)
        items = json.loads(body)
        self.assertIn({"id": "generic#test:a/read", "category": "generic", "resource": "test:a", "action": "read"},
                      items)
        self.assertEqual([i["id"] for i in items], sorted(i["id"] for i in items))

    def test_permissions_and_forged_tokens(self):
        token = self.login(["ac"])
        bearer = ["-H", "Authorization: Bearer " + token]
        self.assertEqual(self.curl("/_test/perm/a", *bearer)[0], 200)
        self.assertEqual(self.curl("/_test/perm/ac", *bearer)[0], 200)
        status, _, body = self.curl("/_test/perm/ab", *bearer)
        self.assertEqual(status, 403)
        self.assertEqual(self.reason(body), "permission [[generic#test:a/read generic#test:b/read]] not allowed")
        status, _, body = self.curl("/_test/perm/a")
        self.assertEqual((status, self.reason(body)), (401, "invalid login"))
        # The same claims under a header that names no algorithm.
        payload = token.split(".")[1]
        forged = b64url(b'{"alg":"none","typ":"JWT"}') + "." + payload + "."
        status, _, body = self.curl("/_test/perm/a", "-H", "Authorization: Bearer " + forged)
        self.assertEqual((status, self.reason(body)), (401, "invalid login"))

    def test_preflight_from_allowed_origin(self):
        status, headers, body = self.curl("/_test/cors", "-X", "OPTIONS", "-H", "Origin: http://good.test",
                                          "-H", "Access-Control-Request-Method: POST")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(headers["access-control-allow-origin"], "http://good.test")
        self.assertEqual(headers["access-control-allow-methods"], "GET, POST, PUT, DELETE, OPTIONS")
        self.assertIn("Authorization", headers["access-control-allow-headers"])
        # Admitted origins are embedding pages: never invited to send credentials.
        self.assertEqual(headers["access-control-allow-credentials"], "false")
        # Another origin's preflight gets no CORS answer at all.
        status, headers, _ = self.curl("/_test/cors", "-X", "OPTIONS", "-H", "Origin: http://evil.test",
                                       "-H", "Access-Control-Request-Method: POST")
        self.assertNotIn("access-control-allow-origin", headers)
        self.assertNotIn("access-control-allow-credentials", headers)
        status, headers, body = self.curl("/_test/cors", "-H", "Origin: http://evil.test")
        self.assertEqual((status, json.loads(body)), (200, {"cors": True}))
        self.assertNotIn("access-control-allow-origin", headers)

    def test_duplicate_post_throttled(self):
        # The same POST again within 100 ms is refused. Both go out on one
        # kept-alive connection, back to back; a pair that a loaded machine
        # still spreads past the window is sent again with a new body (a
        # throttle that never refuses fails all three).
        conn = http.client.HTTPConnection("127.0.0.1", self.s.lines["web"], timeout=30)
        self.addCleanup(conn.close)

        def post(body):
            conn.request("POST", "/_test/echo", body=body, headers={"Content-Type": "text/plain"})
            reply = conn.getresponse()
            return reply.status, reply.read()

        for attempt in range(3):
            body = b"same body %d" % attempt
            first, second = post(body), post(body)
            self.assertEqual(first, (200, body))
            if second[0] != 200:
                break
        self.assertEqual(second, (429, b"Too many duplicate requests\n"))

    def test_masked_and_removed(self):
        status, headers, body = self.curl("/_test/masked")
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(),
                         '{"id":9007199254740993,"items":[{"token":"***"},"x"],"name":"n","password":"***"}')
        status, _, body = self.curl("/_test/removed")
        self.assertEqual(body.decode(), '{"id":9007199254740993,"items":[{},"x"],"name":"n"}')

    def test_access_log_lines(self):
        for _ in range(3):
            self.assertEqual(self.curl("/_test/open?x=1")[0], 200)
        logs = []
        for root, _, files in os.walk(self.tmp):
            logs += [os.path.join(root, f) for f in files if f == "access.log"]
        self.assertEqual(len(logs), 1, logs)
        pattern = re.compile(r'^\S+ - "GET /_test/open\?x=1 HTTP/1\.1" 200 \S+ "[^"]*"$')
        def open_lines():
            with open(logs[0]) as f:
                ours = [line for line in f.read().splitlines() if "/_test/open" in line]
            return ours if len(ours) >= 3 else None

        lines = wait_for("three access log lines", open_lines)
        for line in lines:
            self.assertRegex(line, pattern)


METADATA_QUEUE = "/_test/queue/" + urllib.parse.quote("elasticsearch##metadata##index_state_change_v1", safe="")


def kind(msg):
    name = msg["metadata"]["name"]
    if name == "activity":
        a = msg["payload"]["activity"]["metadata"]
        return "activity:%s:%s" % (a["name"], a["type"])
    return "%s:%s" % (name, (msg["metadata"].get("labels") or {}).get("operation"))


@unittest.skipUnless(os.access(PROBE, os.X_OK), "framework_serve is not built")
class ClusterMetadataRefresh(unittest.TestCase):
    """A system cluster A and a cluster B stored in A with discovery on."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="framework_serve_meta_")
        self.system = harness.EngineProcess("es8")
        self.addCleanup(self.system.stop)
        self.admin = harness.Client(self.system.port)
        self.addCleanup(self.admin.close)
        self.remote = harness.EngineProcess("es8")
        self.addCleanup(self.remote.stop)
        self.b = harness.Client(self.remote.port)
        self.addCleanup(self.b.close)
        self.own_node = next(iter(self.b.get("/_nodes").json["nodes"].items()))

    def serve(self, b_source="elastic"):
        endpoint = "http://127.0.0.1:%d" % self.remote.port
        clusters = "  - name: sys\n    enabled: true\n    endpoint: http://127.0.0.1:%d\n" % self.system.port
        if b_source == "elastic":
            r = self.admin.put("/" + PREFIX + "cluster/_doc/b?refresh=true",
                               {"name": "b", "enabled": True, "endpoint": endpoint, "discovery": {"enabled": True}})
            self.assertIn(r.status, (200, 201), r)
        else:
            clusters += "  - name: b\n    enabled: true\n    endpoint: %s\n" % endpoint
        cfg = ("web:\n  enabled: true\n"
               "elastic:\n  elasticsearch: sys\n  remote_configs: true\n  orm:\n    enabled: true\n"
               "  health_check:\n    interval: 1s\n  availability_check:\n    interval: 1s\n"
               "  metadata_refresh:\n    enabled: true\n    interval: 1s\n"
               "  cluster_settings_check:\n    enabled: true\n    interval: 1s\n"
               "elasticsearch:\n" + clusters)
        s = Serve(cfg, self.tmp, ["--record-queue"])
        self.addCleanup(s.stop)
        with open(os.path.join(self.tmp, "serve.log")) as log:
            self.assertIn("api", s.lines, s.output + log.read()[-3000:])
        wait_for("cluster b's state", lambda: (s.get("/elasticsearch/metadata")[1].get("b") or {}).get("state"))
        return s

    def messages(self, s, of=None):
        _, msgs = s.get(METADATA_QUEUE)
        return [m for m in msgs if of is None or kind(m) in of]

    def raise_version(self):
        version = self.b.get("/_cluster/state/version").json["version"]
        self.assertEqual(self.b.put("/_standin/state_version", {"version": version + 10}).status, 200)

    def test_index_changes_become_records_once(self):
        s = self.serve()
        index_kinds = ("index_state_change:create", "index_state_change:update", "index_state_change:delete",
                       "activity:index_state_change:create", "activity:index_state_change:delete")
        self.assertEqual(self.b.put("/logs-1", {"settings": {"number_of_replicas": 0}}).status, 200)
        self.raise_version()
        created = wait_for("the create message", lambda: len(self.messages(s, index_kinds)) >= 2 and
                           self.messages(s, index_kinds))
        self.assertEqual([kind(m) for m in created], ["index_state_change:create",
                                                      "activity:index_state_change:create"])
        record = created[0]["payload"]["index_state"]
        self.assertEqual(record["id"], hashlib.md5(b"b:logs-1").hexdigest())
        self.assertEqual(record["metadata"]["index_name"], "logs-1")

        self.assertEqual(self.b.delete("/logs-1").status, 200)
        self.raise_version()
        deleted = wait_for("the delete message", lambda: len(self.messages(s, index_kinds)) >= 4 and
                           self.messages(s, index_kinds))[2:]
        self.assertEqual([kind(m) for m in deleted], ["index_state_change:delete",
                                                      "activity:index_state_change:delete"])
        labels = deleted[0]["payload"]["index_state"]["metadata"]["labels"]
        self.assertEqual(labels["health_status"], "unavailable")

        held = s.get("/elasticsearch/metadata")[1]["b"]["state"]["version"]
        self.raise_version()
        wait_for("the next version", lambda: s.get("/elasticsearch/metadata")[1]["b"]["state"]["version"] > held)
        self.assertEqual(len(self.messages(s, index_kinds)), 4, "nothing on the next version")

        held = s.get("/elasticsearch/metadata")[1]["b"]["state"]["version"]
        self.assertEqual(self.b.put("/logs-2", {}).status, 200)
        self.assertEqual(self.b.put("/_standin/state_version", {"version": 1}).status, 200)
        time.sleep(3)
        self.assertEqual(s.get("/elasticsearch/metadata")[1]["b"]["state"]["version"], held, "a lower version")
        self.assertEqual(len(self.messages(s, index_kinds)), 4)
        self.assertEqual(s.stop(), 0)

    def test_cluster_from_the_file_holds_its_state_only(self):
        self.assertEqual(self.b.put("/logs-1", {}).status, 200)
        s = self.serve("file")
        self.raise_version()
        wait_for("the raised version", lambda: s.get("/elasticsearch/metadata")[1]["b"]["state"]["version"] > 10)
        time.sleep(2)
        self.assertEqual(self.messages(s), [])
        _, metrics = s.get("/_test/queue/metrics")
        self.assertFalse([e for e in metrics if (e["metadata"].get("labels") or {}).get("cluster_id") == "b"])
        self.assertEqual(s.stop(), 0)

    def test_node_changes_become_node_records(self):
        s = self.serve()
        own_id, own = self.own_node
        own_entry = {"id": own_id, "name": own["name"], "ip": "127.0.0.1",
                     "http_address": own["http"]["publish_address"], "roles": own["roles"]}
        second = {"id": "n2", "name": "beta", "ip": "127.0.0.1", "http_address": "127.0.0.1:9", "roles": ["data"]}
        self.assertEqual(self.b.put("/_standin/nodes", {"nodes": [own_entry, second]}).status, 200)
        self.addCleanup(lambda: self.b.put("/_standin/nodes", {"nodes": [own_entry]}))
        s.post("/_test/elastic/refresh-nodes")
        node_doc = "/" + PREFIX + "node/_doc/" + hashlib.md5(b"b:n2").hexdigest()
        doc = wait_for("the node record", lambda: self.admin.get(node_doc).json.get("_source"))
        self.assertEqual(doc["metadata"]["labels"]["status"], "available")
        self.assertIn("127.0.0.1:9", s.get("/elasticsearch/hosts")[1])

        def activities(name):
            self.admin.post("/" + PREFIX + "activities/_refresh")
            r = self.admin.post("/" + PREFIX + "activities/_search",
                                {"query": {"term": {"metadata.name": name}}, "size": 100})
            hits = r.json.get("hits", {}).get("hits", []) if r.status == 200 else []
            return [h["_source"] for h in hits if h["_source"]["metadata"]["labels"].get("node_uuid") == "n2"]

        # At least one: a periodic node refresh running at the same moment may
        # not find the fresh record by search yet and create it once more.
        self.assertGreaterEqual(len(wait_for("the node_state_change", lambda: activities("node_state_change"))), 1)
        # The refresh finds the records by search: make the new one searchable.
        self.admin.post("/" + PREFIX + "node/_refresh")
        self.assertEqual(self.b.put("/_standin/nodes", {"nodes": [own_entry]}).status, 200)
        s.post("/_test/elastic/refresh-nodes")
        s.post("/_test/elastic/refresh-nodes")
        wait_for("the unavailable update",
                 lambda: self.admin.get(node_doc).json["_source"]["metadata"]["labels"]["status"] == "unavailable")
        self.assertEqual(len(wait_for("the node_health_change", lambda: activities("node_health_change"))), 1)
        self.assertEqual(s.stop(), 0)

    def test_aliases_and_settings(self):
        self.assertEqual(self.b.put("/logs-1", {}).status, 200)
        s = self.serve()
        r = self.b.post("/_aliases", {"actions": [{"add": {"index": "logs-1", "alias": "a1"}},
                                                  {"add": {"index": "logs-1", "alias": "a2"}}]})
        self.assertEqual(r.status, 200)
        s.post("/_test/elastic/refresh-aliases")
        aliases = s.get("/elasticsearch/metadata")[1]["b"]["aliases"]
        self.assertEqual(sorted(aliases), ["a1", "a2"])
        self.assertEqual(aliases["a1"]["index"], ["logs-1"])
        self.assertEqual(self.b.post("/_aliases", {"actions": [{"remove": {"index": "logs-1", "alias": "a1"}}]}).status,
                         200)
        s.post("/_test/elastic/refresh-aliases")
        self.assertEqual(sorted(s.get("/elasticsearch/metadata")[1]["b"]["aliases"]), ["a1", "a2"])

        setting = "cluster.routing.allocation.enable"
        # The first settings check only keeps a copy; on a busy machine it may
        # not have run yet, and would then take the change for the baseline.
        s.post("/_test/elastic/refresh-settings/b")
        self.assertEqual(self.b.put("/_cluster/settings", {"persistent": {setting: "primaries"}}).status, 200)

        def named():
            out = []
            for m in self.messages(s, ("activity:cluster_settings_change:update",)):
                if setting.split(".")[0] in json.dumps(m["payload"]["activity"].get("changelog")):
                    out.append(m)
            return out

        changes = wait_for("the settings change", named)
        time.sleep(3)
        self.assertEqual(len(named()), 1, named())
        self.assertEqual(changes[0]["payload"]["activity"]["metadata"]["labels"]["cluster_id"], "b")
        self.assertEqual(s.stop(), 0)


if __name__ == "__main__":
    unittest.main()

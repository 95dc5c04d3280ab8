#!/usr/bin/env python3
"""Drives elastic_probe: record decoding, search totals and requests, index
names, a cluster configuration's endpoints, credentials and versions, the
availability votes of hosts and clusters on the probe's manual clock, and
client operations against the stand-in engine (documents, search, index
management, templates, aliases and policies, cluster information,
replication and security)."""
import json
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_probes import ProbeCase, Row, run_probe, table  # noqa: E402

PROBE = "elastic_probe"
CLUSTER = json.dumps({"name": "c", "enabled": True, "hosts": ["es1:9200"]})


def votes(name, lines, want_last=None, want=None, cfg=CLUSTER):
    """One votes run; checks the last printed line (or all of them)."""
    stdin = "".join(line + "\n" for line in lines)
    if want is not None:
        return Row(name, ["votes", "--config", cfg], stdin, out="\n".join(json.dumps(w, separators=(",", ":"))
                                                                       for w in want))
    return Row(name, ["votes", "--config", cfg], stdin,
               re=r"(^|\n)" + json_re(want_last) + r"\n$")


def json_re(obj):
    return re.escape(json.dumps(obj, separators=(",", ":")))


def host(t, available, tickets, dead=False, subject="es1:9200"):
    return {"t": t, "subject": subject, "available": available, "dead": dead, "tickets": tickets}


def cluster(t, available, tickets):
    return {"t": t, "subject": "cluster", "available": available, "tickets": tickets}


@table([
    # ---- records
    Row("decode_error_reply_into_search_response", ["decode", "SearchResponse"],
        '{"error":{"root_cause":[{"type":"t","reason":"r"}],"type":"t","reason":"r"},"status":404}',
        out='{"error":{"root_cause":[{"type":"t","reason":"r"}],"type":"t","reason":"r"},"status":404,"hits":{}}'),
    Row("decode_keeps_big_numbers", ["decode", "SearchResponse"],
        '{"took":5,"hits":{"total":9007199254740993,"hits":[{"_id":"1","_source":{"n":12345678901234567890}}]}}',
        out='{"took":5,"hits":{"total":9007199254740993,"hits":[{"_id":"1","_source":{"n":12345678901234567890}}]}}'),
    Row("decode_type_error", ["decode", "SearchResponse"], '{"took":"x"}',
        out="json: cannot unmarshal string into Go struct field SearchResponse.took of type int64", code=1),
    Row("decode_health", ["decode", "ClusterHealth"],
        '{"cluster_name":"c","status":"green","number_of_nodes":3,"active_shards_percent_as_number":100.0}',
        json={"cluster_name": "c", "status": "green", "number_of_nodes": 3, "active_shards_percent_as_number": 100,
              "indices": {}}),
    Row("decode_config_masks_secrets", ["decode", "ElasticsearchConfig"],
        '{"id":"x","token":"secret","basic_auth":{"username":"u","password":"pw"}}',
        out='{"id":"x","basic_auth":{"username":"u","password":"******"},"token":"******",'
            '"discovery":{"refresh":{}}}'),
    Row("decode_typed_hits", ["decode", "SearchResponseWithMeta"],
        '{"hits":{"total":{"value":1,"relation":"eq"},"hits":[{"_id":"a","_source":{"t":"x"}}]}}',
        out='{"hits":{"total":{"relation":"eq","value":1},"hits":[{"_id":"a","_source":{"t":"x"}}]}}'),
    Row("decode_stats_sections", ["decode", "IndexLevelStats"], '{"docs":{"count":3}}',
        re=r'^\{"docs":\{"count":3,"deleted":0\},"store":\{"size_in_bytes":0,'),
    Row("decode_unknown_record", ["decode", "Nope"], "{}", code=2),
    # ---- totals
    Row("total_number", ["total"], '{"hits":{"total":42}}', out="42"),
    Row("total_object", ["total"], '{"hits":{"total":{"value":7,"relation":"gte"}}}', out="7"),
    Row("total_absent", ["total"], '{"hits":{}}', out="-1"),
    Row("total_text_untyped", ["total"], '{"hits":{"total":"15"}}', out="-1"),
    Row("total_text_typed", ["total", "--typed"], '{"hits":{"total":"15"}}', out="15"),
    Row("total_bad_text_typed", ["total", "--typed"], '{"hits":{"total":"abc"}}', out="-1"),
    # ---- search requests
    Row("search_request_zero_from_size", ["search-request"], '{"from":0,"size":0}', out='{"from":0,"size":0}'),
    Row("search_request_negative_from", ["search-request"], '{"from":-1,"size":10}', out='{"size":10}'),
    Row("search_request_set_and_sort", ["search-request"],
        '{"size":1,"set":{"slice.id":0,"slice.max":2},"add_sort":[["created","desc"],["_score","asc"]]}',
        out='{"from":0,"size":1,"slice":{"id":0,"max":2},'
            '"sort":[{"created":{"order":"desc"}},{"_score":{"order":"asc"}}]}'),
    Row("search_request_set_through_text", ["search-request"], '{"set":{"a":"x","a.b":1}}',
        out="key=a: expected map but type is string", code=1),
    # ---- index names
    Row("remove_dot_both_ends", ["remove-dot", ".kibana.", "_"], out="_kibana_"),
    Row("remove_dot_inside_stays", ["remove-dot", "logs.2024", "_"], out="logs.2024"),
    # ---- a cluster's configuration
    Row("schema_configured", ["config", "--config", '{"schema":"https","endpoint":"http://a:1"}', "schema"],
        out="https"),
    Row("schema_scheme_any_case", ["config", "--config", '{"endpoint":"HTTPS://a:1"}', "schema"], out="https"),
    Row("schema_https_in_host_is_no_scheme", ["config", "--config", '{"endpoint":"http://https-gw:9200"}', "schema"],
        out="http"),
    Row("schema_none", ["config", "--config", '{"hosts":["a:1"]}', "schema"], out="http"),
    Row("seed_hosts_order_with_duplicates",
        ["config", "--config", '{"name":"c","hosts":["a:1","b:2"],"host":"c:3","endpoint":"https://d:4",'
                               '"endpoints":["http://a:1"]}', "seed-hosts"],
        out='["a:1","b:2","c:3","d:4","a:1"]'),
    Row("seed_hosts_none", ["config", "--config", '{"name":"c"}', "seed-hosts"],
        out="no valid endpoint for [c]", code=1),
    Row("seed_hosts_bad_url", ["config", "--config", '{"name":"c","endpoint":"http://[::1"}', "seed-hosts"],
        out="parse \"http://[::1\": missing ']' in host", code=1),
    Row("any_endpoint_from_host", ["config", "--config", '{"endpoint":"","host":"es:9200"}', "any-endpoint"],
        out="http://es:9200"),
    Row("any_endpoint_none", ["config", "--config", '{"id":"x"}', "any-endpoint"],
        out="no endpoint was not found in config [x] ", code=1),
    Row("preferred_endpoint_blank", ["config", "--config", '{"endpoint":"http://conf:9200","hosts":["a:1"]}',
                                     "preferred-endpoint", " "], out="http://conf:9200"),
    Row("config_from_file", ["config", "--config", "@{tmp}/cluster.json", "schema"], out="https"),
    Row("major_version_configured", ["config", "--config", '{"name":"c","version":"7.10.2"}', "major-version"],
        out="7"),
    Row("major_version_auto", ["config", "--config", '{"name":"c","version":"auto"}', "major-version"],
        out='strconv.Atoi: parsing "auto": invalid syntax', code=1),
    Row("major_version_asks_the_client", ["config", "--config", '{"name":"c"}', "major-version"],
        out="elasticsearch client [c] was not found", code=1),
    Row("auth_basic_wins", ["config", "--config",
                            '{"basic_auth":{"username":"u","password":"p"},"token":"t"}', "auth"],
        out='{"fast":{"Authorization":"Basic dTpw"},"generic":{"Authorization":"Basic dTpw"}}'),
    Row("auth_token", ["config", "--config", '{"token":"t0k"}', "auth"],
        out='{"fast":{"X-API-TOKEN":"t0k"},"generic":{"X-API-TOKEN":"t0k"}}'),
    # The generic request sends basic authentication only with a user name.
    Row("auth_basic_empty_user", ["config", "--config", '{"basic_auth":{"password":"p"}}', "auth"],
        out='{"fast":{"Authorization":"Basic OnA="},"generic":{}}'),
    Row("auth_nothing", ["config", "--config", '{"token":""}', "auth"], out='{"fast":{},"generic":{}}'),
    Row("config_bad_op", ["config", "--config", "{}", "nope"], code=2),
    # ---- availability votes
    votes("host_without_success_down_on_first_vote", ["0 es1:9200 up", "0 es1:9200 fail"],
          want=[host(0, True, 0), host(0, False, 0)]),
    votes("thirty_failures_in_one_second_one_ticket",
          ["0 es1:9200 up", "0 es1:9200 ok"] + ["1 es1:9200 fail"] * 30, want_last=host(1, True, 1)),
    votes("success_30s_old_29_votes_not_enough",
          ["0 es1:9200 up", "0 es1:9200 ok"] + ["%d es1:9200 fail" % s for s in range(30, 59)],
          want_last=host(58, True, 29)),
    votes("success_30s_old_down_on_30th_vote",
          ["0 es1:9200 up", "0 es1:9200 ok"] + ["%d es1:9200 fail" % s for s in range(30, 60)],
          want_last=host(59, False, 0)),
    votes("unavailable_without_success_turns_dead", ["0 es2:9200 down", "0 es2:9200 fail", "0 es2:9200 ok"],
          want=[host(0, False, 0, subject="es2:9200"), host(0, False, 0, dead=True, subject="es2:9200"),
                host(0, True, 0, subject="es2:9200")]),
    votes("master_not_discovered_marks_cluster_down_with_live_host",
          ["0 es1:9200 up", "0 cluster fail master_not_discovered_exception: no master"],
          want=[host(0, True, 0), cluster(0, False, 0)]),
    votes("live_host_keeps_cluster_up", ["0 es1:9200 up", "0 cluster fail timeout", "1 cluster fail timeout"],
          want_last=cluster(1, True, 2)),
    votes("no_live_host_cluster_down", ["0 es1:9200 down", "0 cluster fail timeout"],
          want_last=cluster(0, False, 0)),
    votes("master_allowed_hosts_decide",
          ["0 es1:9200 up", "0 cluster fail master_not_discovered_exception"], want_last=cluster(0, True, 1),
          cfg=json.dumps({"name": "c", "enabled": True, "hosts": ["es1:9200"],
                          "allow_access_when_master_not_found": True})),
    votes("disabled_cluster_never_available", ["0 cluster ok", "5 cluster ok"], want_last=cluster(5, False, 0),
          cfg=json.dumps({"name": "c", "enabled": False, "hosts": ["es1:9200"]})),
    votes("cluster_returns_on_success", ["0 es1:9200 down", "0 cluster fail", "3 cluster ok"],
          want_last=cluster(3, True, 0)),
    Row("votes_bad_line", ["votes", "--config", CLUSTER], "x es1:9200 up\n", code=2),
])
class ElasticProbe(ProbeCase):
    probe = PROBE
    fixtures = {"cluster.json": '{"name":"f","endpoint":"https://es:9200"}'}

    def test_preferred_endpoint_by_reachability(self):
        # A listening loopback port answers the TCP test; a closed one refuses it.
        with socket.socket() as live, socket.socket() as closed:
            live.bind(("127.0.0.1", 0))
            live.listen()
            closed.bind(("127.0.0.1", 0))
            live_host = "127.0.0.1:%d" % live.getsockname()[1]
            closed_host = "127.0.0.1:%d" % closed.getsockname()[1]
            cfg = json.dumps({"name": "p", "hosts": [live_host]})
            res = run_probe(PROBE, ["config", "--config", cfg, "preferred-endpoint", closed_host])
            self.assertEqual(res.returncode, 0, res.stdout)
            self.assertEqual(res.stdout.decode().strip(), "http://" + live_host)
            res = run_probe(PROBE, ["config", "--config", cfg, "preferred-endpoint", "localhost:%d" %
                                    live.getsockname()[1]])
            self.assertEqual(res.stdout.decode().strip(), "http://localhost:%d" % live.getsockname()[1])


# ---------------------------------------------------------------- call: client operations
# against the stand-in engine, started here; what the adapters sent is read
# back from its request log.

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "peers", "engine"))
import harness  # noqa: E402


class Engine:
    """One stand-in engine of a flavour and the probe's calls against it."""

    def __init__(self, flavour, *extra, auth=None):
        self.proc = harness.EngineProcess(flavour, *extra)
        self.endpoint = "http://127.0.0.1:%d" % self.proc.port
        self.admin = harness.Client(self.proc.port, auth=auth)

    def stop(self):
        self.admin.close()
        self.proc.stop()

    def config(self, version="auto", **more):
        cfg = {"name": "c", "enabled": True, "endpoint": self.endpoint, "version": version}
        cfg.update(more)
        return json.dumps(cfg)

    def call(self, op, *args, version="auto", stdin=b"", **more):
        res = run_probe(PROBE, ["call", "--config", self.config(version, **more), op] + list(args), stdin)
        out = res.stdout.decode("utf-8", "replace")
        try:
            return json.loads(out), res.returncode
        except ValueError:
            raise AssertionError("not JSON: %r (stderr %r)" % (out, res.stderr))

    def requests(self):
        return self.admin.get("/_standin/requests").json

    def clear(self):
        self.admin.delete("/_standin/requests")


class EngineCase(unittest.TestCase):
    flavour = None
    extra = ()
    auth = None
    version = "auto"
    more = {}

    @classmethod
    def setUpClass(cls):
        if not os.access(os.path.join(os.environ.get("RUVO_PROBES", "build/tests/probes"), PROBE), os.X_OK):
            raise unittest.SkipTest(PROBE + " is not built")
        cls.engine = Engine(cls.flavour, *cls.extra, auth=cls.auth)

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()

    def call(self, op, *args, version=None, **more):
        self.engine.clear()
        merged = dict(self.more)
        merged.update(more)
        got, code = self.engine.call(op, *args, version=version or self.version, **merged)
        return got, code, self.engine.requests()

    def only(self, requests, method=None):
        """The requests other than the version probe (GET /)."""
        return [r for r in requests if not (r["method"] == "GET" and r["path"] == "/")]


SEG = "a%2Fb%3Fc"


class CallES8(EngineCase):
    flavour = "es8"
    extra = ("--basic-auth", "u:p")
    auth = "u:p"
    more = {"basic_auth": {"username": "u", "password": "p"}}

    def test_auto_probes_with_basic_auth(self):
        got, code, reqs = self.call("GetClusterDocType")
        self.assertEqual(code, 0, got)
        self.assertEqual(got["adapter"], "ESAPIV8")
        self.assertEqual(got["version"], {"number": "8.11.1", "major": 8, "distribution": "elasticsearch"})
        self.assertEqual(got["result"], "")
        self.assertIsNone(got["error"])
        self.assertEqual((reqs[0]["method"], reqs[0]["path"]), ("GET", "/"))
        self.assertEqual(reqs[0]["headers"].get("authorization"), "Basic dTpw")

    def test_basic_auth_and_token_send_basic_only(self):
        got, code, reqs = self.call("Exists", "nothing", token="T")
        self.assertEqual(code, 0, got)
        for r in reqs:
            self.assertEqual(r["headers"].get("authorization"), "Basic dTpw")
            self.assertNotIn("x-api-token", r["headers"])

    def test_documents(self):
        got, code, reqs = self.call("Index", "i", "x", "1", '{"a":1}', "", version="8.11.1")
        self.assertEqual(code, 0, got)
        self.assertEqual([(r["method"], r["path"]) for r in reqs], [("POST", "/i/_doc/1")])
        got, code, reqs = self.call("Create", "i", "", "2", '{"a":2}', "wait_for", version="8.11.1")
        self.assertEqual(code, 0, got)
        self.assertEqual([(r["method"], r["path"], r["query"]) for r in reqs],
                         [("POST", "/i/_create/2", "refresh=wait_for")])
        for op, args in (("Index", ["i", "", "a/b?c", '{"a":3}', "true"]),
                         ("Create", ["i", "", "a/b?c", '{"a":3}', ""]),
                         ("Update", ["i", "", "a/b?c", '{"a":4}', ""]),
                         ("Get", ["i", "", "a/b?c"]),
                         ("Delete", ["i", "", "a/b?c"])):
            got, code, reqs = self.call(op, *args, version="8.11.1")
            path = reqs[0]["path"]
            self.assertIn(SEG, path, op)
            self.assertEqual(path.split("/")[-1] if op != "Update" else path.split("/")[-2], SEG, (op, path))
            if op == "Get":
                self.assertEqual(got["result"]["_id"], "a/b?c")

    def test_query_dsl_and_search(self):
        got, code, reqs = self.call("QueryDSL", "idx",
                                    '[{"key":"routing","value":"a"},{"key":"preference","value":"b"}]', "{}",
                                    version="8.11.1")
        self.assertEqual(code, 0, got)
        self.assertEqual((reqs[0]["path"], reqs[0]["query"]), ("/idx/_search", "routing=a&preference=b"))
        self.assertEqual(got["result"]["StatusCode"], 404)
        self.assertIsNone(got["error"])
        got, code, reqs = self.call("Search", "idx", '{"size":0}', version="8.11.1")
        self.assertEqual(json.loads(reqs[0]["body"])["size"], 10)

    def test_bulk_item_failure(self):
        self.engine.admin.post("/_standin/faults", {"method": "POST", "path": "^/_bulk", "count": 1,
                                                    "bulk_item_status": 429})
        bulk = '{"index":{"_index":"b","_id":"1"}}\n{"a":1}\n'
        got, code, reqs = self._bulk(bulk)
        self.assertEqual(code, 1, got)
        self.assertEqual(got["error"], "bulk partial failure")
        self.assertIn("es_rejected_execution_exception", got["result"]["body"])
        self.assertEqual((reqs[0]["path"], reqs[0]["query"]), ("/_bulk", "filter_path=items.*.error"))

    def _bulk(self, body):
        self.engine.clear()
        res = run_probe(PROBE, ["call", "--config", self.engine.config("8.11.1", **self.more), "Bulk", "-"],
                        body.encode())
        return json.loads(res.stdout), res.returncode, self.engine.requests()


class CallES8Token(EngineCase):
    flavour = "es8"
    extra = ("--api-token", "T")
    more = {"token": "T"}

    def test_token_alone(self):
        got, code, reqs = self.call("GetVersion")
        self.assertEqual(code, 0, got)
        self.assertEqual(reqs[0]["headers"].get("x-api-token"), "T")
        self.assertNotIn("authorization", reqs[0]["headers"])


class CallConfiguredVersions(EngineCase):
    flavour = "es7"

    def test_configured_versions_send_nothing(self):
        # By the choice table: a minor version of 7 or above is ESAPIV7_7.
        for version, want in (("7.9.3", "ESAPIV7_7"), ("7.5.0", "ESAPIV7_3"), ("7.10.2", "ESAPIV7_7"),
                              ("6.8.0", "ESAPIV6_6"), ("5.5.0", "ESAPIV5_4"), ("1.7.6", "ESAPIV0")):
            got, code, reqs = self.call("GetMajorVersion", version=version)
            self.assertEqual((code, got["adapter"]), (0, want), version)
            self.assertEqual(reqs, [], version)

    def test_two_numbers_are_no_version(self):
        got, code, reqs = self.call("GetVersion", version="7.10")
        self.assertEqual(code, 1)
        self.assertEqual(got, {"adapter": None, "version": None, "result": None,
                               "error": 'illegal version string "7.10"'})

    def test_update_and_doc_type(self):
        got, code, reqs = self.call("Update", "i", "x", "1", '{"a":1}', "", version="7.17.18")
        self.assertEqual(code, 0, got)
        self.assertEqual((reqs[0]["path"], reqs[0]["query"]), ("/i/_update/1/", "retry_on_conflict=3"))
        self.assertIs(json.loads(reqs[0]["body"])["detect_noop"], True)
        got, code, reqs = self.call("GetClusterDocType")
        self.assertEqual(got["result"], "_doc")

    def test_sliced_scroll(self):
        got, code, reqs = self.call("NewScroll", "i", "1m", "5", '{"size":5}', "1", "4", version="7.17.18")
        self.assertEqual(json.loads(reqs[0]["body"])["slice"], {"id": 1, "max": 4})
        self.assertEqual(reqs[0]["query"], "scroll=1m&size=5")


class CallES6(EngineCase):
    flavour = "es6"
    version = "6.8.23"

    def test_documents(self):
        got, code, reqs = self.call("Index", "i", "", "", '{"a":1}', "")
        self.assertEqual(code, 0, got)
        self.assertEqual([(r["method"], r["path"]) for r in reqs], [("POST", "/i/doc/")])
        got, code, reqs = self.call("Create", "i", "", "7", '{"a":1}', "wait_for")
        self.assertEqual(code, 0, got)
        self.assertEqual((reqs[0]["path"], reqs[0]["query"]), ("/i/doc/7", "op_type=create&refresh=true"))
        got, code, reqs = self.call("Update", "i", "", "7", '{"a":2}', "")
        self.assertEqual(code, 0, got)
        self.assertEqual((reqs[0]["path"], reqs[0]["query"]), ("/i/doc/7/_update", ""))
        self.assertIs(json.loads(reqs[0]["body"])["detect_noop"], False)
        got, code, reqs = self.call("Index", "i", "", "a/b?c", '{"a":1}', "")
        self.assertEqual(reqs[0]["path"], "/i/doc/" + SEG)
        got, code, reqs = self.call("GetClusterDocType", version="auto")
        self.assertEqual(got["result"], "doc")


class CallES2(EngineCase):
    flavour = "es2"
    version = "2.4.6"

    def test_scan_scroll_and_list_clear(self):
        got, code, reqs = self.call("NewScroll", "i", "1m", "5", "null", "0", "1")
        self.assertEqual(reqs[0]["query"], "search_type=scan&scroll=1m&size=5")
        got, code, reqs = self.call("ClearScroll", "s1")
        self.assertEqual((reqs[0]["method"], reqs[0]["path"]), ("DELETE", "/_search/scroll"))
        self.assertEqual(json.loads(reqs[0]["body"]), {"scroll_id": ["s1"]})


class CallES1(EngineCase):
    flavour = "es1"
    version = "1.7.6"

    def test_scroll_by_url_and_raw_clear(self):
        self.call("Index", "i", "", "1", '{"a":1}', "true")
        got, code, reqs = self.call("NewScroll", "i", "1m", "5", "null", "0", "1")
        self.assertEqual(code, 0, got)
        scroll_id = json.loads(got["result"])["_scroll_id"]
        got, code, reqs = self.call("NextScroll", "1m", scroll_id)
        self.assertEqual(code, 0, got)
        self.assertEqual((reqs[0]["method"], reqs[0]["path"]), ("GET", "/_search/scroll"))
        self.assertIn("scroll_id=", reqs[0]["query"])
        got, code, reqs = self.call("ClearScroll", scroll_id)
        self.assertEqual(reqs[0]["body"], scroll_id)


def fault(path, status, body, method="GET"):
    """A canned answer for the next request to path."""
    return {"method": method, "path": path, "status": status, "body": body, "count": 1}


class AdminCase(EngineCase):
    """An engine case whose calls may first set the engine up."""

    def call(self, op, *args, before=(), **kw):
        self.engine.admin.delete("/_standin/faults")
        self.engine.clear()
        for method, path, body in before:
            getattr(self.engine.admin, method)(path, body)
        merged = dict(self.more)
        merged.update(kw.pop("more", {}))
        got, code = self.engine.call(op, *args, version=kw.pop("version", None) or self.version, **merged)
        return got, code, self.only(self.engine.requests())

    def assertSent(self, reqs, want):
        self.assertEqual([(r["method"], r["path"], r["query"]) for r in reqs], want)


# The two text-field options that engines before 6.6 refuse, as the mapping
# generator writes them.
OPTIONS = '"index_prefixes":{},"index_phrases":"true",'
MAPPING = '{"properties":{"t":{"type":"text",' + OPTIONS + '"analyzer":"standard"}}}'


class IndexesES8(AdminCase):
    flavour = "es8"

    def test_patterns_escaped_or_one_segment(self):
        got, code, reqs = self.call("IndexExists", "logs*")
        self.assertEqual(code, 0, got)
        self.assertSent(reqs, [("GET", "/logs%2A", "")])
        got, code, reqs = self.call("GetIndex", "logs*")
        self.assertSent(reqs, [("GET", "/logs*", "")])
        got, code, reqs = self.call("GetIndex", "a/b?c")
        self.assertSent(reqs, [("GET", "/" + SEG, "")])

    def test_index_exists_by_status(self):
        got, code, reqs = self.call("IndexExists", "missing")
        self.assertEqual((code, got["result"], got["error"]), (0, False, None))
        got, code, reqs = self.call("IndexExists", "x", before=[("post", "/_standin/faults",
                                                                 fault("^/x$", 500, "overloaded"))])
        self.assertEqual((code, got["result"], got["error"]), (1, False, "overloaded"))

    def test_template_and_policy_forms(self):
        got, code, reqs = self.call("InitDefaultTemplate", "", "app_")
        self.assertEqual(code, 0, got)
        self.assertSent(reqs, [("GET", "/_template/ruvo", ""), ("PUT", "/_template/ruvo", "")])
        template = json.loads(reqs[1]["body"])
        self.assertEqual(list(template), ["index_patterns", "settings", "mappings"])
        self.assertEqual(template["index_patterns"], "app_*")
        self.assertEqual(list(template["mappings"]), ["dynamic_templates"])
        # Present now: tested, not put again.
        got, code, reqs = self.call("InitDefaultTemplate", "", "app_")
        self.assertSent(reqs, [("GET", "/_template/ruvo", "")])
        got, code, reqs = self.call("GetILMPolicy", "p")
        self.assertSent(reqs, [("GET", "/_ilm/policy/p", "")])
        got, code, reqs = self.call("PutILMPolicy", "  ", "{}")
        self.assertEqual((code, got["error"], reqs), (1, "policy name can not be empty", []))

    def test_security_is_unsupported(self):
        got, code, reqs = self.call("PutUser", "u", "{}")
        self.assertEqual((code, got["error"], reqs), (1, "unsupport feature", []))


class IndexesES7(AdminCase):
    flavour = "es7"

    def test_create_index_type_name(self):
        got, code, reqs = self.call("CreateIndex", "a", '{"mappings":{"_doc":{}}}')
        self.assertEqual(code, 0, got)
        self.assertSent(reqs, [("PUT", "/a", "include_type_name=true")])
        got, code, reqs = self.call("CreateIndex", "b", '{"mappings":{"properties":{}}}')
        self.assertEqual(code, 0, got)
        self.assertSent(reqs, [("PUT", "/b", "")])
        got, code, reqs = self.call("CreateIndex", "b", "{}")
        self.assertEqual(code, 1)
        self.assertTrue(got["error"].startswith("code:400,response:{"), got["error"])

    def test_flush_synced(self):
        got, code, reqs = self.call("Flush", "")
        self.assertEqual(code, 0, got)
        self.assertSent(reqs, [("POST", "/_flush/synced", "")])

    def test_template_test_answered_500(self):
        got, code, reqs = self.call("TemplateExists", "t", before=[
            ("post", "/_standin/faults", fault("^/_template/", 500, {"error": "boom"}))])
        self.assertEqual((code, got["result"], got["error"]), (1, False, "boom"))
        got, code, reqs = self.call("InitDefaultTemplate", "t", "app_", before=[
            ("post", "/_standin/faults", fault("^/_template/", 500, {"error": "boom"}))])
        self.assertEqual((code, got.get("panic")), (1, "boom"))
        self.assertSent(reqs, [("GET", "/_template/t", "")])

    def test_empty_prefix_installs_nothing(self):
        got, code, reqs = self.call("InitDefaultTemplate", "t", "")
        self.assertEqual((code, reqs), (0, []))

    def test_refused_template_raises(self):
        refusal = {"error": {"type": "illegal_argument_exception", "reason": "no"}, "status": 400}
        got, code, reqs = self.call("InitDefaultTemplate", "t", "app_", before=[
            ("post", "/_standin/faults", fault("^/_template/t$", 400, refusal, method="PUT"))])
        self.assertEqual(code, 1, got)
        self.assertEqual(json.loads(got["panic"]), refusal)

    def test_aliases(self):
        for index in ("a1", "a2", "a3", "plain"):
            self.engine.admin.put("/" + index, {})
        actions = {"actions": [{"add": {"index": "a1", "alias": "al"}},
                               {"add": {"index": "a2", "alias": "al", "is_write_index": True}},
                               {"add": {"index": "a3", "alias": "al"}}]}
        got, code, reqs = self.call("Alias", json.dumps(actions))
        self.assertEqual(code, 0, got)
        got, code, reqs = self.call("GetAliases")
        self.assertEqual((code, got["result"]), (0, {"al": {"alias": "al", "index": ["a1", "a2", "a3"],
                                                            "write_index": "a2"}}))
        self.assertSent(reqs, [("GET", "/_alias", "")])
        got, code, reqs = self.call("GetAliasesAndIndices")
        self.assertIn({"name": "plain", "attributes": ["open"]}, got["result"]["indices"])
        refusal = {"error": {"type": "security_exception", "reason": "no"}, "status": 403}
        for op in ("GetAliases", "GetAliasesDetail", "GetAliasesAndIndices"):
            got, code, reqs = self.call(op, before=[("post", "/_standin/faults", fault("^/_alias$", 403, refusal))])
            self.assertEqual((code, got["result"]), (1, None), op)
            self.assertEqual(got["error"], "security_exception: no", op)

    def test_cluster_stats_timestamp_repair(self):
        for stored, want in ((-9223372036854775808, -1), (5, 5)):
            answer = {"cluster_name": "c", "indices": {"segments": {"max_unsafe_auto_id_timestamp": stored},
                                                       "docs": {"count": 12345678901234567890}}}
            got, code, reqs = self.call("GetClusterStats", "", before=[
                ("post", "/_standin/faults", fault("^/_cluster/stats", 200, answer))])
            self.assertEqual(code, 0, got)
            indices = got["result"]["indices"]
            self.assertEqual(indices["segments"]["max_unsafe_auto_id_timestamp"], want)
            self.assertEqual(indices["docs"]["count"], 12345678901234567890)

    def test_cat_shards_sizes(self):
        rows = [{"index": "i", "shard": "0", "prirep": "p", "store": "1536"},
                {"index": "i", "shard": "1", "prirep": "p", "store": "2047"},
                {"index": "i", "shard": "2", "prirep": "r", "store": ""}]
        got, code, reqs = self.call("CatShards", before=[("post", "/_standin/faults",
                                                           fault("^/_cat/shards", 200, rows))])
        self.assertEqual(code, 0, got)
        self.assertEqual([(r["store"], r.get("store_in_bytes", 0)) for r in got["result"]],
                         [("1.5kb", 1536), ("1.99kb", 2047), ("0b", 0)])
        self.assertTrue(reqs[0]["query"].endswith("&format=json&bytes=b"), reqs[0]["query"])

    def test_cat_nodes_columns_last(self):
        got, code, reqs = self.call("CatNodes", "ip,name")
        self.assertEqual(code, 0, got)
        self.assertSent(reqs, [("GET", "/_cat/nodes", "format=json&full_id&h=ip,name")])

    def test_local_node_info(self):
        node = {"name": "a", "http": {"publish_address": "127.0.0.1:9200"}}
        got, code, reqs = self.call("GetNodeInfo", "_local", before=[
            ("post", "/_standin/faults", fault("^/_nodes/_local$", 200, {"nodes": {"n1": node}}))])
        self.assertEqual((code, got["result"]["name"]), (0, "a"), got)
        got, code, reqs = self.call("GetNodeInfo", "_local", before=[
            ("post", "/_standin/faults", fault("^/_nodes/_local$", 200, {"nodes": {"n1": node, "n2": node}}))])
        self.assertEqual((code, got["result"], got["error"]), (1, None, "node info[_local] not found"))


class IndexesES6(AdminCase):
    flavour = "es6"

    def test_update_mapping_by_version(self):
        self.engine.admin.put("/i", {})
        got, code, reqs = self.call("UpdateMapping", "i", "", MAPPING, version="6.8.23")
        self.assertEqual((code, got["adapter"]), (0, "ESAPIV6_6"), got)
        self.assertSent(reqs, [("POST", "/i/doc/_mapping", "")])
        self.assertEqual(reqs[0]["body"], MAPPING)

    def test_update_mapping_answers_the_refusal(self):
        self.engine.admin.put("/i", {})
        refusal = {"error": {"type": "mapper_parsing_exception", "reason": "bad"}, "status": 400}
        got, code, reqs = self.call("UpdateMapping", "i", "", MAPPING, version="6.8.23", before=[
            ("post", "/_standin/faults", fault("_mapping$", 400, refusal, method="POST"))])
        self.assertEqual(code, 1)
        self.assertEqual((json.loads(got["result"]), got["error"]), (refusal, "mapper_parsing_exception: bad"))


class IndexesES654(AdminCase):
    flavour = "es6"
    extra = ("--version", "6.5.4")

    def test_update_mapping_drops_the_new_options(self):
        self.engine.admin.put("/i", {})
        got, code, reqs = self.call("UpdateMapping", "i", "", MAPPING)
        self.assertEqual((code, got["adapter"]), (0, "ESAPIV6"), got)
        self.assertSent(reqs, [("POST", "/i/doc/_mapping", "")])
        self.assertEqual(reqs[0]["body"], MAPPING.replace(OPTIONS, ""))

    def test_no_lifecycle_policies(self):
        got, code, reqs = self.call("GetILMPolicy", "p")
        self.assertEqual((code, got["error"], reqs), (1, "unsupport feature", []))


class IndexesES5(AdminCase):
    flavour = "es5"

    def test_default_template_typed(self):
        got, code, reqs = self.call("InitDefaultTemplate", "", "app_")
        self.assertEqual(code, 0, got)
        self.assertSent(reqs, [("GET", "/_template/ruvo", ""), ("PUT", "/_template/ruvo", "")])
        template = json.loads(reqs[1]["body"])
        self.assertEqual(template["template"], "app_*")
        self.assertNotIn("index_patterns", template)
        self.assertEqual(list(template["mappings"]), ["doc"])
        self.assertIn("dynamic_templates", template["mappings"]["doc"])
        self.assertEqual(template["settings"]["index.analysis.analyzer"]["suggest_text_search"],
                         {"filter": ["word_delimiter"], "tokenizer": "classic"})


class IndexesES500(AdminCase):
    flavour = "es5"
    extra = ("--version", "5.0.0")

    def test_cat_nodes_without_full_id(self):
        got, code, reqs = self.call("CatNodes", "ip,name")
        self.assertEqual((code, got["adapter"]), (0, "ESAPIV5"), got)
        self.assertSent(reqs, [("GET", "/_cat/nodes", "format=json&h=ip,name")])


class IndexesES2(AdminCase):
    flavour = "es2"

    def test_field_caps_from_the_mappings(self):
        self.engine.admin.put("/f", {"mappings": {"doc": {"properties": {
            "title": {"type": "string"}, "owner": {"properties": {"id": {"type": "string"}}}}}}})
        got, code, reqs = self.call("FieldCaps", "f")
        self.assertEqual(code, 0, got)
        self.assertSent(reqs, [("GET", "/f/_mappings", "")])
        caps = json.loads(got["result"])
        self.assertEqual(caps["indices"], ["f"])
        self.assertEqual(sorted(caps["fields"]), ["owner.id", "title"])
        self.assertEqual(caps["fields"]["owner.id"],
                         {"string": {"type": "string", "searchable": True, "aggregatable": True}})


class IndexesES1(AdminCase):
    flavour = "es1"

    def test_default_template_oldest_form(self):
        got, code, reqs = self.call("InitDefaultTemplate", "t", "app_")
        self.assertEqual(code, 0, got)
        template = json.loads(reqs[1]["body"])
        self.assertEqual(template["settings"], {"number_of_shards": 1})
        self.assertEqual(template["mappings"]["doc"]["dynamic_templates"][0]["strings"]["mapping"],
                         {"type": "string", "index": "not_analyzed"})

    def test_settings_refused_in_one_text(self):
        # The oldest engines write the error as one text: still a failure.
        got, code, reqs = self.call("UpdateIndexSettings", "missing", '{"index":{"number_of_replicas":0}}')
        self.assertEqual(code, 1, got)
        self.assertIn("missing", got["error"])
        self.assertSent(reqs, [("PUT", "/missing/_settings", "")])


class IndexesOpenSearch2(AdminCase):
    flavour = "opensearch2"

    def test_flush_and_policies(self):
        got, code, reqs = self.call("Flush", "")
        self.assertSent(reqs, [("POST", "/_flush", "")])
        got, code, reqs = self.call("GetILMPolicy", "p")
        self.assertSent(reqs, [("GET", "/_plugins/_ism/policies/p", "")])
        got, code, reqs = self.call("PutILMPolicy", " p ", '{"policy":{}}', before=[
            ("post", "/_standin/faults", fault("^/_plugins/_ism/policies/p$", 201, {"_id": "p"}, method="PUT"))])
        self.assertEqual((code, got["error"]), (0, None), got)
        self.assertSent(reqs, [("PUT", "/_plugins/_ism/policies/p", "")])
        got, code, reqs = self.call("DeleteILMPolicy", "p", before=[
            ("post", "/_standin/faults", fault("^/_plugins/_ism/policies/p$", 201, {"_id": "p"}, method="DELETE"))])
        self.assertEqual((code, got["error"]), (1, '{"_id":"p"}'))


class ReplicationLorvane1(AdminCase):
    flavour = "lorvane1"

    def test_pause_sends_an_empty_object(self):
        got, code, reqs = self.call("PauseReplication", "f", "")
        self.assertSent(reqs, [("POST", "/_replication/f/_pause", "")])
        self.assertEqual(reqs[0]["body"], "{}")

    def test_put_user_created(self):
        got, code, reqs = self.call("PutUser", "u", '{"password":"pw-123456"}', before=[
            ("post", "/_standin/faults", fault("^/_security/user/u$", 201, {"created": True}, method="PUT"))])
        self.assertEqual((code, got["error"]), (0, None), got)
        self.assertSent(reqs, [("PUT", "/_security/user/u", "")])
        got, code, reqs = self.call("DeleteUser", "u", before=[
            ("post", "/_standin/faults", fault("^/_security/user/u$", 201, {"x": 1}, method="DELETE"))])
        self.assertEqual((code, got["error"]), (1, '{"x":1}'))


class CallDistributions(unittest.TestCase):
    def test_probed_distributions(self):
        if not os.access(os.path.join(os.environ.get("RUVO_PROBES", "build/tests/probes"), PROBE), os.X_OK):
            self.skipTest(PROBE + " is not built")
        for flavour, want, number in (("opensearch2", "opensearch.APIV2", "2.11.0"),
                                      ("lorvane1", "lorvane.APIV1", "1.9.0")):
            engine = Engine(flavour)
            try:
                got, code = engine.call("GetClusterDocType")
            finally:
                engine.stop()
            self.assertEqual((code, got["adapter"], got["version"]["number"]), (0, want, number), flavour)
            self.assertEqual(got["result"], "" if flavour.startswith("opensearch") else "_doc")


if __name__ == "__main__":
    unittest.main(verbosity=2)

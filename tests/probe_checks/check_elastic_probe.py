#!/usr/bin/env python3
"""Drives elastic_probe: record decoding, search totals and requests, index
names, a cluster configuration's endpoints, credentials and versions, and the
availability votes of hosts and clusters on the probe's manual clock."""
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


if __name__ == "__main__":
    unittest.main(verbosity=2)

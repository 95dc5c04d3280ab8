#!/usr/bin/env python3
"""Drives orm_probe's search-engine backend: query and aggregation
translation (from request arguments and from a builder in JSON), the merge
over a caller's body and the members it may not carry, the quoting of
relaxed mapping tags, mappings of annotations, and record operations against
the stand-in engine (schema registration with its template and first index,
saving, reading, deleting, counting and the legacy search)."""
import json
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_probes import PROBES, ProbeCase, Row, run_probe, table  # noqa: E402

PROBE = "orm_probe"


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def leaf(field, operator, value, **more):
    c = {"field": field, "operator": operator, "value": value}
    c.update(more)
    return c


def builder(**members):
    """The stdin of `dsl --json`."""
    return compact(members)


F = leaf("status", "term", "active")
F_DSL = {"term": {"status": {"value": "active"}}}
Q = {"match": {"title": "x"}}


def dsl_json(name, stdin, want=None, out=None, code=0, body=None):
    args = ["dsl", "--json"] + (["--body", "{tmp}/" + body] if body else [])
    return Row(name, args, stdin, out=compact(want) if want is not None else out, code=code)


@table([
    # ---- from request arguments
    Row("no_clauses", ["dsl", ""], out='{"query":{"bool":{}}}'),
    Row("fuzziness_2_on_title", ["dsl", "query=apple&fuzziness=2&default_query_fields=title"],
        out=compact({"query": {"bool": {"should": [{"match": {"title": {"boost": 5, "query": "apple"}}},
                                                   {"prefix": {"title": {"boost": 2, "value": "apple"}}}]}}})),
    Row("paging_sort_and_sources", ["dsl", "from=5&size=3&sort=created:desc&_source_includes=a,b"],
        out=compact({"_source": {"includes": ["a", "b"]}, "from": 5, "query": {"bool": {}}, "size": 3,
                     "sort": [{"created": {"order": "desc"}}]})),
    Row("request_aggregation", ["dsl", "agg[by_type][terms][field]=type&agg[by_type][terms][size]=3"],
        out=compact({"aggs": {"by_type": {"terms": {"field": "type", "size": 3}}}, "query": {"bool": {}}})),
    # ---- leaves, boosts and bool flattening
    dsl_json("term_parameter_boost_wins_fuzzy_boost_wins",
             builder(query={"must": [leaf("title", "term", "x", boost=2, parameters={"boost": 3}),
                                     leaf("title", "fuzzy", "x", boost=2, parameters={"boost": 3})]}),
             want={"query": {"bool": {"must": [{"term": {"title": {"boost": 3, "value": "x"}}},
                                               {"fuzzy": {"title": {"boost": 2, "value": "x"}}}]}}}),
    dsl_json("not_in_under_must_not_lifts_its_terms",
             builder(query={"filter": [F], "must_not": [leaf("tag", "not_in", ["a", "b"])]}),
             want={"query": {"bool": {"filter": [F_DSL], "must_not": [{"terms": {"tag": ["a", "b"]}}]}}}),
    dsl_json("nested_with_path",
             builder(query=leaf("a", "nested", leaf("a.b", "term", 1), parameters={"path": "a"})),
             want={"query": {"nested": {"path": "a", "query": {"term": {"a.b": {"value": 1}}}}}}),
    dsl_json("nested_without_path", builder(query=leaf("a", "nested", leaf("a.b", "term", 1))),
             out="nested query requires the parameter path", code=1),
    dsl_json("unsupported_operator", builder(query={"must": [leaf("a", "near", 1)]}),
             out="unsupported operator: near", code=1),
    dsl_json("hybrid_queries",
             builder(query=leaf("", "hybrid", [leaf("b", "match", "x"),
                                               leaf("v", "semantic", None, parameters={"query_text": "x"})])),
             want={"query": {"hybrid": {"queries": [{"match": {"b": {"query": "x"}}},
                                                    {"semantic": {"v": {"query_text": "x"}}}]}}}),
    dsl_json("paging_collapse_sources_sort",
             builder(query={"filter": [F]}, **{"from": 3, "size": 4, "collapse": "c", "includes": ["a"],
                                               "excludes": ["b"], "sort": [{"field": "t", "type": "desc"}]}),
             want={"_source": {"excludes": ["b"], "includes": ["a"]}, "collapse": {"field": "c"}, "from": 3,
                   "query": {"bool": {"filter": [F_DSL]}}, "size": 4, "sort": [{"t": {"order": "desc"}}]}),
    # ---- aggregations
    dsl_json("terms_with_nested_avg",
             builder(aggs={"c": {"terms": {"Field": "category"},
                                 "aggs": {"x": {"metric": {"Type": "avg", "Field": "size"}}}}}),
             want={"aggs": {"c": {"terms": {"field": "category"}, "aggs": {"x": {"avg": {"field": "size"}}}}},
                   "query": {"bool": {}}}),
    dsl_json("median_is_no_metric", builder(aggs={"x": {"metric": {"Type": "median", "Field": "size"}}}),
             out="failed to build aggregations: failed to translate aggregation 'x': "
                 "unsupported metric aggregation type: median", code=1),
    dsl_json("other_kinds",
             builder(aggs={"d": {"date_histogram": {"Field": "ts", "Interval": "1d",
                                                    "IntervalField": "calendar_interval"}},
                           "f": {"filter": {"query": {"term": {"a": 1}}},
                                 "aggs": {"n": {"metric": {"Type": "count", "Field": "id"}}}},
                           "p": {"pipeline": {"Type": "cumulative_sum", "BucketsPath": "n"}},
                           "r": {"date_range": {"field": "ts", "ranges": [{"from": "now-1d"}]}}}),
             want={"aggs": {"d": {"date_histogram": {"field": "ts", "calendar_interval": "1d"}},
                            "f": {"aggs": {"n": {"value_count": {"field": "id"}}}, "filter": {"term": {"a": 1}}},
                            "p": {"sum_bucket": {"buckets_path": "n"}},
                            "r": {"date_range": {"field": "ts", "ranges": [{"from": "now-1d"}]}}},
                   "query": {"bool": {}}}),
    # ---- over a caller's body
    dsl_json("callers_query_and_size", builder(query={"filter": [F]}, size=20),
             want={"query": {"bool": {"must": [Q, {"bool": {"filter": [F_DSL]}}]}}, "size": 20},
             body="query_size5.json"),
    dsl_json("callers_members_kept", builder(), body="highlight.json",
             want={"highlight": {"fields": {"title": {}}}, "query": {"bool": {"must": [Q, {"bool": {}}]}}}),
    Row("not_json_body_is_empty", ["dsl", "size=2", "--body", "{tmp}/not_json.txt"],
        out='{"query":{"bool":{}},"size":2}'),
    dsl_json("suggest_refused", builder(), body="suggest.json", out="not allowed in a request body: suggest", code=1),
    dsl_json("script_fields_refused", builder(), body="script_fields.json",
             out="not allowed in a request body: script_fields", code=1),
    dsl_json("deep_global_aggregation_refused", builder(), body="global.json",
             out="not allowed in a request body: aggs.g.aggs.all.global", code=1),
    Row("missing_body_file", ["dsl", "", "--body", "{tmp}/nope.json"], re=r"nope\.json", code=1),
    # ---- usage
    Row("dsl_without_arguments", ["dsl"], code=2),
    Row("dsl_json_not_an_object", ["dsl", "--json"], "[]", code=2),
    Row("dsl_json_not_json", ["dsl", "--json"], "{", code=2),
    Row("dsl_json_unknown_aggregation_kind", ["dsl", "--json"], builder(aggs={"x": {"avg": {}}}), code=2),
    Row("no_command", [], code=2),
])
class DSL(ProbeCase):
    probe = PROBE
    fixtures = {
        "query_size5.json": compact({"query": Q, "size": 5}),
        "highlight.json": compact({"query": Q, "highlight": {"fields": {"title": {}}}}),
        "not_json.txt": "query=x",
        "suggest.json": compact({"suggest": {"s": {"text": "x", "term": {"field": "title"}}}}),
        "script_fields.json": compact({"script_fields": {"f": {"script": "1"}}}),
        "global.json": compact({"aggs": {"g": {"terms": {"field": "a"}, "aggs": {"all": {"global": {}}}}}}),
    }


@table([
    Row("word_and_object", ["quote", "size:{type:long}"], out='"size":{"type":"long"}'),
    Row("digits_and_booleans", ["quote", "title:{ignore_above:256, norms:false}"],
        out='"title":{"ignore_above":256, "norms":"false"}'),
    Row("underscore_words_and_digits_inside", ["quote", "_all:{analyzer:pinyin_analyzer2}"],
        out='"_all":{"analyzer":"pinyin_analyzer2"}'),
    Row("unicode_letters_open_words", ["quote", "名字:{type:keyword}"], out='"名字":{"type":"keyword"}'),
    Row("white_space_runs_and_trim", ["quote", "  a :\t\n{ b:c }  "], out='"a" : { "b":"c" }'),
    Row("lists", ["quote", "f:{copy_to:[x,y]}"], out='"f":{"copy_to":["x","y"]}'),
])
class Quote(ProbeCase):
    probe = PROBE


def annotation(field, tag, nested=None, type_=""):
    a = {"field": field, "tag": tag}
    if type_:
        a["type"] = type_
    if nested is not None:
        a["annotation"] = nested
    return a


@table([
    Row("fields_and_a_struct",
        ["mapping"], compact([annotation("Size", "size:{type:long}"),
                              annotation("Meta", "meta:{type:object}", [annotation("Kind", "kind:{type:keyword}")],
                                         "Meta")]),
        out=compact({"properties": {"meta": {"properties": {"kind": {"type": "keyword"}}, "type": "object"},
                                    "size": {"type": "long"}}})),
    # Every "}" of a struct's tag receives its fields, the inner objects' too.
    Row("several_braces_in_a_struct_tag",
        ["mapping"], compact([annotation("Meta", "meta:{type:object, fields:{raw:{type:keyword}}}",
                                         [annotation("Kind", "kind:{type:keyword}")], "Meta")]),
        out=compact({"properties": {"meta": {
            "fields": {"properties": {"kind": {"type": "keyword"}},
                       "raw": {"properties": {"kind": {"type": "keyword"}}, "type": "keyword"}},
            "properties": {"kind": {"type": "keyword"}}, "type": "object"}}})),
    Row("blank_tags_left_out", ["mapping"], compact([annotation("A", "  "), annotation("B", "b:{type:text}")]),
        out='{"properties":{"b":{"type":"text"}}}'),
    Row("no_annotations", ["mapping"], "[]", out='{"properties":{}}'),
    Row("not_a_list", ["mapping"], "{", re=r".", code=1),
])
class Mapping(ProbeCase):
    probe = PROBE


# ---------------------------------------------------------------- the backend against the stand-in engine

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "engine"))
import harness  # noqa: E402


class EngineChecks:
    """The checks of one engine flavour; mixed into a TestCase per flavour."""
    flavour = None
    doc_type = ""  # the path segment of document requests

    @classmethod
    def setUpClass(cls):
        if not os.access(os.path.join(PROBES, PROBE), os.X_OK):
            raise unittest.SkipTest(PROBE + " is not built")
        cls.proc = harness.EngineProcess(cls.flavour)
        cls.url = "http://127.0.0.1:%d" % cls.proc.port
        cls.admin = harness.Client(cls.proc.port)

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.proc.stop()

    def run_orm(self, *args, prefix=None, want_code=0):
        """The probe's output (JSON when it parses) and the requests it sent
        (the version probe left out)."""
        self.admin.delete("/_standin/requests")
        cmd = ["--engine", self.url] + (["--prefix", prefix] if prefix is not None else []) + list(args)
        res = run_probe(PROBE, cmd)
        out = res.stdout.decode("utf-8", "replace").rstrip("\n")
        self.assertEqual(res.returncode, want_code, "%r: %s %s" % (cmd, out, res.stderr.decode()))
        try:
            out = json.loads(out)
        except ValueError:
            pass
        reqs = [r for r in self.admin.get("/_standin/requests").json
                if not (r["method"] == "GET" and r["path"] == "/")]
        return out, reqs

    @staticmethod
    def lines(reqs):
        return [r["method"] + " " + r["path"] for r in reqs]

    def doc_path(self, index, id_):
        return "/%s/%s/%s" % (index, self.doc_type, id_)

    def test_register_writes_template_then_creates_index(self):
        out, reqs = self.run_orm("register", "document-v2")
        self.assertEqual(out, {"index": ".ostrel_document-v2"})
        lines = self.lines(reqs)
        self.assertEqual(lines[:2], ["GET /_template/.ostrel_document-v2_template",
                                     "PUT /_template/.ostrel_document-v2_template"], lines)
        template = json.loads(reqs[1]["body"])
        patterns = template["index_patterns"]
        self.assertIn(patterns, [".ostrel_document-v2*", [".ostrel_document-v2*"]])
        mappings = template["mappings"]
        props = (mappings[self.doc_type] if self.doc_type in mappings else mappings)["properties"]
        self.assertEqual(props["name"], {"type": "keyword"})
        self.assertEqual(props["size"], {"type": "long"})
        self.assertEqual(props["meta"], {"type": "object", "properties": {"kind": {"type": "keyword"}}})
        self.assertEqual(props["icon"], {"enabled": "false"})
        self.assertEqual(props["id"], {"type": "keyword"})
        # Then the index itself, created when missing, with the mapping.
        self.assertIn("PUT /.ostrel_document-v2", lines[2:])
        create = lines.index("PUT /.ostrel_document-v2")
        self.assertTrue(any(line.endswith("/_mapping") for line in lines[create + 1:]), lines)
        stored = self.admin.get("/.ostrel_document-v2/_mapping").json[".ostrel_document-v2"]["mappings"]
        stored = stored.get(self.doc_type, stored)
        self.assertEqual(stored["properties"]["size"], {"type": "long"})
        self.assertEqual(stored["properties"]["meta"]["properties"]["kind"], {"type": "keyword"})

        # With the template present, nothing is written or created.
        out, reqs = self.run_orm("register", "document-v2")
        self.assertEqual(out, {"index": ".ostrel_document-v2"})
        self.assertEqual(self.lines(reqs), ["GET /_template/.ostrel_document-v2_template"])

    def test_prefix_names_template_and_index(self):
        out, reqs = self.run_orm("register", "notes", prefix="p_")
        self.assertEqual(out, {"index": "p_notes"})
        self.assertEqual(self.lines(reqs)[:2], ["GET /_template/p_notes_template", "PUT /_template/p_notes_template"])
        self.assertIn("PUT /p_notes", self.lines(reqs))

    def test_record_operations(self):
        p = "ops_"
        index = p + "probedoc"
        self.run_orm("register", "probedoc", prefix=p)
        record = {"name": "apple", "size": 3, "meta": {"kind": "fruit"}, "icon": "a.png"}
        out, reqs = self.run_orm("put", "a1", compact(record), prefix=p)
        self.assertEqual(out, dict(record, id="a1"))
        self.assertEqual(len(reqs), 1, reqs)
        self.assertIn(reqs[0]["method"], ("PUT", "POST"))
        self.assertEqual(reqs[0]["path"], self.doc_path(index, "a1"))
        self.assertIn("refresh=wait_for", reqs[0]["query"])
        self.run_orm("put", "a2", compact({"name": "pear", "size": 5}), prefix=p)

        out, reqs = self.run_orm("get", "a1", prefix=p)
        self.assertEqual(out, dict(record, id="a1"))
        self.assertEqual(self.lines(reqs), ["GET " + self.doc_path(index, "a1")])

        out, _ = self.run_orm("get", "missing", prefix=p, want_code=1)
        self.assertEqual(out, "record not found")

        out, reqs = self.run_orm("search", prefix=p)
        self.assertEqual(out, {"total": 2, "ids": ["a1", "a2"]})
        body = json.loads(reqs[0]["body"])
        self.assertEqual(self.lines(reqs), ["POST /%s/_search" % index])
        self.assertNotIn("query", body)

        out, reqs = self.run_orm("search", "name=apple", "meta.kind=fruit", prefix=p)
        self.assertEqual(out, {"total": 1, "ids": ["a1"]})
        self.assertEqual(json.loads(reqs[0]["body"])["query"],
                         {"bool": {"must": [{"match": {"name": "apple"}}, {"match": {"meta.kind": "fruit"}}]}})

        out, _ = self.run_orm("search", "name=plum", prefix=p)
        self.assertEqual(out, {"total": 0, "ids": []})

        out, reqs = self.run_orm("count", prefix=p)
        self.assertEqual(out, 2)
        self.assertEqual(self.lines(reqs), ["GET /%s/_count" % index])

        out, reqs = self.run_orm("delete", "a2", prefix=p)
        self.assertEqual(out, {"id": "a2"})
        self.assertEqual(self.lines(reqs), ["DELETE " + self.doc_path(index, "a2")])
        out, _ = self.run_orm("get", "a2", prefix=p, want_code=1)
        self.assertEqual(out, "record not found")
        # A record that is not there deletes without an error.
        out, _ = self.run_orm("delete", "a2", prefix=p)
        self.assertEqual(out, {"id": "a2"})

    def test_put_of_a_record_of_the_wrong_shape(self):
        out, reqs = self.run_orm("put", "b1", '{"size":"big"}', prefix="bad_", want_code=1)
        self.assertIn("size", out)
        self.assertEqual(reqs, [])

    def test_usage_errors(self):
        for args in (["get"], ["put", "x"], ["search", "novalue"], ["frob"]):
            res = run_probe(PROBE, ["--engine", self.url] + args)
            self.assertEqual(res.returncode, 2, args)


class Unreachable(unittest.TestCase):
    def test_refused_connection_is_printed(self):
        if not os.access(os.path.join(PROBES, PROBE), os.X_OK):
            self.skipTest(PROBE + " is not built")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there now
        res = run_probe(PROBE, ["--engine", "http://127.0.0.1:%d" % port, "count"])
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stdout.decode(), "dial tcp 127.0.0.1:%d: connect: connection refused\n" % port)


class EngineES8(EngineChecks, unittest.TestCase):
    flavour = "es8"
    doc_type = "_doc"


class EngineES6(EngineChecks, unittest.TestCase):
    flavour = "es6"
    doc_type = "doc"


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Conformance test of the stand-in search engine.

Starts engine.py as a child process per flavour (port 0) and drives it over
plain HTTP, checking the answer shapes the real engines give. Run from the
repository root: python3 tests/peers/engine/test_engine.py
"""

import gzip
import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Client, EngineProcess  # noqa: E402


def total_of(body):
    t = body["hits"]["total"]
    return t["value"] if isinstance(t, dict) else t


def ids_of(body):
    return [h["_id"] for h in body["hits"]["hits"]]


class Conformance:
    """Checks shared by every fully covered flavour; subclasses set FLAVOUR."""

    FLAVOUR = None
    engine = None
    c = None

    @classmethod
    def setUpClass(cls):
        cls.engine = EngineProcess(cls.FLAVOUR)
        cls.c = Client(cls.engine.port)

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.engine.stop()

    # -- flavour facts --------------------------------------------------------
    @property
    def major(self):
        return {"es6": 6, "es7": 7, "es8": 8, "opensearch2": 8}[self.FLAVOUR]

    @property
    def typed(self):
        return self.FLAVOUR == "es6"

    @property
    def shows_type(self):
        return self.FLAVOUR in ("es6", "es7")

    @property
    def total_object(self):
        return self.FLAVOUR != "es6"

    def doc(self, index, doc_id=""):
        if self.typed:
            return "/%s/doc/%s" % (index, doc_id)
        return "/%s/_doc/%s" % (index, doc_id)

    def update_path(self, index, doc_id):
        if self.typed:
            return "/%s/doc/%s/_update" % (index, doc_id)
        return "/%s/_update/%s" % (index, doc_id)

    def create_path(self, index, doc_id):
        if self.typed:
            return "/%s/doc/%s?op_type=create" % (index, doc_id)
        return "/%s/_create/%s" % (index, doc_id)

    def mappings(self, props):
        if self.typed:
            return {"doc": {"properties": props}}
        return {"properties": props}

    def create(self, index, props=None, settings=None):
        body = {}
        if settings:
            body["settings"] = settings
        if props:
            body["mappings"] = self.mappings(props)
        r = self.c.put("/" + index, body)
        self.assertEqual(r.status, 200, r)
        return r

    def bulk_docs(self, index, docs, refresh="true"):
        lines = []
        for doc_id, src in docs:
            meta = {"_index": index, "_id": doc_id}
            if self.typed:
                meta["_type"] = "doc"
            lines.append({"index": meta})
            lines.append(src)
        r = self.c.post("/_bulk?refresh=%s" % refresh, lines)
        self.assertEqual(r.status, 200, r)
        self.assertFalse(r.json["errors"], r.raw[:500])
        return r

    def search(self, index, body, params=""):
        r = self.c.post("/%s/_search%s" % (index, params), body)
        self.assertEqual(r.status, 200, r)
        return r.json

    def assert_error(self, r, status, etype):
        self.assertEqual(r.status, status, r)
        body = r.json
        self.assertEqual(body["status"], status)
        self.assertEqual(body["error"]["type"], etype, body)
        self.assertIn("reason", body["error"])
        self.assertTrue(body["error"]["root_cause"], body)
        self.assertIn("type", body["error"]["root_cause"][0])

    # -- root and transport ---------------------------------------------------
    def test_root_answer(self):
        r = self.c.get("/")
        self.assertEqual(r.status, 200)
        v = r.json["version"]
        expected = {"es6": "6.8.23", "es7": "7.17.18", "es8": "8.11.1",
                    "opensearch2": "2.11.0"}[self.FLAVOUR]
        self.assertEqual(v["number"], expected)
        self.assertIn("lucene_version", v)
        if self.FLAVOUR.startswith("opensearch"):
            self.assertEqual(v["distribution"], "opensearch")
        else:
            self.assertNotIn("distribution", v)
        for key in ("name", "cluster_name", "cluster_uuid", "tagline"):
            self.assertIn(key, r.json)
        if self.FLAVOUR == "es8":
            self.assertEqual(r.headers.get("x-elastic-product"), "Elasticsearch")

    def test_keep_alive_and_gzip(self):
        c = Client(self.engine.port)
        try:
            for _ in range(5):
                self.assertEqual(c.get("/").status, 200)
            self.assertEqual(c.connects, 1, "requests did not share one connection")
            r = c.put(self.doc("gz", "1") + "?refresh=true", {"msg": "compressed body"},
                      gzip_body=True)
            self.assertIn(r.status, (200, 201), r)
            r = c.get(self.doc("gz", "1"), accept_gzip=True)
            self.assertEqual(r.headers.get("content-encoding"), "gzip")
            self.assertEqual(r.json["_source"], {"msg": "compressed body"})
        finally:
            c.close()

    def test_unknown_route_and_wrong_method(self):
        r = self.c.get("/_nothing/here/at/all/x")
        self.assertEqual(r.status, 400)
        self.assertIn("no handler found for uri", r.json["error"])
        r = self.c.put("/_cluster/health")
        self.assertEqual(r.status, 405, r)
        self.assertIn("Incorrect HTTP method", r.json["error"])
        r = self.c.put("/_search")
        self.assert_error(r, 400, "invalid_index_name_exception")
        if not self.typed and self.FLAVOUR != "es7":
            r = self.c.put("/typed/mytype/1", {"a": 1})
            self.assertEqual(r.status, 400, r)
            self.assertIn("no handler found", r.json["error"])

    # -- documents -------------------------------------------------------------
    def test_document_lifecycle(self):
        idx = "docs"
        r = self.c.put(self.doc(idx, "1"), {"title": "first", "n": 1})
        self.assertEqual(r.status, 201, r)
        b = r.json
        self.assertEqual((b["_index"], b["_id"], b["_version"], b["result"]),
                         (idx, "1", 1, "created"))
        self.assertEqual(b["_shards"]["failed"], 0)
        self.assertIn("_seq_no", b)
        self.assertEqual(b["_primary_term"], 1)
        if self.shows_type:
            self.assertEqual(b["_type"], "doc" if self.typed else "_doc")
        else:
            self.assertNotIn("_type", b)
        r = self.c.put(self.doc(idx, "1"), {"title": "second", "n": 2})
        self.assertEqual((r.status, r.json["result"], r.json["_version"]), (200, "updated", 2))
        seq_no = r.json["_seq_no"]
        # create on an existing id: 409
        r = self.c.put(self.create_path(idx, "1"), {"title": "x"})
        self.assert_error(r, 409, "version_conflict_engine_exception")
        self.assertIn("version conflict, document already exists (current version [2])",
                      r.json["error"]["reason"])
        r = self.c.put(self.create_path(idx, "2"), {"title": "new"})
        self.assertEqual((r.status, r.json["result"]), (201, "created"))
        # get / exists
        r = self.c.get(self.doc(idx, "1"))
        self.assertEqual(r.status, 200)
        self.assertTrue(r.json["found"])
        self.assertEqual(r.json["_source"], {"title": "second", "n": 2})
        self.assertEqual(r.json["_version"], 2)
        self.assertEqual(self.c.head(self.doc(idx, "1")).status, 200)
        self.assertEqual(self.c.head(self.doc(idx, "nope")).status, 404)
        r = self.c.get(self.doc(idx, "nope"))
        self.assertEqual(r.status, 404)
        self.assertEqual(r.json["found"], False)
        self.assertEqual(r.json["_id"], "nope")
        # conditional write
        r = self.c.put(self.doc(idx, "1") + "?if_seq_no=%d&if_primary_term=1" % (seq_no + 100),
                       {"title": "stale"})
        self.assert_error(r, 409, "version_conflict_engine_exception")
        r = self.c.put(self.doc(idx, "1") + "?if_seq_no=%d&if_primary_term=1" % seq_no,
                       {"title": "third", "n": 3})
        self.assertEqual((r.status, r.json["_version"]), (200, 3))
        # update: doc, noop, upsert, retry_on_conflict
        r = self.c.post(self.update_path(idx, "1") + "?retry_on_conflict=3",
                        {"doc": {"extra": True}})
        self.assertEqual((r.status, r.json["result"], r.json["_version"]), (200, "updated", 4))
        r = self.c.post(self.update_path(idx, "1"), {"doc": {"extra": True}, "detect_noop": True})
        self.assertEqual((r.status, r.json["result"], r.json["_version"]), (200, "noop", 4))
        r = self.c.post(self.update_path(idx, "1"), {"doc": {"extra": True},
                                                     "detect_noop": False})
        self.assertEqual((r.json["result"], r.json["_version"]), ("updated", 5))
        r = self.c.post(self.update_path(idx, "up"), {"doc": {"a": 1}, "doc_as_upsert": True})
        self.assertEqual((r.status, r.json["result"]), (201, "created"))
        r = self.c.post(self.update_path(idx, "missing"), {"doc": {"a": 1}})
        self.assert_error(r, 404, "document_missing_exception")
        r = self.c.get(self.doc(idx, "1"))
        self.assertEqual(r.json["_source"], {"title": "third", "n": 3, "extra": True})
        # mget
        r = self.c.post("/%s/_mget" % idx, {"ids": ["1", "nope", "up"]})
        docs = r.json["docs"]
        self.assertEqual([d["found"] for d in docs], [True, False, True])
        # delete
        r = self.c.delete(self.doc(idx, "2"))
        self.assertEqual((r.status, r.json["result"]), (200, "deleted"))
        r = self.c.delete(self.doc(idx, "2"))
        self.assertEqual((r.status, r.json["result"]), (404, "not_found"))
        r = self.c.get(self.doc("no-such-index", "1"))
        self.assert_error(r, 404, "index_not_found_exception")

    def test_refresh_wait_for_makes_document_visible(self):
        idx = "visibility"
        self.create(idx, settings={"refresh_interval": "-1"})
        self.c.put(self.doc(idx, "a"), {"v": 1})
        r = self.search(idx, {"query": {"match_all": {}}})
        self.assertEqual(total_of(r), 0, "a write without refresh is not searchable yet")
        self.assertEqual(self.c.get(self.doc(idx, "a")).status, 200, "but GET is real-time")
        r = self.c.put(self.doc(idx, "b") + "?refresh=wait_for", {"v": 2})
        self.assertNotIn("forced_refresh", r.json)
        r = self.search(idx, {"query": {"match_all": {}}})
        self.assertEqual(sorted(ids_of(r)), ["a", "b"])
        self.c.put(self.doc(idx, "c"), {"v": 3})
        self.assertEqual(self.c.post("/%s/_refresh" % idx).status, 200)
        self.assertEqual(total_of(self.search(idx, {})), 3)
        r = self.c.put(self.doc(idx, "d") + "?refresh=true", {"v": 4})
        self.assertTrue(r.json["forced_refresh"])
        self.assertEqual(total_of(self.search(idx, {})), 4)

    # -- bulk --------------------------------------------------------------------
    def test_bulk_thousand_docs_one_failure(self):
        idx = "bulk1000"
        self.create(idx, {"n": {"type": "long"}, "name": {"type": "keyword"}})
        lines = []
        for i in range(1000):
            meta = {"_index": idx, "_id": str(i)}
            if self.typed:
                meta["_type"] = "doc"
            lines.append({"index": meta})
            lines.append({"n": "not-a-number" if i == 417 else i, "name": "doc%d" % i})
        r = self.c.post("/_bulk", lines)
        self.assertEqual(r.status, 200)
        body = r.json
        self.assertTrue(body["errors"])
        self.assertEqual(len(body["items"]), 1000)
        failed = [(i, it["index"]) for i, it in enumerate(body["items"])
                  if it["index"]["status"] >= 300]
        self.assertEqual(len(failed), 1)
        pos, item = failed[0]
        self.assertEqual((pos, item["_id"], item["status"]), (417, "417", 400))
        self.assertEqual(item["error"]["type"], "mapper_parsing_exception")
        ok = body["items"][0]["index"]
        self.assertEqual((ok["status"], ok["result"], ok["_version"]), (201, "created", 1))
        self.c.post("/%s/_refresh" % idx)
        r = self.c.get("/%s/_count" % idx)
        self.assertEqual(r.json["count"], 999)
        # the system's own form: only item errors come back
        lines[417 * 2 + 1] = {"n": "still-bad"}
        r = self.c.post("/_bulk?filter_path=items.*.error", lines)
        body = r.json
        self.assertEqual(list(body), ["items"])
        self.assertEqual(len(body["items"]), 1)
        self.assertEqual(body["items"][0]["index"]["error"]["type"], "mapper_parsing_exception")
        r = self.c.post("/_bulk?filter_path=items.*.error", lines[:10])
        self.assertEqual(r.json, {})

    def test_bulk_actions(self):
        idx = "bulkops"
        t = {"_type": "doc"} if self.typed else {}
        lines = [{"index": dict(_index=idx, _id="1", **t)}, {"a": 1},
                 {"create": dict(_index=idx, _id="1", **t)}, {"a": 2},
                 {"create": dict(_index=idx, _id="2", **t)}, {"a": 3},
                 {"update": dict(_index=idx, _id="1", **t)}, {"doc": {"b": 1}},
                 {"update": dict(_index=idx, _id="9", **t)}, {"doc": {"b": 1}},
                 {"update": dict(_index=idx, _id="8", **t)}, {"doc": {"b": 2},
                                                               "doc_as_upsert": True},
                 {"delete": dict(_index=idx, _id="2", **t)},
                 {"delete": dict(_index=idx, _id="7", **t)}]
        r = self.c.post("/_bulk?refresh=wait_for", lines)
        items = r.json["items"]
        got = [(list(it)[0], it[list(it)[0]]["status"]) for it in items]
        self.assertEqual(got, [("index", 201), ("create", 409), ("create", 201),
                               ("update", 200), ("update", 404), ("update", 201),
                               ("delete", 200), ("delete", 404)])
        self.assertEqual(items[6]["delete"]["result"], "deleted")
        self.assertEqual(items[7]["delete"]["result"], "not_found")
        self.assertEqual(items[4]["update"]["error"]["type"], "document_missing_exception")
        r = self.c.get(self.doc(idx, "1"))
        self.assertEqual(r.json["_source"], {"a": 1, "b": 1})

    # -- search ------------------------------------------------------------------
    SHOP = [("1", {"name": "red apple", "tags": ["fruit", "red", "fresh"], "color": "red",
                   "price": 3, "added": "2024-01-05"}),
            ("2", {"name": "green apple", "tags": ["fruit", "green"], "color": "green",
                   "price": 2, "added": "2024-01-20"}),
            ("3", {"name": "red car", "tags": ["vehicle", "red", "fast"], "color": "red",
                   "price": 30000, "added": "2024-02-01"}),
            ("4", {"name": "fresh bread", "tags": ["bakery", "fresh"], "color": "brown",
                   "price": 4, "added": "2024-02-14"}),
            ("5", {"name": "red cherry", "tags": ["fruit", "red", "fresh"], "color": "red",
                   "price": 8, "added": "2024-03-01"}),
            ("6", {"name": "blue car", "tags": ["vehicle", "fast"], "color": "blue",
                   "price": 25000, "added": "2024-03-09"}),
            ("7", {"name": "fresh red pepper", "tags": ["vegetable", "red", "fresh"],
                   "color": "red", "price": 1, "added": "2024-03-30"})]

    def shop(self):
        idx = "shop"
        if self.c.head("/" + idx).status != 200:
            self.create(idx, {"name": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
                              "tags": {"type": "keyword"}, "color": {"type": "keyword"},
                              "price": {"type": "long"}, "added": {"type": "date"}})
            self.bulk_docs(idx, self.SHOP)
        return idx

    def test_bool_minimum_should_match_and_terms_agg_by_hand(self):
        idx = self.shop()
        should = [{"term": {"tags": "fruit"}}, {"term": {"tags": "red"}},
                  {"term": {"tags": "fresh"}}]
        # Matching clauses per doc: 1:3 2:1 3:1 4:1 5:3 6:0 7:2.
        r = self.search(idx, {"query": {"bool": {"should": should, "minimum_should_match": 2}},
                              "aggs": {"tags": {"terms": {"field": "tags", "size": 3}}}})
        self.assertEqual(total_of(r), 3)
        self.assertEqual(sorted(ids_of(r)), ["1", "5", "7"])
        self.assertEqual(ids_of(r)[-1], "7", "two matching clauses rank below three")
        # Tags of 1, 5, 7: fresh 3, red 3, fruit 2, vegetable 1 (count desc, key asc).
        agg = r["aggregations"]["tags"]
        self.assertEqual([(b["key"], b["doc_count"]) for b in agg["buckets"]],
                         [("fresh", 3), ("red", 3), ("fruit", 2)])
        self.assertEqual(agg["sum_other_doc_count"], 1)
        self.assertEqual(agg["doc_count_error_upper_bound"], 0)
        # One clause enough, red excluded: 2 (green) and 4 (brown).
        r = self.search(idx, {"query": {"bool": {"should": should, "minimum_should_match": 1,
                                                 "must_not": [{"term": {"color": "red"}}]}},
                              "aggs": {"c": {"terms": {"field": "color"}}}})
        self.assertEqual(sorted(ids_of(r)), ["2", "4"])
        self.assertEqual([(b["key"], b["doc_count"]) for b in r["aggregations"]["c"]["buckets"]],
                         [("brown", 1), ("green", 1)])
        r = self.search(idx, {"size": 0, "aggs": {"t": {"terms": {
            "field": "tags", "include": "f.*", "order": {"_key": "asc"}}}}})
        self.assertEqual([(b["key"], b["doc_count"]) for b in r["aggregations"]["t"]["buckets"]],
                         [("fast", 2), ("fresh", 4), ("fruit", 3)])
        self.assertEqual(r["hits"]["hits"], [])

    def test_postings_of_terms_one_document_holds(self):
        # The first document is number 0; a value repeated in one document counts twice; a
        # replaced or deleted document leaves no posting behind.
        idx = "lonely"
        self.create(idx, {"tags": {"type": "keyword"}, "name": {"type": "text"}})
        self.bulk_docs(idx, [("a", {"tags": ["solo", "pair", "twice", "twice"], "name": "solo solo"}),
                             ("b", {"tags": ["pair", "once"], "name": "once more"})])

        def hits(query):
            r = self.search(idx, {"query": query, "aggs": {"t": {"terms": {"field": "tags"}}}})
            counts = {b["key"]: b["doc_count"] for b in r["aggregations"]["t"]["buckets"]}
            return [(h["_id"], round(h["_score"], 4)) for h in r["hits"]["hits"]], counts

        twice, _ = hits({"term": {"tags": "twice"}})
        once, _ = hits({"term": {"tags": "once"}})
        self.assertEqual([h[0] for h in twice + once], ["a", "b"])
        self.assertGreater(twice[0][1], once[0][1], "a value held twice scores above once")
        got, counts = hits({"match": {"name": "solo"}})
        self.assertEqual([h[0] for h in got], ["a"])
        self.assertEqual(counts, {"solo": 1, "pair": 1, "twice": 1})
        self.assertEqual([h[0] for h in hits({"match_phrase": {"name": "solo solo"}})[0]], ["a"])
        self.assertEqual([h[0] for h in hits({"match_phrase": {"name": "once more"}})[0]], ["b"])
        self.assertEqual([h[0] for h in hits({"prefix": {"tags": "tw"}})[0]], ["a"])
        self.assertEqual([h[0] for h in hits({"prefix": {"name": "mo"}})[0]], ["b"])
        self.bulk_docs(idx, [("a", {"tags": ["pair"], "name": "again"})])
        for query in ({"term": {"tags": "solo"}}, {"term": {"tags": "twice"}},
                      {"match": {"name": "solo"}}, {"prefix": {"tags": "tw"}},
                      {"match_phrase": {"name": "solo solo"}}):
            self.assertEqual(hits(query)[0], [], query)
        self.assertEqual(hits({"match_all": {}})[1], {"pair": 2, "once": 1})
        # Terms gained and gone after the terms in order were first asked for.
        self.bulk_docs(idx, [("c", {"tags": ["twin"], "name": "more moss"})])
        self.assertEqual(sorted(h[0] for h in hits({"prefix": {"name": "mo"}})[0]), ["b", "c"])
        self.assertEqual([h[0] for h in hits({"prefix": {"tags": "tw"}})[0]], ["c"])
        self.bulk_docs(idx, [("c", {"tags": ["twice"], "name": "moss"})])
        self.assertEqual([h[0] for h in hits({"prefix": {"tags": "twi"}})[0]], ["c"])
        self.assertEqual(hits({"prefix": {"tags": "twin"}})[0], [])
        r = self.search(idx, {"query": {"match_phrase_prefix": {"name": "mo"}}})
        self.assertEqual(sorted(ids_of(r)), ["b", "c"])
        r = self.c.delete(self.doc(idx, "c") + "?refresh=true")
        self.assertEqual(r.status, 200, r)
        r = self.c.delete(self.doc(idx, "b") + "?refresh=true")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(hits({"exists": {"field": "tags"}}), ([("a", 1.0)], {"pair": 1}))
        self.assertEqual(hits({"terms": {"tags": ["once", "pair"]}})[0], [("a", 1.0)])

    def test_bulk_sources_and_shared_values_answer_as_sent(self):
        # A bulk line's source is kept as its text and given back as that text parses; values
        # many documents share (and a field's copies) are analysed once and searched alike.
        idx = "kept"
        self.create(idx, {"title": {"type": "text", "copy_to": "all"},
                          "folder": {"type": "keyword", "copy_to": "all"},
                          "all": {"type": "text", "index_phrases": True},
                          "vec": {"type": "knn_dense_float_vector", "knn": {
                              "dims": 2, "model": "lsh", "similarity": "cosine", "L": 99, "k": 1}},
                          "chunks": {"type": "nested", "properties": {"text": {"type": "text"}}}})
        lines = [
            ("a", '{"title":"Caf\\u00e9 notes","folder":"/docs/shared/","n":1.0,'
                  '"big":1234567890123456789,"chunks":[{"text":"Caf\\u00e9 notes"}]}'),
            ("b", '{ "title" : "shared words" , "folder" : "/docs/shared/", "e": 1e2,'
                  ' "x": [1, [2, null]], "o": {"k": "v", "k": "w"},'
                  ' "chunks": [{"text": "shared words"}, {"text": "more"}] }'),
            ("c", '{"title":"shared words","folder":"/docs/other/","vec":[0.5,0.25],'
                  '"s":"tab\\tand \\"q\\""}'),
            ("d", '{"title":"notes","folder":"/docs/shared/","chunks":[]}'),
        ]
        meta = (lambda i: {"_index": idx, "_id": i, "_type": "doc"}) if self.typed else \
            (lambda i: {"_index": idx, "_id": i})
        body = "".join('{"index":%s}\n%s\n' % (json.dumps(meta(i)), line) for i, line in lines)
        r = self.c.post("/_bulk?refresh=true", body.encode(),
                        headers={"Content-Type": "application/x-ndjson"})
        self.assertEqual(r.status, 200, r)
        self.assertFalse(r.json["errors"], r.raw[:500])
        for i, line in lines:
            sent = json.loads(line)
            got = self.c.get(self.doc(idx, i)).json
            self.assertEqual(got["_source"], sent, i)
            self.assertEqual(json.dumps(got["_source"]), json.dumps(sent), i)  # floats stay floats
        r = self.search(idx, {"query": {"ids": {"values": ["a", "c"]}}})
        self.assertEqual({h["_id"]: h["_source"] for h in r["hits"]["hits"]},
                         {i: json.loads(line) for i, line in lines if i in ("a", "c")})

        def ids(query):
            return sorted(ids_of(self.search(idx, {"query": query, "size": 10})))

        cases = [({"match": {"title": "shared"}}, ["b", "c"]),
                 ({"match": {"all": "café"}}, ["a"]),
                 ({"match": {"all": "docs"}}, ["a", "b", "c", "d"]),
                 ({"match_phrase": {"all": "docs shared"}}, ["a", "b", "d"]),
                 ({"match_phrase": {"all": "shared words"}}, ["b", "c"]),
                 ({"match_phrase": {"all": "shared words docs other"}}, []),
                 ({"term": {"folder": "/docs/shared/"}}, ["a", "b", "d"]),
                 ({"nested": {"path": "chunks", "query": {"match": {"chunks.text": "shared"}}}},
                  ["b"]),
                 ({"nested": {"path": "chunks", "query": {"match": {"chunks.text": "notes"}}}},
                  ["a"])]
        for query, want in cases:
            self.assertEqual(ids(query), want, query)
        # Replaced and deleted documents leave their shared values to the others.
        self.bulk_docs(idx, [("b", {"title": "other words", "folder": "/docs/other/"})])
        r = self.c.delete(self.doc(idx, "c") + "?refresh=true")
        self.assertEqual(r.status, 200, r)
        after = [({"match": {"title": "shared"}}, []),
                 ({"match_phrase": {"all": "docs shared"}}, ["a", "d"]),
                 ({"match_phrase": {"all": "other words"}}, ["b"]),
                 ({"term": {"folder": "/docs/other/"}}, ["b"]),
                 ({"nested": {"path": "chunks", "query": {"match": {"chunks.text": "shared"}}}},
                  []),
                 ({"match": {"all": "notes"}}, ["a", "d"])]
        for query, want in after:
            self.assertEqual(ids(query), want, query)
        r = self.c.post(self.update_path(idx, "a") + "?refresh=true",
                        {"doc": {"folder": "/docs/other/"}})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.c.get(self.doc(idx, "a")).json["_source"],
                         dict(json.loads(lines[0][1]), folder="/docs/other/"))
        self.assertEqual(ids({"term": {"folder": "/docs/other/"}}), ["a", "b"])

    def test_scores_kept_for_searched_terms_stay_as_they_were(self):
        # The scores of a searched term are kept and read by the next searches: sums, a
        # must_not, a boost or a match's other terms must leave them as they were.
        idx = self.shop()
        one = {"match": {"name": "fresh"}}
        queries = [{"bool": {"should": [one, one, {"match": {"name": "red"}}]}},
                   {"bool": {"should": [one], "must_not": [{"term": {"color": "red"}}]}},
                   {"bool": {"should": [one], "boost": 3}},
                   {"bool": {"must": [one], "should": [one]}},
                   {"match": {"name": "apple banana"}}, {"match": {"name": "apple"}},
                   {"match_phrase": {"name": "red"}}, {"bool": {"should": [{"match_phrase": {
                       "name": "red"}}, one]}},
                   {"dis_max": {"queries": [one, {"term": {"tags": "red"}}]}}, one]

        def answers():
            out = []
            for query in queries:
                r = self.search(idx, {"query": query, "size": 20})
                out.append(sorted((h["_id"], h["_score"]) for h in r["hits"]["hits"]))
            return out

        first = answers()
        self.assertTrue(all(first), first)
        self.assertEqual(answers(), first)
        self.assertEqual(answers(), first)

    def test_total_hits_and_paging(self):
        idx = self.shop()
        r = self.search(idx, {"query": {"match_all": {}}, "size": 2, "from": 1,
                              "sort": [{"price": "asc"}]})
        self.assertEqual(ids_of(r), ["2", "1"])
        self.assertEqual(r["hits"]["hits"][0]["sort"], [2])
        self.assertIsNone(r["hits"]["max_score"])
        self.assertIsNone(r["hits"]["hits"][0]["_score"])
        if self.total_object:
            self.assertEqual(r["hits"]["total"], {"value": 7, "relation": "eq"})
            r = self.search(idx, {"track_total_hits": 3})
            self.assertEqual(r["hits"]["total"], {"value": 3, "relation": "gte"})
            r = self.search(idx, {"track_total_hits": False})
            self.assertNotIn("total", r["hits"])
        else:
            self.assertEqual(r["hits"]["total"], 7)
        r = self.search(idx, {})
        self.assertEqual(len(r["hits"]["hits"]), 7)
        self.assertEqual(r["_shards"]["failed"], 0)
        hit = r["hits"]["hits"][0]
        if self.shows_type:
            self.assertIn("_type", hit)
        else:
            self.assertNotIn("_type", hit)
        # search_after walks the sorted list
        r1 = self.search(idx, {"size": 3, "sort": [{"price": "desc"}, {"color": "asc"}]})
        r2 = self.search(idx, {"size": 3, "sort": [{"price": "desc"}, {"color": "asc"}],
                               "search_after": r1["hits"]["hits"][-1]["sort"]})
        self.assertEqual(ids_of(r1) + ids_of(r2), ["3", "6", "5", "4", "1", "2"])

    def test_source_collapse_highlight(self):
        idx = self.shop()
        r = self.search(idx, {"query": {"ids": {"values": ["1"]}},
                              "_source": {"includes": ["name", "tags"], "excludes": ["tags"]}})
        self.assertEqual(r["hits"]["hits"][0]["_source"], {"name": "red apple"})
        r = self.search(idx, {"query": {"ids": {"values": ["1"]}}, "_source": False})
        self.assertNotIn("_source", r["hits"]["hits"][0])
        r = self.search(idx, {"collapse": {"field": "color"}, "sort": [{"price": "asc"}]})
        self.assertEqual(ids_of(r), ["7", "2", "4", "6"])
        self.assertEqual(total_of(r), 7)
        r = self.search(idx, {"query": {"match": {"name": "red"}},
                              "highlight": {"fields": {"name": {}}}})
        hl = {h["_id"]: h["highlight"]["name"] for h in r["hits"]["hits"]}
        self.assertEqual(hl["1"], ["<em>red</em> apple"])
        self.assertEqual(hl["7"], ["fresh <em>red</em> pepper"])

    def test_query_types(self):
        idx = self.shop()
        cases = [
            ("term", {"term": {"color": "red"}}, ["1", "3", "5", "7"]),
            ("terms", {"terms": {"color": ["blue", "green"]}}, ["2", "6"]),
            ("match", {"match": {"name": "apple"}}, ["1", "2"]),
            ("match and", {"match": {"name": {"query": "red apple", "operator": "and"}}},
             ["1"]),
            ("match_phrase", {"match_phrase": {"name": "red pepper"}}, ["7"]),
            ("match_phrase no", {"match_phrase": {"name": "pepper red"}}, []),
            ("match_phrase_prefix", {"match_phrase_prefix": {"name": "red ch"}}, ["5"]),
            ("multi_match", {"multi_match": {"query": "blue", "fields": ["name", "color"]}},
             ["6"]),
            ("query_string", {"query_string": {"query": "name:(apple OR car) AND NOT color:red"}},
             ["2", "6"]),
            ("query_string range", {"query_string": {"query": "price:[2 TO 4]"}},
             ["1", "2", "4"]),
            ("simple_query_string", {"simple_query_string": {"query": "car -blue",
                                                             "fields": ["name"],
                                                             "default_operator": "and"}},
             ["3"]),
            ("prefix", {"prefix": {"name.raw": "red"}}, ["1", "3", "5"]),
            ("wildcard", {"wildcard": {"name.raw": {"value": "*apple"}}}, ["1", "2"]),
            ("regexp", {"regexp": {"color": "b.*e"}}, ["6"]),
            ("fuzzy", {"fuzzy": {"name": {"value": "aple", "fuzziness": 1}}}, ["1", "2"]),
            ("range number", {"range": {"price": {"gte": 3, "lt": 10}}}, ["1", "4", "5"]),
            ("range date", {"range": {"added": {"gte": "2024-02-01", "lte": "2024-03-01"}}},
             ["3", "4", "5"]),
            ("range date math", {"range": {"added": {"gte": "2024-03-01||/M",
                                                     "lt": "2024-03-01||+1M/M"}}},
             ["5", "6", "7"]),
            ("exists", {"exists": {"field": "tags"}}, ["1", "2", "3", "4", "5", "6", "7"]),
            ("ids", {"ids": {"values": ["3", "4", "99"]}}, ["3", "4"]),
            ("constant_score", {"constant_score": {"filter": {"term": {"color": "blue"}},
                                                   "boost": 2.5}}, ["6"]),
            ("match_none", {"match_none": {}}, []),
            ("bool filter", {"bool": {"filter": [{"term": {"tags": "fast"}}],
                                      "must_not": [{"term": {"color": "blue"}}]}}, ["3"]),
        ]
        for name, query, want in cases:
            r = self.search(idx, {"query": query, "size": 20})
            self.assertEqual(sorted(ids_of(r)), want, name)
        r = self.search(idx, {"query": {"constant_score": {"filter": {"term": {"color": "blue"}},
                                                           "boost": 2.5}}})
        self.assertEqual(r["hits"]["hits"][0]["_score"], 2.5)
        r = self.c.post("/%s/_search" % idx, {"query": {"no_such_query": {}}})
        self.assert_error(r, 400, "parsing_exception")
        r = self.c.post("/%s/_search" % idx, {"sort": ["name"]})
        self.assert_error(r, 400, "search_phase_execution_exception")
        self.assertEqual(r.json["error"]["root_cause"][0]["type"], "illegal_argument_exception")

    def test_relevance_analysis_and_dynamic_mapping(self):
        idx = "texts"
        self.bulk_docs(idx, [
            ("a", {"body": "The quick brown fox jumps over the lazy dog", "n": 1, "f": 1.5,
                   "ok": True, "when": "2024-05-01T10:00:00Z", "obj": {"inner": "x"}}),
            ("b", {"body": "Quick fox"}),
            ("c", {"body": "A brown dog sleeps"}),
            ("d", {"body": "Straße in München, 東京"})])
        r = self.search(idx, {"query": {"match": {"body": "quick fox"}}})
        self.assertEqual(ids_of(r), ["b", "a"], "the shorter document with both terms first")
        r = self.search(idx, {"query": {"match": {"body": "QUICK brown"}}})
        self.assertEqual(ids_of(r)[0], "a")
        self.assertEqual(sorted(ids_of(r)), ["a", "b", "c"])
        self.assertEqual(ids_of(self.search(idx, {"query": {"match": {"body": "straße"}}})),
                         ["d"])
        self.assertEqual(ids_of(self.search(idx, {"query": {"match": {"body": "東"}}})), ["d"])
        self.assertEqual(ids_of(self.search(idx, {"query": {"term": {"body.keyword":
                                                                      "Quick fox"}}})), ["b"])
        props = self.c.get("/%s/_mapping" % idx).json[idx]["mappings"]
        if self.typed:
            props = props["doc"]
        props = props["properties"]
        self.assertEqual(props["body"], {"type": "text", "fields": {
            "keyword": {"type": "keyword", "ignore_above": 256}}})
        self.assertEqual(props["n"]["type"], "long")
        self.assertEqual(props["f"]["type"], "float")
        self.assertEqual(props["ok"]["type"], "boolean")
        self.assertEqual(props["when"]["type"], "date")
        self.assertEqual(props["obj"]["properties"]["inner"]["type"], "text")

    def test_copy_to_and_nested(self):
        idx = "people"
        self.create(idx, {
            "first": {"type": "text", "copy_to": "full"},
            "last": {"type": "text", "copy_to": "full"},
            "full": {"type": "text"},
            "pets": {"type": "nested", "properties": {"kind": {"type": "keyword"},
                                                      "age": {"type": "integer"}}}})
        self.bulk_docs(idx, [
            ("1", {"first": "Ada", "last": "Lovelace",
                   "pets": [{"kind": "cat", "age": 3}, {"kind": "dog", "age": 10}]}),
            ("2", {"first": "Alan", "last": "Turing",
                   "pets": [{"kind": "cat", "age": 10}]})])
        r = self.search(idx, {"query": {"match": {"full": {"query": "ada lovelace",
                                                           "operator": "and"}}}})
        self.assertEqual(ids_of(r), ["1"])
        nested = {"nested": {"path": "pets", "query": {"bool": {"must": [
            {"term": {"pets.kind": "cat"}}, {"range": {"pets.age": {"gte": 5}}}]}}}}
        self.assertEqual(ids_of(self.search(idx, {"query": nested})), ["2"],
                         "both conditions must hold for the same nested object")
        r = self.search(idx, {"size": 0, "aggs": {"pets": {"nested": {"path": "pets"}, "aggs": {
            "kinds": {"terms": {"field": "pets.kind"}, "aggs": {
                "age": {"avg": {"field": "pets.age"}}}}}}}})
        pets = r["aggregations"]["pets"]
        self.assertEqual(pets["doc_count"], 3)
        self.assertEqual([(b["key"], b["doc_count"], b["age"]["value"])
                          for b in pets["kinds"]["buckets"]],
                         [("cat", 2, 6.5), ("dog", 1, 10.0)])

    def test_aggregations(self):
        idx = self.shop()
        if self.FLAVOUR == "es6":
            dh = {"field": "added", "interval": "month"}
        else:
            dh = {"field": "added", "calendar_interval": "month"}
        r = self.search(idx, {"size": 0, "aggs": {
            "cheap": {"filter": {"range": {"price": {"lt": 5}}},
                      "aggs": {"avg": {"avg": {"field": "price"}}}},
            "kinds": {"filters": {"filters": {"cars": {"term": {"tags": "vehicle"}},
                                              "fruit": {"term": {"tags": "fruit"}}}}},
            "months": {"date_histogram": dh},
            "prices": {"histogram": {"field": "price", "interval": 5, "min_doc_count": 1}},
            "bands": {"range": {"field": "price", "ranges": [{"to": 5}, {"from": 5, "to": 100},
                                                             {"from": 100}]}},
            "min": {"min": {"field": "price"}}, "max": {"max": {"field": "price"}},
            "sum": {"sum": {"field": "price"}}, "avg": {"avg": {"field": "price"}},
            "count": {"value_count": {"field": "tags"}},
            "colors": {"cardinality": {"field": "color"}},
            "by_color": {"terms": {"field": "color", "size": 2},
                         "aggs": {"top": {"top_hits": {"size": 1, "sort": [{"price": "desc"}],
                                                       "_source": ["name"]}},
                                  "max_price": {"max": {"field": "price"}}}}}})
        a = r["aggregations"]
        self.assertEqual(a["cheap"]["doc_count"], 4)
        self.assertEqual(a["cheap"]["avg"]["value"], 2.5)
        self.assertEqual(a["kinds"]["buckets"], {"cars": {"doc_count": 2},
                                                 "fruit": {"doc_count": 3}})
        months = [(b["key_as_string"][:7], b["doc_count"]) for b in a["months"]["buckets"]]
        self.assertEqual(months, [("2024-01", 2), ("2024-02", 2), ("2024-03", 3)])
        self.assertEqual(a["months"]["buckets"][0]["key"], 1704067200000)
        self.assertEqual([(b["key"], b["doc_count"]) for b in a["prices"]["buckets"]],
                         [(0.0, 4), (5.0, 1), (25000.0, 1), (30000.0, 1)])
        self.assertEqual([(b["key"], b["doc_count"]) for b in a["bands"]["buckets"]],
                         [("*-5.0", 4), ("5.0-100.0", 1), ("100.0-*", 2)])
        self.assertEqual((a["min"]["value"], a["max"]["value"], a["sum"]["value"]),
                         (1.0, 30000.0, 55018.0))
        self.assertAlmostEqual(a["avg"]["value"], 55018.0 / 7)
        self.assertEqual(a["count"]["value"], 18)
        self.assertEqual(a["colors"]["value"], 4)
        red = a["by_color"]["buckets"][0]
        self.assertEqual((red["key"], red["doc_count"], red["max_price"]["value"]),
                         ("red", 4, 30000.0))
        top = red["top"]["hits"]["hits"][0]
        self.assertEqual((top["_id"], top["_source"]), ("3", {"name": "red car"}))
        r = self.c.post("/%s/_search" % idx, {"aggs": {"x": {"terms": {"field": "name"}}}})
        self.assert_error(r, 400, "search_phase_execution_exception")
        if self.FLAVOUR == "es8":
            r = self.c.post("/%s/_search" % idx, {"aggs": {"m": {"date_histogram": {
                "field": "added", "interval": "month"}}}})
            self.assertEqual(r.status, 400, "es8 no longer takes [interval]")

    def test_count_and_scroll(self):
        idx = self.shop()
        r = self.c.get("/%s/_count" % idx, {"query": {"term": {"color": "red"}}})
        self.assertEqual(r.json["count"], 4)
        self.assertEqual(r.json["_shards"]["failed"], 0)
        r = self.search(idx, {"size": 3, "sort": ["_doc"]}, "?scroll=1m")
        sid = r["_scroll_id"]
        seen = ids_of(r)
        while True:
            r = self.c.post("/_search/scroll", {"scroll": "1m", "scroll_id": sid})
            self.assertEqual(r.status, 200, r)
            page = ids_of(r.json)
            if not page:
                break
            seen += page
            sid = r.json["_scroll_id"]
        self.assertEqual(sorted(seen), ["1", "2", "3", "4", "5", "6", "7"])
        r = self.c.delete("/_search/scroll", {"scroll_id": sid})
        self.assertEqual(r.json, {"succeeded": True, "num_freed": 1})
        r = self.c.post("/_search/scroll", {"scroll": "1m", "scroll_id": sid})
        self.assertEqual(r.status, 404)
        self.assertEqual(r.json["error"]["root_cause"][0]["type"],
                         "search_context_missing_exception")

    def test_sliced_scroll_returns_each_document_once(self):
        idx = "sliced"
        docs = [(str(i), {"i": i}) for i in range(3000)]
        for start in range(0, 3000, 1000):
            self.bulk_docs(idx, docs[start:start + 1000], refresh="false")
        self.c.post("/%s/_refresh" % idx)
        seen = []
        per_slice = []
        for sid_no in range(3):
            r = self.search(idx, {"slice": {"id": sid_no, "max": 3}, "size": 400,
                                  "query": {"match_all": {}}}, "?scroll=1m")
            ids = ids_of(r)
            sid = r["_scroll_id"]
            while True:
                nxt = self.c.post("/_search/scroll", {"scroll": "1m", "scroll_id": sid}).json
                if not nxt["hits"]["hits"]:
                    break
                ids += ids_of(nxt)
            self.c.delete("/_search/scroll", {"scroll_id": sid})
            per_slice.append(len(ids))
            seen += ids
        self.assertTrue(all(n > 0 for n in per_slice), per_slice)
        self.assertEqual(len(seen), 3000)
        self.assertEqual(len(set(seen)), 3000)

    def test_by_query_reindex_and_tasks(self):
        idx = "byq"
        self.bulk_docs(idx, [(str(i), {"n": i, "kind": "even" if i % 2 == 0 else "odd"})
                             for i in range(10)])
        r = self.c.post("/%s/_update_by_query?refresh=true" % idx, {
            "query": {"term": {"kind.keyword": "odd"}},
            "script": {"source": "ctx._source.n += params.k", "params": {"k": 100}}})
        self.assertEqual((r.json["total"], r.json["updated"], r.json["failures"]), (5, 5, []))
        r = self.search(idx, {"query": {"range": {"n": {"gte": 100}}}, "size": 20})
        self.assertEqual(total_of(r), 5)
        r = self.c.post("/_reindex?wait_for_completion=false", {
            "source": {"index": idx, "query": {"term": {"kind.keyword": "even"}}},
            "dest": {"index": "byq-copy"}})
        task = r.json["task"]
        r = self.c.get("/_tasks/" + task)
        self.assertTrue(r.json["completed"])
        self.assertEqual(r.json["response"]["created"], 5)
        self.c.post("/byq-copy/_refresh")
        self.assertEqual(self.c.get("/byq-copy/_count").json["count"], 5)
        r = self.c.post("/.tasks/_search", {"query": {"terms": {"_id": [task]}}})
        self.assertEqual(ids_of(r.json), [task])
        r = self.c.post("/%s/_delete_by_query?refresh=true" % idx,
                        {"query": {"term": {"kind.keyword": "odd"}}})
        self.assertEqual((r.json["deleted"], r.json["total"]), (5, 5))
        self.assertEqual(self.c.get("/%s/_count" % idx).json["count"], 5)

    def test_search_templates_and_stored_scripts(self):
        idx = self.shop()
        r = self.c.put("/_scripts/by_color", {"script": {"lang": "mustache", "source": {
            "query": {"term": {"color": "{{color}}"}}, "size": "{{size}}"}}})
        self.assertEqual(r.json, {"acknowledged": True})
        r = self.c.get("/_scripts/by_color")
        self.assertTrue(r.json["found"])
        self.assertEqual(r.json["script"]["lang"], "mustache")
        r = self.c.post("/_render/template", {"id": "by_color",
                                              "params": {"color": "blue", "size": 1}})
        self.assertEqual(r.json["template_output"], {"query": {"term": {"color": "blue"}},
                                                     "size": "1"})
        r = self.c.post("/%s/_search/template" % idx, {"id": "by_color",
                                                       "params": {"color": "red", "size": 2}})
        self.assertEqual(total_of(r.json), 4)
        self.assertEqual(len(r.json["hits"]["hits"]), 2)
        r = self.c.post("/_render/template", {"source": "{\"q\":\"{{#toJson}}tags{{/toJson}}\"}",
                                              "params": {"tags": ["a"]}})
        self.assertEqual(r.status, 400)
        r = self.c.post("/_scripts/missing-script")
        self.assertEqual(r.status, 400, "a POST without a body is refused")
        r = self.c.get("/_scripts/missing-script")
        self.assertEqual((r.status, r.json["found"]), (404, False))
        self.c.put("/_scripts/bump", {"script": {"lang": "painless",
                                                 "source": "ctx._source.price += params.by"}})
        self.c.post(self.update_path(idx, "1"), {"script": {"id": "bump", "params": {"by": 1}}})
        self.assertEqual(self.c.get(self.doc(idx, "1")).json["_source"]["price"], 4)
        self.c.post(self.update_path(idx, "1"), {"script": {"id": "bump", "params": {"by": -1}}})
        self.c.post("/%s/_refresh" % idx)
        self.assertEqual(self.c.delete("/_scripts/by_color").json, {"acknowledged": True})

    def test_vectors(self):
        idx = "vectors"
        if self.FLAVOUR == "es6":
            r = self.c.put("/vec6", {"mappings": self.mappings({"v": {"type": "dense_vector",
                                                                        "dims": 2}})})
            self.assert_error(r, 400, "mapper_parsing_exception")
            return
        if self.FLAVOUR.startswith("opensearch"):
            vec = {"type": "knn_vector", "dimension": 2,
                   "method": {"name": "hnsw", "space_type": "cosinesimil", "engine": "lucene"}}
            settings = {"index.knn": True}
        else:
            vec = {"type": "dense_vector", "dims": 2}
            if self.FLAVOUR == "es8":
                vec.update({"index": True, "similarity": "cosine"})
            settings = None
        self.create(idx, {"v": vec, "tag": {"type": "keyword"}}, settings)
        self.bulk_docs(idx, [("x", {"v": [1.0, 0.0], "tag": "a"}),
                             ("y", {"v": [0.0, 1.0], "tag": "b"}),
                             ("z", {"v": [0.7, 0.7], "tag": "a"})])
        script = {"script_score": {"query": {"match_all": {}}, "script": {
            "source": "cosineSimilarity(params.q, 'v') + 1.0", "params": {"q": [1.0, 0.1]}}}}
        r = self.search(idx, {"query": script})
        self.assertEqual(ids_of(r), ["x", "z", "y"])
        self.assertAlmostEqual(r["hits"]["hits"][0]["_score"], 1.0 + 1.0 / (1.01 ** 0.5), 5)
        if self.FLAVOUR == "es8":
            r = self.search(idx, {"knn": {"field": "v", "query_vector": [0.0, 1.0], "k": 2,
                                          "num_candidates": 10}})
            self.assertEqual(ids_of(r), ["y", "z"])
            self.assertAlmostEqual(r["hits"]["hits"][0]["_score"], 1.0)
            r = self.search(idx, {"knn": {"field": "v", "query_vector": [0.0, 1.0], "k": 2,
                                          "num_candidates": 10,
                                          "filter": {"term": {"tag": "a"}}}})
            self.assertEqual(ids_of(r), ["z", "x"])
        if self.FLAVOUR.startswith("opensearch"):
            r = self.search(idx, {"query": {"knn": {"v": {"vector": [0.0, 1.0], "k": 2}}}})
            self.assertEqual(ids_of(r), ["y", "z"])

    def test_knn_dense_float_vector(self):
        # The vector plugin's type: dimensions and similarity under "knn".
        idx = "plugin-vectors"
        vec = {"type": "knn_dense_float_vector",
               "knn": {"dims": 2, "model": "lsh", "similarity": "cosine", "L": 99, "k": 1}}
        self.create(idx, {"v": vec})
        self.bulk_docs(idx, [("x", {"v": [1.0, 0.0]}), ("y", {"v": [0.0, 1.0]}),
                             ("z", {"v": [0.7, 0.7]})])
        script = {"script_score": {"query": {"match_all": {}}, "script": {
            "source": "cosineSimilarity(params.q, 'v') + 1.0", "params": {"q": [1.0, 0.1]}}}}
        if self.FLAVOUR != "es6":  # no script_score query before 7
            self.assertEqual(ids_of(self.search(idx, {"query": script})), ["x", "z", "y"])
        r = self.c.put(self.doc(idx, "w") + "?refresh=true", {"v": [1.0, 0.0, 0.0]})
        self.assert_error(r, 400, "mapper_parsing_exception")
        m = self.c.get("/%s/_mapping" % idx).json[idx]["mappings"]
        props = m["doc"]["properties"] if self.typed else m["properties"]
        self.assertEqual(props["v"], vec)

    def test_semantic_on_plugin_vectors(self):
        # The query text is embedded like the stand-in LLM server embeds, at
        # the field's dimensions; documents without the field are not found,
        # and a hybrid query adds the keyword score.
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "llm"))
        import embed
        idx = "semantic-vectors"
        vec = {"type": "knn_dense_float_vector",
               "knn": {"dims": 8, "model": "lsh", "similarity": "cosine", "L": 99, "k": 1}}
        self.create(idx, {"v": vec, "t": {"type": "text"}})
        self.bulk_docs(idx, [("near", {"v": embed.vector("annual report", 8), "t": "other"}),
                             ("far", {"v": embed.vector("holiday photos", 8), "t": "report"}),
                             ("none", {"t": "report"})])
        sem = {"semantic": {"v": {"query_text": "annual report"}}}
        r = self.search(idx, {"query": sem})
        self.assertEqual(ids_of(r)[0], "near")
        self.assertNotIn("none", ids_of(r))
        hybrid = {"hybrid": {"queries": [{"match": {"t": "report"}}, sem]}}
        r = self.search(idx, {"query": hybrid})
        self.assertIn("none", ids_of(r))
        r = self.c.post("/%s/_search" % idx, {"query": {"semantic": {"t": {"query_text": "x"}}}})
        self.assertEqual(r.status, 400, r)

    # -- indexes -------------------------------------------------------------------
    def test_index_management(self):
        idx = "managed"
        r = self.c.put("/" + idx, {"settings": {"number_of_shards": 2, "number_of_replicas": 0},
                                   "mappings": self.mappings({"k": {"type": "keyword"}})})
        self.assertEqual(r.json["acknowledged"], True)
        self.assertEqual(r.json["index"], idx)
        r = self.c.put("/" + idx)
        self.assert_error(r, 400, "resource_already_exists_exception")
        self.assertEqual(self.c.head("/" + idx).status, 200)
        self.assertEqual(self.c.head("/absent-index").status, 404)
        r = self.c.get("/" + idx).json[idx]
        self.assertEqual(r["settings"]["index"]["number_of_shards"], "2")
        self.assertEqual(r["settings"]["index"]["number_of_replicas"], "0")
        self.assertIn("uuid", r["settings"]["index"])
        m = r["mappings"]["doc"] if self.typed else r["mappings"]
        self.assertEqual(m["properties"]["k"], {"type": "keyword"})
        put_map = {"properties": {"extra": {"type": "integer"}}}
        path = "/%s/doc/_mapping" % idx if self.typed else "/%s/_mapping" % idx
        self.assertEqual(self.c.put(path, put_map).json, {"acknowledged": True})
        r = self.c.put(path, {"properties": {"k": {"type": "long"}}})
        self.assert_error(r, 400, "illegal_argument_exception")
        r = self.c.get("/%s/_mapping" % idx).json[idx]["mappings"]
        m = r["doc"] if self.typed else r
        self.assertEqual(m["properties"]["extra"], {"type": "integer"})
        r = self.c.put("/%s/_settings" % idx, {"index": {"number_of_replicas": 1}})
        self.assertEqual(r.json, {"acknowledged": True})
        r = self.c.get("/%s/_settings?include_defaults=true" % idx).json[idx]
        self.assertEqual(r["settings"]["index"]["number_of_replicas"], "1")
        self.assertIn("defaults", r)
        r = self.c.put("/%s/_settings" % idx, {"index": {"number_of_shards": 3}})
        self.assert_error(r, 400, "illegal_argument_exception")
        # open / close
        r = self.c.post("/%s/_close" % idx)
        self.assertTrue(r.json["acknowledged"])
        r = self.c.post("/%s/_search" % idx, {})
        self.assert_error(r, 400, "index_closed_exception")
        self.assertTrue(self.c.post("/%s/_open" % idx).json["acknowledged"])
        flush = "/%s/_flush" % idx if self.FLAVOUR in ("es8", "opensearch2") \
            else "/%s/_flush/synced" % idx
        r = self.c.post(flush)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json["_shards"]["failed"], 0)
        r = self.c.post("/%s/_forcemerge?max_num_segments=1" % idx)
        self.assertIn("_shards", r.json)
        r = self.c.get("/%s/_stats" % idx).json
        self.assertIn(idx, r["indices"])
        self.assertIn("docs", r["_all"]["primaries"])
        self.assertIn("indexing", r["indices"][idx]["total"])
        r = self.c.get("/%s/_field_caps?fields=*" % idx).json
        self.assertEqual(r["indices"], [idx])
        self.assertEqual(r["fields"]["k"]["keyword"]["aggregatable"], True)
        self.assertEqual(r["fields"]["extra"]["integer"]["searchable"], True)
        self.assertEqual(self.c.delete("/" + idx).json, {"acknowledged": True})
        self.assert_error(self.c.delete("/" + idx), 404, "index_not_found_exception")
        self.assert_error(self.c.put("/BadName"), 400, "invalid_index_name_exception")

    def test_aliases(self):
        self.create("logs-1")
        self.create("logs-2")
        r = self.c.post("/_aliases", {"actions": [
            {"add": {"index": "logs-1", "alias": "logs"}},
            {"add": {"index": "logs-2", "alias": "logs", "is_write_index": True}},
            {"add": {"index": "logs-1", "alias": "only-one", "filter": {"term": {"k": "a"}}}}]})
        self.assertEqual(r.json, {"acknowledged": True})
        r = self.c.put(self.doc("logs", "1") + "?refresh=true", {"k": "a"})
        self.assertEqual(r.json["_index"], "logs-2")
        self.c.put(self.doc("logs-1", "2") + "?refresh=true", {"k": "a"})
        self.c.put(self.doc("logs-1", "3") + "?refresh=true", {"k": "b"})
        self.assertEqual(total_of(self.search("logs", {})), 3)
        self.assertEqual(ids_of(self.search("only-one", {})), ["2"])
        r = self.c.get("/_alias").json
        self.assertEqual(r["logs-2"]["aliases"]["logs"], {"is_write_index": True})
        self.assertIn("only-one", r["logs-1"]["aliases"])
        self.assertEqual(r["logs-1"]["aliases"]["only-one"]["filter"], {"term": {"k": "a"}})
        self.assertEqual(self.c.head("/_alias/logs").status, 200)
        r = self.c.post("/_aliases", {"actions": [{"remove": {"index": "logs-2",
                                                              "alias": "logs"}}]})
        self.assertTrue(r.json["acknowledged"])
        r = self.c.put(self.doc("logs", "9"), {"k": "c"})
        self.assertEqual(r.json["_index"], "logs-1", "the single remaining index takes writes")

    def test_templates(self):
        pat = "tpl-*"
        body = {"index_patterns": [pat], "order": 1,
                "settings": {"number_of_shards": 1},
                "mappings": self.mappings({"code": {"type": "keyword"}}),
                "aliases": {"tpl-all": {}}}
        self.assertEqual(self.c.put("/_template/legacy", body).json, {"acknowledged": True})
        self.assertEqual(self.c.head("/_template/legacy").status, 200)
        self.assertEqual(self.c.head("/_template/absent").status, 404)
        r = self.c.get("/_template/legacy").json["legacy"]
        self.assertEqual(r["index_patterns"], [pat])
        self.assertEqual(r["settings"]["index"]["number_of_shards"], "1")
        self.assertEqual(self.c.get("/_template/absent").status, 404)
        self.c.put(self.doc("tpl-a", "1"), {"code": "X1"})
        r = self.c.get("/tpl-a").json["tpl-a"]
        m = r["mappings"]["doc"] if self.typed else r["mappings"]
        self.assertEqual(m["properties"]["code"], {"type": "keyword"})
        self.assertEqual(r["aliases"], {"tpl-all": {}})
        if self.FLAVOUR == "es6":
            self.assertEqual(self.c.put("/_index_template/x", {}).status, 405)
        else:
            r = self.c.put("/_index_template/composable", {
                "index_patterns": ["comp-*"], "priority": 5,
                "template": {"settings": {"number_of_replicas": 0},
                             "mappings": {"properties": {"flag": {"type": "boolean"}}}}})
            self.assertEqual(r.json, {"acknowledged": True})
            self.c.put("/comp-1")
            r = self.c.get("/comp-1").json["comp-1"]
            self.assertEqual(r["settings"]["index"]["number_of_replicas"], "0")
            self.assertEqual(r["mappings"]["properties"]["flag"], {"type": "boolean"})
            r = self.c.get("/_index_template/composable").json
            self.assertEqual(r["index_templates"][0]["name"], "composable")
            self.assertEqual(self.c.get("/_index_template/none").status, 404)
        self.assertEqual(self.c.delete("/_template/legacy").json, {"acknowledged": True})

    # -- cluster ---------------------------------------------------------------------
    def test_cluster_health_and_state(self):
        self.create("health-a", settings={"number_of_shards": 1, "number_of_replicas": 1})
        r = self.c.get("/_cluster/health?timeout=10s&level=indices").json
        self.assertEqual(r["status"], "yellow", "one node cannot hold the replicas")
        self.assertEqual(r["number_of_nodes"], 1)
        self.assertGreater(r["unassigned_shards"], 0)
        self.assertEqual(r["indices"]["health-a"]["status"], "yellow")
        for key in ("cluster_name", "timed_out", "active_primary_shards", "active_shards",
                    "active_shards_percent_as_number", "number_of_pending_tasks"):
            self.assertIn(key, r)
        self.c.put("/_standin/health", {"status": "red"})
        self.assertEqual(self.c.get("/_cluster/health").json["status"], "red")
        self.c.put("/_standin/health", {"status": None})
        r = self.c.get("/_cluster/state/version,master_node,routing_table,metadata/*"
                       "?expand_wildcards=all").json
        self.assertIn("health-a", r["metadata"]["indices"])
        shards = r["routing_table"]["indices"]["health-a"]["shards"]["0"]
        self.assertEqual(sorted((s["primary"], s["state"]) for s in shards),
                         [(False, "UNASSIGNED"), (True, "STARTED")])
        self.assertEqual(r["master_node"], shards[0]["node"] if shards[0]["primary"]
                         else shards[1]["node"])
        self.c.put("/_standin/state_version", {"version": 4242})
        self.assertEqual(self.c.get("/_cluster/state/version").json["version"], 4242)
        r = self.c.get("/_cluster/state/routing_table/health-a").json
        self.assertIn("health-a", r["routing_table"]["indices"])
        r = self.c.get("/_cluster/allocation/explain").json
        self.assertEqual(r["current_state"], "unassigned")
        self.assertEqual(r["can_allocate"], "no")
        r = self.c.put("/_cluster/settings", {"persistent": {
            "cluster.routing.allocation.enable": "primaries"}})
        self.assertEqual(r.json["persistent"], {"cluster": {"routing": {"allocation": {
            "enable": "primaries"}}}})
        r = self.c.get("/_cluster/settings?flat_settings=true").json
        self.assertEqual(r["persistent"], {"cluster.routing.allocation.enable": "primaries"})
        self.c.put("/_cluster/settings", {"persistent": {"cluster.routing.allocation.enable":
                                                         None}})
        self.assertEqual(self.c.get("/_cluster/settings").json["persistent"], {})
        r = self.c.get("/_cluster/stats").json
        self.assertIn("indices", r)
        self.assertEqual(r["nodes"]["count"]["total"], 1)

    def test_nodes_and_cat(self):
        r = self.c.get("/_nodes").json
        (node_id, node), = r["nodes"].items()
        self.assertEqual(node["http"]["publish_address"], "127.0.0.1:%d" % self.engine.port)
        self.assertEqual(r["_nodes"]["total"], 1)
        r = self.c.get("/_nodes/_all/stats?level=shards&include_segment_file_sizes=true").json
        self.assertIn("indices", r["nodes"][node_id])
        self.assertIn("jvm", r["nodes"][node_id])
        self.create("cat-x", settings={"number_of_shards": 1, "number_of_replicas": 0})
        self.c.put(self.doc("cat-x", "1") + "?refresh=true", {"a": 1})
        r = self.c.get("/_cat/indices/cat-x?h=health,status,index,uuid,pri,rep,docs.count,"
                       "docs.deleted,store.size,pri.store.size,segments.count&format=json"
                       "&expand_wildcards=all").json
        self.assertEqual(len(r), 1)
        row = r[0]
        self.assertEqual((row["index"], row["health"], row["status"], row["pri"], row["rep"],
                          row["docs.count"]), ("cat-x", "green", "open", "1", "0", "1"))
        self.assertEqual(sorted(row), sorted(["health", "status", "index", "uuid", "pri", "rep",
                                              "docs.count", "docs.deleted", "store.size",
                                              "pri.store.size", "segments.count"]))
        r = self.c.get("/_cat/shards?v&h=index,shard,prirep,state,unassigned.reason,docs,store,"
                       "id,node,ip&format=json&bytes=b").json
        mine = [s for s in r if s["index"] == "cat-x"]
        self.assertEqual((mine[0]["prirep"], mine[0]["state"], mine[0]["id"]),
                         ("p", "STARTED", node_id))
        self.assertTrue(mine[0]["store"].isdigit())
        r = self.c.get("/_cat/nodes?format=json&full_id&h=ip,name,id,master").json
        self.assertEqual(r, [{"ip": "127.0.0.1", "name": node["name"], "id": node_id,
                              "master": "*"}])
        r = self.c.get("/_cat/health?format=json").json
        self.assertIn(r[0]["status"], ("green", "yellow", "red"))
        text = self.c.get("/_cat/indices?v").raw.decode()
        self.assertTrue(text.startswith("health"), text)
        r = self.c.get("/_tasks").json
        self.assertIn("nodes", r)
        # Nodes set through the control API show everywhere.
        self.c.put("/_standin/nodes", {"nodes": [
            {"id": "n1", "name": "alpha", "ip": "10.0.0.1", "http_address": "10.0.0.1:9200",
             "roles": ["master", "data"]},
            {"id": "n2", "name": "beta", "ip": "10.0.0.2", "http_address": "10.0.0.2:9200",
             "roles": ["data"]}]})
        try:
            r = self.c.get("/_nodes").json
            self.assertEqual(sorted(r["nodes"]), ["n1", "n2"])
            self.assertEqual(r["nodes"]["n2"]["http"]["publish_address"], "10.0.0.2:9200")
            r = self.c.get("/_cat/nodes?format=json&full_id&h=id,master").json
            self.assertEqual(r, [{"id": "n1", "master": "*"}, {"id": "n2", "master": "-"}])
        finally:
            self.c.put("/_standin/nodes", {"nodes": [{"id": node_id, "name": node["name"],
                                                      "ip": "127.0.0.1",
                                                      "http_address": node["http"][
                                                          "publish_address"],
                                                      "roles": node["roles"]}]})

    def test_lifecycle_policies(self):
        policy = {"policy": {"phases": {"hot": {"actions": {"rollover": {"max_age": "1d"}}},
                                        "delete": {"min_age": "30d",
                                                   "actions": {"delete": {}}}}}}
        if self.FLAVOUR.startswith("opensearch"):
            ism = {"policy": {"description": "d", "default_state": "hot",
                              "states": [{"name": "hot", "actions": [], "transitions": []}]}}
            r = self.c.put("/_plugins/_ism/policies/p1", ism)
            self.assertEqual(r.status, 201, r)
            self.assertEqual(r.json["_id"], "p1")
            r2 = self.c.put("/_plugins/_ism/policies/p1", ism)
            self.assertEqual(r2.status, 409)
            r2 = self.c.put("/_plugins/_ism/policies/p1?if_seq_no=%d&if_primary_term=1"
                            % r.json["_seq_no"], ism)
            self.assertEqual(r2.status, 200, r2)
            r = self.c.get("/_plugins/_ism/policies/p1").json
            self.assertEqual(r["policy"]["default_state"], "hot")
            r = self.c.get("/_plugins/_ism/policies").json
            self.assertEqual(r["total_policies"], 1)
            r = self.c.delete("/_plugins/_ism/policies/p1")
            self.assertEqual((r.status, r.json["result"]), (200, "deleted"))
            self.assertEqual(self.c.get("/_plugins/_ism/policies/p1").status, 404)
            self.assertEqual(self.c.get("/_ilm/policy").status, 400)
            return
        self.assertEqual(self.c.put("/_ilm/policy/p1", policy).json, {"acknowledged": True})
        r = self.c.get("/_ilm/policy/p1").json
        self.assertEqual(r["p1"]["version"], 1)
        self.assertEqual(r["p1"]["policy"]["phases"]["delete"]["min_age"], "30d")
        self.assertIn("modified_date", r["p1"])
        self.assertIn("p1", self.c.get("/_ilm/policy").json)
        self.assertEqual(self.c.delete("/_ilm/policy/p1").json, {"acknowledged": True})
        self.assert_error(self.c.get("/_ilm/policy/p1"), 404, "resource_not_found_exception")

    # -- control -----------------------------------------------------------------------
    def test_control_requests_and_faults(self):
        c = self.c
        c.delete("/_standin/requests")
        c.post(self.doc("ctl", "1"), {"hello": "world"}, gzip_body=True,
               headers={"X-Custom": "yes"})
        c.get("/ctl/_search?size=1", {"query": {"match_all": {}}})
        log = c.get("/_standin/requests").json
        self.assertEqual([(e["method"], e["path"]) for e in log],
                         [("POST", self.doc("ctl", "1")), ("GET", "/ctl/_search")])
        self.assertEqual(json.loads(log[0]["body"]), {"hello": "world"})
        self.assertEqual(log[0]["headers"]["x-custom"], "yes")
        self.assertEqual(log[0]["headers"]["content-encoding"], "gzip")
        self.assertEqual(log[1]["query"], "size=1")
        c.delete("/_standin/requests")
        self.assertEqual(c.get("/_standin/requests").json, [])
        c.post("/_standin/faults", {"method": "POST", "path": "^/_bulk$", "status": 429,
                                    "body": {"error": "too many"}, "count": 2})
        lines = [{"index": {"_index": "ctl", "_id": "b1", **({"_type": "doc"} if self.typed
                                                             else {})}}, {"x": 1}]
        self.assertEqual(c.post("/_bulk", lines).status, 429)
        self.assertEqual(c.post("/_bulk", lines).json, {"error": "too many"})
        self.assertEqual(c.post("/_bulk", lines).status, 200)
        c.post("/_standin/faults", {"method": "POST", "path": "_bulk", "status": 200,
                                    "bulk_item_status": 429, "count": 1, "delay_ms": 50})
        started = time.time()
        r = c.post("/_bulk", lines + lines)
        self.assertGreaterEqual(time.time() - started, 0.05)
        self.assertEqual(r.status, 200)
        self.assertTrue(r.json["errors"])
        self.assertEqual([it["index"]["status"] for it in r.json["items"]], [429, 429])
        self.assertEqual(r.json["items"][0]["index"]["error"]["type"],
                         "es_rejected_execution_exception")
        # A passing fault only delays: the request is answered as usual.
        c.post("/_standin/faults", {"path": "_search$", "delay_ms": 50, "pass": True, "count": 1})
        started = time.time()
        r = c.get("/ctl/_search", {"query": {"match_all": {}}})
        self.assertGreaterEqual(time.time() - started, 0.05)
        self.assertEqual((r.status, sorted(r.json)), (200, sorted(c.get("/ctl/_search").json)))
        c.post("/_standin/faults", {"path": ".*", "status": 503, "count": 5})
        self.assertEqual(c.get("/").status, 503)
        c.delete("/_standin/faults")
        self.assertEqual(c.get("/").status, 200)


class Es6(Conformance, unittest.TestCase):
    FLAVOUR = "es6"


class Es7(Conformance, unittest.TestCase):
    FLAVOUR = "es7"

    def test_typed_urls_still_work(self):
        r = self.c.put("/typed7/mytype/1?refresh=true", {"a": 1})
        self.assertEqual((r.status, r.json["_type"]), (201, "mytype"))
        r = self.c.post("/typed7/_search", {})
        self.assertEqual(r.json["hits"]["hits"][0]["_type"], "mytype")
        r = self.c.put("/typed7-b?include_type_name=true",
                       {"mappings": {"_doc": {"properties": {"x": {"type": "keyword"}}}}})
        self.assertEqual(r.status, 200, r)


class Es8(Conformance, unittest.TestCase):
    FLAVOUR = "es8"


class OpenSearch2(Conformance, unittest.TestCase):
    FLAVOUR = "opensearch2"


class Authentication(unittest.TestCase):
    """Basic credentials and the X-API-TOKEN header, per flavour."""

    def check(self, flavour):
        eng = EngineProcess(flavour, "--basic-auth", "elastic:s3cret", "--api-token", "tok-1")
        try:
            anon = Client(eng.port)
            r = anon.get("/_cluster/health")
            self.assertEqual(r.status, 401)
            if flavour.startswith("opensearch"):
                self.assertEqual(r.raw, b"Unauthorized")
                self.assertIn("Basic", r.headers["www-authenticate"])
            else:
                body = r.json
                self.assertEqual(body["status"], 401)
                self.assertEqual(body["error"]["type"], "security_exception")
                self.assertIn("missing authentication", body["error"]["reason"])
                self.assertEqual(body["error"]["root_cause"][0]["type"], "security_exception")
            wrong = Client(eng.port, auth="elastic:nope")
            r = wrong.get("/")
            self.assertEqual(r.status, 401)
            if not flavour.startswith("opensearch"):
                self.assertIn("unable to authenticate user [elastic]", r.json["error"]["reason"])
            self.assertEqual(Client(eng.port, auth="elastic:s3cret").get("/").status, 200)
            self.assertEqual(Client(eng.port, token="tok-1").get("/").status, 200)
            self.assertEqual(Client(eng.port, token="tok-2").get("/").status, 401)
            # The control API stays open and logs the refused requests too.
            log = anon.get("/_standin/requests").json
            self.assertEqual(log[0]["path"], "/_cluster/health")
            self.assertNotIn("authorization", log[0]["headers"])
            self.assertEqual(log[2]["headers"]["authorization"][:6], "Basic ")
        finally:
            eng.stop()

    def test_es6(self):
        self.check("es6")

    def test_es7(self):
        self.check("es7")

    def test_es8(self):
        self.check("es8")

    def test_opensearch2(self):
        self.check("opensearch2")


class Lorvane(unittest.TestCase):
    """Replication and security endpoints of the Lorvane flavours."""

    @classmethod
    def setUpClass(cls):
        cls.engines = [EngineProcess("lorvane1"), EngineProcess("lorvane2")]

    @classmethod
    def tearDownClass(cls):
        for e in cls.engines:
            e.stop()

    def test_root_distribution(self):
        for eng, number in zip(self.engines, ("1.9.0", "2.0.0")):
            v = Client(eng.port).get("/").json["version"]
            self.assertEqual((v["distribution"], v["number"]), ("lorvane", number))

    def test_replication(self):
        c = Client(self.engines[0].port)
        r = c.put("/_replication/follower/_start", {"leader_alias": "leader-cluster",
                                                    "leader_index": "leader",
                                                    "use_roles": {"leader_cluster_role": "a",
                                                                  "follower_cluster_role": "b"}})
        self.assertEqual((r.status, r.json), (200, {"acknowledged": True}))
        r = c.get("/_replication/follower/_status").json
        self.assertEqual((r["status"], r["leader_alias"], r["leader_index"], r["follower_index"]),
                         ("SYNCING", "leader-cluster", "leader", "follower"))
        self.assertIn("syncing_details", r)
        self.assertEqual(c.post("/_replication/follower/_pause", {}).json, {"acknowledged": True})
        self.assertEqual(c.get("/_replication/follower/_status").json["status"], "PAUSED")
        self.assertEqual(c.post("/_replication/follower/_pause", {}).status, 400)
        self.assertEqual(c.post("/_replication/follower/_resume", {}).status, 200)
        stats = c.get("/_replication/all_status").json
        self.assertEqual(stats["num_syncing_indices"], 1)
        self.assertIn("follower", stats["index_stats"])
        self.assertEqual(c.post("/_replication/follower/_stop", {}).status, 200)
        self.assertEqual(c.get("/_replication/follower/_status").json["status"],
                         "REPLICATION NOT IN PROGRESS")
        self.assertEqual(c.post("/_replication/follower/_stop", {}).status, 400)
        rule = {"leader_alias": "leader-cluster", "name": "r1", "pattern": "logs-*"}
        self.assertEqual(c.post("/_replication/_autofollow", rule).status, 200)
        r = c.get("/_replication/autofollow_stats").json
        self.assertEqual([x["name"] for x in r["autofollow_stats"]], ["r1"])
        self.assertEqual(c.delete("/_replication/_autofollow", {"leader_alias": "leader-cluster",
                                                                "name": "r1"}).status, 200)
        self.assertEqual(c.get("/_replication/autofollow_stats").json["autofollow_stats"], [])

    def test_security(self):
        c = Client(self.engines[1].port)
        r = c.put("/_security/role/reader", {"cluster": ["monitor"], "indices": [
            {"names": ["logs-*"], "privileges": ["read"]}]})
        self.assertEqual(r.json, {"role": {"created": True}})
        self.assertEqual(c.put("/_security/role/reader", {"cluster": []}).json,
                         {"role": {"created": False}})
        r = c.get("/_security/role/reader").json
        self.assertEqual(r["reader"]["cluster"], [])
        r = c.put("/_security/user/jane", {"password": "longenough", "roles": ["reader"],
                                           "full_name": "Jane"})
        self.assertEqual((r.status, r.json), (200, {"created": True}))
        self.assertEqual(c.put("/_security/user/bob", {"password": "short"}).status, 400)
        r = c.get("/_security/user/jane").json
        self.assertEqual(r["jane"]["roles"], ["reader"])
        self.assertNotIn("password", json.dumps(r))
        self.assertIn("jane", c.get("/_security/user").json)
        self.assertEqual(c.get("/_security/privilege").status, 200)
        self.assertEqual(c.delete("/_security/user/jane").json, {"found": True})
        r = c.delete("/_security/user/jane")
        self.assertEqual((r.status, r.json), (404, {"found": False}))
        self.assertEqual(c.get("/_security/user/jane").status, 404)
        self.assertEqual(c.delete("/_security/role/reader").json, {"found": True})

    def test_lorvane_uses_ilm_and_seven_shapes(self):
        c = Client(self.engines[0].port)
        self.assertEqual(c.put("/_ilm/policy/p", {"policy": {"phases": {}}}).status, 200)
        r = c.put("/lv/_doc/1?refresh=true", {"a": 1})
        self.assertEqual(r.json["_type"], "_doc")
        self.assertEqual(c.post("/lv/_search", {}).json["hits"]["total"],
                         {"value": 1, "relation": "eq"})
        r = c.post("/lv/_flush/synced")
        self.assertEqual(r.status, 200)


class Generations(unittest.TestCase):
    """Root answers and URL forms of every flavour."""

    FLAVOURS = {"es1": "1.7.6", "es2": "2.4.6", "es5": "5.6.16", "es6": "6.8.23",
                "es7": "7.17.18", "es8": "8.11.1", "es9": "9.0.0", "opensearch1": "1.3.14",
                "opensearch2": "2.11.0", "opensearch3": "3.0.0", "lorvane1": "1.9.0",
                "lorvane2": "2.0.0"}

    @classmethod
    def setUpClass(cls):
        cls.engines = {}
        try:
            for f in cls.FLAVOURS:
                cls.engines[f] = EngineProcess(f)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for e in cls.engines.values():
            e.stop()

    def test_root_answers(self):
        for f, number in self.FLAVOURS.items():
            r = Client(self.engines[f].port).get("/").json
            self.assertEqual(r["version"]["number"], number, f)
            dist = r["version"].get("distribution")
            want = "opensearch" if f.startswith("opensearch") else (
                "lorvane" if f.startswith("lorvane") else None)
            self.assertEqual(dist, want, f)
            if f == "es1":
                self.assertEqual(r["status"], 200)

    def test_version_flag(self):
        eng = EngineProcess("es7", "--version", "7.10.2")
        try:
            self.assertEqual(Client(eng.port).get("/").json["version"]["number"], "7.10.2")
        finally:
            eng.stop()

    def test_document_forms(self):
        for f in self.FLAVOURS:
            c = Client(self.engines[f].port)
            major = int("".join(ch for ch in f if ch.isdigit()))
            es_major = major if f.startswith("es") else (7 if f in ("opensearch1", "lorvane1",
                                                                   "lorvane2") else 8)
            if es_major <= 6:
                r = c.post("/gen/doc/?refresh=true", {"a": 1})
            else:
                r = c.post("/gen/_doc?refresh=true", {"a": 1})
            self.assertEqual(r.status, 201, (f, r))
            body = r.json
            self.assertEqual("_type" in body, es_major <= 7, f)
            self.assertEqual("result" in body, es_major >= 5, f)
            self.assertEqual("_seq_no" in body, es_major >= 6, f)
            self.assertEqual("created" in body, es_major <= 5, f)
            r = c.post("/gen/_search", {}).json
            total = r["hits"]["total"]
            if es_major >= 7:
                self.assertEqual(total, {"value": 1, "relation": "eq"}, f)
            else:
                self.assertEqual(total, 1, f)
            r = c.put("/gen/_doc/x" if es_major >= 7 else "/gen/doc/x", {"a": 1})
            self.assertIn(r.status, (200, 201), (f, r))
            if es_major >= 8:
                self.assertEqual(c.put("/gen/other/1", {"a": 1}).status, 400, f)
            r = c.get("/nope/_search" if es_major >= 2 else "/nope/_search")
            self.assertEqual(r.status, 404, f)
            if f == "es1":
                self.assertIsInstance(r.json["error"], str)
            else:
                self.assertEqual(r.json["error"]["type"], "index_not_found_exception", f)

    def test_scroll_forms(self):
        c = Client(self.engines["es2"].port)
        c.post("/old/doc/1?refresh=true", {"a": 1})
        c.post("/old/doc/2?refresh=true", {"a": 2})
        r = c.post("/old/_search?search_type=scan&scroll=1m&size=1", {}).json
        self.assertEqual((r["hits"]["total"], r["hits"]["hits"]), (2, []))
        sid = r["_scroll_id"]
        r = c.post("/_search/scroll", {"scroll": "1m", "scroll_id": sid}).json
        self.assertEqual(len(r["hits"]["hits"]), 2, "scan pages hold size x shards hits")
        r = c.delete("/_search/scroll", {"scroll_id": [sid]})
        self.assertEqual(r.json["num_freed"], 1)
        c1 = Client(self.engines["es1"].port)
        c1.post("/old/doc/1?refresh=true", {"a": 1})
        r = c1.post("/old/_search?scroll=1m&size=1", {}).json
        r = c1.get("/_search/scroll?scroll=1m&scroll_id=" + r["_scroll_id"])
        self.assertEqual(r.status, 200)
        self.assertEqual(c1.delete("/_search/scroll", r.json["_scroll_id"]).status, 200)

    def test_template_and_policy_forms(self):
        c5 = Client(self.engines["es5"].port)
        r = c5.put("/_template/t", {"template": "x-*", "mappings": {"doc": {}}})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(c5.get("/_template/t").json["t"]["template"], "x-*")
        self.assertEqual(c5.get("/_ilm/policy").status, 400, "no lifecycle API before 6.6")
        c9 = Client(self.engines["es9"].port)
        self.assertEqual(c9.put("/_ilm/policy/p", {"policy": {"phases": {}}}).status, 200)
        c1 = Client(self.engines["opensearch1"].port)
        self.assertEqual(c1.put("/os1/doc/1", {"a": 1}).json["_type"], "doc")
        self.assertEqual(c1.post("/_flush/synced").status, 200)
        c3 = Client(self.engines["opensearch3"].port)
        self.assertEqual(c3.post("/_flush/synced").status, 400)
        r = c3.put("/_plugins/_ism/policies/p", {"policy": {
            "default_state": "a", "states": [{"name": "a", "actions": []}]}})
        self.assertEqual(r.status, 201)
        c2 = Client(self.engines["es2"].port)
        r = c2.put("/str", {"mappings": {"doc": {"properties": {"s": {"type": "string"}}}}})
        self.assertEqual(r.status, 200, r)
        c2.put("/dyn/doc/1", {"s": "text"})
        props = c2.get("/dyn/_mapping").json["dyn"]["mappings"]["doc"]["properties"]
        self.assertEqual(props["s"], {"type": "string"})

    def test_object_property_without_type(self):
        for f, mappings in (("es2", {"doc": {"properties": {"o": {"properties": {"id": {"type": "string"}}}}}}),
                            ("es7", {"properties": {"o": {"properties": {"id": {"type": "keyword"}}}}})):
            c = Client(self.engines[f].port)
            self.assertEqual(c.put("/obj", {"mappings": mappings}).status, 200, f)
            c.put("/obj/%s/1?refresh=true" % ("doc" if f == "es2" else "_doc"), {"o": {"id": "x"}})
            r = c.post("/obj/_search", {"query": {"term": {"o.id": "x"}}}).json
            self.assertEqual(r["hits"]["total"] if f == "es2" else r["hits"]["total"]["value"], 1, f)

    def test_stale_scroll_is_missing(self):
        c = Client(self.engines["es7"].port)
        r = c.post("/_search/scroll", {"scroll": "1m", "scroll_id": "does-not-exist"})
        self.assertEqual(r.status, 404)


class ServerHygiene(unittest.TestCase):
    def test_request_log_keeps_the_newest_bodies_within_its_bound(self):
        import server
        saved = server.REQUEST_LOG_BYTES
        server.REQUEST_LOG_BYTES = 100
        self.addCleanup(setattr, server, "REQUEST_LOG_BYTES", saved)
        ctl = server.Control()
        for _ in range(2):
            for i in range(5):
                ctl.record("POST", "/_bulk", "", {}, b"%d" % i + b"x" * 39)
            self.assertEqual([r["body"][0] for r in ctl.requests], ["3", "4"])
            self.assertEqual(ctl.logged_bytes, 80)
            ctl.clear_requests()
            self.assertEqual((list(ctl.requests), ctl.logged_bytes), ([], 0))
        ctl.record("POST", "/_bulk", "", {}, b"y" * 500)  # the newest stays even when larger
        self.assertEqual(len(ctl.requests), 1)

    def test_request_log_gives_back_a_long_body_as_it_came(self):
        import server
        ctl = server.Control()
        raw = ("[0.25, -0.5] \u00e9" * 10000).encode() + b"\xff"  # longer than kept as text
        ctl.record("POST", "/_bulk", "", {}, raw)
        ctl.record("POST", "/_bulk", "", {}, b"short")
        text = raw.decode("utf-8", "replace")
        self.assertEqual([r["body"] for r in ctl.logged_requests()], [text, "short"])
        self.assertEqual(ctl.logged_bytes, len(text) + 5)  # counted in characters, as before

    def test_tls(self):
        import shutil
        import ssl
        import subprocess
        import tempfile
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed")
        tmp = tempfile.mkdtemp()
        cert, key = os.path.join(tmp, "c.pem"), os.path.join(tmp, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        eng = EngineProcess("es7", "--tls", cert, key)
        try:
            ctx = ssl.create_default_context(cafile=cert)
            ctx.check_hostname = False
            import http.client
            conn = http.client.HTTPSConnection("127.0.0.1", eng.port, context=ctx, timeout=10)
            conn.request("GET", "/")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(json.loads(resp.read())["version"]["number"], "7.17.18")
            conn.close()
        finally:
            eng.stop()
            shutil.rmtree(tmp)

    def test_chunked_and_malformed_bodies(self):
        eng = EngineProcess("es7")
        try:
            s = socket.create_connection(("127.0.0.1", eng.port))
            body = b'{"query":{"match_all":{}}}'
            req = (b"POST /_search HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % len(body) + body +
                   b"\r\n0\r\n\r\n")
            s.sendall(req)
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(4096)
            self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:100])
            s.close()
            c = Client(eng.port)
            r = c.post("/_search", '{"query": {')
            self.assertEqual(r.status, 400)
            self.assertEqual(r.json["error"]["type"], "x_content_parse_exception")
            r = c.post("/_bulk", b"not json\n")
            self.assertEqual(r.status, 400)
            r = c.post("/_search", b"{}", headers={"Content-Type": "text/plain"})
            self.assertEqual((r.status, r.json["error"]),
                             (406, "Content-Type header [text/plain] is not supported"))
            gz = gzip.compress(b'{"a": 1}')
            r = c.request("PUT", "/gzipped/_doc/1", gz,
                          headers={"Content-Encoding": "gzip"})
            self.assertEqual(r.status, 201)
        finally:
            eng.stop()


class Persistence(unittest.TestCase):
    """--data DIR: indexes (documents, mappings, analysis settings) and templates survive a restart;
    a damaged index file is reported by name and the others still load."""

    def start(self, folder):
        import subprocess
        proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "engine.py"),
                                 "--port", "0", "--flavour", "es8", "--data", folder],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        if not line.startswith("listening on "):
            proc.kill()
            self.fail(line + proc.stderr.read())
        return proc, Client(int(line.split()[2]))

    def stop(self, proc, client):
        import signal
        client.close()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)
        err = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        return err

    def test_restart_keeps_indexes_and_skips_a_damaged_file(self):
        import shutil
        import tempfile
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        proc, c = self.start(folder)
        c.put("/_template/t", {"index_patterns": ["kept*"], "settings": {"analysis": {"analyzer": {
            "low": {"type": "custom", "tokenizer": "standard", "filter": ["lowercase"]}}}}})
        c.put("/kept", {"mappings": {"properties": {"t": {"type": "text", "analyzer": "low"}}}})
        c.put("/kept/_doc/1?refresh=true", {"t": "Hello World"})
        c.put("/kept/_doc/2", {"t": "not refreshed yet"})
        c.put("/other/_doc/x?refresh=true", {"k": "v"})
        c.put("/gone/_doc/y?refresh=true", {"k": "v"})
        c.delete("/gone")
        self.stop(proc, c)
        self.assertEqual(sorted(os.listdir(folder)), ["_engine.json", "kept.json", "other.json"])

        proc, c = self.start(folder)
        self.assertEqual(total_of(c.get("/kept/_search?q=t:hello").json), 1)
        self.assertEqual(c.get("/kept/_doc/2").json["_source"], {"t": "not refreshed yet"})
        self.assertEqual(c.get("/kept/_mapping").json["kept"]["mappings"]["properties"]["t"]["analyzer"], "low")
        self.assertEqual(c.put("/kept/_doc/1", {"t": "again"}).json["_version"], 2)
        self.assertIn("t", c.get("/_template/t").json)
        self.stop(proc, c)

        path = os.path.join(folder, "other.json")
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) // 2)
        proc, c = self.start(folder)
        self.assertEqual(c.get("/other/_doc/x").status, 404)
        self.assertEqual(c.get("/kept/_count").json["count"], 2)
        err = self.stop(proc, c)
        self.assertIn("damaged index file %s skipped" % path, err)
        # Nothing was written over the damaged copy.
        self.assertTrue(os.path.exists(path))


if __name__ == "__main__":
    unittest.main(verbosity=1)

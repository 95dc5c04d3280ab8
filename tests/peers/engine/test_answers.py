#!/usr/bin/env python3
"""The stand-in engine's answers to each clause kind ruvo's searches use, on a
small fixture, against the answers recorded in fixtures/answers.json: hits in
order, scores, totals, counts and aggregations must stay what they were when
the file was recorded. The same answers must come back after a restart that
reads the index from its data directory.

  python3 tests/peers/engine/test_answers.py            # the check
  python3 tests/peers/engine/test_answers.py --record   # rewrites the recorded answers
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from harness import Client  # noqa: E402

RECORDED = os.path.join(HERE, "fixtures", "answers.json")
INDEX = "docs"

MAPPING = {"properties": {
    "title": {"type": "text", "fields": {"keyword": {"type": "keyword"},
                                         "words": {"type": "text", "analyzer": "whitespace"}}},
    "combined_fulltext": {"type": "text", "index_phrases": True},
    "source": {"properties": {"id": {"type": "keyword"}}},
    "disabled": {"type": "boolean"},
    "tags": {"type": "keyword"},
    "owner": {"type": "keyword"},
    "rank": {"type": "long"},
    "meta": {"properties": {"lang": {"type": "keyword"}, "pages": {"type": "long"}}},
    "embedding": {"type": "dense_vector", "dims": 4, "similarity": "cosine"},
}}

DOCS = [
    {"title": "Quarterly report 2024", "combined_fulltext": "the quarterly report of the sales team",
     "source": {"id": "ds1"}, "owner": "u1", "tags": ["finance", "sales"], "rank": 3,
     "meta": {"lang": "en"}, "embedding": [0.1, 0.2, 0.3, 0.4]},
    {"title": "Report on the report", "combined_fulltext": "report report report quarterly",
     "source": {"id": "ds1"}, "disabled": False, "owner": "u2", "tags": ["finance"], "rank": 1,
     "embedding": [0.4, 0.3, 0.2, 0.1]},
    {"title": "Quarterly Reporting Guide", "combined_fulltext": "how to write a quarterly reporting summary",
     "source": {"id": "ds2"}, "disabled": True, "owner": "u1", "rank": 7, "meta": {"pages": 12},
     "embedding": [0.1, 0.1, 0.1, 0.1]},
    {"title": "Sales plan", "combined_fulltext": ["the report was", "quarterly and late"],
     "source": {"id": "ds2"}, "owner": "u3", "tags": ["sales", "plan"], "rank": 2,
     "embedding": [0.9, 0.0, 0.1, 0.0]},
    {"title": "report", "combined_fulltext": "a short quarterly note on a quarterly quarterly report",
     "source": {"id": "ds3"}, "disabled": False, "owner": "u1", "rank": 5,
     "embedding": [0.25, 0.25, 0.25, 0.25]},
    {"title": "Repository layout", "combined_fulltext": "where the repo keeps its reports",
     "source": {"id": "ds3"}, "owner": "u2", "tags": "layout", "rank": 4},
    {"title": "Quarterly", "combined_fulltext": "report quarterly report quarterly report",
     "source": {"id": "ds1"}, "owner": "u3", "rank": 6, "meta": {"lang": "de", "pages": 3},
     "embedding": [0.3, 0.1, 0.4, 0.1]},
    {"title": "Annual report draft", "combined_fulltext": "draft of the annual report, not quarterly",
     "source": {"id": "ds4"}, "owner": "u1", "tags": ["draft"], "rank": 8},
    # Vectors that float32 cannot give back as sent: many decimals, whole numbers.
    {"title": "Precise", "source": {"id": "ds5"}, "embedding": [0.123456789012, -0.5, 1e-9, 0.3333333333333333]},
    {"title": "Whole", "source": {"id": "ds5"}, "embedding": [1, 0, 0, 2]},
]


def _fields(word):
    """ruvo's per-field clauses for one word: a match, a prefix and a phrase with boosts."""
    out = []
    for field, boost in (("title.keyword", 100), ("title", 10), ("title.words", 4),
                         ("combined_fulltext", 1)):
        out.append({"match": {field: {"query": word, "boost": boost}}})
        out.append({"prefix": {field: {"value": word, "boost": boost}}})
        out.append({"match_phrase": {field: {"query": word, "boost": boost}}})
    return out


def _document_search(word, size=10):
    return {"size": size, "_source": {"excludes": ["embedding", "combined_fulltext"]},
            "query": {"bool": {
                "must": [{"bool": {"should": _fields(word)}},
                         {"bool": {"should": [{"term": {"owner": "u1"}}, {"terms": {"tags": ["sales"]}}],
                                   "minimum_should_match": 1}}],
                "filter": [{"terms": {"source.id": ["ds1", "ds2", "ds3"]}},
                           {"bool": {"should": [{"term": {"disabled": False}},
                                                {"bool": {"must_not": [{"exists": {"field": "disabled"}}]}}],
                                     "minimum_should_match": 1}}]}},
            "aggs": {"by_source": {"terms": {"field": "source.id"}}}}


# (name, method, path, body): each answer is recorded without "took".
CASES = [
    ("term keyword", "POST", "/_search", {"query": {"term": {"source.id": "ds1"}}}),
    ("term boolean", "POST", "/_search", {"query": {"term": {"disabled": False}}}),
    ("term case-insensitive", "POST", "/_search",
     {"query": {"term": {"title.keyword": {"value": "REPORT", "case_insensitive": True}}}}),
    ("terms", "POST", "/_search", {"query": {"terms": {"tags": ["sales", "draft"], "boost": 2}}}),
    ("match or", "POST", "/_search", {"query": {"match": {"combined_fulltext": "quarterly report"}}}),
    ("match and", "POST", "/_search",
     {"query": {"match": {"combined_fulltext": {"query": "quarterly report", "operator": "and"}}}}),
    ("match msm", "POST", "/_search",
     {"query": {"match": {"title": {"query": "quarterly report guide", "minimum_should_match": 2}}}}),
    ("match on a keyword", "POST", "/_search", {"query": {"match": {"title.keyword": "report"}}}),
    ("prefix text", "POST", "/_search", {"query": {"prefix": {"title": {"value": "rep", "boost": 3}}}}),
    ("prefix keyword", "POST", "/_search", {"query": {"prefix": {"title.keyword": "Quarterly"}}}),
    ("prefix case-insensitive", "POST", "/_search",
     {"query": {"prefix": {"title.keyword": {"value": "quarterly r", "case_insensitive": True}}}}),
    ("prefix none", "POST", "/_search", {"query": {"prefix": {"title": "zzz"}}}),
    ("prefix beyond the last term", "POST", "/_search", {"query": {"prefix": {"tags": "sales"}}}),
    ("phrase", "POST", "/_search", {"query": {"match_phrase": {"combined_fulltext": "quarterly report"}}}),
    ("phrase repeated term", "POST", "/_search",
     {"query": {"match_phrase": {"combined_fulltext": "report report"}}}),
    ("phrase across values", "POST", "/_search",
     {"query": {"match_phrase": {"combined_fulltext": "was quarterly"}}}),
    ("phrase of three words", "POST", "/_search",
     {"query": {"match_phrase": {"combined_fulltext": "report report quarterly"}}}),
    ("phrase without pair postings", "POST", "/_search",
     {"query": {"match_phrase": {"title": {"query": "quarterly report", "boost": 2}}}}),
    ("phrase slop", "POST", "/_search",
     {"query": {"match_phrase": {"combined_fulltext": {"query": "quarterly report", "slop": 2}}}}),
    ("phrase one word", "POST", "/_search", {"query": {"match_phrase": {"title": {"query": "report", "boost": 10}}}}),
    ("phrase prefix", "POST", "/_search", {"query": {"match_phrase_prefix": {"title": "quarterly rep"}}}),
    ("exists", "POST", "/_search", {"query": {"exists": {"field": "disabled"}}}),
    ("exists object", "POST", "/_search", {"query": {"exists": {"field": "meta"}}}),
    ("exists wildcard", "POST", "/_search", {"query": {"exists": {"field": "meta.*"}}}),
    ("exists missing field", "POST", "/_search", {"query": {"exists": {"field": "nothing"}}}),
    ("must_not exists", "POST", "/_search",
     {"query": {"bool": {"must_not": [{"exists": {"field": "tags"}}]}}}),
    ("bool must and filter", "POST", "/_search", {"query": {"bool": {
        "must": [{"match": {"combined_fulltext": "report"}}, {"match": {"title": "quarterly"}}],
        "filter": [{"term": {"owner": "u1"}}]}}}),
    ("bool should msm 2", "POST", "/_search", {"query": {"bool": {
        "should": [{"match": {"title": "report"}}, {"term": {"tags": "finance"}},
                   {"prefix": {"combined_fulltext": "quart"}}], "minimum_should_match": 2, "boost": 1.5}}}),
    ("bool filter only", "POST", "/_search", {"query": {"bool": {"filter": [{"terms": {"source.id": ["ds2"]}}]}}}),
    ("document search, common word", "POST", "/%s/_search" % INDEX, _document_search("report")),
    ("document search, rare word", "POST", "/%s/_search" % INDEX, _document_search("layout")),
    ("document search, top 2", "POST", "/%s/_search" % INDEX, _document_search("quarterly", size=2)),
    ("paging", "POST", "/_search", {"from": 2, "size": 3, "query": {"match": {"combined_fulltext": "report"}}}),
    ("ties keep document order", "POST", "/_search",
     {"size": 4, "query": {"constant_score": {"filter": {"exists": {"field": "rank"}}}}}),
    ("sorted", "POST", "/_search", {"sort": [{"rank": "desc"}], "size": 3, "query": {"match_all": {}}}),
    ("knn", "POST", "/%s/_search" % INDEX,
     {"knn": {"field": "embedding", "query_vector": [0.1, 0.2, 0.3, 0.4], "k": 3, "num_candidates": 10},
      "_source": ["title"]}),
    ("vector in the source", "GET", "/%s/_doc/0" % INDEX, None),
    ("vector with many decimals in the source", "GET", "/%s/_doc/8" % INDEX, None),
    ("vector of whole numbers in the source", "GET", "/%s/_doc/9" % INDEX, None),
    ("vectors in hits", "POST", "/%s/_search" % INDEX, {"query": {"term": {"source.id": "ds5"}}}),
    ("count all", "GET", "/%s/_count" % INDEX, None),
    ("count query", "POST", "/%s/_count" % INDEX, {"query": {"match": {"title": "report"}}}),
    ("health", "GET", "/_cluster/health", None),
]


# Vectors are searched as float32, as the real engines keep them: their scores are compared
# to six decimals.
FLOAT32_SCORES = {"knn"}


def _scores_rounded(answer):
    hits = answer["body"]["hits"]
    out = json.loads(json.dumps(answer))
    out["body"]["hits"]["max_score"] = round(hits["max_score"], 6)
    for h in out["body"]["hits"]["hits"]:
        h["_score"] = round(h["_score"], 6)
    return out


def _answer(client, method, path, body):
    r = client.request(method, path, body)
    got = r.json
    if isinstance(got, dict):
        got.pop("took", None)
    return {"status": r.status, "body": got}


def load_fixture(client, churn=True):
    client.put("/" + INDEX, {"settings": {"number_of_shards": 1, "number_of_replicas": 0},
                             "mappings": MAPPING})
    lines = []
    for i, doc in enumerate(DOCS):
        lines.append({"index": {"_index": INDEX, "_id": str(i)}})
        lines.append(doc)
    r = client.post("/_bulk?refresh=true", lines)
    assert r.status == 200 and not r.json["errors"], r
    if not churn:
        return
    # One replaced and one deleted document, so removal from the index is covered too. (A
    # restart numbers the documents afresh, which reorders equal scores: not for the restart.)
    client.put("/%s/_doc/5?refresh=true" % INDEX, dict(DOCS[5], tags=["layout", "repo"]))
    client.put("/%s/_doc/gone?refresh=true" % INDEX, {"title": "report to delete", "owner": "u1"})
    client.delete("/%s/_doc/gone?refresh=true" % INDEX)


def answers(client):
    return {name: _answer(client, method, path, body) for name, method, path, body in CASES}


class Engine:
    """engine.py with a data directory, started and stopped explicitly."""

    def __init__(self, folder):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "engine.py"), "--port", "0",
                                      "--flavour", "es8", "--data", folder],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError("the engine did not start: " + line + self.proc.stderr.read())
        self.client = Client(int(line.split()[2]))

    def stop(self):
        self.client.close()
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(20)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code, err


class Answers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(RECORDED, encoding="utf-8") as f:
            cls.recorded = json.load(f)
        cls.folder = tempfile.mkdtemp(prefix="engine-answers.")
        cls.engine = Engine(cls.folder)
        load_fixture(cls.engine.client)

    @classmethod
    def tearDownClass(cls):
        if cls.engine is not None:
            cls.engine.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def check(self, got):
        for name, _, _, _ in CASES:
            with self.subTest(case=name):
                if name in FLOAT32_SCORES:
                    self.assertEqual(_scores_rounded(got[name]), _scores_rounded(self.recorded[name]))
                else:
                    self.assertEqual(got[name], self.recorded[name])

    def test_each_clause_kind_answers_as_recorded(self):
        self.check(answers(self.engine.client))

    def test_a_restart_reads_the_index_back_and_answers_the_same(self):
        folder = tempfile.mkdtemp(prefix="engine-answers.")
        self.addCleanup(shutil.rmtree, folder, True)
        engine = Engine(folder)
        load_fixture(engine.client, churn=False)
        before = answers(engine.client)
        code, err = engine.stop()
        self.assertEqual((code, err), (0, ""))
        engine = Engine(folder)
        after = answers(engine.client)
        code, err = engine.stop()
        self.assertEqual((code, err), (0, ""))
        for name, _, _, _ in CASES:
            with self.subTest(case=name):
                self.assertEqual(after[name], before[name])


def record():
    folder = tempfile.mkdtemp(prefix="engine-answers.")
    try:
        engine = Engine(folder)
        load_fixture(engine.client)
        got = answers(engine.client)
        engine.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.dirname(RECORDED), exist_ok=True)
    with open(RECORDED, "w", encoding="utf-8") as f:
        json.dump(got, f, indent=1, sort_keys=True)
        f.write("\n")
    print("recorded %d answers in %s" % (len(got), RECORDED))


if __name__ == "__main__":
    if sys.argv[1:] == ["--record"]:
        record()
    else:
        unittest.main(verbosity=1)

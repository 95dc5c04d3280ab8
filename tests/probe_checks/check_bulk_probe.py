#!/usr/bin/env python3
"""Drives bulk_probe: the walk of bulk request bodies, URL-level metadata and
meta-line rewrites, and single Bulk calls against the stand-in engine (es8)
with injected answers, over the probe's recording queue backend."""
import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_probes import PROBES, ProbeCase, Row, run_probe, table  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "peers", "engine"))
import harness  # noqa: E402

PROBE = "bulk_probe"


def ops(*items):
    return json.dumps([dict(zip(("offset", "action", "index", "type", "id", "routing", "meta", "payload"), i))
                       for i in items], separators=(",", ":"), sort_keys=True)


@table([
    Row("delete_then_index", ["walk", "/_bulk"],
        '{"delete":{"_index":"a","_id":"1"}}\n{"index":{"_index":"a","_id":"2"}}\n{"f":1}\n',
        out=ops((0, "delete", "a", "", "1", "", '{"delete":{"_index":"a","_id":"1"}}', None),
                (1, "index", "a", "", "2", "", '{"index":{"_index":"a","_id":"2"}}', '{"f":1}'))),
    Row("blank_lines_between_meta_and_payload", ["walk", "/_bulk"],
        '\n{"index":{"_index":"a","_routing":"r"}}\n\n\n{"f":2}\n\n',
        out=ops((0, "index", "a", "", "", "r", '{"index":{"_index":"a","_routing":"r"}}', '{"f":2}'))),
    Row("url_index_rewrites_meta", ["walk", "/idx/_bulk"], '{"create":{"_id":"7","x":1}}\n{"f":3}\n',
        out=ops((0, "create", "idx", "", "7", "", '{"create":{"_id":"7","x":1,"_index":"idx"}}', '{"f":3}'))),
    Row("url_index_and_type", ["walk", "/idx/doc/_bulk"], '{"index":{}}\n{"f":4}\n',
        out=ops((0, "index", "idx", "doc", "", "", '{"index":{"_index":"idx","_type":"doc"}}', '{"f":4}'))),
    Row("numeric_id_kept_raw", ["walk", "/_bulk"], '{"index":{"_index":"a","_id":12}}\n{}\n',
        out=ops((0, "index", "a", "", "12", "", '{"index":{"_index":"a","_id":12}}', "{}"))),
    Row("bare_path_without_index", ["walk", "/_bulk"], '{"index":{"_id":"1"}}\n{}\n',
        out="target index was missing", code=1),
    Row("meta_not_json", ["walk", "/a/_bulk"], 'not json\n{}\n', out="invalid_meta_buffer: not json", code=1),
    Row("metadata_not_object", ["walk", "/a/_bulk"], '{"index":5}\n{}\n',
        re=r"^error parsing metadata: ", code=1),
    Row("urlmeta_index", ["urlmeta", "/idx/_bulk"], out='{"index":"idx","type":""}'),
    Row("urlmeta_doubled_slashes", ["urlmeta", "//idx//t//_bulk"], out='{"index":"idx","type":"t"}'),
    Row("urlmeta_bare", ["urlmeta", "/_bulk"], out='{"index":"","type":""}'),
    Row("urlmeta_not_bulk", ["urlmeta", "/idx/_search"], out='{"index":"","type":""}'),
    Row("urlmeta_too_deep", ["urlmeta", "/a/b/c/_bulk"], out='{"index":"","type":""}'),
    Row("update_replaces_in_place", ["update", "index", "new", "", ""], '{"index":{"_index":"old","_id":"1"}}\n',
        out='{"index":{"_index":"new","_id":"1"}}'),
    Row("update_appends_in_order", ["update", "index", "i", "t", "9"], '{"index":{"routing":"r"}}\n',
        out='{"index":{"routing":"r","_index":"i","_type":"t","_id":"9"}}'),
    Row("update_bad_line", ["update", "index", "i", "", ""], 'nope\n', re=r"^invalid json", code=1),
    Row("usage", ["walk"], code=2),
])
class BulkProbeFormat(ProbeCase):
    probe = PROBE


AUTH = "elastic:s3cret"
BODY = ('{"index":{"_index":"docs","_id":"1"}}\n{"t":"one"}\n'
        '{"index":{"_index":"docs"}}\n{"t":"two"}\n'
        '{"delete":{"_index":"docs","_id":"1"}}\n')
RETRY_BODY = ('{"index":{"_index":"docs","_id":"a"}}\n{"t":"a"}\n'
              '{"index":{"_index":"docs","_id":"b"}}\n{"t":"b"}\n'
              '{"create":{"_index":"docs","_id":"c"}}\n{"t":"c"}\n')


class BulkProbeSend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(os.path.join(PROBES, PROBE), os.X_OK):
            raise unittest.SkipTest(PROBE + " is not built")
        cls.engine = harness.EngineProcess("es8", "--basic-auth", AUTH)
        cls.endpoint = "http://127.0.0.1:%d" % cls.engine.port
        cls.admin = harness.Client(cls.engine.port, auth=AUTH)

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.engine.stop()

    def setUp(self):
        self.admin.delete("/_standin/faults")
        self.admin.delete("/_standin/requests")

    def fault(self, **spec):
        spec.setdefault("method", "POST")
        spec.setdefault("path", "^/_bulk")
        spec.setdefault("count", 1)
        self.assertEqual(self.admin.post("/_standin/faults", spec).status, 200)

    def send(self, body=BODY, config=None, auth=AUTH):
        args = ["send", self.endpoint]
        if auth:
            args += ["--basic-auth", auth]
        if config is not None:
            args += ["--config", json.dumps(config)]
        res = run_probe(PROBE, args, body)
        out = res.stdout.decode("utf-8", "replace")
        self.assertEqual(res.returncode, 0, "%s\nstderr: %s" % (out, res.stderr.decode("utf-8", "replace")))
        return json.loads(out)

    def bulk_requests(self):
        return [r for r in self.admin.get("/_standin/requests").json if r["path"].startswith("/_bulk")]

    def test_all_items_ok(self):
        got = self.send(config={"response_handle": {"save_success_results": True}})
        self.assertIs(got["continue"], True)
        self.assertIsNone(got["error"])
        self.assertEqual(got["status_counts"], {"200": 1, "201": 2})
        self.assertEqual(got["result"]["summary"]["success"]["count"], 3)
        self.assertNotIn("count", got["result"]["summary"]["failure"])
        reqs = self.bulk_requests()
        self.assertEqual(len(reqs), 1)
        self.assertEqual(reqs[0]["headers"]["authorization"],
                         "Basic " + base64.b64encode(AUTH.encode()).decode(), "basic auth reaches the engine")
        self.assertEqual(reqs[0]["headers"]["content-type"], "application/x-ndjson")
        self.assertEqual(reqs[0]["body"], BODY)
        published = [p for p in got["pushes"] if p["queue"] == "bulk_result_messages"]
        self.assertEqual(len(published), 1)
        message = json.loads(published[0]["body"])
        self.assertEqual(message["labels"], {"cluster_id": "probe", "host": "127.0.0.1:%d" % self.engine.port,
                                             "queue": "probe"})
        self.assertEqual(message["response"]["status_code"], 200)

    def test_item_429_retried_then_dead_letter(self):
        self.fault(bulk_item_status=[201, 429, 429])
        self.fault(bulk_item_status=429, count=2)
        got = self.send(RETRY_BODY, config={"max_reject_retry_times": 2, "compress": True,
                                            "reject_retry_delay_in_seconds": 1})
        self.assertIs(got["continue"], True)
        self.assertEqual(got["error"], "bulk partial failure, retried 2 times, quit retry")
        reqs = self.bulk_requests()
        self.assertEqual(len(reqs), 3)
        self.assertEqual(reqs[0]["headers"].get("content-encoding"), "gzip")
        self.assertEqual(reqs[0]["body"], RETRY_BODY, "the engine decodes what was compressed")
        failing = RETRY_BODY.split("\n", 2)[2]
        for r in reqs[1:]:
            self.assertEqual(r["body"], failing)
            self.assertNotIn("content-encoding", r["headers"])
        dead = [p for p in got["pushes"] if p["queue"] == "probe_dead_letter_queue"]
        self.assertEqual(len(dead), 1)
        letter = dead[0]["body"]
        self.assertEqual(letter["method"], "POST")
        self.assertEqual(letter["body"], failing)
        self.assertFalse({"authorization", "x-api-token", "cookie"} & {h.lower() for h in letter["headers"]},
                         letter["headers"])
        self.assertEqual(got["status_counts"], {"201": 1, "429": 6})
        results = [json.loads(p["body"]) for p in got["pushes"] if p["queue"] == "bulk_result_messages"]
        self.assertEqual([r["labels"].get("retry_times") for r in results], [None, 1, 2])

    def test_item_400_parks_the_whole_body(self):
        self.fault(bulk_item_status=400)
        got = self.send()
        self.assertIs(got["continue"], True)
        self.assertTrue(got["error"].startswith("bulk response contains error, config: probe, "
                                                "non-retryable docs: 3, retryable docs:0"), got["error"])
        invalid = [p["body"] for p in got["pushes"] if p["queue"] == "bulk_invalid_requests"]
        self.assertEqual(invalid, [BODY])
        documents = got["result"]["detail"]["invalid"]["documents"]
        self.assertEqual((documents[0], documents[2]), ("1", "1"))
        self.assertTrue(documents[1], "the engine's identifier of the operation without one")

    def test_413(self):
        self.fault(status=413, body={"error": "too large"})
        got = self.send()
        self.assertIs(got["continue"], True)
        self.assertIsNone(got["error"])
        self.assertEqual([p["body"] for p in got["pushes"] if p["queue"] == "bulk_invalid_requests"], [BODY])
        self.assertEqual(got["status_counts"], {"413": 3})
        self.fault(status=413, body={"error": "too large"})
        got = self.send(config={"invalid_queue": ""})
        self.assertIs(got["continue"], False)
        self.assertEqual(got["error"], "invalid requests, code: 413")
        self.assertEqual([p["queue"] for p in got["pushes"]], ["bulk_result_messages"],
                         "nothing parked; the refused answer is published as an error result")

    def test_429(self):
        self.fault(status=429, body={"error": "busy"})
        got = self.send()
        self.assertIs(got["continue"], False)
        self.assertEqual(got["error"], "code 429, [probe] is too busy")

    def test_503(self):
        self.fault(status=503, body={"error": "unavailable"})
        got = self.send()
        self.assertIs(got["continue"], False)
        self.assertEqual(got["error"], "request failed, code: 503")
        self.fault(status=503, body={"error": "unavailable"})
        got = self.send(config={"retry_rules": {"denied": {"status": [503]}}})
        self.assertIs(got["continue"], True)
        self.assertEqual(got["error"], 'code: 503, response: {"error":"unavailable"}')

    def test_late_errors_member_still_finds_failures(self):
        self.fault(bulk_item_status=400, bulk_errors_last=True)
        got = self.send()
        self.assertIs(got["continue"], True)
        self.assertTrue(got["error"].startswith("bulk response contains error"), got["error"])
        self.assertEqual([p["body"] for p in got["pushes"] if p["queue"] == "bulk_invalid_requests"], [BODY])
        self.assertIs(got["result"]["error"], True)

    def test_item_500_without_error_member_is_retried(self):
        self.fault(bulk_item_status=500, bulk_item_error=False)
        got = self.send(config={"max_reject_retry_times": 1})
        self.assertIs(got["continue"], True)
        self.assertIsNone(got["error"])
        reqs = self.bulk_requests()
        self.assertEqual(len(reqs), 2, "the unconfirmed items went again")
        self.assertEqual(reqs[1]["body"], BODY)
        self.assertEqual(got["status_counts"].get("500"), 3)


if __name__ == "__main__":
    unittest.main()

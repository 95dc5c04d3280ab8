#!/usr/bin/env python3
"""kv_probe: the local key-value store module, one operation per line.

Each row runs in its own data directory under the class's temporary
directory; the persistence case runs the probe twice on one directory.
The engine checks run the same operations against the store kept in an
index of the stand-in engine.
"""
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_probes import PROBES, ProbeCase, Row, probe_path, run_probe, table  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "engine"))
import harness  # noqa: E402


@table([
    Row("add_then_get", ["--data", "{tmp}/a", "add", "b", "k", "v", "--", "get", "b", "k"], out='ok\n"v"'),
    Row("missing_key_is_null", ["--data", "{tmp}/b", "get", "b", "nope", "--", "get-compressed", "b", "nope",
                                "--", "exists", "b", "nope"], out="null\nnull\nfalse"),
    # The 4-byte little-endian length, then the LZ4 block (one literal "v").
    Row("compressed_value_is_length_and_block",
        ["--data", "{tmp}/c", "--hex", "add-compress", "b", "k", "v", "--", "get", "b", "k", "--",
         "get-compressed", "b", "k"], out="ok\n010000001076\n76"),
    Row("compressed_value_round_trips",
        ["--data", "{tmp}/d", "add-compress", "b", "k", "hello", "--", "get-compressed", "b", "k"], out='ok\n"hello"'),
    Row("check_then_add", ["--data", "{tmp}/e", "check-then-add", "b", "k", "--", "check-then-add", "b", "k",
                           "--", "get", "b", "k"], out='false\ntrue\n"0"'),
    Row("delete", ["--data", "{tmp}/f", "add", "b", "k", "v", "--", "delete", "b", "k", "--", "exists", "b", "k",
                   "--", "delete", "b", "k"], out="ok\nok\nfalse\nok"),
    Row("stats_lists_the_key", ["--data", "{tmp}/g", "add", "b", "k", "v", "--", "stats"],
        out='ok\n{"total":1,"top_hits":[{"Key":"b,k","Count":1,"Size":1}]}'),
    Row("stats_size_and_sort", ["--data", "{tmp}/h", "add", "b", "k", "v", "--", "add", "b", "big", "vvvv", "--",
                                "stats", "1", "size", "--", "stats", "0", "--", "stats", "-3", "count"],
        out='ok\nok\n{"total":2,"top_hits":[{"Key":"b,big","Count":1,"Size":4}]}\n'
            '{"total":2,"top_hits":null}\n{"total":2,"top_hits":null}'),
    Row("stats_of_an_empty_store", ["--data", "{tmp}/i", "stats"], out='{"total":0,"top_hits":null}'),
    Row("single_bucket_mode_off_stores_the_key_alone",
        ["--data", "{tmp}/j", "--config", "{tmp}/plain_keys.yml", "add", "b", "k", "v", "--", "stats"],
        out='ok\n{"total":1,"top_hits":[{"Key":"k","Count":1,"Size":1}]}'),
    Row("invalid_bucket_name", ["--data", "{tmp}/k", "add", "../x", "k", "v"], out="invalid bucket name [../x]",
        code=1),
    Row("a_failure_ends_the_run", ["--data", "{tmp}/l", "add", "b", "k", "v", "--", "get-compressed", "b", "k",
                                   "--", "get", "b", "k"], out="ok\nlz4 block: 1 bytes hold no length header", code=1),
    Row("usage_without_data", ["get", "b", "k"], code=2),
    Row("usage_unknown_operation", ["--data", "{tmp}/m", "put", "b", "k"], code=2),
    Row("usage_wrong_arguments", ["--data", "{tmp}/m", "get", "b"], code=2),
    Row("usage_empty_operation", ["--data", "{tmp}/m", "get", "b", "k", "--"], code=2),
    Row("cas_from_absent_then_from_a_value",
        ["--data", "{tmp}/n", "cas", "b", "k", "-", "v1", "--", "cas", "b", "k", "-", "v1", "--",
         "cas", "b", "k", "v1", "v2", "--", "cas", "b", "k", "v1", "v3", "--", "get", "b", "k"],
        out='true\nfalse\ntrue\nfalse\n"v2"'),
    Row("usage_cas_arguments", ["--data", "{tmp}/m", "cas", "b", "k", "-"], code=2),
])
class KVProbe(ProbeCase):
    probe = "kv_probe"
    fixtures = {"plain_keys.yml": "badger:\n  single_bucket_mode: false\n"}

    def test_values_last_from_one_run_to_the_next(self):
        data = os.path.join(self.tmp, "persist")
        first = run_probe(self.probe, ["--data", data, "add", "b", "k", "v"])
        self.assertEqual((first.returncode, first.stdout), (0, b"ok\n"), first.stderr)
        self.assertTrue(os.path.isdir(os.path.join(data, "badger", "b")))
        second = run_probe(self.probe, ["--data", data, "get", "b", "k", "--", "stats"])
        self.assertEqual(second.returncode, 0, second.stderr)
        lines = second.stdout.decode().splitlines()
        self.assertEqual(lines[0], '"v"')
        self.assertIn({"Key": "b,k", "Count": 1, "Size": 1}, json.loads(lines[1])["top_hits"])


def doc_id(bucket, key):
    return hashlib.md5(("%s_%s" % (bucket, key)).encode()).hexdigest()


class KVProbeEngine(unittest.TestCase):
    """The store over an index of the stand-in engine (es8, basic auth)."""

    @classmethod
    def setUpClass(cls):
        if not os.access(os.path.join(PROBES, "kv_probe"), os.X_OK):
            raise unittest.SkipTest("kv_probe is not built")
        cls.proc = harness.EngineProcess("es8", "--basic-auth", "u:pw")
        cls.url = "http://127.0.0.1:%d" % cls.proc.port
        cls.admin = harness.Client(cls.proc.port, auth="u:pw")

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.proc.stop()

    def kv(self, *args, code=0):
        res = run_probe("kv_probe", ["--engine", self.url, "--user", "u", "--password", "pw"] + list(args))
        out = res.stdout.decode()
        self.assertEqual(res.returncode, code, "%r: %s %s" % (args, out, res.stderr.decode()[-2000:]))
        return out.rstrip("\n")

    def test_document_id_index_and_content(self):
        self.assertEqual(self.kv("add", "queue_configs", "abc", "v"), "ok")
        got = self.admin.get("/.ostrel_blob/_doc/" + doc_id("queue_configs", "abc"))
        self.assertEqual(got.status, 200, got)
        self.assertEqual(got.json["_source"], {"content": "dg=="})
        self.assertEqual(self.kv("get", "queue_configs", "abc", "--", "exists", "queue_configs", "abc"), '"v"\ntrue')

    def test_url_safe_alphabet(self):
        # 0xfb 0xff is "+/8=" in the standard alphabet.
        self.assertEqual(self.kv("--hex", "add", "b", "bytes", b"\xfb\xff", "--", "get", "b", "bytes"), "ok\nfbff")
        got = self.admin.get("/.ostrel_blob/_doc/" + doc_id("b", "bytes"))
        self.assertEqual(got.json["_source"], {"content": "-_8="})

    def test_missing_key(self):
        self.assertEqual(self.kv("get", "b", "never", "--", "exists", "b", "never"), "null\nfalse")
        self.assertEqual(self.kv("get-compressed", "b", "never", code=1), "No data found")

    def test_compressed_value(self):
        self.assertEqual(self.kv("--hex", "add-compress", "b", "c", "v", "--", "get", "b", "c", "--",
                                 "get-compressed", "b", "c"), "ok\n010000001076\n76")

    def test_empty_value_exists(self):
        self.assertEqual(self.kv("add", "b", "empty", "", "--", "get", "b", "empty", "--", "exists", "b", "empty"),
                         'ok\n""\ntrue')

    def test_delete(self):
        self.assertEqual(self.kv("add", "b", "gone", "v", "--", "delete", "b", "gone", "--", "get", "b", "gone"),
                         "ok\nok\nnull")

    def test_index_name_is_taken_as_it_is(self):
        self.assertEqual(self.kv("--index-name", "kv", "add", "b", "named", "v"), "ok")
        self.assertEqual(self.admin.get("/kv/_doc/" + doc_id("b", "named")).status, 200)
        self.assertEqual(self.admin.get("/.ostrel_kv/_doc/" + doc_id("b", "named")).status, 404)

    def test_prefix_names_the_default_index(self):
        self.assertEqual(self.kv("--prefix", "p_", "add", "b", "pre", "v"), "ok")
        self.assertEqual(self.admin.get("/p_blob/_doc/" + doc_id("b", "pre")).status, 200)

    def test_compare_and_swap(self):
        self.assertEqual(self.kv("cas", "b", "k", "-", "v1", "--", "cas", "b", "k", "-", "v1", "--",
                                 "cas", "b", "k", "v1", "v2", "--", "cas", "b", "k", "v1", "v3", "--", "get", "b", "k"),
                         'true\nfalse\ntrue\nfalse\n"v2"')
        # Expecting a value of a key that has none.
        self.assertEqual(self.kv("cas", "b", "nokey", "v", "w"), "false")

    def test_racing_creates_give_one_winner(self):
        cmd = [os.path.abspath(probe_path("kv_probe")), "--engine", self.url, "--user", "u", "--password", "pw",
               "cas", "b", "n", "-", "X"]

        def one(_):
            return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(one, range(8)))
        outs = sorted(r.stdout.decode().strip() for r in results)
        self.assertEqual([r.returncode for r in results], [0] * 8, [r.stderr[-500:] for r in results])
        self.assertEqual(outs, ["false"] * 7 + ["true"])

    def test_wrong_password_fails(self):
        res = run_probe("kv_probe", ["--engine", self.url, "--user", "u", "--password", "nope", "add", "b", "k", "v"])
        self.assertEqual(res.returncode, 1, res.stdout)


if __name__ == "__main__":
    unittest.main()

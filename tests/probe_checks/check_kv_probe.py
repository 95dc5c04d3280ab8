#!/usr/bin/env python3
"""kv_probe: the local key-value store module, one operation per line.

Each row runs in its own data directory under the class's temporary
directory; the persistence case runs the probe twice on one directory.
"""
import json
import os
import unittest

from check_probes import ProbeCase, Row, run_probe, table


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


if __name__ == "__main__":
    unittest.main()

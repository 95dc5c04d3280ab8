#!/usr/bin/env python3
"""event_probe: one event driven line by line (dotted keys, text, JSON, saves
to in-memory queues)."""
import json
import unittest

from check_probes import ProbeCase, Row, run_probe, table


def lines(*items):
    return "\n".join(items) + "\n"


@table([
    Row("metadata_alone_is_the_whole_map",
        [], lines('put @metadata {"a":{"b":1}}', "get @metadata", "get @metadata.a.b", "put @metadataX 2",
                  "get @metadataX", "json"),
        out='null\n{"a":{"b":1}}\n1\nnull\n2\n'
            '{"agent":null,"timestamp":"1970-01-01T00:00:00Z","metadata":{},"payload":{"@metadataX":2}}'),
    Row("put_answers_the_previous_value", [], lines("put a.b 1", "put a.b 2", "get a", "delete a.b", "get a"),
        out='null\n1\n{"b":2}\nok\n{}'),
    Row("text_at_timestamp", [],
        lines("time 2024-01-02T03:04:05.5Z", 'put @timestamp "2030-01-01T00:00:00Z"', "get @timestamp"),
        out='ok\nno timestamp found\n"2024-01-02T03:04:05.5Z"', code=1),
    Row("number_at_metadata", [], lines("put @metadata 5", "get @metadata"), out="no data found\n{}", code=1),
    Row("metadata_sub_key_without_metadata", [], lines("get @metadata.x", "delete @metadata.x"), out="{}\nok"),
    Row("missing_key", [], lines("get a.b", "delete a"), out="key=a: key not found\nkey=a: key not found",
        code=1),
    Row("string_at_the_epoch", [], lines("meta elasticsearch snapshot", "time 1970-01-01T00:00:00Z", "string"),
        out="ok\nok\n0 elasticsearch snapshot"),
    Row("bad_time", [], lines("time yesterday"),
        out='parsing time "yesterday" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "yesterday" as "2006"',
        code=1),
    Row("usage_unknown_line", [], lines("push x"), code=2),
])
class EventProbe(ProbeCase):
    probe = "event_probe"

    def saves(self, *script):
        res = run_probe(self.probe, [], lines("meta elasticsearch snapshot", "put n 1", *script))
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        out = res.stdout.decode().splitlines()[2:]
        return [(line.split(" ", 1)[0], json.loads(line.split(" ", 1)[1])) for line in out]

    def test_save_to_a_named_queue_leaves_the_agent_unset(self):
        [(queue, pushed)] = self.saves("save routing")
        self.assertEqual(queue, "routing")
        self.assertIsNone(pushed["agent"])
        self.assertEqual(pushed["metadata"], {"category": "elasticsearch", "name": "snapshot"})
        self.assertEqual(pushed["payload"], {"n": 1})
        self.assertRegex(pushed["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")

    def test_save_without_a_queue_goes_to_metrics_with_the_agent(self):
        [(queue, pushed)] = self.saves("save")
        self.assertEqual(queue, "metrics")
        self.assertEqual(pushed["agent"], {})

    def test_savelog_goes_to_logging_with_the_agent(self):
        [(first, _), (queue, pushed)] = self.saves("save elsewhere", "savelog")
        self.assertEqual((first, queue), ("elsewhere", "logging"))
        self.assertEqual(pushed["agent"], {})


if __name__ == "__main__":
    unittest.main()

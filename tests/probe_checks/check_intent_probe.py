#!/usr/bin/env python3
"""intent_probe: where the JSON of an intent answer is found (a ```json fence
wins over <JSON> tags; each reaches from its first opening to its last
closing marker)."""
import unittest

from check_probes import ProbeCase, Row, table

FENCE = 'Sure.\n```json\n{"intent":"a"}\n```\n'
TAGS = 'Here:\n<JSON>\n{"intent":"b"}\n</JSON> done'
BOTH = '<JSON>{"intent":"tag"}</JSON>\n```json\n{"intent":"fence"}\n```'
NESTED = '```json\n{"x":1}\n```\ntext\n```json\n{"y":2}\n```'
TWO_TAGS = '<JSON>{"a":1}</JSON> and <JSON>{"b":2}</JSON>'
LONG_FENCE = '````json {"z":3} ````'


@table([
    Row("fence_only", ["extract", "{tmp}/fence"], out='{"intent":"a"}'),
    Row("tags_only", ["extract", "{tmp}/tags"], out='{"intent":"b"}'),
    Row("both_fence_wins", ["extract", "{tmp}/both"], out='{"intent":"fence"}'),
    # Greedy: from the first fence's "json" to the last closing fence.
    Row("nested_fences", ["extract", "{tmp}/nested"], out='{"x":1}\n```\ntext\n```json\n{"y":2}'),
    Row("two_tag_pairs", ["extract", "{tmp}/twotags"], out='{"a":1}</JSON> and <JSON>{"b":2}'),
    # The greedy middle leaves exactly three backticks to the closing group.
    Row("four_backticks", ["extract", "{tmp}/longfence"], out='{"z":3} `'),
    Row("none", ["extract", "{tmp}/none"], out=""),
    Row("fence_without_json_word", ["extract", "{tmp}/plainfence"], out=""),
    Row("missing_file", ["extract", "{tmp}/absent"], code=1, re=r"\S"),
    Row("usage", ["extract"], code=2),
])
class IntentProbe(ProbeCase):
    probe = "intent_probe"
    fixtures = {"fence": FENCE, "tags": TAGS, "both": BOTH, "nested": NESTED, "twotags": TWO_TAGS,
                "longfence": LONG_FENCE, "none": "no markers here {\"a\":1}", "plainfence": "```\n{}\n```"}


if __name__ == "__main__":
    unittest.main()

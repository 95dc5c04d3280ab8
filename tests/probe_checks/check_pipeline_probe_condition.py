#!/usr/bin/env python3
"""pipeline_probe condition: a condition tree built from the argument and
checked against the JSON object on stdin; prints the result and the
condition's text, or a construction error with exit code 1.
"""
import json
import unittest

from check_probes import ProbeCase, Row, table


def result(value, text):
    return json.dumps({"result": value, "string": text}, separators=(",", ":"))


def case(name, tree, values, value, text):
    return Row(name, ["condition", tree], values, out=result(value, text))


EQ5 = '{"equals":{"a":"5"}}'
EQ3 = '{"equals":{"a":3}}'
RANGE = '{"range":{"n.gte":10,"n.lt":20}}'
IN = '{"in":{"code":[200,201]}}'
PRIVATE = '{"network":{"ip":"private"}}'


@table([
    case("text_5_matches_int_5", EQ5, '{"a":5}', True, "equals: map[a:5]"),
    case("text_5_matches_text_5_0", EQ5, '{"a":"5.0"}', True, "equals: map[a:5]"),
    case("int_3_matches_float_3_0", EQ3, '{"a":3.0}', True, "equals: map[a:3]"),
    case("int_3_refuses_text_3", EQ3, '{"a":"3"}', False, "equals: map[a:3]"),
    case("range_holds_at_lower_bound", RANGE, '{"n":10}', True, "range: map[n:{gte:10 lt:20}]"),
    case("range_holds_inside", RANGE, '{"n":19.5}', True, "range: map[n:{gte:10 lt:20}]"),
    case("range_fails_at_upper_bound", RANGE, '{"n":20}', False, "range: map[n:{gte:10 lt:20}]"),
    case("in_holds_for_float", IN, '{"code":200.0}', True, "in: code [200 201]"),
    case("in_fails_for_text", IN, '{"code":"200"}', False, "in: code [200 201]"),
    case("private_ipv4", PRIVATE, '{"ip":"192.168.1.1"}', True, "network:(ip:private)"),
    case("private_ipv6", PRIVATE, '{"ip":"fd12::1"}', True, "network:(ip:private)"),
    case("public_is_not_private", PRIVATE, '{"ip":"8.8.8.8"}', False, "network:(ip:private)"),
    case("broadcast_is_not_public", '{"network":{"ip":"public"}}', '{"ip":"255.255.255.255"}', False,
         "network:(ip:public)"),
    case("equals_wins_over_contains", '{"equals":{"a":1},"contains":{"a":"x"}}', '{"a":1}', True,
         "equals: map[a:1]"),
    case("dotted_field_path", '{"prefix":{"req.path":"/api"}}', '{"req":{"path":"/api/v1"}}', True,
         "field: req.path prefix: /api"),
    Row("debug_mode_keeps_stdout_clean", ["condition", EQ3, "--debug"], '{"a":4}',
        out=result(False, "equals: map[a:3]")),
    Row("not_of_nothing", ["condition", '{"not":{}}'], "{}", out="missing or invalid condition", code=1),
    Row("no_known_key", ["condition", '{"when":{}}'], "{}", out="missing or invalid condition", code=1),
    Row("unknown_range_operator", ["condition", '{"range":{"n.ge":1}}'], "{}",
        out="unexpected range operator ge", code=1),
    Row("length_check_in_debug_mode_raises", ["condition", '{"length":{"l":0}}', "--debug"], '{"l":[]}',
        out="field [l] not supported to get length, value: []", code=1),
    Row("missing_tree_argument", ["condition"], "{}", re="^usage:", code=2),
    Row("unknown_flag", ["condition", EQ3, "--verbose"], "{}", re="^usage:", code=2),
])
class PipelineProbeCondition(ProbeCase):
    probe = "pipeline_probe"


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""pipeline_probe run and equals: chains of test processors over a pipeline
context, and the comparison of pipeline definitions."""
import json
import unittest

from check_probes import ProbeCase, Row, run_probe, table

BASE = """name: ingest
auto_start: true
keep_running: false
retry_delay_in_ms: 100
logging: {enabled: false}
processor:
  - set: {key: a, value: 1}
"""

FIXTURES = {
    "example.yml": """name: demo
processor:
  - set: {key: a, value: 1, when: {equals: {missing: "x"}}}
  - set: {key: b, value: two}
  - panic: {message: boom}
  - set: {key: c, value: 3}
""",
    "two_keys.yml": "processor:\n  - set: {key: a, value: 1}\n    stray: 1\n",
    "fails.yml": """processor:
  - set: {key: a, value: 1}
  - fail: {message: refused}
  - set: {key: b, value: 2}
""",
    "when_true_fails.yml": """processor:
  - set: {key: kind, value: doc}
  - fail: {message: ignored, when: {equals: {kind: doc}}}
  - set: {key: after, value: true}
""",
    "cancel.yml": """processor:
  - set: {key: a, value: 1}
  - sleep: {ms: 1}
  - cancel: {}
  - set: {key: b, value: 2}
""",
    "finish.yml": """processor:
  - finish: {}
  - set: {key: b, value: 2}
""",
    "if_then_else.yml": """processor:
  - set: {key: num, value: 5}
  - if: {range: {num.gte: 3}}
    then: [{set: {key: big, value: true}}, {fail: {message: hidden}}]
    else: {set: {key: small, value: true}}
  - if: {exists: [nowhere]}
    then: {set: {key: never, value: true}}
  - if: {exists: [nowhere]}
    then: {set: {key: never, value: true}}
    else: {set: {key: otherwise, value: true}}
""",
    "bad_condition.yml": "processor:\n  - set: {key: a, value: 1, when: {not: {}}}\n",
    "bad_if.yml": "processor:\n  - if: {equals: {a: 1}}\n    then: {nope: {}}\n",
    "if_without_then.yml": "processor:\n  - if: {exists: [a]}\n",
    "unknown.yml": "processor:\n  - nope: {}\n",
    "empty.yml": "name: nothing\n",
    "base.yml": BASE,
    "same_but_node_settings.yml": BASE + "singleton: true\nmax_running_in_ms: 5\nlabels: {team: x}\n",
    "enabled_false.yml": BASE + "enabled: false\n",
    "enabled_true.yml": BASE + "enabled: true\n",
    "other_processor.yml": BASE.replace("value: 1", "value: 2"),
    "other_name.yml": BASE.replace("ingest", "index"),
    "no_processors.yml": BASE.split("processor:")[0],
    "dag_all.yml": """processor:
  - dag:
      parallel:
        - sleep: {ms: 300, key: a}
        - sleep: {ms: 100, key: b}
      join:
        - set: {key: c, value: 1}
""",
    "dag_first_win.yml": """processor:
  - dag:
      mode: first_win
      parallel:
        - sleep: {ms: 1500, key: a}
        - sleep: {ms: 1, key: b}
      join:
        - set: {key: c, value: 1}
""",
    "dag_empty.yml": "processor:\n  - dag: {parallel: []}\n",
    "dag_join_unknown_empty.yml": "processor:\n  - dag:\n      parallel: [{set: {key: a, value: 1}}]\n"
                                  "      join:\n        - nosuch: {}\n",
    "dag_join_unknown.yml": "processor:\n  - dag:\n      parallel: [{set: {key: a, value: 1}}]\n"
                            "      join:\n        - nosuch: {a: 1}\n",
    "dag_join_empty_settings.yml": "processor:\n  - dag:\n      parallel: [{set: {key: a, value: 1}}]\n"
                                   "      join:\n        - set: {}\n",
    "sync_ok.yml": "name: job\nprocessor:\n  - set: {key: a, value: 1}\n  - fail: {message: refused}\n",
}


def run(name, **want):
    return Row(name, ["run", "{tmp}/%s.yml" % name], json=want)


@table([
    run("example", state="FAILED", flow=["when", "set-skipped", "set", "panic"], error=None, errors=[],
        exit="internal error on pipeline:when, set, panic, set, boom", data={"b": "two"}),
    Row("two_keys", ["run", "{tmp}/two_keys.yml"],
        out="each processor must have exactly one action, but found 2 actions (set,stray)", code=1),
    run("fails", state="STARTED", flow=["set", "fail"], error="refused", errors=[], exit=None, data={"a": 1}),
    run("when_true_fails", state="STARTED", flow=["set", "when", "fail", "set"], error=None,
        data={"kind": "doc", "after": True}),
    run("cancel", state="STARTED", flow=["set", "sleep", "cancel", "canceled"], error=None, data={"a": 1}),
    run("finish", state="FINISHED", flow=["finish", "skipped"], error=None, data={}),
    run("if_then_else", state="STARTED", error=None,
        flow=["set", "if", "then", "set", "fail", "if", "if", "else", "set"],
        data={"num": 5, "big": True, "otherwise": True}),
    Row("bad_condition", ["run", "{tmp}/bad_condition.yml"], out="missing or invalid condition", code=1),
    Row("bad_if", ["run", "{tmp}/bad_if.yml"],
        re=r"^failed to make if/then/else processor: the processor nope does not exist\. valid processors: ", code=1),
    Row("if_without_then", ["run", "{tmp}/if_without_then.yml"],
        out="failed to make if/then/else processor: missing required field accessing 'then'", code=1),
    Row("unknown", ["run", "{tmp}/unknown.yml"],
        re=r"^the processor nope does not exist\. valid processors: .*\bset\b", code=1),
    Row("empty", ["run", "{tmp}/empty.yml"], out="invalid processor config", code=1),
    Row("equals_node_settings_ignored", ["equals", "{tmp}/base.yml", "{tmp}/same_but_node_settings.yml"], out="true"),
    Row("equals_enabled_unset", ["equals", "{tmp}/base.yml", "{tmp}/enabled_false.yml"], out="true"),
    Row("equals_enabled_differs", ["equals", "{tmp}/enabled_true.yml", "{tmp}/enabled_false.yml"], out="false"),
    Row("equals_processor_differs", ["equals", "{tmp}/base.yml", "{tmp}/other_processor.yml"], out="false"),
    Row("equals_name_differs", ["equals", "{tmp}/base.yml", "{tmp}/other_name.yml"], out="false"),
    Row("equals_one_without_processors", ["equals", "{tmp}/base.yml", "{tmp}/no_processors.yml"], out="false"),
    Row("equals_both_without_processors", ["equals", "{tmp}/no_processors.yml", "{tmp}/no_processors.yml"],
        out="true"),
    run("dag_all", state="STARTED", flow=["dag"], error=None, data={"a": True, "b": True, "c": 1}),
    Row("dag_empty", ["run", "{tmp}/dag_empty.yml"], out="parallel is not set", code=1),
    Row("dag_join_unknown_empty", ["run", "{tmp}/dag_join_unknown_empty.yml"],
        re=r"^the processor nosuch does not exist\. valid processors: .*\bset\b", code=1),
    Row("dag_join_unknown", ["run", "{tmp}/dag_join_unknown.yml"],
        re=r"^the processor nosuch does not exist\. valid processors: .*\bset\b", code=1),
    run("dag_join_empty_settings", state="STARTED", flow=["dag"], error=None),
    Row("sync_no_processors", ["run", "{tmp}/empty.yml", "--sync"],
        json={"state": "FINISHED", "flow": [], "data": {}},
        re=r'"error":"pipeline \[nothing\]\[[0-9a-v]+\] failed to create processor: invalid processor config"'),
    Row("sync_processor_fails", ["run", "{tmp}/sync_ok.yml", "--sync"],
        json={"state": "STARTED", "flow": ["set", "fail"], "data": {"a": 1}},
        re=r'"error":"pipeline \[job\]\[[0-9a-v]+\] processor failed: refused"'),
    Row("usage_bad_flag", ["run", "{tmp}/empty.yml", "--async"], code=2),
    Row("usage_no_mode", [], code=2),
    Row("usage_equals_one_file", ["equals", "{tmp}/base.yml"], code=2),
])
class PipelineProbe(ProbeCase):
    probe = "pipeline_probe"
    fixtures = FIXTURES

    def run_json(self, *args):
        res = run_probe(self.probe, [self.subst(a) for a in args], cwd=self.tmp)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        return json.loads(res.stdout)

    def test_dag_waits_for_every_branch(self):
        got = self.run_json("run", "{tmp}/dag_all.yml")
        self.assertGreaterEqual(got["elapsed_ms"], 300, got)

    def test_dag_first_win_returns_after_the_faster_branch(self):
        got = self.run_json("run", "{tmp}/dag_first_win.yml")
        self.assertLess(got["elapsed_ms"], 1500, got)
        self.assertIs(got["data"]["b"], True, got)
        self.assertEqual(got["data"]["c"], 1, got)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""queue_probe: configured queues, registrations and the local file of
queue configurations with its backup."""
import json
import os
import unittest

from check_probes import ProbeCase, Row, run_probe, table


@table([
    Row("usage_without_command", ["--data", "{tmp}/u"], code=2),
    Row("usage_unknown_command", ["--data", "{tmp}/u", "list"], code=2),
    Row("usage_register_without_name", ["--data", "{tmp}/u", "register"], code=2),
    Row("usage_without_data", ["show"], code=2),
    Row("unreadable_section_raised", ["--data", "{tmp}/bad", "--config", "{tmp}/strict.yml", "init"],
        re=r"can not convert 'string' into 'object' accessing 'queue'", code=1),
    Row("unreadable_section_tolerated", ["--data", "{tmp}/bad", "--config", "{tmp}/lenient.yml", "init"], out=""),
])
class QueueProbe(ProbeCase):
    probe = "queue_probe"
    fixtures = {
        "one.yml": "queue:\n  - name: orders\n",
        "two.yml": "queue:\n  - name: orders\n  - id: m-1\n    name: mails\n    type: kafka\n"
                   "    label:\n      team: ops\n",
        "strict.yml": "configs:\n  panic_on_config_error: true\nqueue: nope\n",
        "lenient.yml": "queue: nope\n",
    }

    def run_json(self, data, *args):
        r = run_probe(self.probe, ["--data", os.path.join(self.tmp, data)] + list(args), cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout)

    def read(self, data, name):
        with open(os.path.join(self.tmp, data, "queue", name)) as f:
            return f.read()

    def test_entry_with_only_a_name(self):
        got = self.run_json("one", "--config", os.path.join(self.tmp, "one.yml"), "init")
        self.assertEqual(list(got), ["orders"])
        member = got["orders"]
        self.assertEqual((member["id"], member["name"], member["source"]), ("orders", "orders", "file"))
        self.assertTrue(member["created"])
        self.assertNotIn("type", member)
        self.assertEqual(json.loads(self.read("one", "configs")), got)
        self.assertNotIn("\n", self.read("one", "configs").strip())

    def test_configured_entries_keep_their_members(self):
        got = self.run_json("two", "--config", os.path.join(self.tmp, "two.yml"), "init")
        self.assertEqual(sorted(got), ["mails", "orders"])
        mails = got["mails"]
        self.assertEqual((mails["id"], mails["type"], mails["source"], mails["label"]),
                         ("m-1", "kafka", "file", {"team": "ops"}))

    def test_register_and_backup(self):
        first = self.run_json("reg", "--config", os.path.join(self.tmp, "one.yml"), "init")
        first_text = self.read("reg", "configs")
        got = self.run_json("reg", "register", "extra")
        self.assertEqual(got["extra"]["type"], "disk")
        self.assertEqual(got["extra"]["name"], "extra")
        self.assertEqual(self.read("reg", "configs.bak"), first_text)
        self.assertEqual(json.loads(self.read("reg", "configs.bak")), first)
        both = self.run_json("reg", "--config", os.path.join(self.tmp, "one.yml"), "register", "k", "kafka")
        self.assertEqual(sorted(both), ["k", "orders"])
        self.assertEqual(both["k"]["type"], "kafka")
        self.assertEqual(self.run_json("reg", "show"), both)


if __name__ == "__main__":
    unittest.main()

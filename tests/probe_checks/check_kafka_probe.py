#!/usr/bin/env python3
"""kafka_probe: the librdkafka properties of the Kafka queue's clients, and
one push, fetch and commit round against librdkafka's mock cluster."""
import json
import unittest

from check_probes import ProbeCase, Row, run_probe, table

SCRAM_512 = "username: u\npassword: s3cret\ntls: false\nmechanism: SCRAM-SHA-512\n"
LOWER_SCRAM = "username: u\npassword: s3cret\nmechanism: scram-sha-256\n"
NO_USER = "tls: true\npassword: s3cret\nmechanism: SCRAM-SHA-512\n"
TLS_WARNING = "kafka_queue: tls is ignored without username, connecting in plaintext"


@table([
    Row("usage_without_command", [], code=2),
    Row("usage_unknown_command", ["list"], code=2),
    Row("usage_unknown_kind", ["settings", "broker"], code=2),
    Row("usage_consumer_without_names", ["settings", "consumer", "q1"], code=2),
    Row("usage_mock_without_group", ["mock", "q1", "5"], code=2),
    Row("usage_mock_bad_count", ["mock", "q1", "many", "g"], code=2),
    Row("scram_512_in_plaintext", ["settings", "admin"], stdin=SCRAM_512,
        json={"security.protocol": "SASL_PLAINTEXT", "sasl.mechanisms": "SCRAM-SHA-512",
              "sasl.username": "u", "sasl.password": "******"}),
    Row("lower_case_mechanism_is_plain", ["settings", "topic"], stdin=LOWER_SCRAM,
        json={"security.protocol": "SASL_SSL", "sasl.mechanisms": "PLAIN"}),
    Row("compression_off_sends_uncompressed", ["settings", "producer"], stdin="compression: false\n",
        json={"compression.codec": "none"}),
    Row("section_under_its_key", ["settings", "producer"],
        stdin="kafka_queue:\n  max_buffered_records: 7\n",
        json={"queue.buffering.max.messages": "7"}),
    Row("unreadable_section", ["settings", "admin"], stdin="num_of_partition: lots\n",
        out="can not convert 'string' into 'int' accessing 'num_of_partition' (source:'stdin')", code=1),
])
class KafkaProbe(ProbeCase):
    probe = "kafka_probe"

    def settings(self, kind, stdin, *names):
        r = run_probe(self.probe, ["settings", kind] + list(names), stdin)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout), r.stderr.decode()

    def test_secret_is_never_printed(self):
        got, err = self.settings("consumer", SCRAM_512, "q1", "g", "n")
        self.assertNotIn("s3cret", json.dumps(got) + err)

    def test_no_username_no_security_and_the_warning_once(self):
        got, err = self.settings("admin", NO_USER)
        for key in ("security.protocol", "sasl.mechanisms", "sasl.username", "sasl.password"):
            self.assertNotIn(key, got)
        self.assertEqual(err.count(TLS_WARNING), 1, err)
        _, err = self.settings("admin", "tls: false\n")
        self.assertEqual(err.count(TLS_WARNING), 0, err)

    def test_consumer_carries_its_identity_and_group(self):
        got, _ = self.settings("consumer", "", "q1", "g", "n")
        # NewConsumerConfig's identifier: MD5 of "q1_g_n".
        self.assertEqual(got["group.instance.id"], "bbce36cdf44d5e66d211a07f8b13a94a")
        self.assertEqual(got["group.id"], "g_q1")
        self.assertEqual(got["enable.auto.commit"], "false")
        self.assertEqual(got["auto.offset.reset"], "earliest")
        self.assertEqual(list(got), sorted(got))

    def test_mock_round_trip(self):
        r = run_probe(self.probe, ["mock", "q1", "50", "g"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        got = json.loads(r.stdout)
        want = {"topic": "q1", "group": "g_q1", "depth": 50, "latest": "0,50,0", "first": "0,0,0",
                "last_next": "0,50,0", "committed": "0,50,0"}
        for key, value in want.items():
            self.assertEqual(got[key], value, key)
        self.assertTrue(got["second_node_error"].startswith(
            "allocate consumer failed, consumer is already acquired by another node, key:g_q1 err: "),
            got["second_node_error"])

    def test_mock_empty_queue(self):
        r = run_probe(self.probe, ["mock", "empty", "0", "g"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        got = json.loads(r.stdout)
        self.assertEqual((got["depth"], got["latest"], got["committed"]), (0, "0,0,0", "0,0,0"))


if __name__ == "__main__":
    unittest.main()

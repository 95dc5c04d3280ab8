#!/usr/bin/env python3
"""credential_probe: stored credentials encoded and decoded with the key store
at $KEYSTORE_PATH.

Every run is its own process; a class's runs share one key store below the
class's temporary directory, so decoding in a later run reads the secret
that the first encoding stored.
"""
import json
import os
import unittest

from check_probes import ProbeCase, Row, probe_path, run_probe, table

BASIC = {"name": "prod", "type": "basic_auth", "payload": {"basic_auth": {"username": "elastic", "password": "abc"}}}


def row(*args, **kwargs):
    """A table row run with the class's key store."""
    return Row(*args, env={"KEYSTORE_PATH": "{tmp}"}, **kwargs)


def cred(**changes):
    c = json.loads(json.dumps(BASIC))
    c.update(changes)
    return json.dumps(c)


@table([
    row("unknown_type", ["encode"], cred(type="oauth", payload={"oauth": {"password": "p"}}),
        out="unkonow credential type [oauth]", code=1),
    row("validate_runs_first", ["encode"], cred(name=""), out="credential name must not be empty", code=1),
    row("payload_entry_must_be_a_map", ["encode"], cred(payload={"basic_auth": "x"}),
        out="wrong credential parameters for type [basic_auth], expect a map", code=1),
    row("empty_password", ["encode"], cred(payload={"basic_auth": {"username": "u", "password": ""}}),
        out="credential parameters password can not be empty", code=1),
    row("empty_salt", ["decode"], cred(encrypt={"type": "AES", "params": {"salt": ""}}),
        out="credential encrypt parameters salt can not be empty", code=1),
    row("decode_unknown_type", ["decode"], cred(type="oauth"), out="unkonow credential type [oauth]", code=1),
    row("bad_json", ["encode"], "{", out="unexpected end of JSON input", code=1),
    row("usage_no_operation", [], "", code=2),
    row("usage_unknown_operation", ["check"], "", code=2),
])
class CredentialProbeErrors(ProbeCase):
    probe = "credential_probe"


class CredentialProbe(ProbeCase):
    probe = "credential_probe"

    def run_ok(self, op, stdin):
        res = run_probe(self.probe, [op], stdin, {"KEYSTORE_PATH": self.tmp})
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        return json.loads(res.stdout)

    def secrets(self):
        if not os.access(probe_path("keystore_probe"), os.X_OK):
            self.skipTest("keystore_probe is not built")
        res = run_probe("keystore_probe", ["list"], env={"KEYSTORE_PATH": self.tmp})
        self.assertEqual(res.returncode, 0, res.stdout)
        return res.stdout.decode().split()

    def test_encodings_differ_and_decode_in_later_processes(self):
        self.assertNotIn("credential_secret", self.secrets())
        first = self.run_ok("encode", cred())
        self.assertIn("credential_secret", self.secrets())
        second = self.run_ok("encode", cred())

        for c in (first, second):
            self.assertEqual(c["encrypt"]["type"], "AES")
            self.assertEqual(list(c["encrypt"]["params"]), ["salt"])
            self.assertEqual(len(c["encrypt"]["params"]["salt"]), 24)
            # 3 bytes of ciphertext and 16 of tag, in hex.
            self.assertRegex(c["payload"]["basic_auth"]["password"], "^[0-9a-f]{38}$")
            self.assertEqual(c["payload"]["basic_auth"]["username"], "elastic")
        self.assertNotEqual(first["encrypt"]["params"]["salt"], second["encrypt"]["params"]["salt"])
        self.assertNotEqual(first["payload"]["basic_auth"]["password"], second["payload"]["basic_auth"]["password"])

        for c in (first, second):
            self.assertEqual(self.run_ok("decode", json.dumps(c)), {"username": "elastic", "password": "abc"})
        # An encoded credential encoded again stays as it was.
        self.assertEqual(self.run_ok("encode", json.dumps(first)), first)


if __name__ == "__main__":
    unittest.main()

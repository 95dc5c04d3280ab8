#!/usr/bin/env python3
"""Drives every probe binary from the outside and checks its stdout and exit code.

The probes directory comes from $RUVO_PROBES (default build/tests/probes,
relative to the working directory). A probe that is not built is skipped.

Each probe has one test class built from a table of rows. A row gives the
arguments, the standard input, the environment additions, the exit code and
one of: the exact stdout (`out`, compared without the final newline), a regex
searched in stdout (`re`), or a JSON object whose members must be present in
the printed JSON object with equal values (`json`). A row marked `xfail`
states what the probe should print but does not yet: it runs as an expected
failure, so it turns into an "unexpected success" once the probe is fixed.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROBES = os.environ.get("RUVO_PROBES", "build/tests/probes")
TIMEOUT = 60
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
YAML_TESTDATA = os.path.join(ROOT, "framework", "lib", "cfgtree", "yaml", "testdata")
SYSTEM_DEFAULTS = os.path.join(ROOT, "framework", "core", "config", "testdata", "system_config_defaults.json")


# The build tree and the stand-in object store installed under it.
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(PROBES)))
S3RVER = os.path.join(BUILD, "npm", "s3rver", "node_modules", ".bin", "s3rver")

# A peer that scripts/install-deps.sh installs fails a check under CI=true
# instead of skipping it (tests/e2e/peer_skip.py); appended so that it never
# shadows the other helper modules named "harness".
sys.path.append(os.path.join(ROOT, "tests", "e2e"))
import peer_skip  # noqa: E402,F401


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe_path(name):
    return os.path.join(PROBES, name)


class ProbeTimeout(AssertionError):
    """A probe that outlived its time: a failure that shows what it printed."""


def run_probe(name, args, stdin=b"", env=None, cwd=None, timeout=TIMEOUT):
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    if isinstance(stdin, str):
        stdin = stdin.encode()
    try:
        return subprocess.run([os.path.abspath(probe_path(name))] + list(args), input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                              cwd=cwd, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        said = lambda b: (b or b"").decode("utf-8", "replace")
        raise ProbeTimeout("%s %s: killed after %ss\nstdout:\n%s\nstderr:\n%s" %
                           (name, " ".join(args), timeout, said(e.stdout), said(e.stderr))) from None


def same(a, b):
    """JSON equality that tells true from 1 (Python's == does not)."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


class Row:
    def __init__(self, name, args, stdin="", out=None, re=None, json=None, code=0, env=None,
                 xfail=False):
        self.name = name
        self.args = args
        self.stdin = stdin
        self.out = out
        self.re = re
        self.json = json
        self.code = code
        self.env = env
        self.xfail = xfail


class ProbeCase(unittest.TestCase):
    probe = None
    # Per class: a fresh temporary directory; "{tmp}" in args and env values
    # is replaced by it. `fixtures` maps relative paths to file contents.
    fixtures = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="probe_checks_")
        for rel, content in cls.fixtures.items():
            path = os.path.join(cls.tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(content)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        if not os.access(probe_path(self.probe), os.X_OK):
            self.skipTest(self.probe + " is not built in " + PROBES)

    def subst(self, text):
        return text.replace("{tmp}", self.tmp).replace("{root}", ROOT)

    def check_row(self, row):
        args = [self.subst(a) for a in row.args]
        env = {k: None if v is None else self.subst(v) for k, v in (row.env or {}).items()}
        stdin = row.stdin() if callable(row.stdin) else row.stdin
        res = run_probe(self.probe, args, stdin, env, cwd=self.tmp)
        stdout = res.stdout.decode("utf-8", "replace")
        where = "%s %r\nstdout: %s\nstderr: %s" % (self.probe, args, stdout,
                                                   res.stderr.decode("utf-8", "replace"))
        self.assertEqual(res.returncode, row.code, "exit code of " + where)
        if row.out is not None:
            got = stdout[:-1] if stdout.endswith("\n") else stdout
            self.assertEqual(got, row.out, where)
        if row.re is not None:
            self.assertRegex(stdout, row.re, where)
        if row.json is not None:
            got = json.loads(stdout)
            for key, want in row.json.items():
                self.assertIn(key, got, where)
                self.assertTrue(same(got[key], want), "member %r: got %r, want %r; %s"
                                % (key, got[key], want, where))


def table(rows):
    """Class decorator: one test method per row, named after the row."""

    def add(cls):
        for row in rows:
            def test(self, row=row):
                self.check_row(row)
            if row.xfail:
                test = unittest.expectedFailure(test)
            name = "test_" + re.sub(r"\W+", "_", row.name).strip("_")
            assert not hasattr(cls, name), name
            setattr(cls, name, test)
        return cls

    return add


# ---------------------------------------------------------------- json_probe

@table([
    Row("escapes_order_big_int",
        [], '{"b":1,"a":"<x>&","id":9007199254740993,"u":"\\u2028"}\n',
        out='{"a":"\\u003cx\\u003e\\u0026","b":1,"id":9007199254740993,"u":"\\u2028"}'),
    # Every line after the first starts with one blank of prefix plus one per
    # level, so the closing brace has one blank before it.
    Row("indent_closing_brace_prefixed", ["--indent"], '{"a":1}', out='{\n  "a": 1\n }'),
    Row("indent_null_is_empty", ["--indent"], "null", out=""),
    Row("trailing_data", [], '{"a":1} x\n',
        out="invalid character 'x' after top-level value", code=1),
    Row("truncated", [], '{"a":', out="unexpected end of JSON input", code=1),
    Row("bad_start", [], 'x', out="invalid character 'x' looking for beginning of value", code=1),
])
class JsonProbe(ProbeCase):
    probe = "json_probe"


# -------------------------------------------------------------- mapstr_probe

@table([
    Row("put_through_string", ["Put", "a.b", "1"], '{"a":"s"}',
        out='{"a":"s"}\nkey=a: expected map but type is string', code=1),
    Row("get_through_string", ["GetValue", "a.b"], '{"a":"s"}',
        out='null\nkey=a: expected map but type is string', code=1),
    Row("put_nested", ["Put", "a.b", '{"c":2}'], '{"a":{"x":1}}',
        out='{"a":{"b":{"c":2},"x":1}}'),
    Row("haskey", ["HasKey", "a.b"], '{"a":{"b":1}}', out="true"),
    Row("haskey_missing", ["HasKey", "a.c"], '{"a":{"b":1}}', out="false"),
    Row("flatten", ["Flatten", "x"], '{"a":{"b":1,"c":{"d":2}}}', out='{"a.b":1,"a.c.d":2}'),
    Row("flatten_drops_empty_map_keeps_list", ["Flatten", "x"], '{"a":{"b":1,"c":{}},"d":[1]}',
        out='{"a.b":1,"d":[1]}'),
    Row("put_creates_levels", ["Put", "a.b.c", "1"], "{}", out='{"a":{"b":{"c":1}}}'),
    Row("get_nested", ["GetValue", "a.b.c"], '{"a":{"b":{"c":1}}}', out="1"),
    Row("get_missing_leaf", ["GetValue", "a.x"], '{"a":{"b":{"c":1}}}',
        out="null\nkey=a.x: key not found", code=1),
    Row("get_missing_level", ["GetValue", "x.y"], "{}", out="null\nkey=x: key not found", code=1),
    Row("haskey_in_empty_level", ["HasKey", "a.b"], '{"a":{}}', out="false"),
    Row("haskey_missing_level", ["HasKey", "a.b"], "{}", out="false\nkey=a: key not found", code=1),
    Row("delete_missing", ["Delete", "x"], "{}", out="{}\nkey=x: key not found", code=1),
    Row("literal_dotted_key_wins", ["GetValue", "a.b"], '{"a.b":5,"a":{"b":1}}', out="5"),
    Row("put_overwrites_literal_dotted_key", ["Put", "a.b", "7"], '{"a.b":5,"a":{"b":1}}',
        out='{"a":{"b":1},"a.b":7}'),
    Row("get_list_item", ["GetValue", "items.0"], '{"items":["p","q"]}', out='"p"'),
    Row("put_list_item_leaves_list", ["Put", "items.0", '"z"'], '{"items":["p","q"]}',
        out='{"items":["p","q"]}'),
    Row("clone_list_becomes_map", ["Clone", "x"], '{"a":[1,2],"b":null}',
        out='{"a":{"0":1,"1":2},"b":null}'),
])
class MapstrProbe(ProbeCase):
    probe = "mapstr_probe"


# ------------------------------------------------------------- version_probe

@table([
    Row("zero_prefixed", ["7.01.2", "7.0.0"],
        out='illegal zero-prefixed version component "01" in "7.01.2"', code=1),
    Row("prerelease_numeric_order", ["1.0.0-alpha.10", "1.0.0-alpha.9"],
        json={"compare": 1, "less_than": False, "at_least": True}),
    Row("leading_v_and_blanks", ["v7.10.2", " 7.10.2 "],
        json={"compare": 0, "a": {"build_metadata": "", "components": [7, 10, 2], "major": 7, "minor": 10,
                                  "patch": 2, "pre_release": "", "version": "7.10.2"}}),
    Row("compare_with_snapshot_text", ["7.10.0", "7.10.0_SNAPSHOT"],
        out='could not parse pre-release/metadata (_SNAPSHOT) in version "7.10.0_SNAPSHOT"', code=1),
    Row("two_components", ["7.10", "1.0.0"], out='illegal version string "7.10"', code=1),
    Row("four_components", ["7.10.2.1", "1.0.0"], out='illegal version string "7.10.2.1"', code=1),
    Row("zero_prefixed_prerelease", ["1.2.3-01", "1.0.0"],
        out='illegal zero-prefixed version component "01" in "1.2.3-01"', code=1),
    Row("alnum_prerelease_with_zero", ["1.2.3-0a", "1.0.0"], json={"compare": 1}),
    Row("lone_dash", ["1.2.3-", "1.0.0"],
        out='could not parse pre-release/metadata (-) in version "1.2.3-"', code=1),
    Row("component_out_of_range", ["1.2.99999999999999999999", "1.0.0"],
        re=r'^illegal non-numeric version component "99999999999999999999" in "1\.2\.99999999999999999999": ',
        code=1),
    Row("prerelease_below_release", ["1.2.3-alpha", "1.2.3"], json={"compare": -1, "less_than": True}),
    Row("prerelease_numbers", ["1.2.3-alpha.1", "1.2.3-alpha.2"], json={"compare": -1}),
    Row("fewer_identifiers_lower", ["1.2.3-alpha", "1.2.3-alpha.1"], json={"compare": -1}),
    Row("build_metadata_ignored", ["1.2.3+a", "1.2.3+b"], json={"compare": 0}),
    Row("snapshot_stripped", ["7.10.0_SNAPSHOT", "7.10.0"],
        json={"compare": 0, "a": {"build_metadata": "", "components": [7, 10, 0], "major": 7,
                                  "minor": 10, "patch": 0, "pre_release": "",
                                  "version": "7.10.0"}}),
])
class VersionProbe(ProbeCase):
    probe = "version_probe"


# ---------------------------------------------------------------- cron_probe

UTC = {"TZ": "UTC"}


@table([
    Row("friday_13th", ["0 0 0 13 * FRI", "2025-01-01T00:00:00Z", "2"], env=UTC,
        out="2025-06-13T00:00:00Z\n2026-02-13T00:00:00Z"),
    Row("feb_31_never", ["0 0 0 31 2 *", "2025-01-01T00:00:00Z", "2"], env=UTC, out=""),
    Row("smaller_fields_reset", ["0 0 * 1 * *", "2025-01-15T10:45:00Z", "3"], env=UTC,
        out="2025-02-01T00:00:00Z\n2025-02-01T01:00:00Z\n2025-02-01T02:00:00Z"),
    Row("every_15_minutes", ["0 */15 * * * *", "2025-01-01T00:07:00Z", "3"], env=UTC,
        out="2025-01-01T00:15:00Z\n2025-01-01T00:30:00Z\n2025-01-01T00:45:00Z"),
    Row("feb_29", ["0 0 0 29 2 *", "2025-01-01T00:00:00Z", "2"], env=UTC,
        out="2028-02-29T00:00:00Z\n2032-02-29T00:00:00Z"),
    Row("cron_tz_utc_under_tokyo", ["CRON_TZ=UTC 0 0 0 * * *", "2025-01-01T00:00:00Z", "2"],
        env={"TZ": "Asia/Tokyo"}, out="2025-01-02T09:00:00+09:00\n2025-01-03T09:00:00+09:00"),
    Row("tokyo_local_midnight", ["0 0 0 * * *", "2025-01-01T00:00:00Z", "2"],
        env={"TZ": "Asia/Tokyo"}, out="2025-01-02T00:00:00+09:00\n2025-01-03T00:00:00+09:00"),
    Row("offset_step", ["5/15 * * * * *", "2025-01-01T00:00:00Z", "5"], env=UTC,
        out="2025-01-01T00:00:05Z\n2025-01-01T00:00:20Z\n2025-01-01T00:00:35Z\n"
            "2025-01-01T00:00:50Z\n2025-01-01T00:01:05Z"),
    Row("strictly_later", ["30 * * * * *", "2025-01-01T00:00:30Z", "1"], env=UTC,
        out="2025-01-01T00:01:30Z"),
    Row("day_31_skips_short_months", ["0 0 0 31 * *", "2025-01-31T00:00:00Z", "2"], env=UTC,
        out="2025-03-31T00:00:00Z\n2025-05-31T00:00:00Z"),
    *[Row("sunday_as_" + sunday, ["0 0 0 * * " + sunday, "2025-01-01T00:00:00Z", "1"], env=UTC,
          out="2025-01-05T00:00:00Z") for sunday in ("SUN", "0", "7")],
    Row("weekday_range_from_sunday", ["0 0 0 * * SUN-TUE", "2025-01-04T00:00:00Z", "4"], env=UTC,
        out="2025-01-05T00:00:00Z\n2025-01-06T00:00:00Z\n2025-01-07T00:00:00Z\n2025-01-12T00:00:00Z"),
    Row("sun_sun_every_day", ["0 0 0 * * SUN-SUN", "2025-01-01T00:00:00Z", "3"], env=UTC,
        out="2025-01-02T00:00:00Z\n2025-01-03T00:00:00Z\n2025-01-04T00:00:00Z"),
    Row("lower_case_names", ["0 0 9 * * mon-fri", "2025-01-03T10:00:00Z", "2"], env=UTC,
        out="2025-01-06T09:00:00Z\n2025-01-07T09:00:00Z"),
    Row("question_mark_refused", ["0 0 9 ? * MON", "2025-01-01T00:00:00Z", "1"], env=UTC,
        out="the value in field DAY_OF_MONTH must be number : ?", code=1),
    Row("five_fields_refused", ["0 0 * * *", "2025-01-01T00:00:00Z", "1"], env=UTC,
        out='cron expression must consist of 6 fields : found 5 in "0 0 * * *"', code=1),
    Row("either_expression", ["0 0 12 * * * || 0 30 18 * * *", "2025-01-01T00:00:00Z", "3"], env=UTC,
        out="2025-01-01T12:00:00Z\n2025-01-01T18:30:00Z\n2025-01-02T12:00:00Z"),
    Row("unknown_zone", ["CRON_TZ=Nowhere/Land 0 0 9 * * *", "2025-01-01T00:00:00Z", "1"], env=UTC,
        re=r"^provided bad location Nowhere/Land", code=1),
    Row("bad_expression", ["bad", "2025-01-01T00:00:00Z", "1"], env=UTC,
        out='cron expression must consist of 6 fields : found 1 in "bad"', code=1),
    Row("usage", ["0 0 0 * * *"], env=UTC, out="", code=2),
])
class CronProbe(ProbeCase):
    probe = "cron_probe"


# --------------------------------------------------------------- brisk_probe

def big_header_request():
    return b"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n"


@table([
    Row("uri_host_zone", ["uri", "--host", "[fe80::1%25en0]:80", "/"],
        json={"host": "[fe80::1%en0]:80", "path": "/", "full_uri": "http://[fe80::1%en0]:80/"}),
    Row("uri_host_bad_escape", ["uri", "--host", "%41srv", "/"],
        out='invalid URL escape "%41"', code=1),
    Row("uri_dotdot_escaped", ["uri", "/a/%2e%2e/b"], json={"path": "/b"}),
    Row("uri_host_unclosed_bracket", ["uri", "--host", "[::1", "/"], out="missing ']' in host", code=1),
    Row("uri_host_bad_port", ["uri", "--host", "srv:8x", "/"], out='invalid port ":8x" after host', code=1),
    Row("uri_host_empty_port", ["uri", "--host", "srv:", "/"], json={"host": "srv:"}),
    Row("uri_host_utf8_escape", ["uri", "--host", "%C3%A9srv", "/"], json={"host": "\u00e9srv"}),
    Row("uri_asterisk_target", ["uri", "--host", "h", "*"], json={"path": "*"}),
    # A lone "a" gets its leading slash too (a static root cannot be escaped).
    *[Row("uri_normalise_%d_%s" % (i, re.sub(r"\W+", "_", src)), ["uri", "--host", "h", src],
          json={"path": want})
      for i, (src, want) in enumerate([("", "/"), ("a", "/a"), ("abc", "/abc"), ("//a///b", "/a/b"),
                        ("/a/./b/./c", "/a/b/c"), ("/a/b/../../c", "/c"), ("/../../x", "/x"),
                        ("/a/..", "/"), ("/a/b/..", "/a/"), ("/a%2Fb", "/a/b"), ("/a+b", "/a+b"),
                        ("/%zz", "/%zz")])],
    Row("uri_full", ["uri", "http://u:p@h.com/x?y=1#f"],
        json={"scheme": "http", "host": "h.com", "path": "/x", "query_string": "y=1",
              "hash": "f", "username": "u", "password": "p", "request_uri": "/x?y=1",
              "full_uri": "http://h.com/x?y=1#f"}),
    Row("args_null_and_empty", ["args", "a=1&b&c=&d=x%20y"],
        json={"pairs": [["a", "1"], ["b", None], ["c", ""], ["d", "x y"]]}),
    Row("args_repeated_key", ["args", "a=1&a=2"], json={"pairs": [["a", "1"], ["a", "2"]], "encoded": "a=1&a=2"}),
    Row("args_no_value_written_back", ["args", "x"], json={"pairs": [["x", None]], "encoded": "x"}),
    Row("args_empty_value_written_back", ["args", "x="], json={"pairs": [["x", ""]], "encoded": "x="}),
    Row("args_only_separators", ["args", "&&=&"], json={"pairs": []}),
    Row("args_empty_key", ["args", "=v"], json={"pairs": [["", "v"]]}),
    Row("args_plus_and_escape", ["args", "a+b=c%20d"], json={"pairs": [["a b", "c d"]], "encoded": "a+b=c+d"}),
    Row("args_bad_escapes_kept", ["args", "k=%zz&m=%4"], json={"pairs": [["k", "%zz"], ["m", "%4"]]}),
    Row("args_trailing_plus_after_percent", ["args", "k=1%+"], json={"pairs": [["k", "1%+"]]}),
    Row("args_semicolon_is_no_separator", ["args", "k=a;b"], json={"pairs": [["k", "a;b"]]}),
    Row("cookie_bare_value", ["cookie", "foo"], json={"key": "", "value": "foo", "written": "foo"}),
    Row("cookie_quoted_value", ["cookie", 'a="q"'], json={"value": "q"}),
    Row("cookie_lone_quote_kept", ["cookie", 'a="'], json={"value": '"'}),
    Row("cookie_negative_max_age", ["cookie", "a=b; max-age=-1"],
        out="unexpected trailing char found. Expecting 0-9", code=1),
    Row("cookie_bad_expires", ["cookie", "a=b; expires=tomorrow"], re=r'^parsing time "tomorrow"', code=1),
    Row("cookie_last_domain_wins", ["cookie", "a=b; domain=x.org; domain=y.org"], json={"domain": "y.org"}),
    Row("cookie_bare_samesite", ["cookie", "a=b; SameSite"],
        json={"same_site": "default", "written": "a=b; SameSite"}),
    Row("cookie_samesite_none_parsed_without_secure", ["cookie", "a=b; SameSite=None"],
        json={"same_site": "none", "secure": False}),
    Row("cookie_canonical", ["cookie", "id=42; Max-Age=3600; Path=/docs; HTTPONLY; Secure; SameSite=strict"],
        json={"key": "id", "value": "42", "max_age": 3600, "path": "/docs", "http_only": True,
              "secure": True, "same_site": "strict", "expire": None,
              "written": "id=42; max-age=3600; path=/docs; HttpOnly; secure; SameSite=Strict"}),
    Row("request_folded_header", ["parse-request"],
        "GET /x HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n",
        json={"first_line": {"method": "GET", "request_uri": "/x", "protocol": "HTTP/1.1"},
              "headers": [["Host", "h"], ["X-A", "one two"]], "host": "h"}),
    Row("request_chunked_wins_over_length", ["parse-request"],
        "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 10\r\n\r\n",
        json={"content_length": -1}),
    Row("response_two_spaces", ["parse-response"], "HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n",
        re=r"^error when reading response headers: cannot parse response status code: "
           r"unexpected first char found\. Expecting 0-9", code=1),
    Row("response_bad_status_char", ["parse-response"], "HTTP/1.1 2x0 OK\r\n\r\n",
        re=r"^error when reading response headers: unexpected char at the end of status code", code=1),
    Row("request_continuation_with_colon_refused", ["parse-request"],
        "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n b: c\r\n\r\n",
        re=r"^error when reading request headers: invalid header key", code=1),
    Row("response_continuation_with_colon_is_a_header", ["parse-response"],
        "HTTP/1.1 200 OK\r\nX-A: one\r\n b: c\r\nContent-Length: 2\r\n\r\nhi",
        json={"headers": [["Content-Length", "2"], ["content-type", "text/plain; charset=utf-8"],
                          ["X-A", "one"], [" b", "c"]], "remaining_base64": "aGk="}),
    Row("request_length_then_chunked", ["parse-request"],
        "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n",
        json={"content_length": -1}),
    Row("request_small_read_buffer", ["parse-request"], big_header_request,
        re=r"^error when reading request headers: small read buffer\. Increase ReadBufferSize",
        code=1),
    Row("request_larger_read_buffer", ["parse-request", "--read-buffer", "8192"], big_header_request,
        json={"headers": [["Host", "h"], ["X-Big", "a" * 5000]]}),
])
class BriskProbe(ProbeCase):
    probe = "brisk_probe"


class BriskReadResponse(ProbeCase):
    """read-response against a one-shot loopback server that answers canned bytes."""
    probe = "brisk_probe"
    rows = [
        ("content_length_body", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", [], 0,
         {"status": 200, "body_base64": "aGk=", "trailer": []}),
        ("chunked_with_trailer",
         b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
         b"2\r\nhi\r\n0\r\nX-T: done\r\n\r\n", [], 0,
         {"status": 200, "body_base64": "aGk=", "trailer": [["X-T", "done"]]}),
        ("body_over_limit", b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
         ["--max-body", "4"], 1, "body size exceeds the given limit"),
    ]

    def serve_once(self, response):
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(TIMEOUT)

        def run():
            try:
                conn, _ = srv.accept()
                with conn:
                    conn.settimeout(TIMEOUT)
                    data = b""
                    while b"\r\n\r\n" not in data:
                        more = conn.recv(65536)
                        if not more:
                            break
                        data += more
                    conn.sendall(response)
            finally:
                srv.close()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return srv.getsockname()[1], thread

    def test_rows(self):
        for name, response, extra, code, want in self.rows:
            with self.subTest(name):
                port, thread = self.serve_once(response)
                res = run_probe(self.probe, ["read-response", "--connect", "127.0.0.1:%d" % port] + extra)
                thread.join(TIMEOUT)
                self.assertEqual(res.returncode, code, "%s: %s %s" % (name, res.stdout, res.stderr))
                if isinstance(want, str):
                    self.assertEqual(res.stdout.decode().rstrip("\n"), want, name)
                else:
                    got = json.loads(res.stdout)
                    for key, value in want.items():
                        self.assertTrue(same(got.get(key), value), "%s: %s = %r" % (name, key, got.get(key)))


class BriskcurlHostilePeer(unittest.TestCase):
    """briskcurl against tests/peers/http_hostile_peer.py: a server that never answers, one that
    claims a body larger than memory."""
    probe = "briskcurl"

    @classmethod
    def setUpClass(cls):
        cls.peer = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peers", "http_hostile_peer.py")],
                                    stdout=subprocess.PIPE)
        cls.port = int(cls.peer.stdout.readline())

    @classmethod
    def tearDownClass(cls):
        cls.peer.kill()
        cls.peer.wait()

    def setUp(self):
        if not os.access(probe_path(self.probe), os.X_OK):
            self.skipTest(self.probe + " is not built in " + PROBES)

    def url(self, target):
        return "http://127.0.0.1:%d%s" % (self.port, target)

    def test_silent_server_times_out(self):
        start = time.monotonic()
        res = run_probe(self.probe, ["--timeout", "2s", self.url("/silent")])
        took = time.monotonic() - start
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(res.stdout.decode(), "error timeout\n")
        self.assertLess(took, 3.0, "one deadline for the whole call, retries included")

    def test_claimed_huge_body_is_an_error(self):
        for args in (["--timeout", "5s"], []):
            with self.subTest(args):
                res = run_probe(self.probe, args + [self.url("/length/9000000000000000000")])
                self.assertEqual(res.returncode, 1, res)
                self.assertRegex(res.stdout.decode(), r"^error \S.*\n$")


# ----------------------------------------------------------------- orm_probe

def leaf(field, operator, value, boost):
    return {"boost": boost, "field": field, "filter": [], "must": [], "must_not": [],
            "operator": operator, "parameters": None, "should": [], "value": value}


@table([
    Row("fuzziness_2_boosted_fields",
        ["build-query", "query=apple&fuzziness=2&default_query_fields=title^2,body"],
        json={"clauses": {"boost": 0, "field": "", "filter": [], "must": [], "must_not": [],
                          "operator": "", "parameters": None, "value": None,
                          "should": [leaf("title", "match", "apple", 10),
                                     leaf("title", "prefix", "apple", 4),
                                     leaf("body", "match", "apple", 5),
                                     leaf("body", "prefix", "apple", 2)]}}),
    Row("filters_merged_into_terms",
        ["build-query", "filter=status:active&filter=status:closed"],
        json={"clauses": leaf("status", "terms", ["active", "closed"], 0)}),
    Row("filters_and_kept_apart",
        ["build-query", "filter=status:active&filter=status:closed&default_filter_operator=and"],
        json={"clauses": {"boost": 0, "field": "", "filter": [], "must_not": [], "operator": "",
                          "parameters": None, "should": [], "value": None,
                          "must": [leaf("status", "term", "active", 0),
                                   leaf("status", "term", "closed", 0)]}}),
    Row("fuzziness_out_of_range_is_0",
        ["build-query", "fuzziness=7&query=apple&default_query_fields=title"],
        json={"clauses": leaf("title", "match", "apple", 1)}),
    Row("filter_range", ["build-query", "filter=size>=10"], json={"clauses": leaf("size", "range_gte", 10, 0)}),
    Row("filter_negated_exists", ["build-query", "filter=-exists(deleted)"],
        json={"clauses": {"boost": 0, "field": "", "filter": [], "must": [], "should": [],
                          "operator": "", "parameters": None, "value": None,
                          "must_not": [leaf("deleted", "exists", True, 0)]}}),
    Row("filter_any_typed_values", ["build-query", "filter=id:any(1, x ,true)"],
        json={"clauses": leaf("id", "terms", [1, "x", True], 0)}),
    Row("filter_leading_zeros", ["build-query", "filter=count:007"], json={"clauses": leaf("count", "term", 7, 0)}),
    Row("negative_from_kept", ["build-query", "from=-5"], json={"from": -5}),
    Row("sort", ["build-query", "sort=_score,name:DESC,age:up"],
        json={"sort": [{"Field": "_score", "SortType": "desc"}, {"Field": "name", "SortType": "desc"},
                       {"Field": "age", "SortType": "asc"}]}),
    Row("multiple_metric_types", ["build-query", "agg[m][avg][field]=p&agg[m][sum][field]=p"],
        out="aggregation 'm' has multiple metric types", code=1),
])
class OrmProbe(ProbeCase):
    probe = "orm_probe"


# ----------------------------------------------------------------- cfg_probe

def expand(name, text, mode, want=None, err=None, re=None):
    args = ["expand", text] + {"noop": ["--resolvers", "noop"], "none": ["--resolvers", "none"],
                               "noresolve": ["--noresolve"], "default": []}[mode]
    if err is not None:
        return Row("expand_" + name + "_" + mode, args, "{}", out=err, code=1)
    if re is not None:
        return Row("expand_" + name + "_" + mode, args, "{}", re=re, code=1)
    return Row("expand_" + name + "_" + mode, args, "{}", out=json.dumps(want))


@table([
    Row("tree", ["tree"], '{"a":{"b":"x"}}', out='{"a":{"b":"x"}}'),
    Row("get", ["get", "a.b"], '{"a":{"b":"x"}}', out='"x"'),
    Row("get_missing", ["get", "a.c"], '{"a":{"b":"x"}}', out="missing field accessing 'a.c'", code=1),
    Row("set", ["set", "a.c", "[1,2]"], '{"a":{"b":"x"}}', out='{"a":{"b":"x","c":[1,2]}}'),
    Row("merge_default", ["merge", "{tmp}/three.json"], '{"a":[1,2]}', out='{"a":[3,2]}'),
    Row("merge_append", ["merge", "{tmp}/three.json", "append"], '{"a":[1,2]}', out='{"a":[1,2,3]}'),
    Row("merge_prepend", ["merge", "{tmp}/three.json", "prepend"], '{"a":[1,2]}', out='{"a":[3,1,2]}'),
    Row("merge_replace", ["merge", "{tmp}/three.json", "replace"], '{"a":[1,2]}', out='{"a":[3]}'),
    # No resolvers handed in: the probe's default is the no-op resolver.
    expand("ref", "$[[a]]", "default", "$[[a]]"),
    expand("ref", "$[[a]]", "noop", "$[[a]]"),
    expand("default", "$[[a:dflt]]", "noop", "$[[a]]"),
    expand("alt", "$[[a:+alt]]", "noop", "alt"),
    expand("err", "$[[a:?bad]]", "noop", "$[[a]]"),
    expand("ref", "$[[a]]", "none", ""),
    expand("splice", "x$[[a]]", "none", err="can not resolve reference: a"),
    expand("default", "$[[a:dflt]]", "none", "dflt"),
    expand("alt", "$[[a:+alt]]", "none", ""),
    expand("err", "$[[a:?bad]]", "none", err="bad"),
    expand("nested_default", "$[[a:$[[b:in]]]]", "none", "in"),
    expand("splice_default", "x-$[[a:b]]", "none", "x-b"),
    expand("ref", "$[[a]]", "noresolve", "$[[a]]"),
    expand("splice_default", "x-$[[a:b]]", "noresolve", "x-$[[a]]"),
    expand("dollar_escape", "price: $$5", "none", "price: $5"),
    expand("dollar_bracket", "a$]b", "none", "a]b"),
    expand("close_outside", "a]]b", "none", "a]]b"),
    expand("missing_close", "$[[a", "none", re=r"^missing '\]\]' parsing splice"),
    expand("empty", "$[[]]", "none", re=r"^empty expansion parsing splice"),
    Row("yaml_float_from_int", ["yaml", os.path.join(YAML_TESTDATA, "bad_float.yml")],
        out="yaml: cannot decode !!int `1` as a !!float", code=1),
    Row("yaml_alias_bomb_refused", ["yaml", os.path.join(YAML_TESTDATA, "billion_laughs.yml")],
        re=r"^yaml: ", code=1),
    Row("yaml_scalars", ["yaml", "{tmp}/scalars.yml"],
        json={"a": True, "hex": 31, "octal": 15, "eight": 8, "bin": "hi", "q.d": "x"}),
    Row("yaml_unknown_anchor", ["yaml", "{tmp}/unknown_anchor.yml"],
        out="yaml: unknown anchor 'x' referenced", code=1),
    Row("yaml_anchor_contains_itself", ["yaml", "{tmp}/self_anchor.yml"],
        out="yaml: anchor 'x' value contains itself", code=1),
    Row("yaml_merge_key_order", ["yaml", "{tmp}/merge.yml"],
        json={"x": {"k": 2, "m": 1}, "y": {"k": 1, "m": 1}}),
    Row("yaml_merge_of_scalar", ["yaml", "{tmp}/merge_scalar.yml"],
        out="yaml: map merge requires map or sequence of maps as the value", code=1),
    Row("yaml_second_document_ignored", ["yaml", "{tmp}/two_docs.yml"], out='{"a":1}'),
    Row("yaml_comments_only", ["yaml", "{tmp}/comments.yml"], out="{}"),
    Row("yaml_quoted_dotted_key", ["yaml", "{tmp}/dotted.yml"], out='{"a.b":1,"c":{"d":2}}'),
    Row("load_env_overlay_and_dir", ["load", "main.yml"], env={"PORT": "9100"},
        json={"port": 9100, "items": ["a", "c"]}),
    Row("load_env_default", ["load", "main.yml"], env={"PORT": None},
        json={"port": 9000, "items": ["a", "c"]}),
])
class CfgProbe(ProbeCase):
    probe = "cfg_probe"
    fixtures = {
        "three.json": '{"a":[3]}\n',
        "scalars.yml": 'a: yes\nhex: 0x1F\noctal: 017\neight: 08\nbin: !!binary aGk=\n"q.d": x\n',
        "main.yml": "env:\n  PORT: 9000\nport: $[[env.PORT]]\nconfigs:\n  ignored_path: [\"*b.yml\"]\n",
        "config/a.yml": "items: [a]\n",
        "config/b.yml": "items: [b]\n",
        "config/c.yml": "items: [c]\n",
        "config/d.YML": "items: [d]\n",
        "config/notes.txt": "items: [n]\n",
        "empty.yml": "",
        "unknown_anchor.yml": "b: *x\n",
        "self_anchor.yml": "a: &x [*x]\n",
        "merge.yml": "base: &b {k: 1, m: 1}\nx: {<<: *b, k: 2}\ny: {k: 2, <<: *b}\n",
        "merge_scalar.yml": "a:\n  <<: 5\n",
        "two_docs.yml": "a: 1\n---\nb: 2\n",
        "comments.yml": "# nothing here\n",
        "dotted.yml": "'a.b': 1\nc.d: 2\n",
    }

    def test_system_of_empty_file_is_the_defaults(self):
        res = run_probe(self.probe, ["system", os.path.join(self.tmp, "empty.yml")], cwd=self.tmp)
        self.assertEqual(res.returncode, 0, res.stdout)
        with open(SYSTEM_DEFAULTS) as f:
            want = json.load(f)
        got = json.loads(res.stdout)
        self.assertTrue(same(got, want), res.stdout)
        self.assertEqual(got["APIConfig"]["NetworkConfig"]["binding"], "127.0.0.1:2900")


# ------------------------------------------------------- instance_lock_probe

class InstanceLockProbe(unittest.TestCase):
    probe = "instance_lock_probe"

    def setUp(self):
        if not os.access(probe_path(self.probe), os.X_OK):
            self.skipTest(self.probe + " is not built in " + PROBES)
        self.dir = tempfile.mkdtemp(prefix="probe_checks_lock_")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def hold(self):
        """Starts a holder that keeps the lock until killed; waits for its lock file."""
        p = subprocess.Popen([probe_path(self.probe), self.dir, "-1"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        lock = os.path.join(self.dir, ".lock")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if p.poll() is not None:
                self.fail("holder exited with %d" % p.returncode)
            try:
                with open(lock) as f:
                    if f.read().strip() == str(p.pid):
                        return p
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        self.fail("holder %d did not place its lock" % p.pid)

    def assert_refused(self, holder):
        res = run_probe(self.probe, [self.dir])
        self.assertEqual(res.returncode, 1, res.stdout)
        text = (res.stdout + res.stderr).decode()
        self.assertIn("lock file:%s/.lock exists, seems instance [%d] is already running, please "
                      "remove it or set `allow_multi_instance` to `true`" % (self.dir, holder.pid), text)

    def test_live_holder_refuses_then_stale_lock_replaced(self):
        a = self.hold()
        self.assert_refused(a)
        a.send_signal(signal.SIGKILL)
        a.wait()
        b = self.hold()  # removes A's stale lock and places its own
        self.assert_refused(b)

    def test_released_lock_is_gone(self):
        res = run_probe(self.probe, [self.dir])
        self.assertEqual(res.returncode, 0, res.stdout)
        line = [l for l in res.stdout.decode().splitlines() if l.startswith("{")]
        self.assertEqual(len(line), 1, res.stdout)
        self.assertEqual(json.loads(line[0])["lock"], str(json.loads(line[0])["pid"]))
        self.assertFalse(os.path.exists(os.path.join(self.dir, ".lock")))


# ------------------------------------------------------------ keystore_probe

@table([
    Row("list_fresh", ["list"], env={"KEYSTORE_PATH": "{tmp}/fresh"}, out="nothing"),
    Row("add_from_stdin", ["add", "k1", "--stdin"], "s1", env={"KEYSTORE_PATH": "{tmp}/one"},
        out="success"),
    Row("no_key", ["add", "--stdin"], "s1", env={"KEYSTORE_PATH": "{tmp}/none"},
        re="failed to add the secret: no key provided", code=1),
    Row("unknown_command", ["help"], env={"KEYSTORE_PATH": "{tmp}/none"},
        re=r'Unrecognized command "help"\. Command must be one of: add, list, remove', code=1),
])
class KeystoreProbe(ProbeCase):
    probe = "keystore_probe"
    # The key store's own folder is made inside an existing data folder.
    fixtures = {name + "/.keep": "" for name in ("fresh", "one", "none", "listed")}

    def test_added_key_is_listed(self):
        env = {"KEYSTORE_PATH": os.path.join(self.tmp, "listed")}
        res = run_probe(self.probe, ["add", "k2", "--stdin"], b"secret", env)
        self.assertEqual(res.returncode, 0, res.stdout)
        res = run_probe(self.probe, ["list"], env=env)
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertEqual(sorted(res.stdout.decode().split()), ["k2", "nothing"])
        self.assertNotIn(b"secret", res.stdout)


class ProbeHelp(unittest.TestCase):
    """Every probe answers --help and -h with its usage on stdout and exit code 0,
    starting nothing and reading no input."""

    def test_every_built_probe(self):
        names = sorted(os.path.splitext(f)[0] for f in os.listdir(os.path.join(HERE, "..", "probes"))
                       if f.endswith(".cmake") and os.path.exists(os.path.join(HERE, "..", "probes",
                                                                               os.path.splitext(f)[0] + ".cpp")))
        built = [n for n in names if os.access(probe_path(n), os.X_OK)]
        if not built:
            self.skipTest("no probe is built")
        for name in built:
            for flag in ("--help", "-h"):
                r = subprocess.run([probe_path(name), flag], stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=TIMEOUT, env=dict(os.environ, SILENT_GREETINGS=""))
                self.assertEqual(r.returncode, 0, "%s %s: %s" % (name, flag, r.stderr.decode(errors="replace")))
                self.assertRegex(r.stdout.decode(), r"(?i)^usage ?:", "%s %s" % (name, flag))


if __name__ == "__main__":
    unittest.main(verbosity=2)

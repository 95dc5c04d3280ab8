#!/usr/bin/env python3
"""router_probe: CleanPath of each argument, and route registration with the
router's exact texts for the paths it refuses."""
import unittest

from check_probes import ProbeCase, Row, table


@table([
    Row("clean_forms", ["clean", "", "a/b", "//a//b/", "/a/./b/../c", "/../a", "/a/."],
        out="/\n/a/b\n/a/b/\n/a/c\n/a\n/a/"),
    Row("clean_short_trailing_slash", ["clean", "a/", "ab/", "/a/b/.."], out="/a\n/ab/\n/a"),
    Row("register_static_beside_param", ["register", "GET /document/_search", "GET /document/:doc_id",
                                         "GET /document/_search"], out="ok\nok\nok"),
    Row("register_wildcard_conflict", ["register", "GET /a/:x", "GET /a/:y/b"],
        out="ok\n':y' in new path '/a/:y/b' conflicts with existing wildcard ':x' in existing prefix '/a/:x'",
        code=1),
    Row("register_param_twice", ["register", "GET /a/:x", "GET /a/:x"],
        out="ok\na handle is already registered for path '/a/:x'", code=1),
    Row("register_catch_all_without_slash", ["register", "GET /files*name"],
        out="no / before catch-all in path '/files*name'", code=1),
    Row("register_catch_all_not_last", ["register", "GET /x/*a/b"],
        out="catch-all routes are only allowed at the end of the path in path '/x/*a/b'", code=1),
    Row("register_unnamed_catch_all", ["register", "GET /src/*"],
        out="wildcards must be named with a non-empty name in path '/src/*'", code=1),
    Row("register_methods_have_own_trees", ["register", "GET /a/:x", "POST /a/:y/b"], out="ok\nok"),
    Row("register_needs_slash", ["register", "GET x"], out="path must begin with '/' in path 'x'", code=1),
    Row("usage", ["bogus"], code=2),
    Row("usage_route", ["register", "GET"], code=2),
])
class RouterProbe(ProbeCase):
    probe = "router_probe"


if __name__ == "__main__":
    unittest.main()

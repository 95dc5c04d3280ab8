#!/usr/bin/env python3
"""connector_probe: the local folder connector's path deduplication and
categories, and the sync dispatcher's due rule."""
import os
import unittest

from check_probes import ProbeCase, Row, table

# The stored last access is local time: fix the zone so the rows mean one thing.
os.environ["TZ"] = "UTC"


@table([
    Row("dedup_one_unchanged", ["dedup", "/data/docs/./"], out="/data/docs/./"),
    Row("dedup_descendant", ["dedup", "/data/docs/sub", "/data/docs"], out="/data/docs"),
    Row("dedup_trailing_slash_once", ["dedup", "/data/docs/", "/data/docs"], out="/data/docs"),
    Row("dedup_sibling_prefix_kept", ["dedup", "/data/docs", "/data/doc"], out="/data/doc\n/data/docs"),
    Row("dedup_empty_is_dot", ["dedup", "", "/x"], out=".\n/x"),
    Row("dedup_relative_below_dot", ["dedup", ".", "a/b"], out="."),
    Row("due_never_synced", ["due", "--last", "none", "--interval", "30s", "--now", "2026-01-01T00:00:00Z"], out="due"),
    Row("due_10s_ago_default", ["due", "--last", "2026-01-01 00:00:00", "--interval", "", "--now",
                                "2026-01-01T00:00:10Z"], out="not due"),
    Row("due_10s_ago_30s", ["due", "--last", "2026-01-01 00:00:00", "--interval", "30s", "--now",
                            "2026-01-01T00:00:10Z"], out="not due"),
    Row("due_5s_after_6s", ["due", "--last", "2026-01-01 00:00:00", "--interval", "5s", "--now",
                            "2026-01-01T00:00:06Z"], out="due"),
    Row("due_exactly_interval_not_due", ["due", "--last", "2026-01-01 00:00:00", "--interval", "5s", "--now",
                                         "2026-01-01T00:00:05Z"], out="not due"),
    Row("due_abc_is_30s", ["due", "--last", "2026-01-01 00:00:00", "--interval", "abc", "--now",
                           "2026-01-01T00:00:29Z"], out="not due"),
    Row("due_abc_after_31s", ["due", "--last", "2026-01-01 00:00:00", "--interval", "abc", "--now",
                              "2026-01-01T00:00:31Z"], out="due"),
    Row("due_malformed_stored", ["due", "--last", "yesterday", "--interval", "1h", "--now",
                                 "2026-01-01T00:00:00Z"], out="due"),
    Row("due_bad_now", ["due", "--last", "none", "--interval", "1h", "--now", "noon"], code=1, re=r"\S"),
    Row("due_usage", ["due", "--last", "none"], code=2),
    Row("hierarchy_file", ["hierarchy", "/data/docs/a/b/c.txt", "/data/docs"],
        out='["data/docs","a","b"]\n/data/docs/a/b/'),
    Row("hierarchy_folder", ["hierarchy", "/data/docs/a", "/data/docs"], out='["data/docs"]\n/data/docs/'),
    Row("hierarchy_root", ["hierarchy", "/data/docs", "/data/docs"], out="[]\n/data"),
    Row("hierarchy_root_trailing_slash", ["hierarchy", "/data/docs/x.txt", "/data/docs/"],
        out='["data/docs"]\n/data/docs/'),
    Row("usage", ["hierarchy", "only-one"], code=2),
])
class ConnectorProbe(ProbeCase):
    probe = "connector_probe"


if __name__ == "__main__":
    unittest.main()

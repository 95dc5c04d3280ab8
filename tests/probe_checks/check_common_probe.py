#!/usr/bin/env python3
"""common_probe: folder paths, document identifiers, the query rewrite,
icon URLs and content sniffing of the server's shared helpers."""
import hashlib
import unittest

from check_probes import ProbeCase, Row, table

PNG = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"


@table([
    Row("path_two_folders", ["path", "a", "b/"], out="/a/b/"),
    Row("path_slash_only", ["path", "/"], out="/"),
    Row("path_none", ["path"], out="/"),
    Row("path_empty_folder", ["path", ""], out="/"),
    Row("docid", ["docid", "d1", "x"], out=hashlib.md5(b"d1_x").hexdigest()),
    Row("rewrite_text_query", ["rewrite-query", '{"term":{"a":1}}'], '{"query":"x","size":3}\n',
        out='{"query":{"bool":{"filter":{"bool":{"must":[{"term":{"a":1}}]}}}},"size":3}'),
    Row("rewrite_object_query", ["rewrite-query", '{"term":{"a":1}}'], '{"query":{"match_all":{}}}',
        out='{"query":{"bool":{"filter":{"bool":{"must":[{"term":{"a":1}}]}},"must":[{"match_all":{}}]}}}'),
    Row("rewrite_empty", ["rewrite-query", '{"term":{"a":1}}'], "",
        out='{"query":{"bool":{"filter":{"bool":{"must":[{"term":{"a":1}}]}}}}}'),
    Row("rewrite_invalid", ["rewrite-query", '{"term":{"a":1}}'], "{nope", code=1, re=r"\S"),
    Row("icon_absolute_path", ["icon-url", "https://e.test/base", "/assets/x.png"], out="https://e.test/base/assets/x.png"),
    Row("icon_cleaned_keeps_trailing_slash", ["icon-url", "https://e.test", "/a/../b//c/"], out="https://e.test/b/c/"),
    Row("icon_relative_unchanged", ["icon-url", "https://e.test", "assets/x.png"], out="assets/x.png"),
    Row("icon_no_endpoint", ["icon-url", "", "/assets/x.png"], out="/assets/x.png"),
    Row("sniff_png", ["sniff", "{tmp}/icon.png"], out="image/png"),
    Row("sniff_html", ["sniff", "{tmp}/page.html"], out="text/html; charset=utf-8"),
    Row("sniff_missing", ["sniff", "{tmp}/none"], code=1, re=r"\S"),
    Row("usage", ["docid", "only-one"], code=2),
])
class CommonProbe(ProbeCase):
    probe = "common_probe"
    fixtures = {"page.html": "  <!DOCTYPE html><title>x</title>"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(cls.tmp + "/icon.png", "wb") as f:
            f.write(PNG.encode("latin-1"))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""speech_probe: what the audio service reads aloud of a text."""
import unittest

from check_probes import ProbeCase, Row, table


@table([
    Row("punctuation_and_code", ["filter", "Hello, world! `x`"], out="Hello world"),
    Row("fenced_code", ["filter", "before\n```\nint x = 1;\n```\nafter"], out="before after"),
    Row("table_heading_link", ["filter", "# Head\n| a | b |\nread [this](https://x.test/a) now"], out="read now"),
    Row("bare_address", ["filter", "see https://x.test/a?b=c today"], out="see today"),
    Row("emoji", ["filter", "great 🎉 news"], out="great news"),
    Row("han_text", ["filter", "你好，世界！"], out="你好 世界"),
    Row("long_token", ["filter", "id abcdefghijklmnopqrstuvwxyz done"], out="id done"),
    Row("blanked_entirely", ["filter", "> only a quote"], out=""),
    Row("groups_after_punctuation", ["groups", "One. Two? Three"], out="One. Two? Three"),
    Row("groups_split_at_32", ["groups", "aaaaaaaaaaaaaaaaaaaa. bbbbbbbbbbbbbbbbbbbb."],
        out="aaaaaaaaaaaaaaaaaaaa.\n bbbbbbbbbbbbbbbbbbbb."),
    Row("usage", [], code=2),
])
class SpeechProbe(ProbeCase):
    probe = "speech_probe"


if __name__ == "__main__":
    unittest.main()

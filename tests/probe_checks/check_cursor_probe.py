#!/usr/bin/env python3
"""cursor_probe: normalising, comparing and resuming incremental-sync watermarks."""
import unittest

from check_probes import ProbeCase, Row, table

MS = "1700000000000"  # 2023-11-14T22:13:20Z in milliseconds


@table([
    Row("millis_as_datetime", ["normalise", "datetime", MS],
        out='{"kind":"time.Time","type":"datetime","value":"2023-11-14T22:13:20Z"}'),
    Row("float_seconds_as_datetime", ["normalise", "timestamp", "1700000000.5"],
        out='{"kind":"time.Time","type":"datetime","value":"2023-11-14T22:13:20.5Z"}'),
    Row("millis_text_as_datetime", ["normalise", "datetime", '"%s"' % MS],
        out='{"kind":"time.Time","type":"datetime","value":"2023-11-14T22:13:20Z"}'),
    Row("abc_with_int", ["normalise", "int", "abc"], code=1, out='invalid cursor value "abc" for type int'),
    Row("bool_with_int", ["normalise", "int", "true"], out='{"kind":"bool","type":"bool","value":"true"}'),
    Row("uint64_above_2_63", ["normalise", "int", "18446744073709551615"],
        out='{"kind":"uint64","type":"int","value":"18446744073709551615"}'),
    Row("int_with_string_type", ["normalise", "string", "7"], out='{"kind":"int64","type":"int","value":"7"}'),
    Row("string_keeps_blanks", ["normalise", "string", " a b "],
        out='{"kind":"string","type":"string","value":" a b "}'),
    Row("bad_time", ["normalise", "datetime", "soon"], code=1,
        out='unable to convert value soon to datetime: unable to parse time value "soon"'),
    Row("ties_5_7", ["compare", "int", "[10,5]", "[10,7]"], out="-1"),
    Row("ties_7_5", ["compare", "int", "[10,7]", "[10,5]"], out="1"),
    Row("no_ties_equal", ["compare", "int", "10", "10"], out="0"),
    Row("unsigned_above_signed", ["compare", "int", "18446744073709551615", "9223372036854775807"], out="1"),
    Row("millis_equal_float_seconds", ["compare", "datetime", MS, "1700000000.0"], out="0"),
    Row("resume_round_trip", ["resume", "datetime", "2024-01-02T03:04:05Z"],
        out='{"type":"datetime","value":"2024-01-02T03:04:05Z"}'),
    Row("resume_blank", ["resume", "datetime", "   "], out="null"),
    Row("resume_unsigned", ["resume", "int", "18446744073709551615"],
        out='{"type":"int","value":"18446744073709551615"}'),
    Row("resume_bad_int", ["resume", "int", "abc"], code=1, re=r"invalid syntax"),
    Row("usage", ["normalise", "int"], code=2),
    Row("usage_command", ["sort", "int", "1"], code=2),
])
class CursorProbe(ProbeCase):
    probe = "cursor_probe"


if __name__ == "__main__":
    unittest.main()

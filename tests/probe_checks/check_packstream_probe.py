#!/usr/bin/env python3
"""packstream_probe: PackStream decoding into the stand-in's JSON form, and
encoding from it; malformed bytes fail with the codec's error."""
import unittest

from check_probes import ProbeCase, Row, table

NODE_HEX = "B4 4E 01 91 83 44 6F 63 A1 85 74 69 74 6C 65 81 41 85 34 3A 78 3A 31"


@table([
    Row("integers_in_each_width", ["decode", "01 F0 C8 EF C9 00 80 CA 00 00 80 00 CB 00 00 00 00 80 00 00 00"],
        out="1\n-16\n-17\n128\n32768\n2147483648"),
    Row("float_string_bytes_null", ["decode", "C1 3F F8 00 00 00 00 00 00 81 61 CC 02 00 FF C0 C3"],
        out='{"$float":1.5}\n"a"\n{"$bytes":"00 FF"}\nnull\ntrue'),
    Row("node", ["decode", NODE_HEX],
        out='{"$node":{"element_id":"4:x:1","id":1,"labels":["Doc"],"properties":{"title":"A"}}}'),
    Row("node_of_bolt_4_4", ["decode", "B3 4E 07 90 A0"],
        out='{"$node":{"element_id":"","id":7,"labels":[],"properties":{}}}'),
    Row("offset_date_time_in_utc", ["decode", "B3 49 CA 65 E1 9A A0 00 C9 1C 20"],
        out='{"$datetime":{"nanos":0,"offset":7200,"seconds":1709284000}}'),
    Row("path_rebuilt_with_directions", ["decode",
        "B3 50 92 B4 4E 01 90 A0 81 61 B4 4E 02 90 A0 81 62 91 B4 72 0A 81 52 A0 81 72 92 FF 01"],
        re=r'"relationships":\[\{"\$rel":\{"element_id":"r","end_element_id":"a","end_id":1,'
           r'"id":10,"properties":\{\},"start_element_id":"b","start_id":2,"type":"R"\}\}\]'),
    Row("encode_node", ["encode",
        '{"$node":{"id":1,"element_id":"4:x:1","labels":["Doc"],"properties":{"title":"A"}}}'], out=NODE_HEX),
    Row("encode_map_with_date_and_float", ["encode", '{"d":{"$date":19000},"f":{"$float":2}}'],
        out="A2 81 64 B1 44 C9 4A 38 81 66 C1 40 00 00 00 00 00 00 00"),
    Row("truncated", ["decode", "D1 00 05 61"], code=1, out="packstream: unexpected end of data"),
    Row("unknown_marker", ["decode", "C7"], code=1, out="packstream: unknown marker 0xc7"),
    Row("path_that_does_not_join", ["encode",
        '{"$path":{"nodes":[{"$node":{"id":1}},{"$node":{"id":2}}],"relationships":[{"$rel":{"id":3,"start_id":5,"end_id":6}}]}}'],
        code=1, out="packstream: a path relationship does not join its neighbouring nodes"),
    Row("usage", ["decode", "zz"], code=2, out=""),
])
class PackStreamProbe(ProbeCase):
    probe = "packstream_probe"


if __name__ == "__main__":
    unittest.main()

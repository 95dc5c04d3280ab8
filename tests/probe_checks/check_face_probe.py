#!/usr/bin/env python3
"""face_probe over the synthetic cascade and pattern images of
tests/fixtures/faces: the box lands where the pattern is, a JPEG of two
patterns gives two boxes, and refused inputs give the detector's errors."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from check_probes import peer_skip, probe_path, run_probe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "faces"))
import make_cascade  # noqa: E402


def boxes(stdout):
    return [tuple(float(v) for v in line.split()) for line in stdout.decode().splitlines()]


class FaceProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(probe_path("face_probe"), os.X_OK):
            raise unittest.SkipTest("face_probe is not built")
        cls.dir = tempfile.mkdtemp(prefix="face-probe-")
        cls.cascade = cls.write("faces.cascade", make_cascade.cascade_bytes())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    @classmethod
    def write(cls, name, data):
        path = os.path.join(cls.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def detect(self, image, cascade=None):
        return run_probe("face_probe", ["--cascade", cascade or self.cascade, "detect", image])

    def assert_box_at(self, box, row, col):
        x, y, w, h, score = box
        self.assertEqual(w, h)
        self.assertTrue(20 <= w <= 24, box)
        self.assertLessEqual(abs(x + w / 2 - col), 3, box)
        self.assertLessEqual(abs(y + h / 2 - row), 3, box)
        self.assertGreaterEqual(score, 15, box)

    def test_box_is_where_the_pattern_is(self):
        image = self.write("one.png", make_cascade.pattern_png(160, 120, [(60, 100)]))
        res = self.detect(image)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        found = boxes(res.stdout)
        self.assertEqual(len(found), 1, found)
        self.assert_box_at(found[0], 60, 100)

    def test_blank_image_has_no_face(self):
        res = self.detect(self.write("blank.png", make_cascade.pattern_png(160, 120, [])))
        self.assertEqual((res.returncode, res.stdout), (0, b""))

    def test_jpeg_of_two_patterns(self):
        if not shutil.which("vips"):
            peer_skip.missing("vips is not installed (scripts/install-deps.sh)")
        png = self.write("two.png", make_cascade.pattern_png(240, 120, [(60, 60), (60, 180)]))
        jpeg = os.path.join(self.dir, "two.jpg")
        subprocess.run(["vips", "copy", png, jpeg + "[Q=95]"], check=True)
        res = self.detect(jpeg)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        found = sorted(boxes(res.stdout))
        self.assertEqual(len(found), 2, found)
        self.assert_box_at(found[0], 60, 60)
        self.assert_box_at(found[1], 60, 180)

    def test_failures(self):
        missing = os.path.join(self.dir, "none.cascade")
        cases = [
            ("bmp", [self.write("a.bmp", make_cascade.bmp_bytes())], "unsupported image format: bmp"),
            ("missing cascade", [self.write("x.png", make_cascade.pattern_png(40, 40, [])), missing],
             "failed to read cascade file: open %s: no such file or directory" % missing),
            ("garbage cascade", [os.path.join(self.dir, "x.png"), self.write("bad.cascade", b"\x01\x02")],
             "failed to unpack cascade file: cascade file is truncated"),
        ]
        for name, args, want in cases:
            res = self.detect(*args)
            self.assertEqual((res.returncode, res.stdout.decode().strip()), (1, want), name)

    def test_usage(self):
        for args in ([], ["--cascade", self.cascade, "detect"], ["--cascade", self.cascade, "find", "x.png"]):
            self.assertEqual(run_probe("face_probe", args).returncode, 2, args)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The disk-queue module inside the ruvo binary: the capacity check at start."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Capacity(unittest.TestCase):
    def test_a_crossed_limit_fails_the_start(self):
        r = harness.Ruvo(config="disk_queue:\n  max_used_bytes: 1\n")
        try:
            code = r.wait_exit(harness.START_TIMEOUT)
            log = r.output()
            self.assertEqual(code, 1, r.tail())
            self.assertIn("panic: ", log)
            self.assertIn("disk usage [", log)
            self.assertNotIn(harness.UP, log)
        finally:
            r.close()

    def test_without_limits_the_start_goes_on(self):
        r = harness.Ruvo(config="disk_queue:\n  max_used_bytes: 0\n  warning_free_bytes: 0\n"
                                "  reserved_free_bytes: 0\n")
        try:
            self.assertTrue(r.wait_up(), r.tail())
            self.assertIn("started module: disk_queue", r.output())
            self.assertEqual(r.stop(), 0, r.tail())
            self.assertNotIn("disk usage [", r.output())
        finally:
            r.close()


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""harness.py from the command line: the command's status, and 3 when ruvo
did not start or stop cleanly."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness.py")
FETCH = ("import json, os, sys, urllib.request\n"
         "tasks = json.load(urllib.request.urlopen(os.environ['RUVO_URL'] + '/tasks/', timeout=30))\n"
         "assert os.path.isdir(os.environ['RUVO_WORKDIR'])\n"
         "sys.exit(7 if any(t.get('description') == 'background_jobs' for t in tasks.values()) else 1)\n")


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class HarnessCommandLine(unittest.TestCase):
    def harness(self, *args, env=None):
        return subprocess.run([sys.executable, HARNESS] + list(args), capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, **(env or {})))

    def test_runs_the_command_and_passes_its_status(self):
        for sig in ("INT", "TERM"):
            r = self.harness("--signal", sig, "--", sys.executable, "-c", FETCH)
            self.assertEqual(r.returncode, 7, (sig, r.stdout, r.stderr))

    def test_a_ruvo_that_does_not_start_gives_3(self):
        r = self.harness("--", "true", env={"RUVO_BIN": "/bin/false"})
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertIn("ruvo did not start", r.stderr)


if __name__ == "__main__":
    unittest.main()

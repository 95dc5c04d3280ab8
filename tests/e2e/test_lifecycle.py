#!/usr/bin/env python3
"""The ruvo binary from the outside: flags, start-up, the task routes, the
memory watch, signals, the instance lock and failures at start."""
import glob
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

VERSION_LINE = re.compile(r"^ruvo 0\.11\.0 2258 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \S+ (\w+) (\w+) (\w+)$", re.M)


def run(args, cwd, timeout=30, env=None):
    run_env = dict(os.environ)
    run_env.update(env or {})
    return subprocess.run([harness.BIN] + args, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          env=run_env, stdin=subprocess.DEVNULL)


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Flags(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ruvo_e2e_flags_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # A main file that cannot load: the flags below must not read it.
        with open(os.path.join(self.dir, "ruvo.yml"), "w") as f:
            f.write("api: [unclosed\n")

    def test_version_line_alone_exits_0_before_any_configuration(self):
        for args in (["-v"], ["--v"]):
            r = run(args, self.dir)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            # One line and nothing else: no greeting, no configuration read.
            self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)
            m = VERSION_LINE.search(r.stdout)
            self.assertTrue(m, r.stdout)
            self.assertEqual(m.group(1), m.group(2))
            self.assertEqual(m.group(2), m.group(3))
            self.assertEqual(r.stdout[:17], "ruvo 0.11.0 2258 ", r.stdout)
            self.assertEqual(r.stderr, "")
            self.assertFalse(os.path.exists(os.path.join(self.dir, "data")))

    def test_usage_errors_exit_2_and_help_exits_0(self):
        cases = [
            (["-cpu", "x"], 2, 'invalid value "x" for flag -cpu: parse error'),
            (["-cpu"], 2, "flag needs an argument: -cpu"),
            (["-x"], 2, "flag provided but not defined: -x"),
            (["-v=maybe"], 2, 'invalid boolean value "maybe" for -v: parse error'),
            (["-h"], 0, ""),
            (["--help"], 0, ""),
        ]
        for args, code, line in cases:
            r = run(args, self.dir, env={"SILENT_GREETINGS": "1"})
            self.assertEqual(r.returncode, code, (args, r.stdout, r.stderr))
            self.assertIn("Usage of ruvo:", r.stderr, args)
            self.assertIn("  -config string\n    \tthe location of config file (default \"ruvo.yml\")", r.stderr)
            self.assertIn("  -v\tversion", r.stderr)
            if line:
                self.assertEqual(r.stderr.splitlines()[0], line, args)

    def test_unloadable_main_file_ends_start_up(self):
        r = run([], self.dir, env={"SILENT_GREETINGS": "1"})
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("error loading configuration file: ", r.stdout)
        self.assertNotIn("initializing ruvo", r.stdout)


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Lifecycle(unittest.TestCase):
    def start(self, config="", **kw):
        r = harness.Ruvo(config, **kw)
        self.addCleanup(r.close)
        return r

    def assert_up(self, r):
        self.assertTrue(r.wait_up(), r.tail())

    def tasks(self, r):
        status, body = r.request("GET", "/tasks/")
        self.assertEqual(status, 200, body)
        return body

    def test_interrupt_stops_cleanly_and_releases_the_lock(self):
        r = self.start()
        self.assert_up(r)
        jobs = [t for t in self.tasks(r).values() if t.get("description") == "background_jobs"]
        self.assertEqual(len(jobs), 1, self.tasks(r))
        self.assertEqual(jobs[0]["state"], "STARTED")
        self.assertEqual(jobs[0]["type"], "transient")
        self.assertTrue(glob.glob(os.path.join(r.workdir, "data", "ruvo", "nodes", "*", ".lock")))
        self.assertEqual(r.stop(signal.SIGINT), 0, r.tail())
        out = r.output()
        self.assertEqual(out.count("[RUVO] got signal: interrupt, start shutting down"), 1, out)
        self.assertIn("ruvo now terminated.", out)
        self.assertRegex(out, r"\[RUVO\] 0\.11\.0, uptime: \S+")
        self.assertIn("initializing ruvo, pid: %d" % r.proc.pid, out)
        self.assertEqual(glob.glob(os.path.join(r.workdir, "data", "**", ".lock"), recursive=True), [])

    def test_terminate_and_quit_exit_0(self):
        for sig, name in ((signal.SIGTERM, "terminated"), (signal.SIGQUIT, "quit")):
            r = self.start()
            self.assert_up(r)
            self.assertEqual(r.stop(sig, timeout=10), 0, r.tail())
            self.assertIn("[RUVO] got signal: %s, start shutting down" % name, r.output())
            self.assertIn("ruvo now terminated.", r.output())

    def test_second_instance_in_the_same_directory_exits_1(self):
        first = self.start()
        self.assert_up(first)
        second = self.start(None, workdir=first.workdir, log_name="second.log")
        self.assertEqual(second.wait_exit(30), 1, second.tail())
        out = second.output()
        self.assertIn("lock file:", out)
        self.assertIn("is already running", out)
        self.assertNotIn("initializing ruvo, pid:", out)
        # The first one still runs and still holds its lock.
        self.assertEqual(self.tasks(first) != {}, True)
        self.assertEqual(first.stop(), 0, first.tail())

    def test_memory_watch_warns_and_can_be_stopped_and_deleted(self):
        r = self.start("resource_limit:\n  memory:\n    max_in_bytes: 1\n")
        self.assert_up(r)
        self.assertTrue(r.wait_for("reached max memory limit! used: ", timeout=25), r.tail())
        watch = {i: t for i, t in self.tasks(r).items() if t.get("description") == "detect highly memory usage"}
        self.assertEqual(len(watch), 1, self.tasks(r))
        (task_id, task), = watch.items()
        self.assertEqual((task["type"], task["interval"]), ("interval", "10s"))
        self.assertIn(task["state"], ("STARTED", "FINISHED"))  # FINISHED once a run has ended
        self.assertEqual(r.request("POST", "/task/%s/_stop" % task_id), (200, {"acknowledged": True}))
        self.assertEqual(self.tasks(r)[task_id]["state"], "CANCELED")
        self.assertEqual(r.request("DELETE", "/task/%s" % task_id), (200, {"acknowledged": True}))
        self.assertNotIn(task_id, self.tasks(r))
        # Unknown identifiers are acknowledged as well.
        self.assertEqual(r.request("POST", "/task/no-such-task/_start"), (200, {"acknowledged": True}))
        self.assertEqual(r.stop(), 0, r.tail())

    def test_removing_the_main_file_reloads_and_keeps_running(self):
        r = self.start()
        self.assert_up(r)
        path = os.path.join(r.workdir, "ruvo.yml")
        os.remove(path)
        self.assertTrue(r.wait_for("config file [%s] removed, reload config" % path, timeout=30), r.tail())
        self.assertIn("background_jobs", str(self.tasks(r)))
        self.assertEqual(r.stop(), 0, r.tail())

    def test_memory_limit_from_the_flag_needs_the_section(self):
        cases = [
            # (flags, configuration, watched limit or None)
            (["-mem", "512"], "", None),
            (["-mem", "1"], "resource_limit:\n  memory:\n    max_in_bytes: 999999999999\n", "limit:1M"),
            (["-mem", "0"], "resource_limit:\n  memory:\n    max_in_bytes: 1\n", "limit:1B"),
            ([], "resource_limit:\n  memory:\n    max_in_bytes: 0\n", None),
        ]
        for args, config, limit in cases:
            r = self.start(config, args=args)
            self.assert_up(r)
            watched = [t for t in self.tasks(r).values() if t.get("description") == "detect highly memory usage"]
            self.assertEqual(len(watched), 0 if limit is None else 1, (args, config))
            if limit:
                self.assertTrue(r.wait_for(limit, timeout=25), (args, r.tail()))
            self.assertEqual(r.stop(), 0, r.tail())

    def test_cpu_count_binds_every_thread(self):
        allowed = len(os.sched_getaffinity(0))
        if allowed < 2:
            self.skipTest("needs two CPUs")
        # The configured count wins over the flag.
        r = self.start("resource_limit:\n  cpu:\n    max_num_of_cpus: 1\n", args=["-cpu", "2"])
        self.assert_up(r)
        for tid in os.listdir("/proc/%d/task" % r.proc.pid):
            self.assertEqual(len(os.sched_getaffinity(int(tid))), 1, tid)
        self.assertEqual(r.stop(), 0, r.tail())

    def test_bad_task_section_with_fatal_config_errors_exits_1(self):
        r = self.start("configs:\n  panic_on_config_error: true\ntask:\n  time_zone: [1, 2]\n")
        self.assertEqual(r.wait_exit(30), 1, r.tail())
        out = r.output()
        self.assertIn("panic: ", out)
        self.assertNotIn("is up and running now.", out)
        self.assertIn("ruvo now terminated.", out)
        self.assertEqual(glob.glob(os.path.join(r.workdir, "data", "**", ".lock"), recursive=True), [])

    def test_keystore_sub_command_only_as_the_first_argument(self):
        r = self.start(args=["keystore", "list"])
        self.assertEqual(r.wait_exit(30), 0, r.tail())
        self.assertNotIn("initializing ruvo", r.output())
        self.assertTrue(glob.glob(os.path.join(r.workdir, "data", "ruvo", "nodes", "*")), r.tail())
        # After a flag it is an argument like any other: the server starts.
        later = self.start(args=["-debug", "keystore", "list"])
        self.assert_up(later)
        self.assertEqual(later.stop(), 0, later.tail())

    def test_without_a_main_file_the_built_in_configuration_serves(self):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", 2900))
            except OSError:
                self.skipTest("port 2900 is in use")
        r = self.start(None)
        r.url = "http://127.0.0.1:2900"
        self.assert_up(r)
        self.assertIn("main config file [ruvo.yml] not exists", r.output())
        self.assertTrue(os.path.isdir(os.path.join(r.workdir, "data", "ruvo", "nodes")))
        self.assertTrue(os.path.isdir(os.path.join(r.workdir, "log")))
        self.assertIn("background_jobs", str(self.tasks(r)))
        self.assertEqual(r.stop(), 0, r.tail())


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "service mode needs root")
class ServiceMode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ruvo_e2e_service_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        self.calls = os.path.join(self.dir, "systemctl.calls")
        with open(os.path.join(bin_dir, "systemctl"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> '%s'\n" % self.calls)
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        self.name = "ruvo-e2e-%d-%d" % (os.getpid(), int(time.time() * 1000) % 100000)
        self.unit = "/etc/systemd/system/%s.service" % self.name
        self.addCleanup(lambda: os.path.exists(self.unit) and os.remove(self.unit))
        self.env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""), "SERVICE_NAME": "  %s " % self.name}

    def test_install_writes_the_unit_and_runs_no_module(self):
        r = run(["-service", "install", "-service-user", "nobody"], self.dir, env=self.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Success", r.stdout.splitlines())
        self.assertNotIn("initializing ruvo", r.stdout)
        self.assertNotIn("now terminated.", r.stdout)
        with open(self.unit) as f:
            unit = f.read()
        for line in ("ExecStart=" + os.path.realpath(harness.BIN), "WorkingDirectory=" + os.path.realpath(self.dir),
                     "User=nobody", "Restart=always", "RestartSec=120", "SuccessExitStatus=1 2 8 SIGKILL",
                     "LimitNOFILE=1024000"):
            self.assertIn(line + "\n", unit)
        with open(self.calls) as f:
            self.assertEqual(f.read().splitlines(), ["daemon-reload", "enable %s.service" % self.name])
        self.assertEqual(glob.glob(os.path.join(self.dir, "data", "**", ".lock"), recursive=True), [])

    def test_unknown_action_fails(self):
        r = run(["-service", "bogus"], self.dir, env=self.env)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn('panic: Unknown action: "bogus", valid actions: start, stop, restart, install, uninstall',
                      r.stdout)
        self.assertNotIn("Success", r.stdout)
        self.assertFalse(os.path.exists(self.calls))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""servers_probe --modules: the modules badger, api and web started through
the module registry, driven over HTTP.

Uses the servers_probe driver of check_servers_probe.py; once logging is set
up through "/setting/logger" the probe's console lines go to stdout, so
stdout is drained as well.
"""
import http.client
import json
import os
import threading
import unittest

from check_servers_probe import PROBE, Probe, free_port

VERSION = "0.11.0"
DEFAULT_FORMAT = "[%Date(01-02) %Time] [%LEV] [%File:%Line] %Msg%n"


def config(api_port, web_port=None, api=""):
    text = ("path:\n  data: ./data\n  logs: ./log\nconfigs:\n  auto_reload: false\n"
            "api:\n  network:\n    binding: 127.0.0.1:%d\n%s" % (api_port, api))
    if web_port:
        text += "web:\n  enabled: true\n  network:\n    binding: 127.0.0.1:%d\n" % web_port
    return text


class ModulesProbe(Probe):
    def __init__(self, cfg, *args):
        super().__init__(cfg, "--modules", *args)
        self.stdout = []
        self.stdout_drain = threading.Thread(target=self._drain_stdout, daemon=True)
        self.stdout_drain.start()

    def _drain_stdout(self):
        for raw in self.proc.stdout:
            self.stdout.append(raw.decode())

    def stop(self):
        self.proc.send_signal(15)
        code = self.proc.wait(timeout=30)
        self.stdout_drain.join(timeout=10)
        self.drain.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.data = [os.path.relpath(os.path.join(d, f), self.dir.name)
                     for d, _, files in os.walk(self.dir.name) for f in files]
        self.dir.cleanup()
        return code


@unittest.skipUnless(os.path.exists(PROBE), "servers_probe is not built")
class ServersModules(unittest.TestCase):
    def start(self, cfg, *args):
        p = ModulesProbe(cfg, *args)
        self.addCleanup(lambda: p.proc.poll() is None and p.stop())
        return p

    def get(self, p, path, server="api"):
        status, headers, body = p.request(server, "GET", path)
        return status, headers, body.decode()

    def send(self, p, method, path, body):
        """(status, body bytes) of a request with a body to the API server."""
        c = http.client.HTTPConnection("127.0.0.1", p.ports["api"], timeout=20)
        c.request(method, path, body=body)
        r = c.getresponse()
        reply = r.read()
        c.close()
        return r.status, reply

    def test_node_endpoints(self):
        p = self.start(config(free_port(), free_port()), "--system-cluster-health", "yellow")
        self.assertEqual(self.get(p, "/_version")[::2], (200, VERSION + "\n"))
        self.assertEqual(self.get(p, "/_whoami")[::2], (200, "127.0.0.1:%d\n" % p.ports["api"]))

        status, headers, body = self.get(p, "/_info")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        info = json.loads(body)
        self.assertEqual(info["application"]["name"], "ruvo")
        self.assertEqual(info["application"]["version"]["number"], VERSION)
        processor = info["host"]["hardware"]["processor"]
        self.assertEqual(sorted(processor), ["logic_core", "model", "physical_core"])
        self.assertGreater(processor["logic_core"], 0)
        self.assertIn("os", info["host"])
        # On the web server the same record, behind login.
        self.assertEqual(p.request("web", "GET", "/_info")[0], 401)
        status, _, body = p.request("web", "GET", "/_info", {"X-Probe-User": "u"})
        self.assertEqual((status, json.loads(body)["id"]), (200, info["id"]))

        status, headers, body = self.get(p, "/health")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(body, '{"services":{"system_cluster":"yellow"},"status":"yellow"}')
        self.assertEqual(p.stop(), 0)

    def test_health_without_a_system_cluster(self):
        p = self.start(config(free_port()))
        self.assertEqual(self.get(p, "/health")[::2], (200, '{"status":"green"}'))
        self.assertEqual(p.stop(), 0)

    def test_api_directory(self):
        p = self.start(config(free_port()))
        status, _, body = self.get(p, "/")
        self.assertEqual(status, 200)
        head, listing = body.split("\n\nAPI Directory:\n")
        self.assertEqual(head, "RUVO, 0.11.0, 2258, 2024-06-01 10:20:30, 5c22709a1b2c, 3b1f8c0d9e2a, N/A")
        lines = listing.splitlines()
        for entry in ("*\t/setting/logger", "GET\t/_info", "GET\t/badger/stats", "GET\t/", "*\t/ws"):
            self.assertIn(entry, lines)
        self.assertEqual(lines, sorted(lines, key=lambda l: l.split("\t")[1] + l.split("\t")[0]))
        self.assertEqual(p.stop(), 0)

        p = self.start(config(free_port(), api="  disable_api_directory: true\n"))
        self.assertEqual(self.get(p, "/")[::2], (404, "404 page not found\n"))
        self.assertEqual(p.stop(), 0)

        p = self.start(config(free_port(), api="  api_directory_path: /_apis\n"))
        self.assertEqual(self.get(p, "/")[0], 404)
        status, _, body = self.get(p, "/_apis")
        self.assertEqual(status, 200)
        self.assertIn("GET\t/_apis", body.splitlines())
        self.assertEqual(p.stop(), 0)

    def test_logging_settings(self):
        p = self.start(config(free_port()))
        status, body = self.send(p, "PUT", "/setting/logger", '{"level":"debug"}')
        self.assertEqual((status, json.loads(body)), (200, {"success": True}))

        status, _, body = self.get(p, "/setting/logger")
        settings = json.loads(body)
        self.assertEqual((status, settings["level"], settings["format"]), (200, "debug", DEFAULT_FORMAT))
        # The members the body left out took their defaults.
        self.assertEqual((settings["push_log_level"], settings["func_pattern"], settings["realtime"]),
                         ("info", "*", False))

        status, headers, body = p.request("api", "DELETE", "/setting/logger")
        self.assertEqual((status, body), (200, b""))

        status, body = self.send(p, "POST", "/setting/logger", "not json")
        self.assertEqual(status, 500)
        self.assertIn("reason", json.loads(body)["error"])
        self.assertEqual(p.stop(), 0)
        # The new settings write the program's log file.
        self.assertTrue([f for f in p.data if f.endswith("ruvo.log")], p.data)

    def test_badger_stats_and_stop_order(self):
        p = self.start(config(free_port(), free_port()))
        # Debug lines (the module registry's among them) on the console from here on.
        self.assertEqual(self.send(p, "PUT", "/setting/logger", '{"level":"debug"}')[0], 200)
        for key, value in (("a", "1"), ("b", "12345"), ("c", "12")):
            self.assertEqual(self.get(p, "/_probe/kv/add?bucket=q&key=%s&value=%s" % (key, value))[0], 200)
        status, headers, body = self.get(p, "/badger/stats?size=1&sort=count")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(json.loads(body), {"total": 3, "top_hits": [{"Key": "q,a", "Count": 1, "Size": 1}]})
        self.assertEqual(json.loads(self.get(p, "/badger/stats?size=1")[2])["top_hits"],
                         [{"Key": "q,b", "Count": 1, "Size": 5}])
        self.assertEqual(p.stop(), 0)
        self.assertTrue([f for f in p.data if "/badger/q/" in f], p.data)
        # Stopped in reverse order: web, then api, then badger.
        stops = [line.split("stopping module: ")[1].strip() for line in p.stdout if "stopping module: " in line]
        self.assertEqual(stops, ["web", "api", "badger"])

    def test_badger_settings_come_from_its_section(self):
        for section, want_status in (("badger:\n  enabled: false\n", 404),
                                     ("badger:\n  single_bucket_mode: false\n  path: ./kv\n", 200)):
            p = self.start(config(free_port()) + section)
            self.get(p, "/_probe/kv/add?bucket=q&key=a&value=1")
            status, _, body = self.get(p, "/badger/stats")
            self.assertEqual(status, want_status, section)
            if want_status == 200:
                self.assertEqual(json.loads(body)["top_hits"], [{"Key": "a", "Count": 1, "Size": 1}])
            self.assertEqual(p.stop(), 0)
            if want_status == 200:
                self.assertTrue([f for f in p.data if f.startswith("kv/q/")], p.data)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The metrics module inside the ruvo binary: host, overall, instance and
cluster metric events on their queues, against the stand-in engine as a
monitored cluster; reloads of the section."""
import copy
import glob
import hashlib
import json
import os
import struct
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

DEADLINE = 60


def read_queue_dir(path):
    """The messages of one disk queue directory: 4-byte big-endian length, then the bytes."""
    out = []
    for seg in sorted(glob.glob(os.path.join(path, "*.dat"))):
        if os.path.basename(seg) == "meta.dat":
            continue
        with open(seg, "rb") as f:
            data = f.read()
        pos = 0
        while pos + 4 <= len(data):
            (n,) = struct.unpack(">I", data[pos:pos + 4])
            if n == 0 or pos + 4 + n > len(data):
                break
            try:
                out.append(json.loads(data[pos + 4:pos + 4 + n]))
            except ValueError:
                pass
            pos += 4 + n
    return out


def queues(data_dir):
    """Queue directory -> its JSON messages, for every disk queue under the data directory."""
    found = {}
    for meta in glob.glob(os.path.join(data_dir, "**", "queue", "*", "meta.dat"), recursive=True):
        d = os.path.dirname(meta)
        found[d] = read_queue_dir(d)
    for seg in glob.glob(os.path.join(data_dir, "**", "queue", "*", "*.dat"), recursive=True):
        d = os.path.dirname(seg)
        if d not in found:
            found[d] = read_queue_dir(d)
    return found


def queue_id(name):
    """A queue made by name is identified by the MD5 of the name."""
    return hashlib.md5(name.encode()).hexdigest()


def scroll(ruvo, name):
    """The messages of one queue through the queue API; None when ruvo has no such route."""
    out, offset = [], "0,0"
    for _ in range(1000):
        status, body = ruvo.request("GET", "/queue/%s/_scroll?offset=%s&size=100" % (name, offset))
        if status != 200 or not isinstance(body, dict):
            return None if not out else out
        msgs = body.get("messages") or []
        for m in msgs:
            try:
                out.append(json.loads(m["message"]))
            except (KeyError, TypeError, ValueError):
                pass
        nxt = (body.get("context") or {}).get("next_offset")
        if isinstance(nxt, dict):
            nxt = "%s,%s" % (nxt.get("segment"), nxt.get("position"))
        if not msgs or not nxt or nxt == offset:
            return out
        offset = nxt
    return out


def engine(url, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)


def named(events, category, name):
    return [e for e in events if e.get("metadata", {}).get("category") == category
            and e.get("metadata", {}).get("name") == name]


def payload(e):
    """The data of a host or cluster event: payload -> category -> name."""
    return e["payload"][e["metadata"]["category"]][e["metadata"]["name"]]


METRICS = {
    "enabled": True,
    "cpu": {"metrics": ["user", "system", "idle", "iowait", "load"]},
    "memory": {"metrics": ["memory", "swap"]},
    "disk": {"metrics": ["usage", "iops"]},
    "network": {"summary": True, "throughput": True, "sockets": True},
    "overall": {},
    "instance": {},
    "elasticsearch": {"enabled": True},
    "event_queue": {"cluster_health": "ch"},
    "labels": {"zone": "metrics-zone"},
}


@unittest.skipUnless(os.access(harness.BIN, os.X_OK), "ruvo is not built")
class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = harness.Peers("es8")
        url = cls.peers.engine_url
        engine(url, "PUT", "/metrics_a", {"settings": {"number_of_shards": 1, "number_of_replicas": 1}})
        engine(url, "PUT", "/metrics_b", {"settings": {"number_of_shards": 2, "number_of_replicas": 0}})
        cls.settings = cls.peers.settings([{
            "elasticsearch": [{"id": "default", "name": "default", "enabled": True, "monitored": True,
                               "endpoint": url}],
            "node": {"labels": {"zone": "node-zone", "rack": "r1"}},
            "metrics": METRICS,
        }])
        cls.ruvo = harness.Ruvo(settings=cls.settings)
        if not cls.ruvo.wait_up():
            tail = cls.ruvo.tail()
            cls.ruvo.close()
            cls.peers.close()
            raise AssertionError(tail)

    @classmethod
    def tearDownClass(cls):
        code = cls.ruvo.stop()
        cls.ruvo.close()
        cls.peers.close()
        assert code == 0, code

    def data_dir(self):
        return os.path.join(self.peers.dir, "data")

    def read_queues(self):
        """Queue ("metrics", "ch", or the directory of any other) -> messages: through the
        queue API when ruvo serves it, else from the disk queue's segment files."""
        by_name = {}
        for name in ("metrics", "ch"):
            got = scroll(self.ruvo, name)
            if got is None:
                break
            by_name[name] = got
        else:
            return by_name
        names = {queue_id(n): n for n in ("metrics", "ch")}
        return {names.get(os.path.basename(d), d): msgs for d, msgs in queues(self.data_dir()).items()}

    def wait_events(self, ready, timeout=DEADLINE):
        """Queue -> messages, once `ready(all messages, by queue)` holds."""
        deadline = time.monotonic() + timeout
        while True:
            by_queue = self.read_queues()
            every = [m for msgs in by_queue.values() for m in msgs]
            if ready(every, by_queue) or time.monotonic() > deadline:
                return every, by_queue
            time.sleep(1)

    def test_a_every_collector_reaches_its_queue(self):
        host_names = ("cpu", "memory", "swap", "filesystem", "filesystem_summary", "diskio_summary", "diskio",
                      "network_summary", "network_throughput", "network_sockets", "overall")

        # Every collector the test reads below, so a slow one is waited for
        # rather than found missing.
        def ready(every, _):
            es = lambda n: len(named(every, "elasticsearch", n))
            return (all(named(every, "host", n) for n in host_names)
                    and len(named(every, "instance", "ruvo")) >= 1 and es("cluster_health") >= 1
                    and es("node_stats") >= 1 and es("index_stats") >= 1 and es("index_health") >= 1)

        every, by_queue = self.wait_events(ready)
        tail = self.ruvo.tail()
        for name in host_names:
            self.assertTrue(named(every, "host", name), name + "\n" + tail)

        cpu = payload(named(every, "host", "cpu")[0])
        for key in ("user", "system", "idle", "iowait", "load", "used_percent"):
            self.assertIn(key, cpu)
        self.assertEqual(set(cpu["load"]), {"load1", "load5", "load15"})
        mem = payload(named(every, "host", "memory")[0])
        self.assertEqual(mem["total.bytes"], mem["used.bytes"] + mem["available.bytes"])
        self.assertEqual(payload(named(every, "host", "filesystem_summary")[0])["mount_point"], "/")
        overall = payload(named(every, "host", "overall")[0])
        self.assertIn(overall["status"], ("green", "yellow", "red"))
        self.assertIn("bottleneck", overall)
        sockets = payload(named(every, "host", "network_sockets")[0])
        self.assertGreaterEqual(sockets["all"]["connections"], 1)
        self.assertIn("tcp", sockets)

        # The first disk IO run gives the summary alone; the growth follows a run later.
        first_summary = min(e["timestamp"] for e in named(every, "host", "diskio_summary"))
        self.assertGreater(min(e["timestamp"] for e in named(every, "host", "diskio")), first_summary)

        [instance] = named(every, "instance", "ruvo")[:1]
        self.assertEqual(instance["metadata"]["datatype"], "gauge")
        self.assertIsInstance(instance["payload"]["instance"], dict)
        self.assertIn("system", instance["payload"]["instance"])

        agent = instance["agent"]
        self.assertEqual(agent["labels"]["zone"], "metrics-zone")
        self.assertEqual(agent["labels"]["rack"], "r1")

        # Cluster health goes to "ch", everything else to "metrics".
        health_queues = {q for q, msgs in by_queue.items() if named(msgs, "elasticsearch", "cluster_health")}
        other_queues = {q for q, msgs in by_queue.items()
                        if named(msgs, "host", "cpu") or named(msgs, "elasticsearch", "node_stats")}
        self.assertEqual(health_queues, {"ch"}, by_queue.keys())
        self.assertEqual(other_queues, {"metrics"}, by_queue.keys())
        self.assertEqual({m["metadata"]["name"] for m in by_queue["ch"]}, {"cluster_health"})

        health = named(every, "elasticsearch", "cluster_health")[0]
        self.assertNotIn("indices", payload(health) or {})
        self.assertEqual(health["metadata"]["labels"]["cluster_id"], "default")
        self.assertIn("cluster_uuid", health["metadata"]["labels"])

        url = self.peers.engine_url
        indices = {i["index"] for i in engine(url, "GET", "/_cat/indices?format=json")}
        self.assertTrue({"metrics_a", "metrics_b"} <= indices)
        per_index = {}
        for e in named(every, "elasticsearch", "index_health"):
            labels = e["metadata"]["labels"]
            self.assertEqual(labels["cluster_id"], "default")
            self.assertIn("cluster_uuid", labels)
            per_index.setdefault(labels["index_name"], 0)
            per_index[labels["index_name"]] += 1
        self.assertTrue({"metrics_a", "metrics_b"} <= set(per_index), per_index)

        shards = engine(url, "GET", "/_cat/shards?format=json&h=index,shard,prirep,state,id")
        for e in named(every, "elasticsearch", "node_stats"):
            data = payload(e)
            self.assertNotIn("adaptive_selection", data)
            self.assertNotIn("ingest", data)
            node = e["metadata"]["labels"]["node_id"]
            mine = [s for s in shards if s.get("id") == node and s["state"] != "UNASSIGNED"]
            info = data["shard_info"]
            if not mine:
                self.assertIsNone(info)
                continue
            self.assertEqual(info["shard_count"], len([s for s in mine if s["prirep"] == "p"]), info)
            self.assertEqual(info["replicas_count"], len([s for s in mine if s["prirep"] != "p"]), info)
            self.assertEqual(info["indices_count"], len({s["index"] for s in mine}), info)

        stats = named(every, "elasticsearch", "index_stats")
        names = {e["metadata"]["labels"]["index_name"] for e in stats}
        self.assertIn("_all", names)
        self.assertTrue({"metrics_a", "metrics_b"} <= names, names)
        a = [e for e in stats if e["metadata"]["labels"]["index_name"] == "metrics_a"][0]
        self.assertEqual(a["metadata"]["labels"]["index_id"], "default:metrics_a")
        self.assertEqual(len(payload(a)["shard_info"]), 2)  # the primary and its replica

    def test_a_cluster_without_monitor_settings_has_four_tasks(self):
        status, tasks = self.ruvo.request("GET", "/tasks/")
        self.assertEqual(status, 200, tasks)
        for kind in ("cluster_health", "cluster_stats", "node_stats", "index_stats"):
            t = tasks.get("collect-%s_default" % kind)
            self.assertIsNotNone(t, sorted(tasks))
            self.assertEqual(t["interval"], "10s", t)

    def write_metrics(self, metrics):
        cfg = copy.deepcopy(self.settings)
        cfg["metrics"] = metrics
        cfg = harness.deep_merge(cfg, {"api": {"network": {"binding": "127.0.0.1:%d" % self.ruvo.port}}})
        path = os.path.join(self.ruvo.workdir, "ruvo.yml")
        with open(path + ".tmp", "w") as f:
            json.dump(cfg, f, indent=2)
        os.replace(path + ".tmp", path)

    def host_tasks(self):
        status, tasks = self.ruvo.request("GET", "/tasks/")
        self.assertEqual(status, 200, tasks)
        return {i: t for i, t in tasks.items() if t.get("description", "").startswith("fetch ")}

    def wait_tasks(self, changed, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            now = self.host_tasks()
            if changed(now) or time.monotonic() > deadline:
                return now
            time.sleep(0.5)

    def test_b_a_changed_section_recreates_the_tasks(self):
        before = self.host_tasks()
        self.assertEqual(len(before), 6, before)
        changed = dict(METRICS)
        changed.pop("network")
        self.write_metrics(changed)
        # The new tasks are started one after another: wait for the whole set,
        # not the first one that shares nothing with the old set.
        after = self.wait_tasks(lambda now: len(now) >= 5 and not set(now) & set(before))
        self.assertFalse(set(after) & set(before), self.ruvo.tail())
        self.assertEqual(len(after), 5, after)
        self.assertNotIn("fetch network metrics", {t["description"] for t in after.values()})

        broken = dict(changed)
        broken["cpu"] = {"enabled": [1, 2]}
        self.write_metrics(broken)
        self.assertTrue(self.ruvo.wait_for("the previous tasks keep running", 30), self.ruvo.tail())
        self.assertEqual(set(self.host_tasks()), set(after))
        self.assertTrue(self.ruvo.proc.poll() is None)


if __name__ == "__main__":
    unittest.main()

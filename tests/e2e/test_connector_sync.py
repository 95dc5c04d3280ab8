#!/usr/bin/env python3
"""The sync dispatcher and the local folder connector inside the ruvo binary.

Run under the harness (first-run setup, a dispatcher pipeline every second):
datasources stored in the stand-in engine are synced by the dispatcher, the
local folder connector sends its files and folders to the queue
"indexing_documents", and the reset route makes the next run sync again.
Without RUVO_URL the file starts the harness around itself."""
import contextlib
import glob
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

DISPATCHER = {"pipeline": [{
    "name": "connector_dispatcher",
    "auto_start": True,
    "keep_running": True,
    "retry_delay_in_ms": 1000,
    "processor": [{"connector_dispatcher": {"max_running_timeout_in_seconds": 60}}],
}]}

# The Document record's keys in declaration order.
RECORD_ORDER = ["id", "created", "updated", "_system", "metadata", "payload", "source", "type", "category",
                "subcategory", "categories", "rich_categories", "title", "ai_insights", "summary", "lang", "content",
                "document_chunk", "attachments", "icon", "thumbnail", "cover", "owner", "tags", "url", "size",
                "last_updated_by", "disabled", "processed"]

QUEUE_ID = hashlib.md5(b"indexing_documents").hexdigest()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def engine_put(index, doc):
    req = urllib.request.Request("%s/ruvo_%s-v2/_doc/%s?refresh=true" % (os.environ["ENGINE_URL"], index, doc["id"]),
                                 data=json.dumps(doc).encode(), method="PUT",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        assert r.status in (200, 201), r.status


def api(method, path):
    req = urllib.request.Request(os.environ["RUVO_URL"] + path, method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def messages():
    """Every message of the output queue, oldest first, each decoded keeping its key order."""
    status, text = api("GET", "/queue/%s/_scroll?offset=0,0&size=1000" % QUEUE_ID)
    if status != 200:
        return []
    body = json.loads(text)
    return [json.loads(m["message"], object_pairs_hook=lambda pairs: pairs) for m in body.get("messages", [])]


def as_dict(pairs):
    return {k: as_dict(v) if isinstance(v, list) and v and isinstance(v[0], tuple) else v for k, v in pairs}


def wait_count(n, timeout):
    deadline = time.monotonic() + timeout
    got = []
    while time.monotonic() < deadline:
        got = messages()
        if len(got) >= n:
            return got
        time.sleep(0.2)
    return got


def log():
    with open(os.environ["RUVO_LOG"], "rb") as f:
        return f.read().decode(errors="replace")


def wait_log(text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in log():
            return True
        time.sleep(0.2)
    return False


@unittest.skipUnless(os.environ.get("RUVO_URL"), "runs under the harness")
class ConnectorSync(unittest.TestCase):
    def test_local_folder_sync_reset_and_unreachable_path(self):
        root = os.path.join(os.environ["SYNC_TREE"], "docs")
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        engine_put("connector", {"id": "local_fs", "name": "Local Folder", "created": now, "updated": now,
                                 "processor": {"enabled": True, "name": "local_fs"}})
        ds = {"id": "ds-local", "name": "my docs", "type": "connector", "enabled": True,
              "created": "2026-01-01T00:00:00Z", "updated": now,
              "connector": {"id": "local_fs", "config": {"paths": [root], "extensions": ["txt"]}},
              "sync": {"enabled": True, "interval": "1h"}}
        engine_put("datasource", ds)
        missing = os.path.join(os.environ["SYNC_TREE"], "missing")
        engine_put("datasource", {"id": "ds-missing", "name": "gone", "type": "connector", "enabled": True,
                                  "created": "2026-01-02T00:00:00Z", "updated": now,
                                  "connector": {"id": "local_fs", "config": {"paths": [missing]}},
                                  "sync": {"enabled": True, "interval": "1h"}})

        got = wait_count(4, 10)
        self.assertEqual(len(got), 4, log()[-3000:])
        docs = {d["url"]: d for d in map(as_dict, got)}
        file_path = os.path.join(root, "a", "b", "c.txt")
        self.assertEqual(set(docs), {file_path, os.path.join(root, "a", "b"), os.path.join(root, "a"), root})

        f = docs[file_path]
        self.assertEqual(f["id"], md5("ds-local-" + file_path))
        self.assertEqual(f["type"], "file")
        self.assertEqual(f["title"], "c.txt")
        self.assertEqual(f["categories"], [root.strip("/"), "a", "b"])
        self.assertEqual(f["category"], "/" + root.strip("/") + "/a/b/")
        self.assertEqual(f["_system"]["parent_path"], f["category"])
        self.assertIs(f["metadata"]["url_is_raw_content"], True)
        self.assertEqual(f["source"], {"type": "connector", "name": "my docs", "id": "ds-local"})
        self.assertIs(f["processed"], False)
        for pairs in got:
            keys = [k for k, _ in pairs]
            self.assertEqual(keys, [k for k in RECORD_ORDER if k in keys], keys)
            self.assertIn("source", keys)
            self.assertIn("ai_insights", keys)
        for folder in (os.path.join(root, "a", "b"), os.path.join(root, "a"), root):
            self.assertEqual(docs[folder]["type"], "folder")
            self.assertEqual(docs[folder]["icon"], "font_filetype-folder")
        self.assertEqual(docs[root]["title"], root.strip("/"))
        self.assertEqual(docs[root]["_system"]["parent_path"], "/")

        # The path that cannot be reached sent nothing and said why.
        self.assertTrue(wait_log("Error walking the path \"%s\" for data source [gone]" % missing, 10), log()[-3000:])

        # Within the interval the next runs start nothing.
        time.sleep(5)
        self.assertEqual(len(messages()), 4)

        web = os.environ["RUVO_WEB_URL"]
        token = os.environ["RUVO_TOKEN"]
        self.assertEqual(harness.web_request(web, "POST", "/datasource/ds-local/_reset_sync")[0], 401)
        status, body, _ = harness.web_request(web, "POST", "/datasource/nope/_reset_sync", token=token)
        self.assertEqual((status, body), (404, {"acknowledged": False}))
        status, body, _ = harness.web_request(web, "POST", "/datasource/ds-local/_reset_sync", token=token)
        self.assertEqual((status, body), (200, {"acknowledged": True}))
        got = wait_count(8, 10)
        self.assertEqual(len(got), 8, log()[-3000:])
        again = sorted(d["id"] for d in map(as_dict, got[4:]))
        self.assertEqual(again, sorted(d["id"] for d in docs.values()))

        # The last-modified reset: a cross-site GET may not delete state.
        status, body, _ = harness.web_request(web, "GET", "/datasource/ds-local/reset_last_modified_time",
                                              token=token, headers={"Sec-Fetch-Site": "cross-site"})
        self.assertEqual((status, body), (403, {"acknowledged": False}))
        status, body, _ = harness.web_request(web, "DELETE", "/datasource/ds-local/reset_last_modified_time",
                                              token=token)
        self.assertEqual((status, body), (200, {"acknowledged": True}))
        status, body, _ = harness.web_request(web, "GET", "/datasource/nope/reset_last_modified_time", token=token)
        self.assertEqual((status, body), (404, {"acknowledged": False}))


def queued_ids(base):
    """The identifiers of every document in the output queue of the ruvo at `base`, page by page from the
    start: each page goes on where the read context of the one before ended."""
    ids, offset = set(), "0,0"
    while True:
        req = urllib.request.Request("%s/queue/%s/_scroll?offset=%s&size=1000" % (base, QUEUE_ID, offset))
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                body = json.loads(r.read().decode())
        except (urllib.error.URLError, ValueError):
            return ids
        page = body.get("messages") or []
        for m in page:
            ids.add(json.loads(m["message"])["id"])
        nxt = body.get("context", {}).get("next_offset", {})
        nxt = "%s,%s" % (nxt.get("segment", 0), nxt.get("position", 0))
        if not page or nxt == offset:
            return ids
        offset = nxt


def segment_files(top):
    """The segment files of the output queue in the data directory under `top`."""
    return [p for p in glob.glob(os.path.join(top, "**", "queue", QUEUE_ID, "*.dat"), recursive=True)
            if os.path.basename(p) != "meta.dat"]


def queue_meta(top):
    """The path of the output queue's metadata file under `top`, or None before it exists."""
    found = glob.glob(os.path.join(top, "**", "queue", QUEUE_ID, "meta.dat"), recursive=True)
    return found[0] if found else None


def shows_records(meta):
    """Whether the queue's metadata file (depth, read and write positions) shows records."""
    try:
        with open(meta) as f:
            depth, _, write = f.read().split("\n")[:3]
        return int(depth) > 0 and int(write.split(",")[1]) > 0
    except (OSError, ValueError, IndexError):
        return False


@contextlib.contextmanager
def ahead_of_others():
    """Runs the block at real-time priority where the system allows it, so that a
    watch over a fast-moving process is not put off by it or other work on a
    loaded machine; normal priority again afterwards (processes started later
    inherit it)."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except (AttributeError, OSError):
        yield
        return
    try:
        yield
    finally:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


def segment_ids(top):
    """The identifiers of every document in the segment files of the output queue under `top`, read from disk
    (a record is a 4-byte big-endian length and the payload); a cut last record is left out."""
    ids = set()
    for path in segment_files(top):
        with open(path, "rb") as f:
            data = f.read()
        pos = 0
        while pos + 4 <= len(data):
            n = struct.unpack(">i", data[pos:pos + 4])[0]
            if n <= 0 or pos + 4 + n > len(data):
                break
            ids.add(json.loads(data[pos + 4:pos + 4 + n])["id"])
            pos += 4 + n
    return ids


@unittest.skipUnless(os.environ.get("RUVO_URL"), "runs under the harness")
class InterruptedSync(unittest.TestCase):
    """A sync killed with SIGKILL mid-run is started again at the first
    dispatcher pass after the restart, without waiting out its interval and
    without a reset."""
    FILES = 4000

    def test_a_killed_sync_is_finished_after_a_restart(self):
        top = tempfile.mkdtemp(prefix="ruvo_e2e_cut_")
        peers = harness.Peers("es8")
        runs = []
        try:
            root = os.path.join(os.path.realpath(top), "many")
            for n in range(self.FILES):
                folder = os.path.join(root, "d%02d" % (n % 40))
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, "f%05d.txt" % n), "w") as f:
                    f.write("file %d" % n)
            want = self.FILES + 40 + 1  # the files, their folders and the root
            # The queue's positions reach the disk every 20 records instead of every
            # 1,000, so the kill below lands early in the sync even on a loaded machine.
            settings = peers.settings([DISPATCHER, harness.SETUP_CONFIG, {"disk_queue": {"sync_every_records": 20}}])
            first = harness.Ruvo(settings=settings, env=peers.env())
            runs.append(first)
            self.assertTrue(first.wait_up(), first.tail())
            harness.setup_and_login("http://127.0.0.1:%d" % peers.web_port)
            now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            harness.engine_put(peers.engine_url, "connector", "local_fs",
                               {"id": "local_fs", "name": "Local Folder", "created": now, "updated": now,
                                "processor": {"enabled": True, "name": "local_fs"}})
            harness.engine_put(peers.engine_url, "datasource", "ds-many",
                               {"id": "ds-many", "name": "many", "type": "connector", "enabled": True,
                                "created": "2026-01-01T00:00:00Z", "updated": now,
                                "connector": {"id": "local_fs", "config": {"paths": [root], "extensions": ["txt"]}},
                                "sync": {"enabled": True, "interval": "1h"}})
            # Killed once the queue's positions on disk show records written,
            # so the restart goes on in the next segment. The rest of the sync
            # takes about a tenth of a second from there, so the watch runs
            # ahead of ruvo and reads only the metadata file once it exists.
            deadline = time.monotonic() + 60
            with ahead_of_others():
                meta = None
                while time.monotonic() < deadline:
                    meta = meta or queue_meta(peers.dir)
                    if meta and shows_records(meta):
                        break
                    time.sleep(0.001)
                os.killpg(first.proc.pid, signal.SIGKILL)
            first.proc.wait()
            held = segment_ids(peers.dir)
            self.assertTrue(held, first.tail())
            self.assertLess(len(held), want, "the whole sync ended before the kill")

            # The same node restarts on the same data: the queue goes on in a
            # new segment behind the records of the killed run.
            second = harness.Ruvo(settings=settings, env=peers.env())
            runs.append(second)
            self.assertTrue(second.wait_up(), second.tail())
            deadline = time.monotonic() + 120
            got = set()
            while time.monotonic() < deadline:
                got = queued_ids(second.url)
                if len(got) >= want:
                    break
                time.sleep(0.5)
            self.assertEqual(len(got), want, "\n".join(l for l in second.output().splitlines()
                                                       if "sync" in l or "many" in l or "[ERR]" in l or "[WRN]" in l)[-4000:])
            self.assertIn("never ended, starting it again, datasource: ds-many", second.output())
            self.assertLessEqual(held, got)
            self.assertEqual(sorted(os.path.basename(p) for p in segment_files(peers.dir)),
                             ["000000000.dat", "000000001.dat"])
            self.assertEqual(second.stop(), 0, second.tail())
        finally:
            for r in runs:
                r.close()
            peers.close()
            shutil.rmtree(top, ignore_errors=True)


def make_tree(top):
    root = os.path.join(top, "docs")
    os.makedirs(os.path.join(root, "a", "b"))
    os.makedirs(os.path.join(root, "e"))
    with open(os.path.join(root, "a", "b", "c.txt"), "w") as f:
        f.write("hello")
    with open(os.path.join(root, "a", "b", "d.md"), "w") as f:
        f.write("# not admitted")


def main():
    if os.environ.get("RUVO_URL"):
        return unittest.main()
    if not os.access(harness.BIN, os.X_OK):
        print("skipped: ruvo is not built")
        return 0
    top = tempfile.mkdtemp(prefix="ruvo_e2e_sync_")
    try:
        make_tree(top)
        env = dict(os.environ, SYNC_TREE=os.path.realpath(top))
        cmd = [sys.executable, harness.__file__, "--setup", "--config", json.dumps(DISPATCHER), "--",
               sys.executable, os.path.abspath(__file__)]
        return subprocess.call(cmd, env=env)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""connector_probe run --connector s3: a bucket of the stand-in object store
(s3rver, started here on a free port with a fresh directory) listed with its
folders, confined by a prefix and an extension filter, paged past one listing
answer, and refused credentials failing the run."""
import json
import os
import socket
import subprocess
import time
import unittest
import urllib.request
from concurrent.futures import ThreadPoolExecutor

from check_probes import S3RVER, ProbeCase, free_port, peer_skip, run_probe


class S3Config(ProbeCase):
    probe = "connector_probe"

    def run_s3(self, settings):
        r = run_probe(self.probe, ["run", "--connector", "s3", "--config", json.dumps(settings)])
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_missing_credentials_fail_before_any_request(self):
        code, out, _ = self.run_s3({"endpoint": "127.0.0.1:1", "bucket": "b", "access_key_id": "k"})
        self.assertEqual(code, 1)
        self.assertEqual(out.strip(), "missing required configuration for datasource [probe]: "
                                      "bucket, access_key_id, or secret_access_key")

    def test_an_endpoint_with_a_path_is_refused(self):
        code, out, _ = self.run_s3({"endpoint": "evil.example/x?", "bucket": "b", "access_key_id": "k",
                                    "secret_access_key": "s"})
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("failed to init minio client for datasource [probe]: "), out)


@peer_skip.unless(os.access(S3RVER, os.X_OK), "s3rver is not installed (scripts/install-deps.sh)")
class S3Bucket(S3Config):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        store = os.path.join(cls.tmp, "s3")
        os.makedirs(store)
        cls.port = free_port()
        # s3rver makes its continuation tokens with a cipher OpenSSL 3 keeps
        # in its legacy provider.
        env = dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider")
        cls.peer = subprocess.Popen([S3RVER, "-d", store, "-a", "127.0.0.1", "-p", str(cls.port), "-s",
                                     "--configure-bucket", "b", "--configure-bucket", "many"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    cls.tearDownClass()
                    raise
                time.sleep(0.1)
        cls.put("b", "a/b/c.txt", b"hello", {"x-amz-meta-author": "bob", "Content-Type": "text/plain"})
        cls.put("b", "x.TXT", b"upper")
        cls.put("b", "README", b"readme")
        cls.put("b", "a/b/c.txt?tagging", b"<Tagging><TagSet><Tag><Key>team</Key><Value>red</Value></Tag>"
                                          b"</TagSet></Tagging>")
        # More keys than one listing answer holds (1000).
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda n: cls.put("many", "k/%04d" % n, b"x"), range(1003)))

    @classmethod
    def tearDownClass(cls):
        cls.peer.kill()
        cls.peer.wait()
        super().tearDownClass()

    @classmethod
    def put(cls, bucket, key, body, headers=None):
        req = urllib.request.Request("http://127.0.0.1:%d/%s/%s" % (cls.port, bucket, key), data=body,
                                     method="PUT", headers=headers or {})
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()

    def settings(self, **extra):
        s = {"endpoint": "127.0.0.1:%d" % self.port, "bucket": "b", "access_key_id": "S3RVER",
             "secret_access_key": "S3RVER"}
        s.update(extra)
        return s

    def docs(self, settings):
        code, out, err = self.run_s3(settings)
        self.assertEqual(code, 0, out + err[-3000:])
        return [json.loads(line) for line in out.splitlines()]

    def test_files_then_their_folders(self):
        docs = self.docs(self.settings(extensions=["txt"]))
        files = {d["title"]: d for d in docs if d["type"] == "file"}
        folders = {d["url"]: d for d in docs if d["type"] == "folder"}
        self.assertEqual(sorted(files), ["c.txt", "x.TXT"])
        self.assertEqual([d["type"] for d in docs], ["file", "file", "folder", "folder"], "folders come last")
        base = "http://127.0.0.1:%d" % self.port
        c = files["c.txt"]
        self.assertEqual(c["url"], base + "/b/a/b/c.txt")
        self.assertEqual(c["categories"], ["a", "b"])
        self.assertEqual(c["category"], "/a/b/")
        self.assertEqual(c["_system"]["parent_path"], "/a/b/")
        self.assertEqual(c["size"], 5)
        self.assertIs(c["metadata"]["url_is_raw_content"], True)
        self.assertEqual(c["metadata"]["Author"], "bob", "user metadata")
        self.assertEqual(c["metadata"]["team"], "red", "user tags")
        self.assertEqual(c["metadata"]["Content-Type"], ["text/plain"], "response headers keep their lists")
        self.assertIn("owner", c)
        self.assertEqual(c["created"], c["updated"])
        self.assertEqual(files["x.TXT"]["category"], "/")
        self.assertNotIn("team", files["x.TXT"]["metadata"])

        self.assertEqual(sorted(folders), ["http://b.127.0.0.1:%d/a/" % self.port,
                                           "http://b.127.0.0.1:%d/a/b/" % self.port])
        ab = folders["http://b.127.0.0.1:%d/a/b/" % self.port]
        self.assertEqual((ab["title"], ab["category"], ab["icon"]), ("b", "/a/", "font_filetype-folder"))
        self.assertEqual(folders["http://b.127.0.0.1:%d/a/" % self.port]["category"], "/")

        again = self.docs(self.settings(extensions=["txt"]))
        self.assertEqual(sorted(d["id"] for d in again), sorted(d["id"] for d in docs), "stable identifiers")

    def test_prefix_confines_objects_and_folders(self):
        docs = self.docs(self.settings(prefix="a/"))
        self.assertEqual(sorted((d["type"], d["title"]) for d in docs),
                         [("file", "c.txt"), ("folder", "a"), ("folder", "b")])

    def test_no_match_sends_nothing(self):
        self.assertEqual(self.docs(self.settings(extensions=["pdf"])), [])

    def test_listing_pages_through_the_whole_bucket(self):
        docs = self.docs(self.settings(bucket="many"))
        files = [d["title"] for d in docs if d["type"] == "file"]
        self.assertEqual(sorted(files), ["%04d" % n for n in range(1003)])
        self.assertEqual([d["title"] for d in docs if d["type"] == "folder"], ["k"])

    def test_refused_credentials_fail_the_run_with_the_stores_error(self):
        # s3rver checks the access key but not Signature Version 4 itself.
        code, out, _ = self.run_s3(self.settings(access_key_id="nobody", secret_access_key="wrong"))
        self.assertEqual(code, 1)
        self.assertEqual(out.strip(), "The AWS Access Key Id you provided does not exist in our records.")

    def test_a_missing_bucket_fails_the_run(self):
        code, out, _ = self.run_s3(self.settings(bucket="nope"))
        self.assertEqual(code, 1)
        self.assertIn("bucket does not exist", out)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""enrich_probe with face_extraction: a local_fs JPEG with two synthetic
faces, named by the stand-in vision model, becomes two users with JPEG
avatars; bad indexes, refused formats and a missing cascade leave the rest
of the run going."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from check_probes import peer_skip, probe_path, run_probe

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "peers", "llm"))
sys.path.insert(0, os.path.join(TESTS, "fixtures", "faces"))
from harness import Client, LLMProcess  # noqa: E402
import make_cascade  # noqa: E402


def _load_tika():
    # The stand-in text-extraction server's harness shares its module name with the LLM's.
    import importlib.util
    here = os.path.join(TESTS, "peers", "tika")
    sys.path.insert(0, here)
    spec = importlib.util.spec_from_file_location("tika_harness", os.path.join(here, "harness.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    import fixtures  # noqa: E402
    return module, fixtures


tika_harness, tika_fixtures = _load_tika()

ANSWER = ('```json\n[{"face_index": 0, "name": " Ada Lovelace "}, {"face_index": 1, "name": "Bo"},'
          ' {"face_index": 5, "name": "Cy"}, {"face_index": 1, "name": ""}]\n```')


class EnrichProbeFaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(probe_path("enrich_probe"), os.X_OK):
            raise unittest.SkipTest("enrich_probe is not built")
        if not shutil.which("vips"):
            peer_skip.missing("vips is not installed (scripts/install-deps.sh)")
        cls.proc = LLMProcess()
        cls.client = Client(cls.proc.port)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.proc.stop()

    def setUp(self):
        self.client.reset()
        self.root = tempfile.mkdtemp(prefix="enrich-faces-root-")
        self.tmp = tempfile.mkdtemp(prefix="enrich-faces-tmp-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cascade = self.write("faces.cascade", make_cascade.cascade_bytes())

    def write(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def two_face_jpeg(self):
        png = self.write("team.png", make_cascade.pattern_png(240, 120, [(60, 60), (60, 180)]))
        jpeg = os.path.join(self.root, "team.jpg")
        subprocess.run(["vips", "copy", png, jpeg + "[Q=95]"], check=True)
        return jpeg

    def doc(self, path, **extra):
        d = {"id": "d1", "title": os.path.basename(path), "type": "file", "source": {"id": "fs"}, "url": path,
             "document_chunk": [{"range": {"start": 1, "end": 1}, "text": "Ada Lovelace and Bo at the launch"}]}
        d.update(extra)
        return d

    def config(self, **extra):
        c = {"face_cascade_path": self.cascade, "vision_model_provider": "standin", "vision_model": "standin-chat",
             "output_queue": {"name": "faced"}}
        c.update(extra)
        return c

    def run_probe(self, config, docs, connector="local_fs"):
        ds = json.dumps({"id": "fs", "connector": {"id": connector, "config": {"paths": [self.root]}}})
        res = run_probe("enrich_probe", ["--llm", self.proc.url, "--datasource", ds, "face_extraction",
                                         json.dumps(config)], json.dumps(docs), env={"TMPDIR": self.tmp})
        err = res.stderr.decode("utf-8", "replace")
        self.assertEqual(res.returncode, 0, res.stdout.decode() + err)
        return json.loads(res.stdout), err

    def chats(self):
        return [r for r in self.client.requests() if "chat" in r["path"]]

    def test_two_faces_named_by_the_model(self):
        self.client.script({"reply": {"content": ANSWER}})
        out, err = self.run_probe(self.config(), [self.doc(self.two_face_jpeg())])
        self.assertIsNone(out["error"], err)
        users = out["messages"][0]["metadata"]["users"]
        self.assertEqual([u["name"] for u in users], ["Ada Lovelace", "Bo"], err)
        for u in users:
            avatar = base64.b64decode(u["avatar"], validate=True)
            self.assertTrue(avatar.startswith(b"\xff\xd8\xff"), avatar[:4])
            path = os.path.join(self.tmp, "avatar.jpg")
            with open(path, "wb") as f:
                f.write(avatar)
            size = subprocess.run(["vipsheader", "-f", "width", path], capture_output=True, check=True)
            self.assertTrue(20 <= int(size.stdout) <= 24, size.stdout)
        self.assertIn("invalid face_index 5 (valid 0-1), skipping", err)
        self.assertEqual([p["body"]["metadata"]["users"] for p in out["pushed"]], [users])
        # One request: the image, the two faces and the first chunk as the text after the image.
        chats = self.chats()
        self.assertEqual(len(chats), 1)
        messages = chats[0]["body"]["messages"]
        self.assertEqual([m["role"] for m in messages], ["user"])
        parts = messages[0]["content"]
        kinds = [p["type"] if p["type"] != "text" else p["text"] for p in parts[:-1]]
        self.assertEqual(kinds, ["Original image:", "image_url", "\n\n", "Face 0:", "image_url", "\n",
                                 "Face 1:", "image_url", "\n"])
        for p in parts:
            if p["type"] == "image_url":
                self.assertTrue(p["image_url"]["url"].startswith("data:image/jpeg;base64,"))
        self.assertTrue(parts[-1]["text"].startswith(
            "\nSurrounding text context:\nAfter image: Ada Lovelace and Bo at the launch\n\nTask: "), parts[-1]["text"])
        self.assertIn("exactly 2 cropped face images (numbered 0 to 1)", parts[-1]["text"])
        self.assertEqual(os.listdir(self.tmp), ["avatar.jpg"], "working directories are removed")

    def test_pdf_image_named_from_the_text_around_it(self):
        if tika_harness.missing_tools():
            peer_skip.missing("not installed: %s (scripts/install-deps.sh)" % ", ".join(tika_harness.missing_tools()))
        tika = tika_harness.TikaProcess()
        self.addCleanup(tika.stop)
        picture = make_cascade.pattern_png(240, 120, [(60, 60), (60, 180)])
        pdf = self.write("report.pdf", tika_fixtures.make_pdf([(["Team photo of Ada and Bo"], picture),
                                                              (["Ada stands left of Bo"], None)]))
        self.client.script({"reply": {"content": '[{"face_index": 1, "name": "Bo"}]'}})
        out, err = self.run_probe(self.config(tika_endpoint=tika.url), [self.doc(pdf)])
        self.assertIsNone(out["error"], err)
        self.assertEqual([u["name"] for u in out["messages"][0]["metadata"]["users"]], ["Bo"], err)
        chats = self.chats()
        self.assertEqual(len(chats), 1, err)
        task = chats[0]["body"]["messages"][0]["content"][-1]["text"]
        self.assertTrue(task.startswith("\nSurrounding text context:\nBefore image: Team photo of Ada and Bo\n"
                                        "After image: Ada stands left of Bo\n\nTask: "), task)

    def test_image_without_faces_clears_users(self):
        blank = self.write("blank.png", make_cascade.pattern_png(100, 100, []))
        doc = self.doc(blank, metadata={"users": [{"name": "old", "avatar": ""}], "kept": 1})
        out, err = self.run_probe(self.config(), [doc])
        self.assertEqual(out["messages"][0]["metadata"], {"users": None, "kept": 1}, err)
        self.assertEqual(self.chats(), [])

    def test_refused_image_format_is_a_warning(self):
        bmp = self.write("scan.bmp", make_cascade.bmp_bytes())
        out, err = self.run_probe(self.config(), [self.doc(bmp)])
        self.assertIsNone(out["error"])
        self.assertIn("unsupported image format: bmp", err)
        self.assertEqual(out["messages"][0]["metadata"], {"users": None})

    def test_without_a_cascade_documents_pass_unchanged(self):
        jpeg = self.two_face_jpeg()
        cases = [
            ("not set", self.config(face_cascade_path=""), "face_cascade_path is not set"),
            ("missing file", self.config(face_cascade_path=os.path.join(self.root, "none.cascade")),
             "does not exist, face extraction will be skipped"),
        ]
        for name, config, warning in cases:
            self.client.reset()
            doc = self.doc(jpeg)
            out, err = self.run_probe(config, [doc])
            self.assertIn(warning, err, name)
            # Written back and pushed as the serialised document, with nothing added.
            stored = out["messages"][0]
            self.assertEqual({k: stored[k] for k in doc if k != "document_chunk"},
                             {k: v for k, v in doc.items() if k != "document_chunk"}, name)
            self.assertNotIn("metadata", stored, name)
            self.assertEqual([p["body"] for p in out["pushed"]], [stored], name)
            self.assertEqual(self.chats(), [], name)

    def test_unreadable_cascade_fails_each_document_and_the_run_goes_on(self):
        jpeg = self.two_face_jpeg()
        broken = self.write("broken.cascade", b"\x01\x02\x03")
        docs = [self.doc(jpeg), dict(self.doc(jpeg), id="d2")]
        raws = [json.dumps(d, separators=(",", ":")) for d in docs]
        out, err = self.run_probe(self.config(face_cascade_path=broken), raws)
        self.assertIsNone(out["error"])
        self.assertEqual(out["messages"], [json.loads(r) for r in raws])
        for doc_id in ("d1", "d2"):
            self.assertIn("processor [face_extraction] failed to process [team.jpg/%s]: failed to initialize face "
                          "classifier: failed to unpack cascade file: cascade file is truncated" % doc_id, err)
        self.assertEqual(self.chats(), [])

    def test_other_connectors_and_types_are_left_alone(self):
        jpeg = self.two_face_jpeg()
        raw = json.dumps(self.doc(jpeg), separators=(",", ":"))
        out, err = self.run_probe(self.config(), [raw], connector="github")
        self.assertIn("not a supported file connector [github]", err)
        self.assertEqual(out["messages"], [json.loads(raw)])
        folder = json.dumps(self.doc(jpeg, type="folder"), separators=(",", ":"))
        out, err = self.run_probe(self.config(), [folder])
        self.assertEqual(out["messages"], [json.loads(folder)])
        self.assertEqual(self.chats(), [])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""enrich_probe with the text extraction of file documents against the
stand-in text-extraction server: a local_fs PDF with an embedded picture, a
hostile unpacked archive, slide order, and a path outside the roots; and the
text extraction of an uploaded attachment."""
import io
import json
import os
import shutil
import sys
import tempfile
import unittest
import zipfile

from check_probes import peer_skip, probe_path, run_probe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "tika"))
import fixtures  # noqa: E402
from harness import TikaProcess, missing_tools  # noqa: E402


def _load_llm_harness():
    # The stand-in LLM's harness shares its module name with the one above.
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "llm", "harness.py")
    spec = importlib.util.spec_from_file_location("llm_harness", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


llm_harness = _load_llm_harness()


def split_chunks(pages, size):
    """The chunks the processor must write, computed here from the pages."""
    out, buf, start = [], "", 0
    for n, page in enumerate(pages, 1):
        for ch in page:
            if not buf:
                start = n
            buf += ch
            if len(buf) == size:
                out.append({"range": {"start": start, "end": n}, "text": buf})
                buf = ""
    if buf:
        out.append({"range": {"start": start, "end": len(pages)}, "text": buf})
    return out


class EnrichProbeTika(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(probe_path("enrich_probe"), os.X_OK):
            raise unittest.SkipTest("enrich_probe is not built")
        if missing_tools():
            peer_skip.missing("not installed: %s (scripts/install-deps.sh)" % ", ".join(missing_tools()))
        cls.tika = TikaProcess()

    @classmethod
    def tearDownClass(cls):
        cls.tika.stop()

    def setUp(self):
        self.tika.reset()
        self.root = tempfile.mkdtemp(prefix="enrich-tika-root-")
        self.tmp = tempfile.mkdtemp(prefix="enrich-tika-tmp-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def datasource(self):
        return json.dumps({"id": "fs", "connector": {"id": "local_fs", "config": {"paths": [self.root]}}})

    def doc(self, name, data=None, url=None):
        path = os.path.join(self.root, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return {"id": "d1", "title": name, "type": "file", "source": {"id": "fs"}, "url": url or path}

    def assertMarkedFailed(self, messages, doc, why):
        """A failed extraction leaves the document as it came, marked with the
        step's error (the defaults of its record written out besides)."""
        self.assertEqual(len(messages), 1)
        got = messages[0]
        for key, value in doc.items():
            if key != "metadata":
                self.assertEqual(got.get(key), value, key)
        self.assertIn(why, got["metadata"]["processing_error"])
        self.assertIs(got["processed"], False)
        self.assertEqual(got.get("content", ""), "")

    def run_probe(self, config, doc, extra=()):
        res = run_probe("enrich_probe", ["--tika", self.tika.url, "--datasource", self.datasource()] + list(extra) +
                        ["text_extraction", json.dumps(config)], json.dumps([doc]), env={"TMPDIR": self.tmp})
        err = res.stderr.decode("utf-8", "replace")
        self.assertEqual(res.returncode, 0, res.stdout.decode() + err)
        return json.loads(res.stdout), err

    def test_pdf_pages_chunks_and_embedded_picture(self):
        pdf = fixtures.make_pdf([(["First page text here"], None),
                                 (["Second page words"], fixtures.text_png("HELLO 42")),
                                 (["Third page end"], None)])
        out, err = self.run_probe({"chunk_size": 50}, self.doc("report.pdf", pdf))
        self.assertIsNone(out["error"], err)
        stored = out["messages"][0]
        self.assertEqual(len(stored["attachments"]), 1, err)
        att_id = stored["attachments"][0]
        marker = "[[Image(%s\tHELLO 42)]]" % att_id
        pages = ["First page text here", "Second page words\n" + marker, "Third page end"]
        self.assertEqual(stored["content"], " ".join(pages))
        chunks = [{"range": c["range"], "text": c["text"]} for c in stored["document_chunk"]]
        self.assertEqual(chunks, split_chunks(pages, 50))
        self.assertTrue(any(c["range"]["start"] != c["range"]["end"] for c in chunks))
        record = out["attachments"][att_id]
        self.assertEqual(record["name"], "image0.png")
        self.assertEqual(record["text"], "HELLO 42")
        self.assertEqual(record["metadata"], {"document_id": "d1", "document_page_num": [2]})
        self.assertEqual(os.listdir(self.tmp), [], "working directories are removed")

    def test_archive_entry_leaving_the_directory(self):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("image0.png", b"fine")
            z.writestr("../evil", b"evil")
        self.tika.fault("^/unpack/all$", body=buf.getvalue(), content_type="application/zip")
        doc = self.doc("report.pdf", fixtures.make_pdf([(["Only page"], None)]))
        out, err = self.run_probe({"chunk_size": 50}, doc)
        self.assertMarkedFailed(out["messages"], doc, "illegal file path")
        self.assertIn("illegal file path", err)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "evil")))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_slides_in_numeric_order(self):
        deck = fixtures.make_pptx({1: (["one"], {}), 2: (["two"], {}), 10: (["ten"], {})})
        out, err = self.run_probe({"chunk_size": 50, "extract_attachments": False}, self.doc("deck.pptx", deck))
        self.assertEqual(out["messages"][0]["content"], "one two ten", err)
        self.assertEqual(self.tika.requests(), [], "slides are read without the server")

    def test_file_outside_the_roots_is_not_read(self):
        doc = self.doc("passwd", url="/etc/passwd")
        out, err = self.run_probe({"chunk_size": 50}, doc)
        self.assertMarkedFailed(out["messages"], doc, "path outside the datasource roots")
        self.assertIn("failed to download file: path outside the datasource roots", err)
        self.assertEqual(self.tika.requests(), [])

    def test_image_described_by_the_vision_model(self):
        llm = llm_harness.LLMProcess()
        self.addCleanup(llm.stop)
        client = llm_harness.Client(llm.port)
        self.addCleanup(client.close)
        config = {"chunk_size": 2000, "vision_model_provider": "standin", "vision_model": "standin-chat",
                  "llm_generation_lang": "de-de"}
        out, err = self.run_probe(config, self.doc("photo.png", fixtures.text_png("CAT")), ["--llm", llm.url])
        stored = out["messages"][0]
        self.assertTrue(stored["content"].startswith("echo: You are an expert image analyst."), err)
        self.assertTrue(stored["content"].endswith("IMPORTANT: Your response MUST be in de-DE."))
        self.assertEqual(stored.get("attachments", []), [])
        self.assertEqual(len(stored["document_chunk"]), 1)
        parts = client.requests()[-1]["body"]["messages"][-1]["content"]
        self.assertEqual([p["type"] for p in parts], ["text", "image_url"])
        self.assertTrue(parts[1]["image_url"]["url"].startswith("data:image/png;base64,iVBOR"))
        self.assertEqual(self.tika.requests(), [])

    def test_attachment_text_from_its_stored_bytes(self):
        pdf = fixtures.make_pdf([(["First page"], None), ([], fixtures.text_png("PICTURE")), (["Third page"], None)])
        blob = os.path.join(self.root, "upload.bin")
        with open(blob, "wb") as f:
            f.write(pdf)
        messages = [{"id": "att-1", "name": "../../reports/q3.pdf", "text": "old"},
                    {"id": "att-2", "name": "x.pdf", "text": "old"}]
        res = run_probe("enrich_probe", ["--tika", self.tika.url, "--blob", "att-1=" + blob,
                                         "attachment_text_extraction", "{}"], json.dumps(messages),
                        env={"TMPDIR": self.tmp})
        err = res.stderr.decode("utf-8", "replace")
        self.assertEqual(res.returncode, 0, res.stdout.decode() + err)
        out = json.loads(res.stdout)
        self.assertIsNone(out["error"], err)
        # The picture-only page is empty: its neighbours are joined by two spaces.
        self.assertEqual(out["messages"][0], dict(messages[0], text="First page  Third page"))
        self.assertEqual(out["messages"][1], messages[1], "no stored bytes: unchanged")
        self.assertIn("binary data for attachment [att-2] not found in blob store", err)
        self.assertEqual([r["path"] for r in self.tika.requests()], ["/tika"])
        self.assertEqual(os.listdir(self.tmp), [], "working directories are removed")


if __name__ == "__main__":
    unittest.main()

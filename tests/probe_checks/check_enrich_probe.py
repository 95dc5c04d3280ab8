#!/usr/bin/env python3
"""enrich_probe: the document processing router, file type detection and file
metadata over one run, with datasources and stored pipelines given on the
command line."""
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

from check_probes import probe_path, run_probe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "engine"))
import harness  # noqa: E402

S3_DS = json.dumps({"id": "ds-s3", "name": "bucket", "connector": {"id": "s3"},
                    "document_processing_config": {"enabled": True, "pipeline": "detect"}})
GH_DS = json.dumps({"id": "ds-gh", "connector": {"id": "github"},
                    "document_processing_config": {"enabled": True, "pipeline": "detect"}})
MISSING_DS = json.dumps({"id": "ds-missing", "connector": {"id": "s3"},
                         "document_processing_config": {"enabled": True, "pipeline": "no-such-pipeline"}})
DETECT = 'detect={"processor":[{"file_type_detection":{}}]}'
OUT = '{"output_queue":{"name":"indexing_documents"}}'


def doc(ds, title, **extra):
    d = {"id": "doc-" + title, "source": {"id": ds}, "type": "file", "title": title}
    d.update(extra)
    return d


class EnrichProbe(unittest.TestCase):
    def setUp(self):
        if not os.access(probe_path("enrich_probe"), os.X_OK):
            self.skipTest("enrich_probe is not built")

    def run_json(self, args, messages, code=0):
        res = run_probe("enrich_probe", args, json.dumps(messages))
        err = res.stderr.decode("utf-8", "replace")
        self.assertEqual(res.returncode, code, res.stdout.decode() + err)
        return json.loads(res.stdout), err

    def route(self, messages, *extra):
        return self.run_json(["--datasource", S3_DS, "--datasource", GH_DS, "--datasource", MISSING_DS,
                              "--pipeline", DETECT] + list(extra) + ["process_documents", OUT], messages)

    def test_the_datasource_pipeline_types_a_pdf_and_marks_it_processed(self):
        out, _ = self.route([doc("ds-s3", "Report.PDF")])
        self.assertIsNone(out["error"])
        self.assertEqual(len(out["pushed"]), 1)
        pushed = out["pushed"][0]
        self.assertEqual(pushed["queue"], "indexing_documents")
        body = pushed["body"]
        self.assertIs(body["processed"], True)
        # Besides its type, a processed document keeps the fingerprint of its
        # processing, which a later sync compares to reuse the result.
        metadata = dict(body["metadata"])
        self.assertRegex(metadata.pop("enrichment_fingerprint"), "^[0-9a-f]{64}$")
        self.assertEqual(metadata, {"mime_type": "application/pdf", "content_type": "pdf",
                                    "content_category": "doc"})
        self.assertEqual(out["messages"], [doc("ds-s3", "Report.PDF")], "the router's own list is left alone")

    def test_a_missing_pipeline_passes_the_document_through(self):
        sent = doc("ds-missing", "Report.PDF", processed=True)
        out, err = self.route([sent])
        body = out["pushed"][0]["body"]
        self.assertIs(body["processed"], False)
        for key, value in dict(sent, processed=False).items():
            self.assertEqual(body[key], value, key)
        self.assertIn("processor [process_documents] pipeline [no-such-pipeline] not found (err=<nil>), "
                      "passing through", err)

    def test_data_that_is_no_document_is_pushed_byte_for_byte(self):
        out, _ = self.route([doc("ds-s3", "a.md"), "\u00e9 not json {", doc("ds-gh", "b.pdf")])
        bodies = [p["body"] for p in out["pushed"]]
        self.assertEqual(bodies[1], "\u00e9 not json {")
        self.assertEqual(bodies[0]["metadata"]["content_type"], "markdown")
        self.assertNotIn("content_type", bodies[2].get("metadata", {}), "a github file is not typed")
        self.assertIs(bodies[2]["processed"], True)

    def test_skipped_messages_are_pushed_after_the_handled_ones(self):
        out, _ = self.run_json(["--datasource", S3_DS, "file_type_detection", OUT],
                               [doc("ds-s3", "one.pdf"), "second is not json", doc("ds-s3", "three.png")])
        self.assertIsNone(out["error"])
        titles = [p["body"]["title"] if isinstance(p["body"], dict) else p["body"] for p in out["pushed"]]
        self.assertEqual(titles, ["one.pdf", "three.png", "second is not json"])
        self.assertEqual(out["messages"][2]["metadata"]["content_category"], "image")
        self.assertEqual(out["messages"][1], "second is not json")

    def test_file_types_fill_only_what_is_missing(self):
        given = {"mime_type": "application/x-mine", "content_type": "docx"}
        out, _ = self.run_json(["--datasource", S3_DS, "file_type_detection", "{}"],
                               [doc("ds-s3", "Report.PDF"), doc("ds-s3", "Report.PDF", metadata=dict(given))])
        self.assertEqual(out["messages"][0]["metadata"], {"mime_type": "application/pdf", "content_type": "pdf",
                                                         "content_category": "doc"})
        self.assertEqual(out["messages"][1]["metadata"], dict(given, content_category="doc"))

    def test_an_unknown_processor_is_a_failure(self):
        res = run_probe("enrich_probe", ["no_such_processor", "{}"], "[]")
        self.assertEqual(res.returncode, 1)
        self.assertIn("no_such_processor", res.stdout.decode())

    def test_usage(self):
        for args in (["process_documents"], ["--pipeline", "noequals", "process_documents", "{}"],
                     ["--bogus", "x", "process_documents", "{}"]):
            self.assertEqual(run_probe("enrich_probe", args, "[]").returncode, 2, args)
        self.assertEqual(run_probe("enrich_probe", ["process_documents", "{}"], "{}").returncode, 2)


def png(width, height, paint):
    """An 8-bit RGB PNG whose pixel (x, y) is paint(x, y)."""
    rows = b"".join(b"\0" + b"".join(bytes(paint(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class EnrichProbeFileMetadata(unittest.TestCase):
    """file_metadata over local_fs documents whose url is a file of the datasource's folder."""

    def setUp(self):
        if not os.access(probe_path("enrich_probe"), os.X_OK):
            self.skipTest("enrich_probe is not built")
        self.root = tempfile.mkdtemp(prefix="enrich-metadata-root-")
        self.tmp = tempfile.mkdtemp(prefix="enrich-metadata-tmp-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def doc(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return {"id": "doc-" + name, "title": name, "type": "file", "source": {"id": "fs"}, "url": path}

    def run_metadata(self, docs):
        ds = json.dumps({"id": "fs", "connector": {"id": "local_fs", "config": {"paths": [self.root]}}})
        res = run_probe("enrich_probe", ["--datasource", ds, "file_metadata", OUT], json.dumps(docs),
                        env={"TMPDIR": self.tmp})
        err = res.stderr.decode("utf-8", "replace")
        self.assertEqual(res.returncode, 0, res.stdout.decode() + err)
        out = json.loads(res.stdout)
        self.assertIsNone(out["error"], err)
        return out, err

    def test_size_and_colour_names(self):
        red, blue = (255, 0, 0), (0, 0, 255)
        docs = [self.doc("red.png", png(200, 100, lambda x, y: red)),
                self.doc("white.png", png(64, 48, lambda x, y: (255, 255, 255))),
                self.doc("stripes.png", png(160, 120, lambda x, y: red if y % 20 < 12 else blue))]
        out, err = self.run_metadata(docs)
        meta = [m["metadata"] for m in out["messages"]]
        self.assertEqual(meta[0], {"colors": ["red"], "width": 200, "height": 100})
        self.assertEqual(meta[1], {"width": 64, "height": 48}, "every pixel of a white picture is background")
        self.assertEqual(meta[2], {"colors": ["red", "blue"], "width": 160, "height": 120})
        self.assertIn("failed to extract dominant colors: no pixels left after masking the background", err)
        self.assertEqual([p["body"] for p in out["pushed"]], out["messages"])
        self.assertEqual(os.listdir(self.tmp), [], "working directories are removed")

    def test_other_files_pass_without_the_fields(self):
        docs = [self.doc("notes.svg", b'<svg xmlns="http://www.w3.org/2000/svg"/>'),
                self.doc("broken.png", png(40, 40, lambda x, y: (9, 99, 199))[:60])]
        out, err = self.run_metadata(docs)
        for m in out["messages"]:
            self.assertNotIn("metadata", m)
        self.assertEqual(len(out["pushed"]), 2)
        self.assertIn("processor [file_metadata] failed to load image [broken.png/doc-broken.png]: "
                      "failed to decode image: ", err)


class EnrichProbeOverEngine(unittest.TestCase):
    """The same route with the records kept in a stand-in search engine."""

    @classmethod
    def setUpClass(cls):
        if not os.access(probe_path("enrich_probe"), os.X_OK):
            raise unittest.SkipTest("enrich_probe is not built")
        cls.engine = harness.EngineProcess("es8")

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()

    def test_datasource_and_pipeline_are_read_from_the_engine(self):
        args = ["--engine", "http://127.0.0.1:%d" % self.engine.port, "--datasource", S3_DS, "--pipeline", DETECT,
                "process_documents", OUT]
        res = run_probe("enrich_probe", args, json.dumps([doc("ds-s3", "Report.PDF")]))
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        body = json.loads(res.stdout)["pushed"][0]["body"]
        self.assertIs(body["processed"], True)
        self.assertEqual(body["metadata"]["content_type"], "pdf")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Attachments against the ruvo binary after first-run setup: multipart
uploads into the blob store, the announcement on the queue
"attachment_processing", download, HEAD, status, search, soft delete, the
upload's failures and the MIME detection.

Run directly, the script starts itself again through `harness.py --setup`,
which hands over RUVO_URL, RUVO_WEB_URL and RUVO_TOKEN."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000")
DOCX_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
# Bytes the sniffer cannot classify: binary, no known signature.
OPAQUE = bytes([0x00, 0x01, 0x02, 0x03, 0xfe, 0xff]) * 8


def multipart(parts):
    """(body, content type) of a form; parts are (field, filename, bytes, content type or None)."""
    boundary = "----ruvo" + uuid.uuid4().hex
    out = b""
    for field, filename, data, ctype in parts:
        out += b"--" + boundary.encode() + b"\r\n"
        quoted = filename.replace("\\", "\\\\").replace('"', '\\"')
        out += ('Content-Disposition: form-data; name="%s"; filename="%s"\r\n' % (field, quoted)).encode()
        if ctype:
            out += ("Content-Type: %s\r\n" % ctype).encode()
        out += b"\r\n" + data + b"\r\n"
    out += b"--" + boundary.encode() + b"--\r\n"
    return out, "multipart/form-data; boundary=" + boundary


class Attachments(unittest.TestCase):
    web = os.environ.get("RUVO_WEB_URL", "")
    api = os.environ.get("RUVO_URL", "")
    token = os.environ.get("RUVO_TOKEN", "")

    def call(self, method, path, body=None, raw=None, headers=None):
        """(status, body bytes, headers) of one web call as the administrator."""
        sent = {"Authorization": "Bearer " + self.token}
        sent.update(headers or {})
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if body is not None:
            sent.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.web + path, data=data, method=method, headers=sent)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def call_json(self, method, path, body=None):
        status, data, _ = self.call(method, path, body)
        return status, json.loads(data.decode()) if data else None

    def upload(self, parts):
        body, ctype = multipart(parts)
        return self.call("POST", "/attachment/_upload", raw=body, headers={"Content-Type": ctype})

    def upload_one(self, filename, data, ctype=None):
        status, body, _ = self.upload([("files", filename, data, ctype)])
        self.assertEqual(status, 200, body)
        return json.loads(body)["attachments"][0]

    def record(self, attachment_id):
        status, body = self.call_json("POST", "/attachment/_search", {"attachments": [attachment_id]})
        self.assertEqual(status, 200, body)
        hits = body["hits"]["hits"]
        return hits[0]["_source"] if hits else None

    def queued(self):
        """Every message of "attachment_processing", in order, as text."""
        with urllib.request.urlopen(self.api + "/queue/attachment_processing/_scroll?offset=0,0&size=1000",
                                    timeout=60) as r:
            body = json.load(r)
        return [m["message"] for m in body.get("messages", [])]

    def test_curl_upload_download_head_status_and_delete(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "a.png"), "wb") as f:
                f.write(PNG)
            with open(os.path.join(d, "b.txt"), "wb") as f:
                f.write(b"plain words\n")
            out = subprocess.run(["curl", "-s", "-H", "Authorization: Bearer " + self.token,
                                  "-F", "files=@a.png", "-F", "files=@b.txt", self.web + "/attachment/_upload"],
                                 cwd=d, capture_output=True, timeout=60)
            reply = json.loads(out.stdout.decode())
            self.assertIs(reply["acknowledged"], True, reply)
            ids = reply["attachments"]
            self.assertEqual(len(ids), 2, reply)
            # A reader of the queue gets both identifiers, in order, as raw bytes.
            queued = self.queued()
            self.assertEqual([q for q in queued if q in ids], ids, queued)

            status, data, headers = self.call("GET", "/attachment/" + ids[0])
            self.assertEqual(status, 200)
            got = os.path.join(d, "got.png")
            with open(got, "wb") as f:
                f.write(data)
            self.assertEqual(subprocess.call(["cmp", "-s", os.path.join(d, "a.png"), got]), 0)
            self.assertEqual(headers["Content-Type"], "image/png")
            self.assertTrue(headers["Content-Disposition"].startswith('attachment; filename="a.png"'), headers)
            self.assertEqual(headers["Content-Length"], str(len(PNG)))

        status, data, headers = self.call("HEAD", "/attachment/" + ids[0])
        self.assertEqual(status, 200)
        self.assertEqual(data, b"")
        self.assertEqual(headers["Filename"], "a.png")
        self.assertTrue(headers["Created"].isdigit(), headers)
        self.assertEqual(headers["Content-Length"], str(len(PNG)))

        self.assertEqual(self.call_json("GET", "/attachment/%s/status" % ids[0]),
                         (200, {"initial_parsing": "pending"}))
        status, body = self.call_json("POST", "/attachment/_status", {"attachments": [ids[1], "never-uploaded"]})
        self.assertEqual((status, body), (200, {ids[1]: {"initial_parsing": "pending"}, "never-uploaded": {}}))
        self.assertEqual(self.call_json("POST", "/attachment/_status", {"attachments": []}), (200, {}))
        self.assertEqual(self.call_json("GET", "/attachment/never-uploaded/status"), (200, {}))

        self.assertEqual(self.call_json("DELETE", "/attachment/" + ids[0]),
                         (200, {"_id": ids[0], "result": "deleted"}))
        self.assertEqual(self.call_json("GET", "/attachment/" + ids[0]), (404, {"_id": ids[0], "found": False}))
        self.assertEqual(self.call_json("DELETE", "/attachment/" + ids[0]), (404, {"_id": ids[0], "found": False}))
        self.assertEqual(self.call_json("GET", "/attachment/%s/status" % ids[0]), (200, {}))
        # Search leaves the deleted one out.
        self.assertIsNone(self.record(ids[0]))
        self.assertEqual(self.record(ids[1])["name"], "b.txt")

    def test_never_uploaded_identifier(self):
        status, body = self.call_json("GET", "/attachment/never-uploaded")
        self.assertEqual(status, 500, body)
        self.assertEqual(body["error"]["reason"], "attachment binary data is empty for ID never-uploaded")
        status, body = self.call_json("HEAD", "/attachment/never-uploaded")
        self.assertEqual(status, 404)

    def test_upload_failures(self):
        # Over the 20 MiB form limit but within the upload route's body cap: the form's own
        # refusal; far beyond the cap: refused before the body is read.
        for size, want, reason in (((20 << 20) + (256 << 10), "400", "Failed to parse multipart form"),
                                   (40 << 20, "413", "request body too large")):
            with tempfile.TemporaryDirectory() as d:
                big = os.path.join(d, "big.bin")
                with open(big, "wb") as f:
                    f.write(b"\0" * size)
                out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + self.token,
                                      "-F", "files=@big.bin", self.web + "/attachment/_upload"],
                                     cwd=d, capture_output=True, timeout=120)
            text, _, code = out.stdout.decode().rpartition("\n")
            self.assertEqual(code, want, out)
            self.assertEqual(json.loads(text)["error"]["reason"], reason)

        status, body, _ = self.upload([("file", "a.txt", b"text", None)])
        self.assertEqual(status, 400, body)
        self.assertEqual(json.loads(body)["error"]["reason"], "No files uploaded")

        before = set(self.queued())
        status, body, headers = self.upload([("files", "first.txt", b"first file", None),
                                             ("files", "b.txt", b"", None)])
        self.assertEqual(status, 500, body)
        self.assertTrue(headers["Content-Type"].startswith("text/plain"), headers)
        self.assertTrue(body.decode().startswith("failed to read file b.txt: "), body)
        new = [q for q in self.queued() if q not in before]
        self.assertEqual(len(new), 1, new)
        self.assertEqual(self.record(new[0])["name"], "first.txt")
        self.assertEqual(self.call_json("GET", "/attachment/%s/status" % new[0]), (200, {"initial_parsing": "pending"}))

    def test_mime_types_and_icons(self):
        cases = [
            ("own content type wins", "a.png", PNG, "text/x-own", "text/x-own"),
            ("png bytes", "picture", PNG, None, "image/png"),
            ("sniffing wins over the table", "notes.MD", b"# plain text\n", None, "text/plain; charset=utf-8"),
            ("table by extension", "x.docx", OPAQUE, None, DOCX_TYPE),
            ("unknown extension", "x.zzz", OPAQUE, None, "application/octet-stream"),
        ]
        for name, filename, data, ctype, want in cases:
            rec = self.record(self.upload_one(filename, data, ctype))
            self.assertEqual(rec["mime_type"], want, name)
        rec = self.record(self.upload_one("report.Final.PDF", b"%PDF-1.4\n"))
        self.assertEqual(rec["icon"], "pdf")
        self.assertEqual(rec["mime_type"], "application/pdf")
        self.assertEqual(rec["url"], "/attachment/" + rec["id"])
        rec = self.record(self.upload_one("README", b"read me"))
        self.assertNotIn("icon", rec)

    def test_download_name_is_quoted_safely(self):
        attachment_id = self.upload_one('we"ird\u00e9.txt', b"x")
        status, _, headers = self.call("GET", "/attachment/" + attachment_id)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Disposition"],
                         "attachment; filename=\"we_ird__.txt\"; filename*=UTF-8''we%22ird%C3%A9.txt")

    def test_login_is_required(self):
        req = urllib.request.Request(self.web + "/attachment/_search", method="GET")
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=30)
        self.assertEqual(e.exception.code, 401)


def main():
    if not Attachments.web:
        if not os.access(harness.BIN, os.X_OK):
            print("ruvo is not built; skipped")
            return 0
        return subprocess.call([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness.py"),
                                "--setup", "--", sys.executable, os.path.abspath(__file__)])
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Stand-in text-extraction server for tests, speaking the HTTP API of Apache
Tika's server that the file processors use:

  PUT /tika          Accept: text/plain -> the text; text/html -> XHTML with
                     one <div class="page"> per PDF page, an embedded image as
                     <img src="embedded:imageN.png"/> in its page
  PUT /unpack/all    a ZIP of the embedded files plus __TEXT__ and __METADATA__

PDFs are read with poppler-utils (pdfinfo, pdftotext -layout per page,
pdfimages -png), images with tesseract ("tesseract - -"), HTML as its text
(no markup, scripts or styles), spreadsheets (xlsx, ods) as the text of
their cells, sheet by sheet, one row a line; other office files are first
converted with "soffice --convert-to pdf" (422 naming the step that failed
when soffice is missing or makes no PDF); anything else is taken as UTF-8
text.

  python3 tika.py --port 0

Prints "listening on PORT" once it accepts connections; stops on SIGTERM.
Test controls (as the stand-in LLM server's):
  POST /_standin/faults {"path":REGEX,"count":N,"status":S,"body":TEXT|"body_b64":B64,
                         "content_type":T,"delay_ms":N}   the next N matching requests get it
                        (with "pass":true they are only delayed, then answered as usual)
  DELETE /_standin/faults
  GET /_standin/requests  [{"method","path","headers","length"}] in arrival order
  DELETE /_standin/requests
"""

import argparse
import base64
import html
import html.parser
import io
import json
import os
import re
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import http.server
import zipfile
import xml.etree.ElementTree as ElementTree

MAX_BODY = 256 << 20
TOOL_TIMEOUT_S = 120
IMAGE_MAGIC = (b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"GIF87a", b"GIF89a", b"II*\x00", b"MM\x00*", b"BM")
OFFICE_MAGIC = (b"PK\x03\x04", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1")


class Refused(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


def run(args, stdin=None):
    try:
        done = subprocess.run(args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=TOOL_TIMEOUT_S)
    except FileNotFoundError:
        raise Refused(500, "%s is not installed" % args[0])
    except subprocess.TimeoutExpired:
        raise Refused(500, "%s took too long" % args[0])
    if done.returncode != 0:
        raise Refused(422, "%s failed: %s" % (args[0], done.stderr.decode("utf-8", "replace").strip()))
    return done.stdout


HTML_START = re.compile(rb"^(?:\xef\xbb\xbf)?\s*(?:<!--.*?-->\s*)*<(?:!doctype\s+html|html[\s>])", re.I | re.S)


def kind_of(data):
    if data.startswith(b"%PDF"):
        return "pdf"
    if any(data.startswith(m) for m in IMAGE_MAGIC):
        return "image"
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "image"
    if data.startswith(b"PK\x03\x04"):
        sheet = spreadsheet_kind(data)
        if sheet:
            return sheet
    if any(data.startswith(m) for m in OFFICE_MAGIC):
        return "office"
    if HTML_START.match(data[:4096]):
        return "html"
    return "text"


def spreadsheet_kind(data):
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            names = set(z.namelist())
            if "xl/workbook.xml" in names:
                return "xlsx"
            if "mimetype" in names and z.read("mimetype").strip() == b"application/vnd.oasis.opendocument.spreadsheet":
                return "ods"
    except (zipfile.BadZipFile, OSError, KeyError):
        pass
    return None


class HTMLText(html.parser.HTMLParser):
    """The text a reader sees: no markup, nothing of the head, scripts or styles."""
    SKIPPED = {"head", "script", "style", "noscript", "template", "svg"}
    BLOCKS = {"p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "section", "article", "table",
              "ul", "ol", "pre", "blockquote", "header", "footer", "title", "dt", "dd"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.skipping = 0
        self.parts = []

    def handle_starttag(self, tag, attrs):
        if tag in self.SKIPPED:
            self.skipping += 1
        elif tag in self.BLOCKS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in self.SKIPPED:
            self.skipping = max(0, self.skipping - 1)
        elif tag in self.BLOCKS:
            self.parts.append("\n")

    def handle_data(self, data):
        if not self.skipping:
            self.parts.append(data)

    def text(self):
        lines = [" ".join(line.split()) for line in "".join(self.parts).split("\n")]
        out, blank = [], False
        for line in lines:
            if line:
                if blank and out:
                    out.append("")
                out.append(line)
                blank = False
            else:
                blank = True
        return "\n".join(out) + ("\n" if out else "")


def html_text(data):
    parser = HTMLText()
    parser.feed(data.decode("utf-8", "replace"))
    parser.close()
    return parser.text()


XLSX_NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
ODS_TABLE = "urn:oasis:names:tc:opendocument:xmlns:table:1.0"
ODS_TEXT = "urn:oasis:names:tc:opendocument:xmlns:text:1.0"


def xlsx_text(data):
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            shared = []
            if "xl/sharedStrings.xml" in z.namelist():
                for si in ElementTree.fromstring(z.read("xl/sharedStrings.xml")).findall("m:si", XLSX_NS):
                    shared.append("".join(t.text or "" for t in si.iter("{%s}t" % XLSX_NS["m"])))
            sheets = sorted((n for n in z.namelist() if re.match(r"xl/worksheets/sheet\d+\.xml$", n)),
                            key=lambda n: int(re.search(r"(\d+)\.xml$", n).group(1)))
            out = []
            for name in sheets:
                for row in ElementTree.fromstring(z.read(name)).iter("{%s}row" % XLSX_NS["m"]):
                    cells = []
                    for c in row.findall("m:c", XLSX_NS):
                        kind, v = c.get("t"), c.find("m:v", XLSX_NS)
                        if kind == "s" and v is not None and v.text and v.text.isdigit() and int(v.text) < len(shared):
                            cells.append(shared[int(v.text)])
                        elif kind == "inlineStr":
                            cells.append("".join(t.text or "" for t in c.iter("{%s}t" % XLSX_NS["m"])))
                        elif v is not None and v.text:
                            cells.append(v.text)
                    if cells:
                        out.append("\t".join(cells))
                out.append("")
            return "\n".join(out)
    except (zipfile.BadZipFile, ElementTree.ParseError, KeyError, ValueError) as e:
        raise Refused(422, "reading the spreadsheet (xlsx) failed: %s" % e)


def ods_text(data):
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            root = ElementTree.fromstring(z.read("content.xml"))
    except (zipfile.BadZipFile, ElementTree.ParseError, KeyError) as e:
        raise Refused(422, "reading the spreadsheet (ods) failed: %s" % e)
    out = []
    for table in root.iter("{%s}table" % ODS_TABLE):
        for row in table.iter("{%s}table-row" % ODS_TABLE):
            cells = ["\n".join("".join(p.itertext()) for p in cell.iter("{%s}p" % ODS_TEXT))
                     for cell in row.iter("{%s}table-cell" % ODS_TABLE)]
            cells = [c for c in cells if c]
            if cells:
                out.append("\t".join(cells))
        out.append("")
    return "\n".join(out)


class Document:
    """One uploaded body, worked on in its own temporary directory."""

    def __init__(self, data):
        self.dir = tempfile.mkdtemp(prefix="tika-standin-")
        self.kind = kind_of(data)
        self.path = os.path.join(self.dir, "input")
        with open(self.path, "wb") as f:
            f.write(data)
        self.data = data
        if self.kind == "office":
            if shutil.which("soffice") is None:
                raise Refused(422, "cannot read office files: soffice is not installed")
            run(["soffice", "--headless", "--convert-to", "pdf", "--outdir", self.dir, self.path])
            converted = os.path.join(self.dir, "input.pdf")
            # soffice answers 0 also when no installed component reads the file.
            if not os.path.isfile(converted):
                raise Refused(422, "soffice made no PDF of the office file (is the LibreOffice part for "
                                   "its format installed? scripts/install-deps.sh)")
            self.path = converted
            self.kind = "pdf"

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- PDF ----------------------------------------------------------------------
    def pages(self):
        info = run(["pdfinfo", self.path]).decode("utf-8", "replace")
        m = re.search(r"^Pages:\s+(\d+)", info, re.M)
        return int(m.group(1)) if m else 0

    def page_text(self, n):
        return run(["pdftotext", "-layout", "-f", str(n), "-l", str(n), self.path, "-"]).decode("utf-8", "replace")

    def images(self):
        """[(page, name, path)] of the PDF's images (soft masks left out)."""
        listing = run(["pdfimages", "-list", self.path]).decode("utf-8", "replace").splitlines()
        kinds = {}
        for line in listing[2:]:
            cols = line.split()
            if len(cols) >= 3 and cols[0].isdigit() and cols[1].isdigit():
                kinds[int(cols[1])] = (int(cols[0]), cols[2])
        out_dir = os.path.join(self.dir, "images")
        os.mkdir(out_dir)
        run(["pdfimages", "-png", "-p", self.path, os.path.join(out_dir, "img")])
        found = []
        for name in sorted(os.listdir(out_dir)):
            m = re.match(r"img-(\d+)-(\d+)\.png$", name)
            if not m:
                continue
            page, num = int(m.group(1)), int(m.group(2))
            if kinds.get(num, (page, "image"))[1] != "image":
                continue
            found.append((page, "image%d.png" % num, os.path.join(out_dir, name)))
        return found

    # -- answers --------------------------------------------------------------------
    def text(self):
        if self.kind == "pdf":
            return run(["pdftotext", "-layout", self.path, "-"]).decode("utf-8", "replace")
        if self.kind == "image":
            return run(["tesseract", "-", "-"], stdin=self.data).decode("utf-8", "replace")
        if self.kind == "html":
            return html_text(self.data)
        if self.kind == "xlsx":
            return xlsx_text(self.data)
        if self.kind == "ods":
            return ods_text(self.data)
        return self.data.decode("utf-8", "replace")

    def content_type(self):
        return {"pdf": "application/pdf", "html": "text/html",
                "xlsx": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                "ods": "application/vnd.oasis.opendocument.spreadsheet"}.get(self.kind, "text/plain")

    def xhtml(self):
        head = ('<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml">'
                '<head><meta name="Content-Type" content="%s"/><title></title></head><body>'
                % self.content_type())
        parts = [head]
        if self.kind == "pdf":
            images = self.images()
            for n in range(1, self.pages() + 1):
                parts.append('<div class="page">')
                parts.append(paragraphs(self.page_text(n)))
                for page, name, _ in images:
                    if page == n:
                        parts.append('<img src="embedded:%s" alt="%s"/>\n' % (name, name))
                parts.append("</div>\n")
        else:
            parts.append(paragraphs(self.text()))
        parts.append("</body></html>")
        return "".join(parts)

    def unpacked(self):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            if self.kind == "pdf":
                for _, name, path in self.images():
                    z.write(path, name)
            z.writestr("__TEXT__", self.text())
            z.writestr("__METADATA__", '"Content-Type","%s"\n' % self.content_type())
        return buf.getvalue()


def paragraphs(text):
    text = text.replace("\f", "")
    out = []
    for block in re.split(r"\n\s*\n", text):
        if block.strip():
            out.append("<p>%s</p>\n" % html.escape(block.strip("\n"), quote=False))
    return "".join(out)


class Control:
    def __init__(self):
        self.lock = threading.Lock()
        self.faults = []
        self.log = []

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    def take_fault(self, path):
        with self.lock:
            for f in self.faults:
                if f["count"] > 0 and f["re"].search(path):
                    f["count"] -= 1
                    return f
        return None


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr):
        self.control = Control()
        super().__init__(addr, Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin-tika"
    sys_version = ""
    timeout = 60

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self._serve("GET")

    def do_PUT(self):
        self._serve("PUT")

    def do_POST(self):
        self._serve("POST")

    def do_DELETE(self):
        self._serve("DELETE")

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks, total = [], 0
            while True:
                line = self.rfile.readline(1024)
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise Refused(400, "bad chunk size")
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                total += size
                if total > MAX_BODY:
                    raise Refused(413, "body too large")
                piece = self.rfile.read(size)
                if len(piece) != size:
                    raise Refused(400, "body ended early")
                chunks.append(piece)
                self.rfile.readline(1024)
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise Refused(400, "bad Content-Length")
        if length < 0 or length > MAX_BODY:
            raise Refused(413, "bad Content-Length")
        data = self.rfile.read(length) if length else b""
        if len(data) != length:
            raise Refused(400, "body ended early")
        return data

    def _reply(self, status, body, content_type="text/plain; charset=UTF-8"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _serve(self, method):
        try:
            data = self._read_body()
        except Refused as e:
            self.close_connection = True
            self._reply(e.status, e.text)
            return
        path = self.path.partition("?")[0]
        if path.startswith("/_standin/"):
            self._control(method, path, data)
            return
        srv = self.server
        srv.control.record({"method": method, "path": path, "length": len(data),
                            "headers": {k.lower(): v for k, v in self.headers.items()}})
        fault = srv.control.take_fault(path)
        if fault is not None:
            if fault["delay_ms"]:
                time.sleep(fault["delay_ms"] / 1000.0)
            if not fault["pass"]:
                self._reply(fault["status"], fault["body"], fault["content_type"])
                return
        if path == "/tika" and method == "GET":
            self._reply(200, "This is Tika Server (stand-in). Please PUT\n")
            return
        if method != "PUT" or path.rstrip("/") not in ("/tika", "/unpack/all"):
            self._reply(404, "not found")
            return
        doc = None
        try:
            doc = Document(data)
            if path.rstrip("/") == "/unpack/all":
                self._reply(200, doc.unpacked(), "application/zip")
            elif "text/html" in self.headers.get("Accept", ""):
                self._reply(200, doc.xhtml(), "text/html; charset=UTF-8")
            else:
                self._reply(200, doc.text())
        except Refused as e:
            self._reply(e.status, e.text)
        finally:
            if doc is not None:
                doc.close()

    def _control(self, method, path, data):
        ctl = self.server.control
        what = path[len("/_standin/"):]
        if what == "requests" and method == "GET":
            with ctl.lock:
                self._reply(200, json.dumps(ctl.log), "application/json")
            return
        if method == "DELETE" and what in ("requests", "faults"):
            with ctl.lock:
                if what == "requests":
                    ctl.log = []
                else:
                    ctl.faults = []
            self._reply(200, "{}", "application/json")
            return
        if what == "faults" and method == "POST":
            try:
                spec = json.loads(data)
                body = base64.b64decode(spec["body_b64"]) if "body_b64" in spec else \
                    str(spec.get("body", "")).encode("utf-8")
                fault = {"re": re.compile(spec.get("path", ".*")), "count": int(spec.get("count", 1)),
                         "status": int(spec.get("status", 500)), "body": body,
                         "content_type": spec.get("content_type", "text/plain"),
                         "delay_ms": int(spec.get("delay_ms", 0) or 0), "pass": bool(spec.get("pass", False))}
            except (ValueError, TypeError, KeyError, re.error) as e:
                self._reply(400, json.dumps({"error": str(e)}), "application/json")
                return
            with ctl.lock:
                ctl.faults.append(fault)
            self._reply(200, "{}", "application/json")
            return
        self._reply(404, "no such control")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=9998)
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()
    srv = Server((args.host, args.port))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=srv.shutdown, daemon=True).start())
    print("listening on %d" % srv.server_address[1], flush=True)
    srv.serve_forever()
    srv.server_close()


if __name__ == "__main__":
    main()

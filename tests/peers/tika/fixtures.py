"""Test files made at test time: PDFs that pdftotext reads (standard
Helvetica text, optionally one grey PNG per page as an image XObject) and PNG
pictures of a text rendered by libvips, and presentation packages."""

import html
import io
import os
import struct
import subprocess
import tempfile
import zipfile
import zlib


def text_png(text, pad=20):
    """A greyscale PNG of `text`, black on white (vips text, 300 dpi)."""
    with tempfile.TemporaryDirectory() as d:
        raw, framed, out = (os.path.join(d, n) for n in ("t.png", "f.png", "o.png"))
        subprocess.run(["vips", "text", raw, text, "--dpi", "300"], check=True)
        w = int(subprocess.run(["vipsheader", "-f", "width", raw], check=True, stdout=subprocess.PIPE).stdout)
        h = int(subprocess.run(["vipsheader", "-f", "height", raw], check=True, stdout=subprocess.PIPE).stdout)
        subprocess.run(["vips", "embed", raw, framed, str(pad), str(pad), str(w + 2 * pad), str(h + 2 * pad)],
                       check=True)
        subprocess.run(["vips", "invert", framed, out], check=True)
        with open(out, "rb") as f:
            return f.read()


def _png_parts(png):
    """(width, height, colours, IDAT bytes) of a non-interlaced 8-bit grey or RGB PNG."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, head = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat += data
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    assert depth == 8 and colour in (0, 2) and interlace == 0, "PNG form not embeddable"
    return width, height, 1 if colour == 0 else 3, idat


def _escape(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def make_pdf(pages):
    """A PDF of `pages`, each (list of text lines, PNG bytes or None)."""
    objects = []  # bodies of objects 1..n

    def add(body):
        objects.append(body)
        return len(objects)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    pages_id = len(objects) + 1 + 3 * len(pages)  # allocated after the pages' objects
    kids = []
    for lines, png in pages:
        ops = ["BT /F1 14 Tf 72 720 Td 18 TL"]
        for line in lines:
            ops.append("(%s) Tj T*" % _escape(line))
        ops.append("ET")
        resources = "/Font << /F1 %d 0 R >>" % font
        if png is not None:
            w, h, colours, idat = _png_parts(png)
            image = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /%s "
                        b"/BitsPerComponent 8 /Filter /FlateDecode "
                        b"/DecodeParms << /Predictor 15 /Colors %d /BitsPerComponent 8 /Columns %d >> "
                        b"/Length %d >>\nstream\n" % (w, h, b"DeviceGray" if colours == 1 else b"DeviceRGB",
                                                      colours, w, len(idat)) + idat + b"\nendstream")
            resources += " /XObject << /Im1 %d 0 R >>" % image
            ops.append("q %d 0 0 %d 72 400 cm /Im1 Do Q" % (w, h))
        else:
            add(b"null")
        stream = zlib.compress("\n".join(ops).encode("latin-1"))
        content = add(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(stream) + stream + b"\nendstream")
        kids.append(add(("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << %s >> "
                         "/Contents %d 0 R >>" % (pages_id, resources, content)).encode()))
    assert add(("<< /Type /Pages /Kids [%s] /Count %d >>" %
                (" ".join("%d 0 R" % k for k in kids), len(kids))).encode()) == pages_id
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, xref)
    return bytes(out)


SLIDE = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
         '<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
         'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
         'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>'
         '<p:sp><p:txBody>%s</p:txBody></p:sp>%s</p:spTree></p:cSld></p:sld>')
RELS = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s</Relationships>')


def make_pptx(slides, media=None):
    """A presentation package: `slides` maps a slide number to (paragraph texts,
    {relationship id: media name}); `media` maps a media name to its bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        for n, (paras, rels) in slides.items():
            body = "".join("<a:p><a:r><a:t>%s</a:t></a:r></a:p>" % p for p in paras)
            pics = "".join('<p:pic><p:blipFill><a:blip r:embed="%s"/></p:blipFill></p:pic>' % rid for rid in rels)
            z.writestr("ppt/slides/slide%d.xml" % n, SLIDE % (body, pics))
            if rels:
                z.writestr("ppt/slides/_rels/slide%d.xml.rels" % n, RELS % "".join(
                    '<Relationship Id="%s" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                    'relationships/image" Target="../media/%s"/>' % (rid, name) for rid, name in rels.items()))
        for name, data in (media or {}).items():
            z.writestr("ppt/media/" + name, data)
    return buf.getvalue()


def make_xlsx(sheets):
    """A minimal workbook: `sheets` is a list of sheets, each a list of rows of
    texts; every text is a shared string, as spreadsheet programs write them."""
    shared, index = [], {}
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("xl/workbook.xml", '<workbook xmlns="%s"><sheets>%s</sheets></workbook>' % (ns, "".join(
            '<sheet name="Sheet%d" sheetId="%d"/>' % (n, n) for n in range(1, len(sheets) + 1))))
        for n, rows in enumerate(sheets, 1):
            xml_rows = []
            for r, row in enumerate(rows, 1):
                cells = []
                for c, text in enumerate(row):
                    if text not in index:
                        index[text] = len(shared)
                        shared.append(text)
                    cells.append('<c r="%s%d" t="s"><v>%d</v></c>' % (chr(65 + c), r, index[text]))
                xml_rows.append('<row r="%d">%s</row>' % (r, "".join(cells)))
            z.writestr("xl/worksheets/sheet%d.xml" % n,
                       '<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>' % (ns, "".join(xml_rows)))
        z.writestr("xl/sharedStrings.xml", '<sst xmlns="%s">%s</sst>' % (ns, "".join(
            "<si><t>%s</t></si>" % html.escape(t) for t in shared)))
    return buf.getvalue()


def make_ods(rows):
    """A one-sheet OpenDocument spreadsheet of rows of texts."""
    body = "".join("<table:table-row>%s</table:table-row>" % "".join(
        "<table:table-cell><text:p>%s</text:p></table:table-cell>" % html.escape(t) for t in row) for row in rows)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", '<office:document-content '
                   'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
                   'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
                   'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
                   '<office:body><office:spreadsheet><table:table>%s</table:table>'
                   '</office:spreadsheet></office:body></office:document-content>' % body)
    return buf.getvalue()

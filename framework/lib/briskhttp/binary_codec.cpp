/*
 * Turns requests and responses into flat byte records and back, each field being a length followed
 * by its bytes. Encoding gathers the headers into one text block and appends the fields in a fixed
 * order; decoding walks the record with a recordReader in that same order, so the two sides must
 * change together. Request decoding reports a bad record by throwing, while response decoding
 * returns the error.
 */
#include "framework/lib/briskhttp/binary_codec.h"

#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/lang/value.h"

namespace framework::lib::briskhttp {

namespace {

using internal::recordReader;

// Lowest byte first: 300 is 0x12C and becomes 2C 01 00 00.
void putLE(std::string& dst, uint32_t n) {
  for (int i = 0; i < 4; ++i) dst.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

void putField(std::string& dst, std::string_view b) {
  putLE(dst, static_cast<uint32_t>(b.size()));
  dst.append(b);
}

[[noreturn]] void panicWith(const lang::error& err) { throw lang::Panic(err); }

// readBytesLength: a length checked against the record field limit.
uint32_t readBytesLength(recordReader& r) {
  uint32_t n = 0;
  std::string_view raw;
  if (lang::error err = r.length(n, raw)) panicWith(err);
  // A length equal to the limit still passes.
  if (n > kMaxRecordFieldLength) {
    // Copied into integers so that the message lists the bytes as numbers, such as [1 0 64 6] for
    // 104857601.
    std::vector<uint8_t> bytes(raw.begin(), raw.end());
    panicWith(lang::NewError(lang::Sprintf("invalid byte length(>100MB): [%v] [%v] ", bytes, n)));
  }
  return n;
}

// The result is a view into the record, so it is valid only as long as the record's bytes are.
std::string_view readBytes(recordReader& r, uint32_t n) {
  std::string_view out;
  if (lang::error err = r.take(n, out)) panicWith(err);
  return out;
}

// Splits a header block and sets each "name: value" line; lines that do
// not split into exactly two parts are skipped.
template <class H>
void setHeaderLines(H& h, std::string_view block) {
  while (!block.empty()) {
    const size_t nl = block.find('\n');
    // Without a newline, nl is npos and the line is the whole rest of the block.
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    const size_t sep = line.find(": ");
    if (sep == std::string_view::npos) continue;
    // The search resumes after the first separator, so "X-B: a: b" is skipped while "X-C: c:d" is
    // kept, its second colon having no space after it.
    if (line.find(": ", sep + 2) != std::string_view::npos) continue;
    h.Set(line.substr(0, sep), line.substr(sep + 2));
  }
}

bool isCredentialHeader(std::string_view k) {
  return lang::EqualFoldASCII(k, "Authorization") || lang::EqualFoldASCII(k, "Proxy-Authorization");
}

}  // namespace

std::string getLengthBytes(std::string_view b) {
  std::string out;
  putLE(out, static_cast<uint32_t>(b.size()));
  return out;
}

// Changes the request as well as reading it: the content type is removed from req itself, while
// the other omissions affect the record alone.
std::string OverrideBodyEncode(Request& req, std::string_view body, bool skipContentEncoding) {
  req.Header.Del("content-type");
  req.Header.Del("Content-Type");
  std::string block;
  // A request whose host lives only in its absolute URI would lose it once
  // the request URI is written back as a path: keep it as the Host line.
  if (req.Header.Host().empty() && !req.PhantomURI().Host().empty()) {
    block.append("Host: ").append(req.PhantomURI().Host()).push_back('\n');
  }
  req.Header.VisitAll([&](std::string_view k, std::string_view v) {
    if (skipContentEncoding && (k == "content-encoding" || k == "Content-Encoding")) return;
    if (isCredentialHeader(k)) return;  // records are kept on disk
    block.append(k).append(": ").append(v).push_back('\n');
  });
  std::string scheme(req.PhantomURI().Scheme());
  // The scheme field is what tells DecodeRequest whether to mark the request as TLS, so a missing
  // one is written as plain http.
  if (scheme.empty()) scheme = "http";
  const std::string method(req.Header.Method());
  const std::string uri(req.RequestURI());
  std::string out;
  // The 20 covers five length fields of 4 bytes each.
  out.reserve(20 + scheme.size() + method.size() + uri.size() + block.size() + body.size());
  putField(out, scheme);
  putField(out, method);
  putField(out, uri);
  putField(out, block);
  putField(out, body);
  return out;
}

std::string EncodeRequest(Request& req) {
  // The body is copied first, so the view passed on does not depend on the request while its
  // headers are being changed.
  const std::string body(req.Body());
  return OverrideBodyEncode(req, body, false);
}

void DecodeRequest(Request& req, std::string_view record) {
  recordReader r(record);
  const std::string_view scheme = readBytes(r, readBytesLength(r));
  // The scheme is read before this reset, so a record that fails there leaves the request as it
  // was. A failure in a later field leaves it partly filled.
  req.Header.Reset();
  req.setIsTLS(scheme == "https");
  req.Header.SetMethodBytes(readBytes(r, readBytesLength(r)));
  req.SetRequestURIBytes(readBytes(r, readBytesLength(r)));
  setHeaderLines(req.Header, readBytes(r, readBytesLength(r)));
  uint32_t n = 0;
  std::string_view raw;
  // Read directly instead of through readBytesLength, so the 100 MiB field limit does not apply to
  // the body.
  if (lang::error err = r.length(n, raw)) panicWith(err);
  // With a zero length the request keeps the body it had before.
  if (n > 0) req.SetBody(readBytes(r, n));
}

std::string EncodeResponse(Response& resp) {
  std::string block;
  resp.Header.VisitAll([&](std::string_view k, std::string_view v) {
    block.append(k).append(": ").append(v).push_back('\n');
  });
  const std::string body(resp.Body());
  std::string out;
  putField(out, block);
  putField(out, body);
  const uint32_t code = static_cast<uint32_t>(resp.StatusCode());
  // Highest byte first, unlike the length fields: 404 is written as 00 00 01 94.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((code >> (8 * i)) & 0xff));
  return out;
}

// Every field is read before resp is touched, so a record cut short leaves the response unchanged.
lang::error DecodeResponse(Response& resp, std::string_view record) {
  recordReader r(record);
  uint32_t n = 0;
  std::string_view raw, block, body, status;
  if (lang::error err = r.length(n, raw)) return err;
  if (lang::error err = r.take(n, block)) return err;
  uint32_t bodyLen = 0;
  if (lang::error err = r.length(bodyLen, raw)) return err;
  if (lang::error err = r.take(bodyLen, body)) return err;
  if (lang::error err = r.take(4, status)) return err;
  setHeaderLines(resp.Header, block);
  if (bodyLen > 0) resp.SetBody(body);
  uint32_t code = 0;
  // The cast to uint8_t stops a byte such as 0x94 from being sign-extended: 01 then 94 gives 256 +
  // 148 = 404.
  for (char c : status) code = (code << 8) | static_cast<uint8_t>(c);
  resp.SetStatusCode(code);
  return nullptr;
}

}  // namespace framework::lib::briskhttp

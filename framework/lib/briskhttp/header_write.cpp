// Writing request and response headers in their HTTP/1.1 wire form.
//
// CR and LF in every written name, value, method, request URI, protocol,
// status message and cookie value become a space, so no setter can split a
// request or a response.
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/server_date.h"
#include "framework/lib/briskhttp/status.h"

namespace framework::lib::briskhttp {

namespace {

constexpr std::string_view kCRLF = "\r\n";

void replaceNewLinesFrom(std::string& dst, size_t from, size_t to) {
  char* p = dst.data();
  for (size_t i = from; i < to; ++i) {
    if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
  }
}

// Appends s with CR and LF replaced by spaces.
void appendSafe(std::string& dst, std::string_view s) {
  const size_t from = dst.size();
  dst.append(s);
  replaceNewLinesFrom(dst, from, dst.size());
}

bool isTrailerName(const argsList& trailer, std::string_view key) {
  for (const argsKV& kv : trailer) {
    if (kv.key == key) return true;
  }
  return false;
}

// Appends "name: ", what fill appends (CR and LF replaced by spaces), and
// CRLF.
template <class F>
void appendBuiltLine(std::string& dst, std::string_view name, F&& fill) {
  dst.append(name);
  dst.append(": ");
  const size_t from = dst.size();
  fill(dst);
  replaceNewLinesFrom(dst, from, dst.size());
  dst.append(kCRLF);
}

}  // namespace

std::string& appendHeaderLine(std::string& dst, std::string_view key, std::string_view value) {
  appendSafe(dst, key);
  dst.append(": ");
  appendSafe(dst, value);
  dst.append(kCRLF);
  return dst;
}

namespace internal {

lang::error writeAll(BufferedWriter& w, std::string_view b) { return w.Write(b).err; }

void headerFields::appendFieldsAndTrailer(std::string& dst, bool skipDate) const {
  for (const argsKV& kv : h_) {
    if (!trailer_.empty() && isTrailerName(trailer_, kv.key)) continue;
    if (skipDate && kv.key == "Date") continue;
    appendHeaderLine(dst, kv.key, kv.value);
  }
  if (!trailer_.empty()) {
    appendBuiltLine(dst, "Trailer", [&](std::string& d) { appendArgsKeyBytes(d, trailer_, ", "); });
  }
}

}  // namespace internal

// ---- response ---------------------------------------------------------------------

std::string& ResponseHeader::AppendBytes(std::string& dst) const {
  // A negative code, and a code never set, go out as 200.
  const int64_t code = statusCode_ <= 0 ? 200 : statusCode_;
  const size_t lineStart = dst.size();
  formatStatusLine(dst, Protocol(), code, statusMessage_);
  replaceNewLinesFrom(dst, lineStart, dst.size() - kCRLF.size());

  if (!server_.empty()) appendHeaderLine(dst, "Server", server_);
  if (!noDefaultDate_) {
    dst.append("Date: ");
    appendServerDate(dst);
    dst.append(kCRLF);
  }
  if (contentLength_ != 0 || !contentType_.empty()) {
    const std::string_view ct = ContentType();
    if (!ct.empty()) appendHeaderLine(dst, "content-type", ct);
  }
  if (!contentEncoding_.empty()) appendHeaderLine(dst, "content-encoding", contentEncoding_);
  if (!contentLengthBytes_.empty()) appendHeaderLine(dst, "Content-Length", contentLengthBytes_);
  appendFieldsAndTrailer(dst, !noDefaultDate_);
  for (const argsKV& kv : cookies_) appendHeaderLine(dst, "Set-Cookie", kv.value);
  if (connectionClose_) appendHeaderLine(dst, "Connection", "close");
  dst.append(kCRLF);
  return dst;
}

// ---- request ----------------------------------------------------------------------

std::string& RequestHeader::AppendBytes(std::string& dst) const {
  appendSafe(dst, Method());
  dst.push_back(' ');
  appendSafe(dst, RequestURI());
  dst.push_back(' ');
  appendSafe(dst, Protocol());
  dst.append(kCRLF);

  if (!userAgent_.empty()) appendHeaderLine(dst, "User-Agent", userAgent_);
  if (!host_.empty()) appendHeaderLine(dst, "Host", host_);
  std::string_view ct = contentType_;
  if (ct.empty() && !noDefaultContentType_ && !ignoreBody()) ct = "application/json";
  if (!ct.empty()) appendHeaderLine(dst, "content-type", ct);
  if (!contentLengthBytes_.empty()) appendHeaderLine(dst, "Content-Length", contentLengthBytes_);
  appendFieldsAndTrailer(dst, false);
  if (!cookies_.empty()) {
    appendBuiltLine(dst, "Cookie", [&](std::string& d) { appendRequestCookieBytes(d, cookies_); });
  }
  if (connectionClose_) appendHeaderLine(dst, "Connection", "close");
  dst.append(kCRLF);
  return dst;
}

}  // namespace framework::lib::briskhttp

// File: header.h
// RequestHeader and ResponseHeader: the request line or status line and the
// header fields of one message. The most used fields (content type and
// length, host, user agent, server, content encoding, connection close,
// cookies, trailer names) live in dedicated members; every other field
// lives in an ordered list, duplicates kept.
//
//   RequestHeader h;
//   h.SetMethod("POST");
//   h.SetRequestURI("/_bulk");
//   h.Set("content-type", "application/x-ndjson");   // stored as contentType
//   h.Set("X-Opaque-Id", "42");                      // general list
//   h.Peek("x-opaque-id");                           // "42" (keys are normalised)
//   std::string wire;
//   h.AppendBytes(wire);                             // header_write.cpp
//
// Keys are normalised ("content-type" -> "Content-Type") as they are stored
// and looked up, unless DisableNormalizing is called. Results are views of
// the header's own storage (or of constants) valid until the header is next
// changed, reset or read into; joined results (Trailer, Cookie, Set-Cookie
// peeks) live in a scratch buffer valid until the next call. A header is
// used by one thread at a time; even its reading operations write scratch
// state. Storage is kept across Reset, so reuse allocates nothing.
//
// Reading from a BufferedReader is in header_parse.cpp, writing in
// header_write.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/cookie.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp {

class BufferedReader;
class BufferedWriter;
struct headerScanner;

// ---- errors ---------------------------------------------------------------

// "need more data: cannot find trailing lf": the held bytes end inside the
// header; the reading loop waits for more.
const lang::error& errNeedMore();
// "invalid header name".
const lang::error& errInvalidName();
// "small read buffer. Increase ReadBufferSize".
const lang::error& errSmallBuffer();
// "non-numeric chars found".
const lang::error& errNonNumericChars();
// "contain forbidden trailer".
const lang::error& ErrBadTrailer();

// The header does not fit in the reader's buffer. Its text is the wrapped
// error's text.
class ErrSmallBuffer final : public lang::ErrorObject {
 public:
  explicit ErrSmallBuffer(lang::error err) : err_(std::move(err)) {}
  std::string Error() const override { return err_.Error(); }
  std::span<const lang::error> Unwrap() const override { return {&err_, 1}; }
  std::string TypeName() const override { return "*briskhttp.ErrSmallBuffer"; }

 private:
  lang::error err_;
};

// A request's Transfer-Encoding names a coding the server does not know;
// it is answered 501 rather than 400.
class ErrUnknownTransferCoding final : public lang::ErrorObject {
 public:
  explicit ErrUnknownTransferCoding(std::string coding) : coding_(std::move(coding)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "*briskhttp.ErrUnknownTransferCoding"; }

 private:
  std::string coding_;
};

// A request read got no byte at all (the connection ended between
// requests). Its text is the reader's error's text.
class ErrNothingRead final : public lang::ErrorObject {
 public:
  explicit ErrNothingRead(lang::error err) : err_(std::move(err)) {}
  std::string Error() const override { return err_.Error(); }
  std::span<const lang::error> Unwrap() const override { return {&err_, 1}; }
  std::string TypeName() const override { return "briskhttp.ErrNothingRead"; }
  bool Timeout() const override { return lang::IsTimeout(err_); }

 private:
  lang::error err_;
};

// ---- key and value helpers ------------------------------------------------

// Upper-cases the first byte and every byte after "-", lower-cases the other
// ASCII letters, in place; nothing when disable is set.
void normalizeHeaderKey(char* b, size_t n, bool disable);
inline void normalizeHeaderKey(std::string& b, bool disable) { normalizeHeaderKey(b.data(), b.size(), disable); }
// Copies key into kv.key, normalised; gives it.
std::string_view getHeaderKeyBytes(argsKV& kv, std::string_view key, bool disable);
// As getHeaderKeyBytes, and copies value into kv.value with CR and LF
// replaced by spaces.
void initHeaderKV(argsKV& kv, std::string_view key, std::string_view value, bool disable);
// Replaces every CR and LF by a space, in place.
void removeNewLines(std::string& s);
// A Content-Length value: digits only. Errors wrap the integer reader's
// ("cannot parse Content-Length: %w").
lang::Result<int64_t> parseContentLength(std::string_view b);
// Whether the comma-separated value holds token (case ignored, blanks
// around pieces stripped).
bool hasHeaderValue(std::string_view s, std::string_view token);
// Names that may not be trailers.
bool isBadTrailer(std::string_view key);
// The keys of args joined by sep.
std::string& appendArgsKeyBytes(std::string& dst, const argsList& args, std::string_view sep);
// Appends "key: value\r\n", CR and LF in key and value replaced by spaces.
std::string& appendHeaderLine(std::string& dst, std::string_view key, std::string_view value);

namespace internal {

// Writes b to w; gives the writer's error (header_write.cpp).
lang::error writeAll(BufferedWriter& w, std::string_view b);

// What both headers hold and do alike.
class headerFields {
 public:
  headerFields() = default;
  headerFields(const headerFields&) = delete;
  headerFields& operator=(const headerFields&) = delete;

  // Switch key normalisation off or on for keys handled from now on.
  void DisableNormalizing() { disableNormalizing_ = true; }
  void EnableNormalizing() { disableNormalizing_ = false; }
  // Error texts leave out received bytes when set (the default).
  void SetSecureErrorLogMessage(bool on) { secureErrorLogMessage_ = on; }
  bool SecureErrorLogMessage() const { return secureErrorLogMessage_; }

  bool IsHTTP11() const { return !noHTTP11_; }
  bool ConnectionClose() const { return connectionClose_; }
  void SetConnectionClose() { connectionClose_ = true; }
  // Clears the flag and removes every "Connection" field, when the flag is set.
  void ResetConnectionClose();
  // The body length: -1 chunked, -2 until the connection closes.
  int64_t ContentLength() const { return contentLength_; }
  void SetNoDefaultContentType(bool on) { noDefaultContentType_ = on; }

  // Trailer names. Refused names are skipped and reported with
  // ErrBadTrailer(); the others are kept.
  lang::error SetTrailer(std::string_view names) { return SetTrailerBytes(names); }
  lang::error SetTrailerBytes(std::string_view names);
  lang::error AddTrailer(std::string_view names) { return AddTrailerBytes(names); }
  lang::error AddTrailerBytes(std::string_view names);
  template <class F>
  void VisitAllTrailer(F&& f) const {
    visitArgsKey(trailer_, f);
  }

 protected:
  void resetCommon();
  void copyCommonTo(headerFields& dst) const;

  bool disableNormalizing_ = false;
  bool noHTTP11_ = false;
  bool connectionClose_ = false;
  bool noDefaultContentType_ = false;
  bool secureErrorLogMessage_ = true;
  int64_t contentLength_ = 0;
  std::string contentLengthBytes_;
  std::string contentType_;
  argsList h_;
  argsList trailer_;
  argsList cookies_;
  argsKV bufKV_;
  std::string joined_;   // joined peek results
  std::string scratch_;  // Header(), TrailerHeader()

  // Handles the fields both headers keep in dedicated members (content
  // type and length, connection, transfer encoding, trailer); false for
  // any other key.
  bool setCommonSpecialHeader(std::string_view key, std::string_view value);
  void setNonSpecial(std::string_view key, std::string_view value);
  // The value of a field both headers keep in dedicated members (trailer,
  // connection, content length); false for any other key.
  bool peekCommon(std::string_view key, std::string_view& value);
  // Clears the dedicated member both headers keep for key, if any.
  void delCommon(std::string_view key);
  // Appends the general fields that are not trailers (and no "Date" field
  // when skipDate is set), then the "Trailer" line (header_write.cpp).
  void appendFieldsAndTrailer(std::string& dst, bool skipDate) const;
  // Reads the trailer block after a chunked body into the field list;
  // kind ("request" or "response") names the message in error texts.
  // Fields with an empty name are kept when keepEmptyKeys is set
  // (header_parse.cpp).
  lang::error readTrailer(BufferedReader& r, std::string_view kind, bool keepEmptyKeys);
  // Reading helpers (header_parse.cpp): a scanner over buf[0, n); a
  // received "Connection" field; an HTTP/1.0 message closes unless it asks
  // to be kept alive.
  headerScanner scanner(char* buf, size_t n) const;
  void readConnection(std::string_view key, std::string_view value);
  void closeUnlessKeepAlive();
  // Where reading the header lines differs between the two headers.
  struct fieldRules {
    bool keepEmptyNames;        // a line with an empty name joins the list
    bool refuseBlankInNames;    // a name with a space or tab fails the block
    bool emptyCodingIsChunked;  // an empty Transfer-Encoding means chunked too
    bool lastFailureWins;       // a later Content-Length or Trailer outcome replaces an earlier one
    bool strictCodings;         // Transfer-Encoding framed as a server must (see readFields)
  };
  // Reads the lines of s into the header: own(key, value) takes the
  // header's own dedicated fields (true when it did), then the fields both
  // keep in dedicated members, then the general list. Gives the block's
  // pending failure (header_parse.cpp, its only user).
  template <class Own>
  lang::error readFields(headerScanner& s, const fieldRules& rules, Own&& own);

 private:
  lang::error tryReadTrailer(BufferedReader& r, size_t n, std::string_view kind, bool keepEmptyKeys);
  lang::Result<size_t> parseTrailer(char* buf, size_t n, bool keepEmptyKeys);
};

// The operations that read and write both headers alike, over the parts
// each header does its own way: Derived gives setSpecialHeader, peek, del,
// resetSkipNormalize, peekFailed, parseFirstLine, parseHeaders and
// AppendBytes (and befriends this class).
template <class Derived>
class headerOps : public headerFields {
 public:
  // Generic field operations (keys normalised unless switched off).
  std::string_view Peek(std::string_view key) {
    return self().peek(getHeaderKeyBytes(bufKV_, key, disableNormalizing_));
  }
  std::string_view PeekBytes(std::string_view key) { return Peek(key); }
  // CR and LF in value become spaces.
  void Set(std::string_view key, std::string_view value) {
    initHeaderKV(bufKV_, key, value, disableNormalizing_);
    SetCanonical(bufKV_.key, bufKV_.value);
  }
  void SetBytesK(std::string_view key, std::string_view value) {
    bufKV_.value.assign(value);
    SetBytesKV(key, bufKV_.value);
  }
  void SetBytesV(std::string_view key, std::string_view value) {
    SetCanonical(getHeaderKeyBytes(bufKV_, key, disableNormalizing_), value);
  }
  void SetBytesKV(std::string_view key, std::string_view value) {
    SetCanonical(getHeaderKeyBytes(bufKV_, key, disableNormalizing_), value);
  }
  // The key is taken as normalised already.
  void SetCanonical(std::string_view key, std::string_view value) {
    if (self().setSpecialHeader(key, value)) return;
    setNonSpecial(key, value);
  }
  // Appends even when the key exists (special names are set instead).
  void Add(std::string_view key, std::string_view value) {
    if (self().setSpecialHeader(key, value)) return;
    appendArg(h_, getHeaderKeyBytes(bufKV_, key, disableNormalizing_), value, false);
  }
  void AddBytesK(std::string_view key, std::string_view value) { Add(key, value); }
  void AddBytesV(std::string_view key, std::string_view value) { Add(key, value); }
  void AddBytesKV(std::string_view key, std::string_view value) { Add(key, value); }
  void Del(std::string_view key) { self().del(getHeaderKeyBytes(bufKV_, key, disableNormalizing_)); }
  void DelBytes(std::string_view key) { Del(key); }

  // Whether the "Connection" field asks for an upgrade.
  bool ConnectionUpgrade() { return hasHeaderValue(Peek("Connection"), "Upgrade"); }

  // Reads the trailer block after a chunked body into the field list.
  lang::error ReadTrailer(BufferedReader& r) {
    return readTrailer(r, Derived::kKind, Derived::kKeepEmptyTrailerKeys);
  }

  // Wire form (header_write.cpp): AppendBytes into the scratch buffer.
  std::string_view Header() {
    scratch_.clear();
    self().AppendBytes(scratch_);
    return scratch_;
  }
  std::string String() const {
    std::string out;
    self().AppendBytes(out);
    return out;
  }
  lang::error Write(BufferedWriter& w) { return writeAll(w, Header()); }
  IOResult WriteTo(Writer& w) { return w.Write(Header()); }
  // The trailer fields named by the "Trailer" field, then the blank line.
  std::string_view TrailerHeader() {
    scratch_.clear();
    for (const argsKV& kv : trailer_) appendHeaderLine(scratch_, kv.key, self().peek(kv.key));
    scratch_.append("\r\n");
    return scratch_;
  }
  lang::error writeTrailer(BufferedWriter& w) { return writeAll(w, TrailerHeader()); }

 protected:
  // Reads one header, waiting for more bytes while the held ones end
  // inside it unless wait is false (header_parse.cpp).
  lang::error readWhole(BufferedReader& r, bool wait);

 private:
  // One attempt on the first n bytes: the first line, then the header lines.
  lang::error tryRead(BufferedReader& r, size_t n);

  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace internal

// ---- response ---------------------------------------------------------------

class ResponseHeader : public internal::headerOps<ResponseHeader> {
 public:
  ResponseHeader() = default;

  // 0 when never set.
  int64_t StatusCode() const { return statusCode_; }
  void SetStatusCode(int64_t code) { statusCode_ = code; }
  // Empty means the standard text for the code.
  std::string_view StatusMessage() const { return statusMessage_; }
  void SetStatusMessage(std::string_view m) { statusMessage_.assign(m); }
  // "HTTP/1.1" when empty.
  std::string_view Protocol() const;
  void SetProtocol(std::string_view p) { protocol_.assign(p); }

  // The stored type, else "text/plain; charset=utf-8" unless switched off.
  std::string_view ContentType() const;
  void SetContentType(std::string_view t) { contentType_.assign(t); }
  void SetContentTypeBytes(std::string_view t) { SetContentType(t); }
  std::string_view ContentEncoding() const { return contentEncoding_; }
  void SetContentEncoding(std::string_view e) { contentEncoding_.assign(e); }
  void SetContentEncodingBytes(std::string_view e) { SetContentEncoding(e); }
  std::string_view Server() const { return server_; }
  void SetServer(std::string_view s) { server_.assign(s); }
  void SetServerBytes(std::string_view s) { SetServer(s); }
  // No "Date" line is written when set (the server's setting).
  void SetNoDefaultDate(bool on) { noDefaultDate_ = on; }

  void SetContentLength(int64_t n);
  void SetContentRange(int64_t start, int64_t end, int64_t total);
  void SetLastModified(lang::Time t);

  // Cookies: one pair per Set-Cookie field, its name and whole value.
  // Fills cookie from the stored cookie of its key; false when none.
  bool Cookie(class Cookie& cookie);
  void SetCookie(class Cookie& cookie);
  std::string_view PeekCookie(std::string_view name) const { return peekArgStr(cookies_, name); }
  void DelCookie(std::string_view name) { delAllArgs(cookies_, name); }
  void DelCookieBytes(std::string_view name) { DelCookie(name); }
  // Replaces the cookie by one that tells the client to delete it.
  void DelClientCookie(std::string_view name);
  void DelClientCookieBytes(std::string_view name) { DelClientCookie(name); }
  void DelAllCookies() { cookies_.clear(); }
  template <class F>
  void VisitAllCookie(F&& f) const {
    visitArgs(cookies_, f);
  }

  // Peek, Set, Add, Del and their forms come from headerOps.
  // f(name, value) for every field in the wire order of Len().
  template <class F>
  void VisitAll(F&& f) const;
  int Len() const;

  void Reset();
  void CopyTo(ResponseHeader& dst) const;

  // Reads one header; on success exactly its bytes are consumed.
  lang::error Read(BufferedReader& r) { return readWhole(r, true); }

  // Wire form (header_write.cpp); Header, String, Write, WriteTo,
  // TrailerHeader and writeTrailer come from headerOps.
  std::string& AppendBytes(std::string& dst) const;

  bool mustSkipContentLength() const;
  bool isCompressibleContentType() const;

 private:
  friend class ResponseHeaderTestPeer;
  friend class internal::headerOps<ResponseHeader>;
  static constexpr std::string_view kKind = "response";
  static constexpr bool kKeepEmptyTrailerKeys = true;
  bool setSpecialHeader(std::string_view key, std::string_view value);
  std::string_view peek(std::string_view key);
  void del(std::string_view key);
  void resetSkipNormalize();
  // The error of a peek of n bytes that gave none.
  lang::error peekFailed(const lang::error& err, size_t n, BufferedReader& r);
  lang::Result<size_t> parseFirstLine(char* buf, size_t n);
  lang::Result<size_t> parseHeaders(char* buf, size_t n);

  bool noDefaultDate_ = false;
  int64_t statusCode_ = 0;
  std::string statusMessage_;
  std::string protocol_;
  std::string contentEncoding_;
  std::string server_;
};

// ---- request ----------------------------------------------------------------

class RequestHeader : public internal::headerOps<RequestHeader> {
 public:
  RequestHeader() = default;

  // "GET" when empty.
  std::string_view Method() const;
  void SetMethod(std::string_view m) { method_.assign(m); }
  void SetMethodBytes(std::string_view m) { SetMethod(m); }
  // "/" when empty.
  std::string_view RequestURI() const;
  void SetRequestURI(std::string_view u) { requestURI_.assign(u); }
  void SetRequestURIBytes(std::string_view u) { SetRequestURI(u); }
  // "HTTP/1.1" when empty; setting marks the request not HTTP/1.1 unless
  // the text is exactly "HTTP/1.1".
  std::string_view Protocol() const;
  void SetProtocol(std::string_view p);
  void SetProtocolBytes(std::string_view p) { SetProtocol(p); }

  bool IsGet() const { return Method() == "GET"; }
  bool IsPost() const { return Method() == "POST"; }
  bool IsPut() const { return Method() == "PUT"; }
  bool IsHead() const { return Method() == "HEAD"; }
  bool IsDelete() const { return Method() == "DELETE"; }
  bool IsConnect() const { return Method() == "CONNECT"; }
  bool IsOptions() const { return Method() == "OPTIONS"; }
  bool IsTrace() const { return Method() == "TRACE"; }
  bool IsPatch() const { return Method() == "PATCH"; }
  // Only HEAD requests are bodiless.
  bool ignoreBody() const { return IsHead(); }

  std::string_view Host() const { return host_; }
  void SetHost(std::string_view h) { host_.assign(h); }
  void SetHostBytes(std::string_view h) { SetHost(h); }
  std::string_view UserAgent() const { return userAgent_; }
  void SetUserAgent(std::string_view u) { userAgent_.assign(u); }
  void SetUserAgentBytes(std::string_view u) { SetUserAgent(u); }
  // The stored type; no default.
  std::string_view ContentType() const { return contentType_; }
  void SetContentType(std::string_view t) { contentType_.assign(t); }
  void SetContentTypeBytes(std::string_view t) { SetContentType(t); }

  void SetContentLength(int64_t n);
  int64_t realContentLength() const { return contentLength_; }
  // The first "Content-Encoding" or "content-encoding" field.
  std::string_view ContentEncoding() const;
  void SetContentEncoding(std::string_view e) { SetBytesK("content-encoding", e); }
  void SetContentEncodingBytes(std::string_view e) { setArgBytes(h_, "content-encoding", e, false); }
  std::string_view Referer() const { return peekArgStr(h_, "Referer"); }
  void SetReferer(std::string_view r) { SetBytesK("Referer", r); }
  void SetRefererBytes(std::string_view r) { setArgBytes(h_, "Referer", r, false); }
  // The boundary of a multipart/form-data content type; a null view when none.
  std::string_view MultipartFormBoundary() const;
  void SetMultipartFormBoundary(std::string_view b);
  void SetMultipartFormBoundaryBytes(std::string_view b) { SetMultipartFormBoundary(b); }
  void SetByteRange(int64_t start, int64_t end);
  bool HasAcceptEncoding(std::string_view enc) const { return HasAcceptEncodingBytes(enc); }
  bool HasAcceptEncodingBytes(std::string_view enc) const;

  // Request cookies (collected from "Cookie" fields on first use).
  std::string_view Cookie(std::string_view name);
  std::string_view CookieBytes(std::string_view name) { return Cookie(name); }
  void SetCookie(std::string_view name, std::string_view value);
  void SetCookieBytesK(std::string_view name, std::string_view value) { SetCookie(name, value); }
  void SetCookieBytesKV(std::string_view name, std::string_view value) { SetCookie(name, value); }
  void DelCookie(std::string_view name);
  void DelCookieBytes(std::string_view name) { DelCookie(name); }
  void DelAllCookies();
  template <class F>
  void VisitAllCookie(F&& f) {
    collectCookies();
    visitArgs(cookies_, f);
  }

  // Peek, Set, Add, Del and their forms come from headerOps.
  // Collects cookies first.
  template <class F>
  void VisitAll(F&& f);
  int Len();

  // The header block as received (every line after the request line up to
  // and including the blank line); empty for a header that was not read.
  std::string_view RawHeaders() const { return rawHeaders_; }
  // f(name, value) for every received line with a name, in received order.
  template <class F>
  void VisitAllInOrder(F&& f);

  void Reset();
  void CopyTo(RequestHeader& dst) const;

  lang::error Read(BufferedReader& r) { return readWhole(r, true); }
  // With wait false the need-more error comes back at once.
  lang::error readLoop(BufferedReader& r, bool wait) { return readWhole(r, wait); }

  // Wire form (header_write.cpp); Header, String, Write, WriteTo,
  // TrailerHeader and writeTrailer come from headerOps.
  std::string& AppendBytes(std::string& dst) const;

  void collectCookies();

 private:
  friend class internal::headerOps<RequestHeader>;
  static constexpr std::string_view kKind = "request";
  static constexpr bool kKeepEmptyTrailerKeys = false;
  bool setSpecialHeader(std::string_view key, std::string_view value);
  std::string_view peek(std::string_view key);
  void del(std::string_view key);
  void resetSkipNormalize();
  // The error of a peek of n bytes that gave none.
  lang::error peekFailed(const lang::error& err, size_t n, BufferedReader& r);
  lang::Result<size_t> parseFirstLine(char* buf, size_t n);
  lang::Result<size_t> parseHeaders(char* buf, size_t n);

  bool cookiesCollected_ = false;
  std::string method_;
  std::string requestURI_;
  std::string proto_;
  std::string host_;
  std::string userAgent_;
  std::string rawHeaders_;
};

// ---- header-line scanner (header_parse.cpp) --------------------------------

// One pass over a header block held in a mutable buffer: names are
// normalised in place and folded values joined in place.
struct headerScanner {
  char* b = nullptr;  // the bytes not yet scanned
  size_t n = 0;
  std::string_view key;
  std::string_view value;
  lang::error err;
  size_t hLen = 0;  // bytes consumed, as received
  bool disableNormalizing = false;
  bool initialized = false;
  ptrdiff_t nextColon = -1;
  ptrdiff_t nextNewLine = -1;
  bool next();
};

// ---- template definitions -----------------------------------------------------

template <class F>
void ResponseHeader::VisitAll(F&& f) const {
  if (!contentLengthBytes_.empty()) f(std::string_view("Content-Length"), std::string_view(contentLengthBytes_));
  if (std::string_view ct = ContentType(); !ct.empty()) f(std::string_view("content-type"), ct);
  if (!contentEncoding_.empty()) f(std::string_view("content-encoding"), std::string_view(contentEncoding_));
  if (!server_.empty()) f(std::string_view("Server"), std::string_view(server_));
  for (const argsKV& kv : cookies_) f(std::string_view("Set-Cookie"), std::string_view(kv.value));
  if (!trailer_.empty()) {
    std::string joined;
    appendArgsKeyBytes(joined, trailer_, ", ");
    f(std::string_view("Trailer"), std::string_view(joined));
  }
  visitArgs(h_, f);
  if (connectionClose_) f(std::string_view("Connection"), std::string_view("close"));
}

template <class F>
void RequestHeader::VisitAll(F&& f) {
  if (!host_.empty()) f(std::string_view("Host"), std::string_view(host_));
  if (!contentLengthBytes_.empty()) f(std::string_view("Content-Length"), std::string_view(contentLengthBytes_));
  if (!contentType_.empty()) f(std::string_view("content-type"), std::string_view(contentType_));
  if (!userAgent_.empty()) f(std::string_view("User-Agent"), std::string_view(userAgent_));
  if (!trailer_.empty()) {
    joined_.clear();
    appendArgsKeyBytes(joined_, trailer_, ", ");
    f(std::string_view("Trailer"), std::string_view(joined_));
  }
  collectCookies();
  if (!cookies_.empty()) {
    bufKV_.value.clear();
    appendRequestCookieBytes(bufKV_.value, cookies_);
    f(std::string_view("Cookie"), std::string_view(bufKV_.value));
  }
  visitArgs(h_, f);
  if (connectionClose_) f(std::string_view("Connection"), std::string_view("close"));
}

template <class F>
void RequestHeader::VisitAllInOrder(F&& f) {
  if (rawHeaders_.empty()) return;
  headerScanner s;
  s.b = rawHeaders_.data();
  s.n = rawHeaders_.size();
  s.disableNormalizing = disableNormalizing_;
  while (s.next()) {
    if (!s.key.empty()) f(s.key, s.value);
  }
}

}  // namespace framework::lib::briskhttp

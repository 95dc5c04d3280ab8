/*
 * Stores, looks up and deletes the fields of HTTP request and response headers. A write goes to
 * setSpecialHeader, which tries the rules shared by both headers, then the header's own, and
 * leaves what neither takes to the general list h_. The peek and del methods walk the same split
 * but compare names exactly, so they expect a key that is already normalised. Content length,
 * transfer encoding and the close flag describe one framing, so SetContentLength changes them
 * together. Request cookies may sit as raw fields in h_ until collectCookies moves them to
 * cookies_, so the cookie methods call it first. bufKV_ and joined_ are shared scratch that a
 * later call overwrites.
 */
#include "framework/lib/briskhttp/header.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/briskhttp/bytesconv.h"

namespace framework::lib::briskhttp {

namespace {
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";
constexpr std::string_view kContentType = "Content-Type";
// The lower-case spellings are needed because peek and del compare exactly, and with normalising
// off a key arrives as the caller wrote it.
constexpr std::string_view kContentTypeLower = "content-type";
constexpr std::string_view kContentLength = "Content-Length";
constexpr std::string_view kContentEncoding = "Content-Encoding";
constexpr std::string_view kContentEncodingLower = "content-encoding";
constexpr std::string_view kConnection = "Connection";
constexpr std::string_view kTransferEncoding = "Transfer-Encoding";
constexpr std::string_view kSetCookie = "Set-Cookie";
constexpr std::string_view kCookie = "Cookie";
constexpr std::string_view kTrailer = "Trailer";
constexpr std::string_view kServer = "Server";
constexpr std::string_view kHost = "Host";
constexpr std::string_view kUserAgent = "User-Agent";
constexpr std::string_view kDate = "Date";
constexpr std::string_view kClose = "close";

// A view that is null when the field is empty: absent and empty agree for
// dedicated fields.
std::string_view Field(const std::string& s) { return s.empty() ? std::string_view() : std::string_view(s); }
}  // namespace

// Defines a function giving one shared error, built on the first call. The object is allocated and
// never freed, so the reference stays valid even while other static objects are being destroyed at
// exit.
#define BRISK_ERROR_VALUE(name, text)                    \
  const lang::error& name() {                            \
    static const lang::error& err = *new lang::error(lang::NewError(text)); \
    return err;                                          \
  }
BRISK_ERROR_VALUE(errNeedMore, "need more data: cannot find trailing lf")
BRISK_ERROR_VALUE(errInvalidName, "invalid header name")
BRISK_ERROR_VALUE(errSmallBuffer, "small read buffer. Increase ReadBufferSize")
BRISK_ERROR_VALUE(errNonNumericChars, "non-numeric chars found")
BRISK_ERROR_VALUE(ErrBadTrailer, "contain forbidden trailer")
#undef BRISK_ERROR_VALUE

// ---- helpers ------------------------------------------------------------------

void normalizeHeaderKey(char* b, size_t n, bool disable) {
  // The length check also protects the access to b[0] below.
  if (disable || n == 0) return;
  b[0] = static_cast<char>(internal::kToUpper[static_cast<uint8_t>(b[0])]);
  for (size_t i = 1; i < n; ++i) {
    // The byte after a hyphen is handled here and then passed over by the loop's own step, so
    // "x-opaque-ID" becomes "X-Opaque-Id". In "a--b" the second hyphen is that byte, and the b
    // stays lower-case.
    if (b[i] == '-') {
      ++i;
      // A name may end in a hyphen, so the index is checked again after the step.
      if (i < n) b[i] = static_cast<char>(internal::kToUpper[static_cast<uint8_t>(b[i])]);
      continue;
    }
    b[i] = static_cast<char>(internal::kToLower[static_cast<uint8_t>(b[i])]);
  }
}

// The result views kv.key, so the next call with the same kv overwrites it. Callers that pass
// bufKV_ must be done with one key before they prepare another.
std::string_view getHeaderKeyBytes(argsKV& kv, std::string_view key, bool disable) {
  kv.key.assign(key);
  normalizeHeaderKey(kv.key, disable);
  return kv.key;
}

void removeNewLines(std::string& s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
}

void initHeaderKV(argsKV& kv, std::string_view key, std::string_view value, bool disable) {
  getHeaderKeyBytes(kv, key, disable);
  kv.value.assign(value);
  removeNewLines(kv.value);
}

lang::Result<int64_t> parseContentLength(std::string_view b) {
  UintPrefix r = parseUintBuf(b);
  if (r.err) return lang::Fail(lang::Errorf("cannot parse Content-Length: %w", r.err));
  // A count short of the whole input means other text follows the digits: "12a" reads 2 bytes of 3
  // and fails instead of giving 12.
  if (r.n != b.size()) return lang::Fail(lang::Errorf("cannot parse Content-Length: %w", errNonNumericChars()));
  return r.v;
}

bool hasHeaderValue(std::string_view s, std::string_view token) {
  if (s.empty()) return false;
  for (;;) {
    const size_t comma = s.find(',');
    // Without a comma the piece is all that is left, because substr takes npos as "to the end".
    // For "keep-alive, Upgrade" the pieces are "keep-alive" and, once trimmed, "Upgrade".
    if (lang::EqualFoldASCII(lang::Trim(s.substr(0, comma), " "), token)) return true;
    if (comma == std::string_view::npos) return false;
    s.remove_prefix(comma + 1);
  }
}

bool isBadTrailer(std::string_view key) {
  if (key.empty()) return true;
  // Setting bit 0x20 folds an ASCII capital to lower case. The first letter just narrows the
  // candidates; the full comparison decides.
  switch (key[0] | 0x20) {
    case 'a':
      return lang::EqualFoldASCII(key, "Authorization");
    case 'c':
      // The size test asks for at least one byte after the prefix. "Content-Range" leaves "Range"
      // and is refused, while "Content-Language" leaves "Language" and is allowed.
      if (key.size() > 8 && lang::EqualFoldASCII(key.substr(0, 8), "content-")) {
        const std::string_view rest = key.substr(8);
        return lang::EqualFoldASCII(rest, "Encoding") || lang::EqualFoldASCII(rest, "Length") ||
               lang::EqualFoldASCII(rest, "Type") || lang::EqualFoldASCII(rest, "Range");
      }
      return lang::EqualFoldASCII(key, "Connection");
    case 'e':
      return lang::EqualFoldASCII(key, "Expect");
    case 'h':
      return lang::EqualFoldASCII(key, "Host");
    case 'k':
      return lang::EqualFoldASCII(key, "Keep-Alive");
    case 'm':
      return lang::EqualFoldASCII(key, "Max-Forwards");
    case 'p':
      if (key.size() > 6 && lang::EqualFoldASCII(key.substr(0, 6), "proxy-")) {
        const std::string_view rest = key.substr(6);
        return lang::EqualFoldASCII(rest, "Connection") || lang::EqualFoldASCII(rest, "Authenticate") ||
               lang::EqualFoldASCII(rest, "Authorization");
      }
      return false;
    case 'r':
      return lang::EqualFoldASCII(key, "Range");
    case 't':
      return lang::EqualFoldASCII(key, "TE") || lang::EqualFoldASCII(key, "Trailer") ||
             lang::EqualFoldASCII(key, "Transfer-Encoding");
    case 'w':
      return lang::EqualFoldASCII(key, "WWW-Authenticate");
    default:
      return false;
  }
}

std::string& appendArgsKeyBytes(std::string& dst, const argsList& args, std::string_view sep) {
  bool first = true;
  for (const argsKV& kv : args) {
    if (!first) dst.append(sep);
    first = false;
    dst.append(kv.key);
  }
  return dst;
}

// ---- common fields --------------------------------------------------------------

namespace internal {

void headerFields::ResetConnectionClose() {
  if (!connectionClose_) return;
  connectionClose_ = false;
  delAllArgs(h_, kConnection);
}

lang::error headerFields::AddTrailerBytes(std::string_view names) {
  lang::error err;
  std::string_view rest = names;
  // i is the index of the comma that ended the last name, counted in rest, and -1 makes the first
  // pass start at 0. For "A, B" the passes see "A" and then " B". An empty list runs no pass and
  // gives no error, and a comma at the very end adds no empty name.
  for (ptrdiff_t i = -1; static_cast<size_t>(i + 1) < rest.size();) {
    rest = rest.substr(static_cast<size_t>(i + 1));
    const size_t comma = rest.find(',');
    i = comma == std::string_view::npos ? static_cast<ptrdiff_t>(rest.size()) : static_cast<ptrdiff_t>(comma);
    const std::string_view key = lang::Trim(rest.substr(0, static_cast<size_t>(i)), " ");
    if (isBadTrailer(key)) {
      // A refused name does not stop the loop, so good names after it are still kept and the error
      // is returned at the end.
      err = ErrBadTrailer();
      continue;
    }
    // This writes just the key half of bufKV_. That matters because names may be a view of
    // bufKV_.value, as it is when the list arrives through Set.
    getHeaderKeyBytes(bufKV_, key, disableNormalizing_);
    appendArg(trailer_, bufKV_.key, {}, true);
  }
  return err;
}

lang::error headerFields::SetTrailerBytes(std::string_view names) {
  // The old names are gone even if the new ones are all refused.
  trailer_.clear();
  return AddTrailerBytes(names);
}

// Clears the message data but leaves the settings disableNormalizing_, noDefaultContentType_ and
// secureErrorLogMessage_ as they are; each header's Reset decides about the first two.
void headerFields::resetCommon() {
  noHTTP11_ = false;
  connectionClose_ = false;
  contentLength_ = 0;
  contentLengthBytes_.clear();
  contentType_.clear();
  h_.clear();
  trailer_.clear();
  cookies_.clear();
}

void headerFields::copyCommonTo(headerFields& dst) const {
  dst.disableNormalizing_ = disableNormalizing_;
  dst.noHTTP11_ = noHTTP11_;
  dst.connectionClose_ = connectionClose_;
  dst.contentLength_ = contentLength_;
  dst.contentLengthBytes_.assign(contentLengthBytes_);
  dst.contentType_.assign(contentType_);
  copyArgs(dst.h_, h_);
  copyArgs(dst.trailer_, trailer_);
  copyArgs(dst.cookies_, cookies_);
}

// True means the key is dealt with and must not reach the general list, even when its value was
// dropped.
bool headerFields::setCommonSpecialHeader(std::string_view key, std::string_view value) {
  if (key.empty()) return false;
  switch (key[0] | 0x20) {
    case 'c':
      if (lang::EqualFoldASCII(kContentType, key)) {
        contentType_.assign(value);
        return true;
      }
      if (lang::EqualFoldASCII(kContentLength, key)) {
        // A value that does not parse changes nothing: the earlier number and its text both stay,
        // so the two keep agreeing.
        if (auto n = parseContentLength(value)) {
          contentLength_ = *n;
          contentLengthBytes_.assign(value);
        }
        return true;
      }
      if (lang::EqualFoldASCII(kConnection, key)) {
        // Exactly "close" is held as a flag. Another value, such as "keep-alive", first clears the
        // flag and the old fields, then goes to the general list.
        if (value == kClose) {
          connectionClose_ = true;
        } else {
          ResetConnectionClose();
          setNonSpecial(key, value);
        }
        return true;
      }
      return false;
    case 't':
      if (lang::EqualFoldASCII(kTransferEncoding, key)) return true;  // follows the content length
      if (lang::EqualFoldASCII(kTrailer, key)) {
        SetTrailerBytes(value);
        return true;
      }
      return false;
    default:
      return false;
  }
}

void headerFields::setNonSpecial(std::string_view key, std::string_view value) {
  setArgBytes(h_, key, value, false);
}

// The content type is left to the callers because a response may answer with a default and a
// request does not.
bool headerFields::peekCommon(std::string_view key, std::string_view& value) {
  if (key == kTrailer) {
    joined_.clear();
    appendArgsKeyBytes(joined_, trailer_, ", ");
    value = Field(joined_);
    return true;
  }
  if (key == kConnection) {
    // The flag wins over a "Connection" field held in the list.
    value = connectionClose_ ? kClose : peekArgStr(h_, key);
    return true;
  }
  if (key == kContentLength) {
    value = Field(contentLengthBytes_);
    return true;
  }
  return false;
}

// Clears dedicated members alone. The del methods follow it with delAllArgs, which removes general
// fields of the same name, such as a "Connection" value other than "close".
void headerFields::delCommon(std::string_view key) {
  if (key == kTrailer) {
    trailer_.clear();
  } else if (key == kConnection) {
    connectionClose_ = false;
  } else if (key == kContentType || key == kContentTypeLower) {
    contentType_.clear();
  } else if (key == kContentLength) {
    contentLength_ = 0;
    contentLengthBytes_.clear();
  }
}

}  // namespace internal

// ---- response ---------------------------------------------------------------------

std::string_view ResponseHeader::Protocol() const {
  return protocol_.empty() ? std::string_view("HTTP/1.1") : std::string_view(protocol_);
}

std::string_view ResponseHeader::ContentType() const {
  if (contentType_.empty() && !noDefaultContentType_) return kDefaultContentType;
  return Field(contentType_);
}

bool ResponseHeader::mustSkipContentLength() const {
  const int64_t code = statusCode_;
  // A code of 0, meaning never set, counts as a message with a body. The next line then picks out
  // 100 to 199, 204 and 304.
  if (code < 100 || code == 200) return false;
  return code == 304 || code == 204 || code < 200;
}

bool ResponseHeader::isCompressibleContentType() const {
  // Going through ContentType() makes an unset type count as the text default, so it is
  // compressible unless that default is switched off.
  const std::string_view ct = ContentType();
  return ct.starts_with("text/") || ct.starts_with("application/") || ct.starts_with("image/svg") ||
         ct.starts_with("image/x-icon") || ct.starts_with("font/") || ct.starts_with("multipart/");
}

void ResponseHeader::SetContentLength(int64_t n) {
  // The check uses the status code as it is now, so SetStatusCode has to come before this call.
  // For a code such as 204 the earlier length stays unchanged.
  if (mustSkipContentLength()) return;
  contentLength_ = n;
  if (n >= 0) {
    contentLengthBytes_.clear();
    AppendUint(contentLengthBytes_, n);
    // A known length and a transfer encoding are rival framings, so the old encoding field must
    // go.
    delAllArgs(h_, kTransferEncoding);
  } else if (n == -2) {
    contentLengthBytes_.clear();
    // With -2 the end of the body is marked by the end of the connection, so the close flag has to
    // be set too.
    connectionClose_ = true;
    setArg(h_, kTransferEncoding, "identity", false);
  } else {
    contentLengthBytes_.clear();
    // Written straight to the list because setCommonSpecialHeader takes and drops this name, so
    // Set could not store it.
    setArg(h_, kTransferEncoding, "chunked", false);
  }
}

// SetContentRange(0, 499, 1234) stores "bytes 0-499/1234".
void ResponseHeader::SetContentRange(int64_t start, int64_t end, int64_t total) {
  std::string& v = bufKV_.value;
  v.assign("bytes ");
  AppendUint(v, start);
  v.push_back('-');
  AppendUint(v, end);
  v.push_back('/');
  AppendUint(v, total);
  setArg(h_, "Content-Range", v, false);
}

void ResponseHeader::SetLastModified(lang::Time t) {
  bufKV_.value.clear();
  AppendHTTPDate(bufKV_.value, t);
  setArg(h_, "Last-Modified", bufKV_.value, false);
}

bool ResponseHeader::Cookie(class Cookie& cookie) {
  const std::string_view v = peekArgStr(cookies_, cookie.Key());
  // A null data pointer means no such cookie, as opposed to one whose stored text is empty.
  if (v.data() == nullptr) return false;
  cookie.ParseBytes(v);
  return true;
}

void ResponseHeader::SetCookie(class Cookie& cookie) { setArg(cookies_, cookie.Key(), cookie.Bytes(), false); }

void ResponseHeader::DelClientCookie(std::string_view name) {
  // The old entry goes first, then an expired cookie of the same name takes its place, so the
  // client is told to drop its copy.
  DelCookie(name);
  class Cookie* c = AcquireCookie();
  c->SetKey(name);
  c->SetExpire(CookieExpireDelete);
  SetCookie(*c);
  ReleaseCookie(c);
}

bool ResponseHeader::setSpecialHeader(std::string_view key, std::string_view value) {
  if (setCommonSpecialHeader(key, value)) return true;
  if (key.empty()) return false;
  switch (key[0] | 0x20) {
    case 'c':
      if (lang::EqualFoldASCII(kContentEncoding, key)) {
        contentEncoding_.assign(value);
        return true;
      }
      return false;
    case 's':
      if (lang::EqualFoldASCII(kServer, key)) {
        server_.assign(value);
        return true;
      }
      if (lang::EqualFoldASCII(kSetCookie, key)) {
        // Adds an entry without looking for an older one, so repeated Set-Cookie fields are all
        // kept. The whole value is stored, with the cookie's name as its key for later lookups.
        argsKV& kv = allocArg(cookies_);
        getCookieKey(kv.key, value);
        kv.value.assign(value);
        kv.noValue = false;
        return true;
      }
      return false;
    // Reports the field as handled without storing its value.
    case 'd':
      return lang::EqualFoldASCII(kDate, key);  // written automatically
    default:
      return false;
  }
}

std::string_view ResponseHeader::peek(std::string_view key) {
  if (std::string_view v; peekCommon(key, v)) return v;
  if (key == kServer) return Field(server_);
  if (key == kSetCookie) {
    joined_.clear();
    appendResponseCookieBytes(joined_, cookies_);
    return Field(joined_);
  }
  if (key == kContentType || key == kContentTypeLower) return ContentType();
  if (key == kContentEncoding || key == kContentEncodingLower) return Field(contentEncoding_);
  return peekArgStr(h_, key);
}

void ResponseHeader::del(std::string_view key) {
  delCommon(key);
  if (key == kServer) {
    server_.clear();
  } else if (key == kSetCookie) {
    cookies_.clear();
  } else if (key == kContentEncoding || key == kContentEncodingLower) {
    contentEncoding_.clear();
  }
  // Runs for dedicated names as well, since the list may hold a field under the same key.
  delAllArgs(h_, key);
}

int ResponseHeader::Len() const {
  int n = 0;
  VisitAll([&](std::string_view, std::string_view) { ++n; });
  return n;
}

// Empties the message but keeps the normalising and default-field settings, which Reset also turns
// back.
void ResponseHeader::resetSkipNormalize() {
  resetCommon();
  statusCode_ = 0;
  statusMessage_.clear();
  protocol_.clear();
  contentEncoding_.clear();
  server_.clear();
}

void ResponseHeader::Reset() {
  disableNormalizing_ = false;
  noDefaultContentType_ = false;
  noDefaultDate_ = false;
  resetSkipNormalize();
}

void ResponseHeader::CopyTo(ResponseHeader& dst) const {
  // Without this test a copy onto itself would be wiped by the Reset below.
  if (&dst == this) return;
  dst.Reset();
  copyCommonTo(dst);
  dst.noDefaultContentType_ = noDefaultContentType_;
  dst.noDefaultDate_ = noDefaultDate_;
  dst.statusCode_ = statusCode_;
  dst.statusMessage_.assign(statusMessage_);
  dst.protocol_.assign(protocol_);
  dst.contentEncoding_.assign(contentEncoding_);
  dst.server_.assign(server_);
}

// ---- request ----------------------------------------------------------------------

std::string_view RequestHeader::Method() const {
  return method_.empty() ? std::string_view("GET") : std::string_view(method_);
}

std::string_view RequestHeader::RequestURI() const {
  return requestURI_.empty() ? std::string_view("/") : std::string_view(requestURI_);
}

std::string_view RequestHeader::Protocol() const {
  return proto_.empty() ? std::string_view("HTTP/1.1") : std::string_view(proto_);
}

void RequestHeader::SetProtocol(std::string_view p) {
  proto_.assign(p);
  noHTTP11_ = p != "HTTP/1.1";
}

// Any negative length selects chunked here; unlike a response, a request has no form that ends
// with the connection.
void RequestHeader::SetContentLength(int64_t n) {
  contentLength_ = n;
  contentLengthBytes_.clear();
  if (n >= 0) {
    AppendUint(contentLengthBytes_, n);
    delAllArgs(h_, kTransferEncoding);
  } else {
    setArg(h_, kTransferEncoding, "chunked", false);
  }
}

std::string_view RequestHeader::ContentEncoding() const {
  std::string_view v = peekArgStr(h_, kContentEncoding);
  // SetContentEncodingBytes stores the lower-case name without normalising it, so both spellings
  // can occur in the list.
  if (v.empty()) v = peekArgStr(h_, kContentEncodingLower);
  return v;
}

std::string_view RequestHeader::MultipartFormBoundary() const {
  constexpr std::string_view kMultipart = "multipart/form-data";
  constexpr std::string_view kBoundary = "boundary";
  std::string_view b = contentType_;
  if (!b.starts_with(kMultipart)) return {};
  b.remove_prefix(kMultipart.size());
  if (b.empty() || b[0] != ';') return {};
  // n is where the current parameter's semicolon stands in b. In "; charset=x; boundary=abc" the
  // first pass skips 2 bytes to "charset=x", finds the next semicolon at 9, and the second pass
  // skips 11 to reach "boundary=abc".
  size_t n = 0;
  while (!b.empty()) {
    ++n;
    while (b.size() > n && b[n] == ' ') ++n;
    b.remove_prefix(std::min(n, b.size()));
    if (!b.starts_with(kBoundary)) {
      n = b.find(';');
      if (n == std::string_view::npos) return {};
      continue;
    }
    b.remove_prefix(kBoundary.size());
    if (b.empty() || b[0] != '=') return {};
    b.remove_prefix(1);
    if (const size_t semi = b.find(';'); semi != std::string_view::npos) b = b.substr(0, semi);
    // The size test keeps a lone quote, which is both first and last byte, from making size() - 2
    // wrap around.
    if (b.size() > 1 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    return b;
  }
  return {};
}

void RequestHeader::SetMultipartFormBoundary(std::string_view b) {
  // Built in scratch first because b may be a view of contentType_, as the result of
  // MultipartFormBoundary is, and would be overwritten while being read.
  bufKV_.value.assign("multipart/form-data; boundary=");
  bufKV_.value.append(b);
  contentType_.assign(bufKV_.value);
}

// (0, 499) stores "bytes=0-499", a negative end leaves the range open as in "bytes=500-", and a
// negative start asks for the last bytes: -500 gives "bytes=-500".
void RequestHeader::SetByteRange(int64_t start, int64_t end) {
  std::string& v = bufKV_.value;
  v.assign("bytes=");
  if (start >= 0) {
    AppendUint(v, start);
  } else {
    end = -start;
  }
  v.push_back('-');
  if (end >= 0) AppendUint(v, end);
  setArg(h_, "Range", v, false);
}

bool RequestHeader::HasAcceptEncodingBytes(std::string_view enc) const {
  const std::string_view ae = peekArgStr(h_, "Accept-Encoding");
  // In "deflate, gzip" a search for "gzip" gives 9; nothing follows the match and the byte before
  // it is a blank, so it counts.
  const size_t n = ae.find(enc);
  // An empty enc is found at 0 even in a missing field, so the null test is what rejects that
  // case.
  if (n == std::string_view::npos || ae.data() == nullptr) return false;
  const std::string_view b = ae.substr(n + enc.size());
  if (!b.empty() && b[0] != ',') return false;
  if (n == 0) return true;
  return ae[n - 1] == ' ';
}

void RequestHeader::collectCookies() {
  if (cookiesCollected_) return;
  for (size_t i = 0; i < h_.size();) {
    if (lang::EqualFoldASCII(h_[i].key, kCookie)) {
      parseRequestCookies(cookies_, h_[i].value);
      // The index stays put after an erase, because the next field moves into this place and must
      // be examined too.
      h_.erase(i);
    } else {
      ++i;
    }
  }
  // From here on cookies_ is the one source for peek, and the list is not scanned again until a
  // reset clears the flag.
  cookiesCollected_ = true;
}

std::string_view RequestHeader::Cookie(std::string_view name) {
  collectCookies();
  return peekArgStr(cookies_, name);
}

void RequestHeader::SetCookie(std::string_view name, std::string_view value) {
  collectCookies();
  setArg(cookies_, name, value, false);
}

void RequestHeader::DelCookie(std::string_view name) {
  collectCookies();
  delAllArgs(cookies_, name);
}

void RequestHeader::DelAllCookies() {
  // Collecting first takes the raw "Cookie" fields out of the list; otherwise a later call would
  // collect them and bring the cookies back.
  collectCookies();
  cookies_.clear();
}

bool RequestHeader::setSpecialHeader(std::string_view key, std::string_view value) {
  if (setCommonSpecialHeader(key, value)) return true;
  if (key.empty()) return false;
  switch (key[0] | 0x20) {
    case 'c':
      if (lang::EqualFoldASCII(kCookie, key)) {
        // Cookies already waiting in the list are parsed before the new value, which keeps them in
        // order of arrival.
        collectCookies();
        parseRequestCookies(cookies_, value);
        return true;
      }
      return false;
    case 'h':
      if (lang::EqualFoldASCII(kHost, key)) {
        host_.assign(value);
        return true;
      }
      return false;
    case 'u':
      if (lang::EqualFoldASCII(kUserAgent, key)) {
        userAgent_.assign(value);
        return true;
      }
      return false;
    default:
      return false;
  }
}

std::string_view RequestHeader::peek(std::string_view key) {
  if (std::string_view v; peekCommon(key, v)) return v;
  if (key == kHost) return Field(host_);
  if (key == kCookie) {
    // Before collection the raw field is returned as it stands, so a plain lookup does not force
    // the cookies to be parsed.
    if (!cookiesCollected_) return peekArgStr(h_, key);
    joined_.clear();
    appendRequestCookieBytes(joined_, cookies_);
    return Field(joined_);
  }
  if (key == kUserAgent) return Field(userAgent_);
  if (key == kContentType || key == kContentTypeLower) return Field(contentType_);
  return peekArgStr(h_, key);
}

void RequestHeader::del(std::string_view key) {
  delCommon(key);
  if (key == kHost) {
    host_.clear();
  } else if (key == kCookie) {
    // Cookies not yet collected are covered as well, since delAllArgs below removes their raw
    // fields.
    cookies_.clear();
  } else if (key == kUserAgent) {
    userAgent_.clear();
  }
  delAllArgs(h_, key);
}

// Not const, unlike the response's, because VisitAll collects the cookies and writes scratch
// state.
int RequestHeader::Len() {
  int n = 0;
  VisitAll([&](std::string_view, std::string_view) { ++n; });
  return n;
}

void RequestHeader::resetSkipNormalize() {
  resetCommon();
  // Must be cleared along with the list, or "Cookie" fields of the next message would never be
  // collected.
  cookiesCollected_ = false;
  method_.clear();
  proto_.clear();
  requestURI_.clear();
  host_.clear();
  userAgent_.clear();
  rawHeaders_.clear();
}

void RequestHeader::Reset() {
  disableNormalizing_ = false;
  noDefaultContentType_ = false;
  resetSkipNormalize();
}

void RequestHeader::CopyTo(RequestHeader& dst) const {
  if (&dst == this) return;
  dst.Reset();
  copyCommonTo(dst);
  dst.method_.assign(method_);
  dst.proto_.assign(proto_);
  dst.requestURI_.assign(requestURI_);
  dst.host_.assign(host_);
  dst.userAgent_.assign(userAgent_);
  // Has to travel with h_ and cookies_: if it stayed false for collected cookies, peek would look
  // for "Cookie" in the list and miss them.
  dst.cookiesCollected_ = cookiesCollected_;
  dst.rawHeaders_.assign(rawHeaders_);
}

}  // namespace framework::lib::briskhttp

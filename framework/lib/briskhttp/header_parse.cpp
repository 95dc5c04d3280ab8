// Reading request and response headers (and trailers) from a
// BufferedReader. The header is parsed where it lies in the reader's
// buffer; only the values stored into the header are copied.
#include <cstring>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/header.h"

namespace framework::lib::briskhttp {

namespace {

constexpr std::string_view kHTTP11 = "HTTP/1.1";
constexpr std::string_view kHTTP10 = "HTTP/1.0";

ptrdiff_t IndexByte(const char* b, size_t n, char c) {
  const void* p = n == 0 ? nullptr : std::memchr(b, c, n);
  return p == nullptr ? -1 : static_cast<const char*>(p) - b;
}

// Joins a folded value in place: CR and LF go, and the tabs that begin a
// continuation line become spaces. Gives the new length.
size_t JoinFolded(char* v, size_t n) {
  size_t w = 0;
  bool lineStart = false;
  for (size_t r = 0; r < n; ++r) {
    char c = v[r];
    if (c == '\r' || c == '\n') {
      if (c == '\n') lineStart = true;
      continue;
    }
    if (lineStart && c == '\t') {
      c = ' ';
    } else {
      lineStart = false;
    }
    v[w++] = c;
  }
  return w;
}

struct Line {
  std::string_view line;
  size_t next;  // offset just after the LF
};

// The line at buf[0, n) up to its LF, without one CR before the LF.
lang::Result<Line> nextLine(const char* buf, size_t n) {
  const ptrdiff_t lf = IndexByte(buf, n, '\n');
  if (lf < 0) return lang::Fail(errNeedMore());
  size_t len = static_cast<size_t>(lf);
  if (len > 0 && buf[len - 1] == '\r') --len;
  return Line{std::string_view(buf, len), static_cast<size_t>(lf) + 1};
}

// Skips blank lines; gives the first non-empty line.
lang::Result<Line> firstLine(const char* buf, size_t n) {
  size_t off = 0;
  for (;;) {
    auto l = nextLine(buf + off, n - off);
    if (!l) return l;
    off += l->next;
    if (!l->line.empty()) return Line{l->line, off};
  }
}

std::string bufferSnippet(std::string_view b) {
  if (b.size() > 400) return lang::Quote(b.substr(0, 200)) + "..." + lang::Quote(b.substr(b.size() - 200));
  return lang::Quote(b);
}

lang::error headerErrorMsg(std::string_view typ, const lang::error& err, std::string_view b, bool secure) {
  if (secure) return lang::Errorf("error when reading %s headers: %w. Buffer size=%d", typ, err, b.size());
  return lang::Errorf("error when reading %s headers: %w. Buffer size=%d, contents: %s", typ, err, b.size(),
                      bufferSnippet(b));
}

bool isOnlyCRLF(std::string_view b) {
  for (char c : b) {
    if (c != '\r' && c != '\n') return false;
  }
  return true;
}

lang::error smallBuffer(lang::error inner) { return lang::error(std::make_shared<ErrSmallBuffer>(std::move(inner))); }

lang::error headerError(std::string_view typ, const lang::error& peekErr, const lang::error& parseErr,
                        std::string_view b, bool secure) {
  if (parseErr != errNeedMore()) return headerErrorMsg(typ, parseErr, b, secure);
  if (!peekErr) return errNeedMore();
  // Stray line ends left after a body before the peer closed: a clean end.
  if (isOnlyCRLF(b)) return ErrEOF();
  if (peekErr != ErrBufferFull()) return headerErrorMsg(typ, peekErr, b, secure);
  return smallBuffer(headerErrorMsg(typ, errSmallBuffer(), b, secure));
}

// Every byte the reader holds, as a mutable view.
std::span<char> mustPeekBuffered(BufferedReader& r) {
  auto res = r.Peek(r.Buffered());
  if (res.bytes.empty() || res.err) {
    throw lang::Panic(lang::Sprintf("bufio.Reader.Peek() returned unexpected data (%q, %v)",
                                    std::string_view(res.bytes.data(), res.bytes.size()), res.err));
  }
  return res.bytes;
}

void mustDiscard(BufferedReader& r, size_t n) {
  IOResult res = r.Discard(n);
  if (res.err) throw lang::Panic(lang::Sprintf("bufio.Reader.Discard(%d) failed: %v", n, res.err));
}

// The error for a peek that gave no byte while reading what ("response
// headers", "request trailer"); n is how many bytes were asked for.
lang::error peekFailure(const lang::error& err, size_t n, std::string_view what, bool secure) {
  if (lang::IsTimeout(err)) return ErrTimeout();
  if (n == 1 || err == ErrEOF()) return ErrEOF();
  if (err == ErrBufferFull()) {
    if (secure) return smallBuffer(lang::NewError("error when reading " + std::string(what)));
    return smallBuffer(lang::Errorf("error when reading %s: %w", what, errSmallBuffer()));
  }
  return lang::Errorf("error when reading %s: %w", what, err);
}

bool HasBlankOrTab(std::string_view s) {
  return s.find(' ') != std::string_view::npos || s.find('\t') != std::string_view::npos;
}

// A received-bytes error text, or its short form when secure.
lang::error KeyError(std::string_view what, std::string_view key, bool secure) {
  if (secure) return lang::NewError(std::string(what));
  return lang::Errorf("%s %q", what, key);
}

// Parses every byte r holds with parse (which gives the header's length or
// an error) and consumes the header's bytes; peekErr is the error of the
// peek that filled the buffer, kind names the message in error texts.
template <class Parse>
lang::error parsePeeked(BufferedReader& r, const lang::error& peekErr, std::string_view kind, bool secure,
                        Parse&& parse) {
  std::span<char> b = mustPeekBuffered(r);
  auto len = parse(b.data(), b.size());
  if (!len) return headerError(kind, peekErr, len.error(), std::string_view(b.data(), b.size()), secure);
  mustDiscard(r, *len);
  return nullptr;
}

}  // namespace

// ---- scanner ------------------------------------------------------------------

bool headerScanner::next() {
  if (!initialized) {
    nextColon = -1;
    nextNewLine = -1;
    initialized = true;
  }
  if (n >= 2 && b[0] == '\r' && b[1] == '\n') {
    b += 2;
    n -= 2;
    hLen += 2;
    return false;
  }
  if (n >= 1 && b[0] == '\n') {
    b += 1;
    n -= 1;
    hLen += 1;
    return false;
  }
  ptrdiff_t c;
  if (nextColon >= 0) {
    c = nextColon;
    nextColon = -1;
  } else {
    c = IndexByte(b, n, ':');
    const ptrdiff_t lf = IndexByte(b, n, '\n');
    if (lf < 0) {
      err = errNeedMore();
      return false;
    }
    if (c >= 0 && lf < c) {
      err = errInvalidName();  // a line without colon before one with a colon
      return false;
    }
  }
  if (c < 0) {
    err = errNeedMore();
    return false;
  }
  normalizeHeaderKey(b, static_cast<size_t>(c), disableNormalizing);
  key = std::string_view(b, static_cast<size_t>(c));
  size_t i = static_cast<size_t>(c) + 1;
  while (n > i && b[i] == ' ') {
    ++i;
    --nextNewLine;
  }
  hLen += i;
  b += i;
  n -= i;

  ptrdiff_t m;
  if (nextNewLine >= 0) {
    m = nextNewLine;
    nextNewLine = -1;
  } else {
    m = IndexByte(b, n, '\n');
  }
  if (m < 0) {
    err = errNeedMore();
    return false;
  }
  bool folded = false;
  for (;;) {
    const size_t after = static_cast<size_t>(m) + 1;
    if (after >= n) break;
    if (b[after] != ' ' && b[after] != '\t') break;
    const ptrdiff_t d = IndexByte(b + after, n - after, '\n');
    if (d <= 0) break;
    const ptrdiff_t colon = IndexByte(b + after, static_cast<size_t>(d), ':');
    if (colon >= 0) {
      // The next line is a header of its own; remember what was found.
      nextColon = colon;
      nextNewLine = d - colon - 1;
      break;
    }
    folded = true;
    m = static_cast<ptrdiff_t>(after) + d;
  }
  if (static_cast<size_t>(m) >= n) {
    err = errNeedMore();
    return false;
  }
  char* v = b;
  size_t vlen = static_cast<size_t>(m);
  hLen += vlen + 1;
  b += vlen + 1;
  n -= vlen + 1;
  if (vlen > 0 && v[vlen - 1] == '\r') --vlen;
  while (vlen > 0 && v[vlen - 1] == ' ') --vlen;
  // Joining stays inside the value's own bytes, so nothing after the
  // header block moves and the consumed length is the received one. The
  // freed tail becomes blanks, which a parse of the same bytes (the next
  // round of the reading loop) trims again.
  if (folded) {
    const size_t joined = JoinFolded(v, vlen);
    std::memset(v + joined, ' ', vlen - joined);
    vlen = joined;
  }
  value = std::string_view(v, vlen);
  return true;
}

namespace {

// Copies the raw header block of buf (after the first line) into dst.
lang::error readRawHeaders(std::string& dst, const char* buf, size_t n) {
  ptrdiff_t lf = IndexByte(buf, n, '\n');
  if (lf < 0) return errNeedMore();
  if (lf == 0 || (lf == 1 && buf[0] == '\r')) return nullptr;  // no header lines
  size_t end = static_cast<size_t>(lf) + 1;
  for (;;) {
    const ptrdiff_t m = IndexByte(buf + end, n - end, '\n');
    if (m < 0) return errNeedMore();
    const size_t lineLen = static_cast<size_t>(m) + 1;
    const bool blank = lineLen == 1 || (lineLen == 2 && buf[end] == '\r');
    end += lineLen;
    if (blank) {
      dst.assign(buf, end);
      return nullptr;
    }
  }
}

// A request's Transfer-Encoding list: every coding known, the last one
// chunked, and no codings at all in HTTP/1.0.
lang::error checkCodings(std::string_view list, bool http10) {
  if (http10) return lang::NewError("Transfer-Encoding in an HTTP/1.0 request");
  static constexpr std::string_view kKnown[] = {"chunked", "gzip", "x-gzip", "deflate", "compress", "x-compress"};
  std::string_view last;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view c = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
    last = c;
    if (c.empty()) continue;
    bool known = false;
    for (std::string_view k : kKnown) known = known || lang::EqualFoldASCII(c, k);
    if (!known) return lang::error(std::make_shared<ErrUnknownTransferCoding>(std::string(c)));
  }
  if (!lang::EqualFoldASCII(last, "chunked")) return lang::NewError("Transfer-Encoding does not end in chunked");
  return nullptr;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// An unreserved or sub-delimiter byte of RFC 3986.
bool hostByte(char c) {
  const bool unreserved = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                          c == '_' || c == '~';
  return unreserved || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A Host value as RFC 3986 writes the authority's host and port: a
// registered name (percent escapes whole) or a bracketed IP literal,
// then digits after one colon. Empty is allowed (HTTP/1.0 sends none).
bool validHost(std::string_view h) {
  if (h.empty()) return true;
  std::string_view port;
  if (h.front() == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = h.substr(1, close - 1);
    if (literal.empty()) return false;
    for (char c : literal) {
      if (!hostByte(c) && c != ':' && c != '%') return false;
    }
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const size_t colon = h.find(':');
    std::string_view name = h.substr(0, colon);
    if (colon != std::string_view::npos) port = h.substr(colon + 1);
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (c == '%') {
        if (i + 2 >= name.size()) return false;
        if (!isHexDigit(name[i + 1]) || !isHexDigit(name[i + 2])) return false;
        i += 2;
        continue;
      }
      if (!hostByte(c)) return false;
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string ErrUnknownTransferCoding::Error() const {
  return lang::Sprintf("unsupported Transfer-Encoding %q", coding_);
}

// ---- response ---------------------------------------------------------------------

namespace internal {

template <class Own>
lang::error headerFields::readFields(headerScanner& s, const fieldRules& rules, Own&& own) {
  contentLength_ = -2;
  lang::error pending;
  // Framing faults that no later line can mend: two lengths that differ
  // would let whoever picks the other one read a second message out of
  // this one's body.
  lang::error framing;
  bool sawLength = false;
  int64_t firstLength = 0;
  bool sawCodings = false;
  std::string codings;
  auto note = [&](lang::error err) {
    if (rules.lastFailureWins || !pending) pending = std::move(err);
  };
  while (s.next()) {
    const std::string_view key = s.key;
    const std::string_view value = s.value;
    if (key.empty()) {
      if (rules.keepEmptyNames) appendArg(h_, key, value, false);
      continue;
    }
    if (rules.refuseBlankInNames && HasBlankOrTab(key)) {
      pending = KeyError("invalid header key", key, secureErrorLogMessage_);
      continue;
    }
    if (own(key, value)) continue;
    switch (key[0] | 0x20) {
      case 'c':
        if (lang::EqualFoldASCII(key, "Content-Type")) {
          contentType_.assign(value);
          continue;
        }
        if (lang::EqualFoldASCII(key, "Content-Length")) {
          if (auto cl = parseContentLength(value)) {
            if (sawLength && *cl != firstLength && !framing) {
              framing = lang::NewError("duplicate Content-Length header with differing values");
            }
            sawLength = true;
            firstLength = *cl;
          }
          if (contentLength_ != -1) {
            auto cl = parseContentLength(value);
            if (cl) {
              contentLength_ = *cl;
              contentLengthBytes_.assign(value);
              note(nullptr);
            } else {
              contentLength_ = -2;
              note(cl.error());
            }
          }
          continue;
        }
        if (lang::EqualFoldASCII(key, "Connection")) {
          readConnection(key, value);
          continue;
        }
        break;
      case 't':
        if (lang::EqualFoldASCII(key, "Transfer-Encoding")) {
          if (rules.strictCodings) {
            if (value != "identity") {
              if (sawCodings) codings += ',';
              codings.append(value);
              sawCodings = true;
            }
            continue;
          }
          if (value != "identity" && (rules.emptyCodingIsChunked || !value.empty())) {
            contentLength_ = -1;
            setArg(h_, "Transfer-Encoding", "chunked", false);
          }
          continue;
        }
        if (lang::EqualFoldASCII(key, "Trailer")) {
          note(SetTrailerBytes(value));
          continue;
        }
        break;
      default:
        break;
    }
    appendArg(h_, key, value, false);
  }
  if (sawCodings && !framing) {
    framing = checkCodings(codings, noHTTP11_);
    if (!framing) {
      // Chunked framing wins over a length, and the connection closes after
      // the answer: something in front of us may have framed it otherwise.
      contentLength_ = -1;
      setArg(h_, "Transfer-Encoding", "chunked", false);
      if (sawLength) connectionClose_ = true;
    }
  }
  if (framing) return framing;
  return pending;
}


template <class Derived>
lang::error headerOps<Derived>::readWhole(BufferedReader& r, bool wait) {
  size_t n = 1;
  for (;;) {
    lang::error err = self().tryRead(r, n);
    if (!err) return nullptr;
    if (!wait && err == errNeedMore()) return err;
    if (err != errNeedMore()) {
      self().resetSkipNormalize();
      return err;
    }
    n = r.Buffered() + 1;
  }
}

template <class Derived>
lang::error headerOps<Derived>::tryRead(BufferedReader& r, size_t n) {
  self().resetSkipNormalize();
  auto peeked = r.Peek(n);
  if (peeked.bytes.empty()) return self().peekFailed(peeked.err, n, r);
  return parsePeeked(r, peeked.err, Derived::kKind, secureErrorLogMessage_,
                     [this](char* buf, size_t len) -> lang::Result<size_t> {
                       auto m = self().parseFirstLine(buf, len);
                       if (!m) return m;
                       auto h = self().parseHeaders(buf + *m, len - *m);
                       if (!h) return h;
                       return *m + *h;
                     });
}

template lang::error headerOps<ResponseHeader>::readWhole(BufferedReader& r, bool wait);
template lang::error headerOps<RequestHeader>::readWhole(BufferedReader& r, bool wait);

headerScanner headerFields::scanner(char* buf, size_t n) const {
  headerScanner s;
  s.b = buf;
  s.n = n;
  s.disableNormalizing = disableNormalizing_;
  return s;
}

void headerFields::readConnection(std::string_view key, std::string_view value) {
  if (value == "close") {
    connectionClose_ = true;
  } else {
    connectionClose_ = false;
    appendArg(h_, key, value, false);
  }
}

void headerFields::closeUnlessKeepAlive() {
  if (noHTTP11_ && !connectionClose_) {
    connectionClose_ = !hasHeaderValue(peekArgStr(h_, "Connection"), "keep-alive");
  }
}

lang::error headerFields::readTrailer(BufferedReader& r, std::string_view kind, bool keepEmptyKeys) {
  size_t n = 1;
  for (;;) {
    lang::error err = tryReadTrailer(r, n, kind, keepEmptyKeys);
    if (!err) return nullptr;
    if (err != errNeedMore()) return err;
    n = r.Buffered() + 1;
  }
}

lang::error headerFields::tryReadTrailer(BufferedReader& r, size_t n, std::string_view kind, bool keepEmptyKeys) {
  auto peeked = r.Peek(n);
  if (peeked.bytes.empty()) {
    return peekFailure(peeked.err, n, std::string(kind) + " trailer", secureErrorLogMessage_);
  }
  std::span<char> b = mustPeekBuffered(r);
  // A failed attempt must not leave the fields it added behind, since the
  // next attempt parses the block again from its start.
  const size_t before = h_.size();
  auto len = parseTrailer(b.data(), b.size(), keepEmptyKeys);
  if (!len) {
    h_.resize(before);
    if (peeked.err == ErrEOF()) return ErrEOF();
    return headerError(kind, peeked.err, len.error(), std::string_view(b.data(), b.size()), secureErrorLogMessage_);
  }
  mustDiscard(r, *len);
  return nullptr;
}

lang::Result<size_t> headerFields::parseTrailer(char* buf, size_t n, bool keepEmptyKeys) {
  size_t skip = 0;
  if (n > 0 && buf[0] == '0') {
    // The last chunk's size line "0\r\n" is still in front. Fewer bytes
    // than that wait for more; at the end of the stream the reading loop
    // gives end of stream.
    if (n < 3) return lang::Fail(errNeedMore());
    skip = 3;
  }
  headerScanner s = scanner(buf + skip, n - skip);
  lang::error pending;
  while (s.next()) {
    if (s.key.empty()) {
      if (!keepEmptyKeys) continue;
    } else {
      if (HasBlankOrTab(s.key)) {
        pending = KeyError("invalid trailer key", s.key, secureErrorLogMessage_);
        continue;
      }
      if (isBadTrailer(s.key)) {
        pending = KeyError("forbidden trailer key", s.key, secureErrorLogMessage_);
        continue;
      }
    }
    appendArg(h_, s.key, s.value, false);
  }
  if (s.err) return lang::Fail(s.err);
  if (pending) return lang::Fail(pending);
  return skip + s.hLen;
}

}  // namespace internal

lang::error ResponseHeader::peekFailed(const lang::error& err, size_t n, BufferedReader&) {
  return peekFailure(err, n, "response headers", secureErrorLogMessage_);
}

lang::Result<size_t> ResponseHeader::parseFirstLine(char* buf, size_t n) {
  const std::string_view whole(buf, n);
  auto first = firstLine(buf, n);
  if (!first) return lang::Fail(first.error());
  std::string_view b = first->line;
  const size_t sp = b.find(' ');
  if (sp == std::string_view::npos) {
    if (secureErrorLogMessage_) return lang::Fail(lang::NewError("cannot find whitespace in the first line of response"));
    return lang::Fail(lang::Errorf("cannot find whitespace in the first line of response %q", whole));
  }
  noHTTP11_ = b.substr(0, sp) != kHTTP11;
  b.remove_prefix(sp + 1);
  UintPrefix code = parseUintBuf(b);
  statusCode_ = code.v;
  if (code.err) {
    if (secureErrorLogMessage_) return lang::Fail(lang::Errorf("cannot parse response status code: %w", code.err));
    return lang::Fail(lang::Errorf("cannot parse response status code: %w. Response %q", code.err, whole));
  }
  if (b.size() > code.n && b[code.n] != ' ') {
    if (secureErrorLogMessage_) return lang::Fail(lang::NewError("unexpected char at the end of status code"));
    return lang::Fail(lang::Errorf("unexpected char at the end of status code. Response %q", whole));
  }
  if (b.size() > code.n + 1) SetStatusMessage(b.substr(code.n + 1));
  return first->next;
}

lang::Result<size_t> ResponseHeader::parseHeaders(char* buf, size_t n) {
  headerScanner s = scanner(buf, n);
  const lang::error pending = readFields(
      s, {.keepEmptyNames = false, .refuseBlankInNames = false, .emptyCodingIsChunked = false, .lastFailureWins = true, .strictCodings = false},
      [this](std::string_view key, std::string_view value) {
        if (lang::EqualFoldASCII(key, "Content-Encoding")) {
          contentEncoding_.assign(value);
        } else if (lang::EqualFoldASCII(key, "Server")) {
          server_.assign(value);
        } else if (lang::EqualFoldASCII(key, "Set-Cookie")) {
          argsKV& kv = allocArg(cookies_);
          getCookieKey(kv.key, value);
          kv.value.assign(value);
          kv.noValue = false;
        } else {
          return false;
        }
        return true;
      });
  if (s.err) return lang::Fail(s.err);
  if (contentLength_ < 0) contentLengthBytes_.clear();
  if (contentLength_ == -2 && !ConnectionUpgrade() && !mustSkipContentLength()) {
    // No length and no chunking: the body runs to the end of the connection.
    setArg(h_, "Transfer-Encoding", "identity", false);
    connectionClose_ = true;
  }
  closeUnlessKeepAlive();
  if (pending) return lang::Fail(pending);
  return s.hLen;
}

// ---- request ----------------------------------------------------------------------

lang::error RequestHeader::peekFailed(const lang::error& err, size_t n, BufferedReader& r) {
  if (err == ErrEOF()) return ErrEOF();
  if (!err) throw lang::Panic("bufio.Reader.Peek() returned nil, nil");
  if (err == ErrBufferFull()) {
    return smallBuffer(lang::Errorf("error when reading request headers: %w (n=%d, r.Buffered()=%d)",
                                    errSmallBuffer(), n, r.Buffered()));
  }
  if (n == 1) return lang::error(std::make_shared<ErrNothingRead>(err));
  return lang::Errorf("error when reading request headers: %w", err);
}

lang::Result<size_t> RequestHeader::parseFirstLine(char* buf, size_t n) {
  const std::string_view whole(buf, n);
  auto first = firstLine(buf, n);
  if (!first) return lang::Fail(first.error());
  std::string_view b = first->line;
  const size_t sp = b.find(' ');
  if (sp == std::string_view::npos || sp == 0) {
    if (secureErrorLogMessage_) return lang::Fail(lang::NewError("cannot find http request method"));
    return lang::Fail(lang::Errorf("cannot find http request method in %q", whole));
  }
  method_.assign(b.substr(0, sp));
  b.remove_prefix(sp + 1);
  const size_t last = b.rfind(' ');
  size_t uriLen;
  if (last == std::string_view::npos) {
    noHTTP11_ = true;
    uriLen = b.size();
    proto_.assign(kHTTP10);
  } else if (last == 0) {
    if (secureErrorLogMessage_) return lang::Fail(lang::NewError("requestURI cannot be empty"));
    return lang::Fail(lang::Errorf("requestURI cannot be empty in %q", whole));
  } else {
    const std::string_view proto = b.substr(last + 1);
    noHTTP11_ = proto != kHTTP11;
    proto_.assign(proto);
    uriLen = last;
  }
  const std::string_view target = b.substr(0, uriLen);
  for (const char c : target) {
    // Control bytes never belong in a target; routing one would serve a
    // path other than the one the client wrote.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      if (secureErrorLogMessage_) return lang::Fail(lang::NewError("invalid byte in request target"));
      return lang::Fail(lang::Errorf("invalid byte in request target %q", whole));
    }
  }
  requestURI_.assign(target);
  return first->next;
}

lang::Result<size_t> RequestHeader::parseHeaders(char* buf, size_t n) {
  // The raw copy is taken before the names are normalised in place.
  rawHeaders_.clear();
  if (lang::error err = readRawHeaders(rawHeaders_, buf, n)) return lang::Fail(err);
  headerScanner s = scanner(buf, n);
  lang::error pending = readFields(
      s, {.keepEmptyNames = true, .refuseBlankInNames = true, .emptyCodingIsChunked = true, .lastFailureWins = false, .strictCodings = true},
      [this](std::string_view key, std::string_view value) {
        if (lang::EqualFoldASCII(key, "Host")) {
          host_.assign(value);
        } else if (lang::EqualFoldASCII(key, "User-Agent")) {
          userAgent_.assign(value);
        } else {
          return false;
        }
        return true;
      });
  if (s.err && !pending) pending = s.err;
  if (!pending && !validHost(host_)) {
    pending = secureErrorLogMessage_ ? lang::NewError("invalid Host header")
                                     : lang::Errorf("invalid Host header %q", host_);
  }
  if (pending) return lang::Fail(pending);
  if (contentLength_ < 0) contentLengthBytes_.clear();
  closeUnlessKeepAlive();
  return s.hLen;
}

}  // namespace framework::lib::briskhttp

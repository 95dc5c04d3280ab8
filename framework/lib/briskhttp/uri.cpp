#include "framework/lib/briskhttp/uri.h"

#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/object_pool.h"
#include "framework/lib/briskhttp/bytesconv.h"

namespace framework::lib::briskhttp {

namespace {

constexpr std::string_view kDefaultScheme = "http";
constexpr std::string_view kDefaultPath = "/";
// Keeps both host buffers off the small-string storage, so swapping them on
// Reset moves heap pointers and old views stay valid.
constexpr size_t kMinHostCapacity = 32;

enum class EncodeMode { kHost, kZone };

bool IsHex(char c) { return internal::kHex2Int[static_cast<uint8_t>(c)] != 16; }
uint8_t Unhex(char c) { return internal::kHex2Int[static_cast<uint8_t>(c)]; }

// Bytes refused in a host name (true = refused).
const std::array<bool, 256> kHostShouldEscape = [] {
  std::array<bool, 256> t{};
  constexpr std::string_view kAllowed = "-_.~!\"$&'()*+,:;<=>[]";
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    t[c] = !(alnum || (c < 128 && kAllowed.find(static_cast<char>(c)) != std::string_view::npos));
  }
  return t;
}();

// The check pass of unescape over s[from, to).
lang::error CheckEscapes(std::string_view s, EncodeMode mode) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return lang::error(std::make_shared<EscapeError>(s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      if (mode == EncodeMode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return lang::error(std::make_shared<EscapeError>(esc));
      }
      if (mode == EncodeMode::kZone) {
        const uint8_t v = static_cast<uint8_t>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && kHostShouldEscape[v]) {
          return lang::error(std::make_shared<EscapeError>(esc));
        }
      }
      i += 3;
      continue;
    }
    if (static_cast<uint8_t>(c) < 0x80 && kHostShouldEscape[static_cast<uint8_t>(c)]) {
      return lang::error(std::make_shared<InvalidHostError>(s.substr(i, 1)));
    }
    ++i;
  }
  return nullptr;
}

// Decodes s[from, to) into s starting at w (w <= from); gives the new w.
size_t DecodeInPlace(std::string& s, size_t from, size_t to, size_t w) {
  for (size_t i = from; i < to;) {
    if (s[i] == '%') {
      s[w++] = static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
    } else {
      s[w++] = s[i++];
    }
  }
  return w;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct SplitURI {
  std::string_view scheme, host, uri;
};

SplitURI splitHostURI(std::string_view host, std::string_view uri) {
  // The first "//" splits only when no "/" comes before it, that is, when
  // the first "/" is the start of "//".
  const size_t n = uri.find('/');
  if (n == std::string_view::npos || n + 1 >= uri.size() || uri[n + 1] != '/') return {kDefaultScheme, host, uri};
  std::string_view scheme = uri.substr(0, n);
  if (!scheme.empty() && scheme.back() == ':') scheme.remove_suffix(1);
  const std::string_view rest = uri.substr(n + 2);
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?') ++end;
  if (end == rest.size()) return {scheme, rest, kDefaultPath};
  return {scheme, rest.substr(0, end), rest.substr(end)};
}

// What one pass over a request target finds.
struct TargetScan {
  bool ctl = false;
  bool schemeSep = false;  // holds "://"
  size_t query = std::string_view::npos;
  size_t hash = std::string_view::npos;
};

// Byte classes for the scan: 1 control, 2 "?", 3 "#", 4 ":".
const std::array<uint8_t, 256> kTargetClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t[0x7F] = 1;
  t['?'] = 2;
  t['#'] = 3;
  t[':'] = 4;
  return t;
}();

// Handles the byte at i of a scan; false ends the scan (a control byte).
inline bool ScanByte(TargetScan& out, const char* p, size_t n, size_t i) {
  switch (kTargetClass[static_cast<uint8_t>(p[i])]) {
    case 0:
      return true;
    case 1:
      out.ctl = true;
      return false;
    case 2:
      if (out.query == std::string_view::npos) out.query = i;
      return true;
    case 3:
      if (out.hash == std::string_view::npos) out.hash = i;
      return true;
    default:
      if (i + 2 < n && p[i + 1] == '/' && p[i + 2] == '/') out.schemeSep = true;
      return true;
  }
}

TargetScan ScanTarget(std::string_view uri) {
  TargetScan out;
  const char* p = uri.data();
  const size_t n = uri.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time; most blocks hold none of the bytes looked for.
  const __m128i k1F = _mm_set1_epi8(0x1F);
  const __m128i k7F = _mm_set1_epi8(0x7F);
  const __m128i kQ = _mm_set1_epi8('?');
  const __m128i kH = _mm_set1_epi8('#');
  const __m128i kC = _mm_set1_epi8(':');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(v, k1F), k1F);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, k7F));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, kQ));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, kH));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, kC));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      const size_t j = i + static_cast<size_t>(__builtin_ctz(mask));
      if (!ScanByte(out, p, n, j)) return out;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (!ScanByte(out, p, n, i)) return out;
  }
  return out;
}

// 0: a byte of a plain host name kept as is; 1: an upper-case letter; 2: ":"
// (a port follows); 3: anything that needs the full host rules.
const std::array<uint8_t, 256> kPlainHostClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      t[c] = 0;
    } else if (c >= 'A' && c <= 'Z') {
      t[c] = 1;
    } else if (c == ':') {
      t[c] = 2;
    } else {
      t[c] = 3;
    }
  }
  return t;
}();

// The common host ("name" or "name:port" of letters, digits and "-._~"):
// copied lower-cased into dst in one pass. False, with dst untouched, for
// any other host, which takes the full rules.
bool CopyPlainHost(std::string& dst, std::string_view host) {
  const char* p = host.data();
  const size_t n = host.size();
  size_t colon = std::string_view::npos;
  bool upper = false;
  for (size_t i = 0; i < n; ++i) {
    switch (kPlainHostClass[static_cast<uint8_t>(p[i])]) {
      case 0:
        if (colon != std::string_view::npos && (p[i] < '0' || p[i] > '9')) return false;
        break;
      case 1:
        if (colon != std::string_view::npos) return false;
        upper = true;
        break;
      case 2:
        if (colon != std::string_view::npos) return false;
        colon = i;
        break;
      default:
        return false;
    }
  }
  dst.append(host);
  if (upper) lowercaseBytes(dst);
  return true;
}

}  // namespace

const lang::error& ErrorInvalidURI() {
  static const lang::error& err = *new lang::error(lang::NewError("invalid uri"));
  return err;
}

std::string EscapeError::Error() const { return "invalid URL escape " + lang::Quote(s_); }

std::string InvalidHostError::Error() const { return "invalid character " + lang::Quote(s_) + " in host name"; }

bool stringContainsCTLByte(std::string_view s) {
  for (char c : s) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

lang::error parseHost(std::string& host) {
  const std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t i = h.rfind(']');
    if (i == std::string_view::npos) return lang::NewError("missing ']' in host");
    const std::string_view colonPort = h.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return lang::Errorf("invalid port %q after host", colonPort);
    const size_t zone = h.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      if (lang::error err = CheckEscapes(h.substr(0, zone), EncodeMode::kHost)) return err;
      if (lang::error err = CheckEscapes(h.substr(zone, i - zone), EncodeMode::kZone)) return err;
      if (lang::error err = CheckEscapes(h.substr(i), EncodeMode::kHost)) return err;
      size_t w = DecodeInPlace(host, 0, zone, 0);
      w = DecodeInPlace(host, zone, i, w);
      w = DecodeInPlace(host, i, host.size(), w);
      host.resize(w);
      return nullptr;
    }
  } else if (const size_t i = h.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = h.substr(i);
    if (!ValidOptionalPort(colonPort)) return lang::Errorf("invalid port %q after host", colonPort);
  }
  if (lang::error err = CheckEscapes(h, EncodeMode::kHost)) return err;
  if (h.find('%') != std::string_view::npos) host.resize(DecodeInPlace(host, 0, host.size(), 0));
  return nullptr;
}

namespace {

// Whether a path that begins with "/" is already in normal form: no escape,
// no repeated slash and no segment starting with a dot.
bool IsPlainPath(std::string_view src) {
  if (src.empty() || src[0] != '/') return false;
  const char* p = src.data();
  const size_t n = src.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '%') return false;
    if (c == '/' && i + 1 < n && (p[i + 1] == '/' || p[i + 1] == '.')) return false;
  }
  return true;
}

// The last "/" in b[0, end), or npos.
size_t LastSlash(const char* b, size_t end) {
  for (size_t i = end; i > 0; --i) {
    if (b[i - 1] == '/') return i - 1;
  }
  return std::string::npos;
}

}  // namespace

std::string& normalizePath(std::string& dst, std::string_view src) {
  if (src == "*" || IsPlainPath(src)) return dst.assign(src);
  // On this platform the path always begins with "/", except for the
  // request target "*" (OPTIONS * HTTP/1.1).
  //
  // One pass: percent-decode (without the "+" rule) and, on the decoded
  // bytes, collapse runs of "/", turn "/./" into "/", "/x/../" into "/"
  // ("/../" at the root into "/"), and a trailing "/x/.." into "/". A
  // trailing "/." stays. Decoded bytes take part: "%2e%2e" is "..".
  dst.clear();
  dst.resize_and_overwrite(src.size() + 1, [&](char* d, size_t) {
    size_t w = 0;
    size_t seg = 0;  // position of the slash that starts the current segment
    d[w++] = '/';
    const char* p = src.data();
    const size_t n = src.size();
    for (size_t r = 0; r < n; ++r) {
      char c = p[r];
      if (c == '%' && r + 2 < n) {
        const uint8_t x1 = internal::kHex2Int[static_cast<uint8_t>(p[r + 1])];
        const uint8_t x2 = internal::kHex2Int[static_cast<uint8_t>(p[r + 2])];
        if (x1 != 16 && x2 != 16) {
          c = static_cast<char>(x1 << 4 | x2);
          r += 2;
        }
      } else if (c == '%') {
        // Fewer than two bytes after "%": the rest is kept as it is.
        for (; r < n; ++r) d[w++] = p[r];
        break;
      }
      if (c != '/') {
        d[w++] = c;
        continue;
      }
      if (d[w - 1] == '/') continue;  // a run of slashes
      const size_t len = w - seg - 1;
      if (len == 1 && d[w - 1] == '.') {
        w = seg + 1;  // "/./"
        continue;
      }
      if (len == 2 && d[w - 1] == '.' && d[w - 2] == '.') {
        const size_t nn = LastSlash(d, seg);  // "/x/../"
        w = nn == std::string::npos ? 0 : nn;
      }
      seg = w;
      d[w++] = '/';
    }
    if (w - seg - 1 == 2 && d[w - 1] == '.' && d[w - 2] == '.') {
      const size_t nn = LastSlash(d, seg);  // a trailing "/x/.."
      w = nn == std::string::npos ? 1 : nn + 1;
      d[0] = '/';
    }
    return w;
  });
  return dst;
}

URI::URI() {
  host_.reserve(kMinHostCapacity);
  hostPrev_.reserve(kMinHostCapacity);
}

void URI::Reset() {
  pathOriginal_.clear();
  scheme_.clear();
  path_.clear();
  queryString_.clear();
  hash_.clear();
  username_.clear();
  password_.clear();
  apiID_.clear();
  apiKey_.clear();
  // The host goes to the spare buffer instead of being overwritten, so a
  // view handed out before this reset keeps its bytes until the next one.
  if (!host_.empty()) {
    host_.swap(hostPrev_);
    host_.clear();
  }
  queryArgs_.Reset();
  parsedQueryArgs_ = false;
  DisablePathNormalizing = false;
}

void URI::CopyTo(URI& dst) const {
  if (&dst == this) return;
  dst.Reset();
  dst.pathOriginal_.assign(pathOriginal_);
  dst.scheme_.assign(scheme_);
  dst.path_.assign(path_);
  dst.queryString_.assign(queryString_);
  dst.hash_.assign(hash_);
  dst.host_.assign(host_);
  dst.username_.assign(username_);
  dst.password_.assign(password_);
  dst.apiID_.assign(apiID_);
  dst.apiKey_.assign(apiKey_);
  queryArgs_.CopyTo(dst.queryArgs_);
  dst.parsedQueryArgs_ = parsedQueryArgs_;
  dst.DisablePathNormalizing = DisablePathNormalizing;
}

std::string_view URI::Scheme() const { return scheme_.empty() ? kDefaultScheme : std::string_view(scheme_); }

void URI::SetScheme(std::string_view scheme) {
  scheme_.assign(scheme);
  lowercaseBytes(scheme_);
}

void URI::SetHost(std::string_view host) {
  host_.assign(host);
  lowercaseBytes(host_);
}

std::string_view URI::Path() const { return path_.empty() ? kDefaultPath : std::string_view(path_); }

void URI::SetPath(std::string_view path) {
  pathOriginal_.assign(path);
  normalizePath(path_, pathOriginal_);
}

void URI::SetQueryString(std::string_view qs) {
  queryString_.assign(qs);
  parsedQueryArgs_ = false;
}

lang::error URI::parse(std::string_view host, std::string_view uri, bool isTLS) {
  Reset();
  TargetScan scan = ScanTarget(uri);
  if (scan.ctl) return ErrorInvalidURI();
  if (host.empty() || scan.schemeSep) {
    const SplitURI s = splitHostURI(host, uri);
    SetSchemeBytes(s.scheme);
    host = s.host;
    if (s.uri.data() != uri.data()) {
      // Positions found in the whole text move with the rest.
      const size_t shift = static_cast<size_t>(s.uri.data() - uri.data());
      const bool inside = s.uri.data() >= uri.data() && s.uri.data() <= uri.data() + uri.size();
      if (inside) {
        scan.query = scan.query == std::string_view::npos || scan.query < shift ? std::string_view::npos : scan.query - shift;
        scan.hash = scan.hash == std::string_view::npos || scan.hash < shift ? std::string_view::npos : scan.hash - shift;
      } else {
        scan.query = s.uri.find('?');
        scan.hash = s.uri.find('#');
      }
      uri = s.uri;
    }
  }
  if (isTLS) scheme_.assign("https");

  if (const size_t at = host.find('@'); at != std::string_view::npos) {
    const std::string_view auth = host.substr(0, at);
    host = host.substr(at + 1);
    if (const size_t colon = auth.find(':'); colon != std::string_view::npos) {
      username_.assign(auth.substr(0, colon));
      password_.assign(auth.substr(colon + 1));
    } else {
      username_.assign(auth);
      password_.clear();
    }
  }

  if (!CopyPlainHost(host_, host)) {
    host_.append(host);
    if (lang::error err = parseHost(host_)) return err;
    lowercaseBytes(host_);
  }

  const size_t q = scan.query;
  const size_t f = scan.hash;
  std::string_view pathPart = uri;
  if (q != std::string_view::npos && (f == std::string_view::npos || q < f)) {
    pathPart = uri.substr(0, q);
    if (f == std::string_view::npos) {
      queryString_.append(uri.substr(q + 1));
    } else {
      queryString_.append(uri.substr(q + 1, f - q - 1));
      hash_.append(uri.substr(f + 1));
    }
  } else if (f != std::string_view::npos) {
    pathPart = uri.substr(0, f);
    hash_.append(uri.substr(f + 1));
  }
  pathOriginal_.append(pathPart);
  normalizePath(path_, pathOriginal_);
  return nullptr;
}

void URI::parseQueryArgs() {
  if (parsedQueryArgs_) return;
  queryArgs_.ParseBytes(queryString_);
  parsedQueryArgs_ = true;
}

Args& URI::QueryArgs() {
  parseQueryArgs();
  return queryArgs_;
}

std::string_view URI::RequestURI() {
  requestURI_.clear();
  if (DisablePathNormalizing) {
    requestURI_.append(pathOriginal_);
  } else {
    appendQuotedPath(requestURI_, Path());
  }
  if (parsedQueryArgs_ && queryArgs_.Len() > 0) {
    requestURI_.push_back('?');
    queryArgs_.AppendBytes(requestURI_);
  } else if (!queryString_.empty()) {
    requestURI_.push_back('?');
    requestURI_.append(queryString_);
  }
  return requestURI_;
}

std::string& URI::appendSchemeHost(std::string& dst) const {
  dst.append(Scheme());
  dst.append("://");
  dst.append(host_);
  return dst;
}

std::string& URI::AppendBytes(std::string& dst) {
  appendSchemeHost(dst);
  dst.append(RequestURI());
  if (!hash_.empty()) {
    dst.push_back('#');
    dst.append(hash_);
  }
  return dst;
}

std::string_view URI::FullURI() {
  fullURI_.clear();
  AppendBytes(fullURI_);
  return fullURI_;
}

std::string URI::String() { return std::string(FullURI()); }

IOResult URI::WriteTo(Writer& w) { return w.Write(FullURI()); }

std::string_view URI::LastPathSegment() const {
  const std::string_view p = Path();
  const size_t n = p.rfind('/');
  return n == std::string_view::npos ? p : p.substr(n + 1);
}

void URI::UpdateBytes(std::string_view newURI) {
  if (newURI.empty()) return;
  updateBytes(newURI, requestURI_);
}

namespace {
// Whether a reference names its own host: "//host/..." or "scheme://..."
// (scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), RFC 3986). A "//"
// later on ("/a//b", "/ok?next=http://x/") leaves it relative.
bool namesHost(std::string_view ref) {
  if (ref.starts_with("//")) return true;
  size_t i = 0;
  while (i < ref.size() && (std::isalnum(static_cast<unsigned char>(ref[i])) || ref[i] == '+' || ref[i] == '-' ||
                            ref[i] == '.')) {
    ++i;
  }
  return i > 0 && std::isalpha(static_cast<unsigned char>(ref[0])) && ref.substr(i).starts_with("://");
}
}  // namespace

std::string& URI::updateBytes(std::string_view newURI, std::string& buf) {
  if (namesHost(newURI)) {
    // Absolute, or relative to the scheme: keep the scheme when none is given.
    std::string schemeOriginal = scheme_;
    if (Parse({}, newURI)) {
      buf.clear();
      return buf;
    }
    if (!schemeOriginal.empty() && scheme_.empty()) scheme_.assign(schemeOriginal);
    return buf;
  }
  switch (newURI[0]) {
    case '/': {
      buf.clear();
      appendSchemeHost(buf);
      buf.append(newURI);
      if (Parse({}, buf)) buf.clear();
      return buf;
    }
    case '?':
      SetQueryStringBytes(newURI.substr(1));
      buf.assign(FullURI());
      return buf;
    case '#':
      SetHashBytes(newURI.substr(1));
      buf.assign(FullURI());
      return buf;
    default: {
      const std::string_view path = Path();
      const size_t n = path.rfind('/');
      if (n == std::string_view::npos) {
        throw lang::Panic(lang::Sprintf("BUG: path must contain at least one slash: %q %q", path, newURI));
      }
      std::string next;
      appendSchemeHost(next);
      appendQuotedPath(next, path.substr(0, n + 1));
      next.append(newURI);
      buf.assign(next);
      if (Parse({}, buf)) buf.clear();
      return buf;
    }
  }
}

namespace {
core::util::ObjectPool<URI>& uriPool() {
  static core::util::ObjectPool<URI> pool;
  return pool;
}
}  // namespace

URI* AcquireURI() { return uriPool().Get(); }

void ReleaseURI(URI* u) {
  if (u == nullptr) return;
  u->Reset();
  uriPool().Put(u);
}

}  // namespace framework::lib::briskhttp

/*
 * Splits a request target into scheme, host, path and query, and puts the pieces back together as
 * text. Parsing goes from ParseRequestURI through parseRequestURIInto to SetEscapedPath, which
 * decodes the path and keeps RawPath when re-escaping would not give back the bytes sent.
 * EscapedPath reverses that step, and RequestURI and String build on it. Query text is decoded
 * separately by ParseQuery into Values, and PathClean works on plain path text without touching a
 * URL.
 */
#include "framework/lib/httpserver/url.h"

#include <algorithm>

#include "framework/core/lang/format.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url_unescape.h"

namespace framework::lib::httpserver {

namespace util = framework::core::util;

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether a path byte is written as %XX (RFC 3986 with Go's choices: of the
// reserved characters only "?" is escaped in a path).
bool ShouldEscapeInPath(char c) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

// Whether an escaped path may be kept as sent: only path characters and
// well-formed-looking escapes.
bool ValidEncodedPath(std::string_view s) {
  // The listed characters include some that escapePath would escape, such as "!" and "(", but that
  // a client may send bare. "%" passes without a look at its digits; EscapedPath leaves that check
  // to PathUnescape.
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscapeInPath(c)) return false;
    }
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  // Unsigned, because a byte from 0x80 up could otherwise be negative and count as below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The first malformed escape of s, for the error text ("%zz", "%4").
std::string_view BadEscape(std::string_view s) {
  // Setting bit 0x20 folds upper case to lower, so "F" (0x46) is tested as "f" (0x66).
  auto hex = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Also catches an escape cut off by the end: in "%4" i + 2 equals the size, and substr clamps
    // the result to the two bytes present.
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return s;
}

lang::error EscapeError(std::string_view s) {
  return lang::NewError(lang::Sprintf("invalid URL escape %q", BadEscape(s)));
}

}  // namespace

// The view points into the stored string, so it is valid until that name's values are changed or
// removed.
std::string_view Values::Get(std::string_view name) const {
  auto it = m_.find(name);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>* Values::Find(std::string_view name) const {
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : &it->second;
}

void Values::Set(std::string_view name, std::string_view value) {
  auto it = m_.find(name);
  if (it == m_.end()) it = m_.emplace(std::string(name), std::vector<std::string>{}).first;
  // Replaces the whole list with one value. The copy is made before the old strings go, so `value`
  // may itself be a view from Get.
  it->second.assign(1, std::string(value));
}

void Values::Add(std::string_view name, std::string_view value) {
  auto it = m_.find(name);
  if (it == m_.end()) it = m_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Del(std::string_view name) {
  auto it = m_.find(name);
  if (it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [name, values] : m_) {
    const std::string key = util::UrlEncode(name);
    for (const std::string& v : values) {
      // After the first pair `out` holds at least "=", so an empty `out` reliably means that no
      // separator is due, even for an empty name. A name "a" with 1 and 2 and a name "b" with 3
      // give "a=1&a=2&b=3".
      if (!out.empty()) out.push_back('&');
      out.append(key).push_back('=');
      out.append(util::UrlEncode(v));
    }
  }
  return out;
}

lang::error ParseQuery(std::string_view query, Values& out) {
  lang::error first;
  while (!query.empty()) {
    std::string_view pair = query;
    const size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    // Tests the whole pair before decoding, so a ";" in the value rejects it too, while an escaped
    // "%3B" passes.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = lang::NewError("invalid semicolon separator in query");
      continue;
    }
    // Doubled or trailing "&" leave empty pairs, which are dropped without an error.
    if (pair.empty()) continue;
    std::string_view name = pair;
    std::string_view value;
    // Just the first "=" splits: "a=b=c" is name "a" with value "b=c". Without any "=" the value
    // stays empty and the name is still added.
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    std::optional<std::string> k = util::QueryUnescape(name);
    if (!k) {
      if (!first) first = EscapeError(name);
      continue;
    }
    std::optional<std::string> v = util::QueryUnescape(value);
    if (!v) {
      if (!first) first = EscapeError(value);
      continue;
    }
    out.Add(*k, *v);
  }
  return first;
}

namespace internal {

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (ShouldEscapeInPath(c)) {
      // The unsigned conversion keeps the table index in range: byte 0xE9 gives indexes 14 and 9,
      // hence "%E9".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace internal

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    // RawPath counts only while it still decodes to Path, so a caller that changes Path alone gets
    // the new path, not the stale encoding.
    std::optional<std::string> p = util::PathUnescape(RawPath);
    if (p && *p == Path) return RawPath;
  }
  // escapePath would turn the "*" target into "%2A".
  if (Path == "*") return Path;
  return internal::escapePath(Path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!RawQuery.empty()) out.append("?").append(RawQuery);
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out.append(Scheme).push_back(':');
  const std::string path = EscapedPath();
  if (!Scheme.empty() || !Host.empty()) {
    if (!Host.empty() || !Path.empty()) out.append("//");
    out.append(Host);
    // Separates the host from a relative path: host "h" and path "p" give "//h/p", not "//hp".
    if (!path.empty() && path.front() != '/' && !Host.empty()) out.push_back('/');
  }
  if (out.empty()) {
    // A first segment holding ":" would read as a scheme.
    std::string_view segment = std::string_view(path).substr(0, path.find('/'));
    if (segment.find(':') != std::string_view::npos) out.append("./");
  }
  out.append(path);
  if (!RawQuery.empty()) out.append("?").append(RawQuery);
  return out;
}

// Parses RawQuery anew on each call. Keep the returned Values for as long as views from its Get
// are in use.
Values URL::Query() const {
  Values v;
  (void)ParseQuery(RawQuery, v);
  return v;
}

lang::error URL::SetEscapedPath(std::string_view escaped) {
  // The common path holds nothing to unescape and nothing that escaping
  // would change: it is its own decoded form.
  if (std::none_of(escaped.begin(), escaped.end(), [](char c) { return c == '%' || ShouldEscapeInPath(c); })) {
    Path.assign(escaped);
    RawPath.clear();
    return nullptr;
  }
  std::optional<std::string> p = util::PathUnescape(escaped);
  // Returns before either field is written, so a failed call leaves the old path in place.
  if (!p) return EscapeError(escaped);
  Path = std::move(*p);
  // Compares the default encoding with what was sent. "/%3f" decodes to "/?", which escapes to
  // "/%3F"; the case differs, so the sent form is kept in RawPath.
  if (internal::escapePath(Path) == escaped) {
    RawPath.clear();
  } else {
    RawPath.assign(escaped);
  }
  return nullptr;
}

// Expects a fresh `u`: fields that the target does not mention are not cleared. On an error `u`
// may already hold a query, scheme or host.
lang::error internal::parseRequestURIInto(std::string_view target, URL& u) {
  if (HasControlByte(target)) return lang::NewError("net/url: invalid control character in URL");
  if (target == "*") {
    u.Path = "*";
    return nullptr;
  }
  std::string_view rest = target;
  // The query is cut off first, so a "/" or ":" inside it cannot be taken for part of the host or
  // scheme. It is stored undecoded.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // The absolute form: a scheme of letters, digits, "+", "-", ".".
    size_t i = 0;
    while (i < rest.size() && (IsAlnum(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) i++;
    // The scheme must start with a letter and end at ":". An empty rest, as from the target
    // "?x=1", fails here with i at 0.
    if (i == 0 || i >= rest.size() || rest[i] != ':' || !((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z')) {
      return lang::NewError("invalid URI for request");
    }
    u.Scheme.assign(rest.substr(0, i));
    for (char& c : u.Scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    rest.remove_prefix(i + 1);
    if (!rest.starts_with("//")) return lang::NewError("invalid URI for request");
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    u.Host.assign(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return u.SetEscapedPath(rest);
}

lang::Result<URL> ParseRequestURI(std::string_view target) {
  URL u;
  if (lang::error err = internal::parseRequestURIInto(target, u)) return lang::Fail(err);
  return u;
}

// Reads the path one element at a time and uses `out` as a stack: a name is pushed with its
// separator, and ".." pops the last one. `dotdot` is the length of `out` that must not be popped,
// either the root slash or leading ".." elements.
std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Reading path[r + 1] in the next branch stays in bounds, because a "." at the very end has
      // already been taken here.
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Removes the last element, then the slash before it. For "/a/bc/.." `out` goes from
        // "/a/bc" to "/a/" and then "/a"; for "/a/.." it stops at "/", since `dotdot` is 1.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Moves the limit past the ".." just written, so a later ".." is added to it and does not
        // cancel it: "../.." stays as it is.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace framework::lib::httpserver

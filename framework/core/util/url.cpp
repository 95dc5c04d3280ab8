/*
 * Parses, changes and prints URLs by Go's rules, along with query arguments, paths and host:port
 * pairs. ParseURL cuts off the fragment, lets Parse split the rest, and wraps a failure with the
 * URL's text; ParseRequestURI uses the simpler parseRequestURIInto and returns its error bare.
 * Ordinary paths go through SetEscapedPath, which stores the decoded Path and keeps RawPath when
 * escaping Path would not give the sent text back. EscapedPath reverses this, and RequestURI,
 * String, ResolveReference and JoinPath build on it.
 */
#include "framework/core/util/url.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url_escape.h"
#include "framework/core/util/url_unescape.h"

namespace framework::core::util {

namespace {

// Go's *url.Error: the operation, the URL and the reason.
class URLError : public lang::ErrorObject {
 public:
  // The text is made before reason is moved from, because text_ is declared ahead of reason_ and
  // members are initialized in that order.
  URLError(std::string_view url, lang::error reason)
      : text_(lang::Sprintf("parse %q: %s", std::string(url), reason.Error())), reason_(std::move(reason)) {}
  std::string Error() const override { return text_; }
  std::span<const lang::error> Unwrap() const override { return std::span<const lang::error>(&reason_, 1); }
  std::string TypeName() const override { return "*url.Error"; }

 private:
  std::string text_;
  lang::error reason_;
};

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void AppendEscape(std::string& out, char c) {
  // As a plain char, a byte from 0x80 up could be negative and index outside kHex. 0xE9 gives 14
  // and 9, written "%E9".
  const auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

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
  // Some of these, such as "!" and "(", would be escaped by escapePath; accepting them bare lets a
  // path sent that way keep its form. What follows a "%" is not looked at here: EscapedPath
  // unescapes the text next.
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
  // Read as unsigned, so that bytes from 0x80 up do not turn negative and fall below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The failure of a text that did not unescape, naming its first malformed
// escape.
lang::error EscapeError(std::string_view s) {
  // The whole text is quoted when CheckEscapes finds no malformed escape to name.
  if (lang::error e = CheckEscapes(s)) return e;
  return lang::Errorf("invalid URL escape %q", std::string(s));
}

// The escaped form of a fragment: escapes kept, bytes outside the allowed
// set percent-encoded.
std::string EscapedFragment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // strchr also matches the string's closing NUL, so a zero byte is ruled out first and becomes
    // "%00".
    if (IsAlnum(c) || (c != 0 && std::strchr("%-_.~!$&'()*+,;=:@[]/?", c) != nullptr)) {
      out.push_back(c);
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

// The text includes its colon: "", ":" and ":8080" pass. The size of the number is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An empty host passes. In "[::1]:80" the port is sought after the last "]", so the address's own
// colons are not taken for it. Without brackets the port starts at the last colon, and "host:8x"
// fails with ":8x" named.
lang::error CheckHost(std::string_view host) {
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return lang::NewError("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return lang::Errorf("invalid port %q after host", std::string(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return lang::Errorf("invalid port %q after host", std::string(port));
  }
  if (lang::error e = CheckEscapes(host)) return e;
  // strchr would let a NUL pass, but ParseURL has refused control bytes before this runs.
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || IsAlnum(c) || c == '%' || std::strchr("!$&'()*+,;=:[]<>\"-_.~", c) != nullptr) continue;
    return lang::Errorf("invalid character %q in host name", std::string(1, c));
  }
  return nullptr;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsAlnum(c) && std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) return false;
  }
  return true;
}

// Expects raw without a fragment, which ParseURL has cut off. The query is removed before the
// authority and path are looked for, so a "/" or ":" inside it does not count.
lang::Result<URL> Parse(std::string_view raw) {
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // No scheme starts this way, so "1a:b" goes on as a relative reference and fails below for
      // the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return lang::Fail(lang::NewError("missing protocol scheme"));
      u.Scheme = lang::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    // A scheme not followed by "/" makes the rest opaque: "mailto:a@b" gives Opaque "a@b" and no
    // host or path.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    // "a:b/c" is refused here, while "./a:b" passes, as its colon is in the second segment.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return lang::Fail(lang::NewError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" splits, so "a@b@host" gives the user info "a@b" and the host "host".
    const size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (lang::error e = CheckHost(host)) return lang::Fail(e);
    if (at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!ValidUserinfo(user)) return lang::Fail(lang::NewError("net/url: invalid userinfo"));
      if (lang::error e = CheckEscapes(user)) return lang::Fail(e);
      u.User = std::string(user);
      u.HasUser = true;
    }
    // Host and User stay as sent: their escapes were checked but not decoded.
    u.Host = std::string(host);
  }
  if (lang::error e = u.SetEscapedPath(rest)) return lang::Fail(e);
  return u;
}

// RFC 3986 section 5.2.2 to 5.2.4 on escaped paths: the reference merged
// with the base, then its dot segments removed (Go's resolvePath).
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const size_t slash = base.rfind('/');
    // The base counts up to and including its last "/": "/a/b" with "c" gives "/a/c".
    full.assign(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1)).append(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // Built with its leading "/" written first; ".." backs up to the last "/".
  std::string dst = "/";
  // True while dst is just its leading "/", so that the next element adds no "/" of its own.
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // The search skips the leading "/", so index is one less than the place in dst: for "//a/b"
      // it is 2, and resize(3) leaves "//a".
      const size_t index = std::string_view(dst).substr(1).rfind('/');
      if (index == std::string_view::npos) {
        dst.resize(1);
        first = true;
      } else {
        dst.resize(index + 1);
      }
    } else {
      if (!first) dst.push_back('/');
      dst.append(elem);
      first = false;
    }
  }
  // A final dot segment stands for a directory, so "/a/b/.." ends as "/a/" and not "/a".
  if (elem == "." || elem == "..") dst.push_back('/');
  // A rooted path starts with an empty element, so "/a" is built as "//a"; the extra "/" goes
  // here.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

// ---- query arguments --------------------------------------------------------

std::string_view Values::Get(std::string_view name) const {
  // A missing name and an empty value both give an empty view; Find tells them apart. The view
  // points into the stored string, so changing or deleting the name's values invalidates it.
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
    const std::string key = QueryEscape(name);
    // Each value repeats the name, as in "a=1&a=2"; a name with an empty list writes nothing.
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out.append(key).push_back('=');
      out.append(QueryEscape(v));
    }
  }
  return out;
}

// A bad pair is skipped and the rest still read; the first error is returned beside the good
// pairs. "a=1&b;c&e" adds "a" with "1" and "e" with an empty value, and returns the semicolon
// error. Pairs already in out are kept.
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
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = lang::NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view name = pair;
    std::string_view value;
    // Splits at the first "=", so "a=b=c" has the value "b=c".
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    std::optional<std::string> k = QueryUnescape(name);
    if (!k) {
      if (!first) first = EscapeError(name);
      continue;
    }
    std::optional<std::string> v = QueryUnescape(value);
    if (!v) {
      if (!first) first = EscapeError(value);
      continue;
    }
    out.Add(*k, *v);
  }
  return first;
}

// ---- URL --------------------------------------------------------------------

lang::error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first and guards the two reads. For "a%4" the error names "%4", as
    // substr stops at the end.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return lang::Errorf("invalid URL escape %q", std::string(bad));
    }
  }
  return nullptr;
}

namespace internal {

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (ShouldEscapeInPath(c)) {
      AppendEscape(out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Writes into u without clearing it first, so u should be fresh; on an error it may be partly
// filled. A "#" starts no fragment here and stays in the path or query.
lang::error parseRequestURIInto(std::string_view target, URL& u) {
  if (HasControlByte(target)) return lang::NewError("net/url: invalid control character in URL");
  if (target == "*") {
    u.Path = "*";
    return nullptr;
  }
  std::string_view rest = target;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // The absolute form: a scheme of letters, digits, "+", "-", ".".
    size_t i = 0;
    while (i < rest.size() && (IsAlnum(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) i++;
    // The first two tests guard the reads of rest[0] and rest[i]. Setting bit 0x20 folds a capital
    // to lower case, so one range shows that the first character is a letter.
    if (i == 0 || i >= rest.size() || rest[i] != ':' || !((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z')) {
      return lang::NewError("invalid URI for request");
    }
    u.Scheme = lang::ToLowerASCII(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    if (!rest.starts_with("//")) return lang::NewError("invalid URI for request");
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    u.Host.assign(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return u.SetEscapedPath(rest);
}

}  // namespace internal

lang::Result<URL> ParseURL(std::string_view text) {
  // Quotes the full text, fragment included, although Parse sees just the part before it.
  auto fail = [&](lang::error reason) { return lang::Fail(lang::error(std::make_shared<URLError>(text, reason))); };
  if (HasControlByte(text)) return fail(lang::NewError("net/url: invalid control character in URL"));
  const size_t hash = text.find('#');
  auto u = Parse(text.substr(0, hash));
  if (!u) return fail(u.error());
  if (hash != std::string_view::npos) {
    std::string_view frag = text.substr(hash + 1);
    if (lang::error e = CheckEscapes(frag)) return fail(e);
    // Stored in escaped form, since String writes Fragment out unchanged.
    u->Fragment = EscapedFragment(frag);
  }
  return u;
}

lang::Result<URL> ParseRequestURI(std::string_view target) {
  URL u;
  if (lang::error err = internal::parseRequestURIInto(target, u)) return lang::Fail(err);
  return u;
}

std::string URL::EscapedPath() const {
  // Path decides: RawPath counts only while it still unescapes to Path. With Path "/a/b" and
  // RawPath "/a%2Fb" the latter is returned, but after Path is changed to "/c" the result is "/c".
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    std::optional<std::string> p = PathUnescape(RawPath);
    if (p && *p == Path) return RawPath;
  }
  // escapePath would turn the asterisk into "%2A".
  if (Path == "*") return Path;
  return internal::escapePath(Path);
}

lang::error URL::SetEscapedPath(std::string_view escaped) {
  // The common path holds nothing to unescape and nothing that escaping
  // would change: it is its own decoded form.
  if (std::none_of(escaped.begin(), escaped.end(), [](char c) { return c == '%' || ShouldEscapeInPath(c); })) {
    Path.assign(escaped);
    RawPath.clear();
    return nullptr;
  }
  std::optional<std::string> p = PathUnescape(escaped);
  // Path and RawPath are still untouched here, so a failure leaves the URL as it was; JoinPath
  // relies on that.
  if (!p) return EscapeError(escaped);
  Path = std::move(*p);
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so RawPath is not needed.
  // "/a%2Fb" decodes to "/a/b", which would lose the "%2F", so the sent form is kept. Path is
  // already overwritten here, so escaped must not point into it.
  if (internal::escapePath(Path) == escaped) {
    RawPath.clear();
  } else {
    RawPath.assign(escaped);
  }
  return nullptr;
}

std::string URL::RequestURI() const {
  std::string out = Opaque.empty() ? EscapedPath() : Opaque;
  if (out.empty()) out = "/";
  if (ForceQuery || !RawQuery.empty()) out.append("?").append(RawQuery);
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      if (!Host.empty() || !Path.empty() || HasUser) out += "//";
      if (HasUser) {
        out += User;
        out += '@';
      }
      out += Host;
    }
    const std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    // A first segment holding ":" would read as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += Fragment;
  }
  return out;
}

// Pairs that do not parse are left out silently; ParseQuery gives the error to callers that need
// it.
Values URL::Query() const {
  Values v;
  (void)ParseQuery(RawQuery, v);
  return v;
}

// Drops the port and the brackets: "[::1]:80" gives "::1", and "h:80" gives "h".
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with("[")) {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  // The resolved paths come from escaped forms, so setting them cannot fail.
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.HasUser) {
    (void)url.SetEscapedPath(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  // "#f" alone keeps the base's query but brings its own fragment; an empty reference keeps both
  // from the base.
  if (ref.Opaque.empty() && ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) url.Fragment = Fragment;
  }
  // An opaque reference stands alone; a bare query or fragment keeps an
  // opaque base.
  if (!ref.Opaque.empty() || (ref.Path.empty() && !Opaque.empty())) {
    if (ref.Opaque.empty()) url.Opaque = Opaque;
    url.User.clear();
    url.HasUser = false;
    url.Host.clear();
    url.Path.clear();
    url.RawPath.clear();
    return url;
  }
  url.Host = Host;
  url.User = User;
  url.HasUser = HasUser;
  (void)url.SetEscapedPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

// elem is taken in escaped form, as the joined text goes through SetEscapedPath.
URL URL::JoinPath(std::string_view elem) const {
  std::string first = EscapedPath();
  const bool rooted = first.starts_with("/");
  // The added "/" lets PathClean treat the path as rooted, so ".." cannot climb above its start;
  // it is taken off again below. "a" joined with "../../b" becomes "/a/../../b", then "/b", then
  // "b".
  if (!rooted) first.insert(first.begin(), '/');
  // path.Join: the non-empty elements joined by "/", then cleaned.
  if (!elem.empty()) {
    first += '/';
    first.append(elem);
  }
  std::string p = PathClean(first);
  if (!rooted) p.erase(0, 1);
  // path.Join drops a trailing "/"; one is kept.
  if (elem.ends_with("/") && !p.ends_with("/")) p += '/';
  URL out = *this;
  // As Go's, a joined path that does not unescape leaves the path as it was.
  (void)out.SetEscapedPath(p);
  return out;
}

// Works on the text alone, in one pass: r reads path and out collects the result. Empty and "."
// elements are skipped, and ".." drops the last element of out. "/a/../b//c/." gives "/b/c"; the
// empty text, or one that cancels out such as "a/..", gives ".".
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
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The test above may read path[r + 1], because the branch before it has taken a "." at the
      // very end.
      r += 2;
      if (out.size() > dotdot) {
        // Takes off the last element, then the "/" before it: "/a/b" becomes "/a". A rooted path
        // keeps its first "/", as dotdot is 1.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A relative path may climb above its start, so this ".." is kept, and dotdot moves behind
        // it to keep a later ".." from removing it.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // The "/" goes before an element and not after it, so the result has no trailing one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// "[::1]:80" gives "::1" and "80", and "h:" gives an empty port. On false, host may already have
// been overwritten; port is set last, on success.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hostport.size()) return false;  // missing port
    // colon is the last one in the text, so "[::1]:80:90" fails here.
    if (end + 1 != colon) return false;            // too many colons, or missing port
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // too many colons
  }
  // j and k step past the bracket pair already matched, so any further bracket is refused.
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(hostport.substr(colon + 1));
  return true;
}

// A host with a colon gets brackets, so that SplitHostPort can find the port again: "::1" and "80"
// give "[::1]:80". Pass such a host without brackets, or they are doubled.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace framework::core::util

#include "framework/core/util/url.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "framework/core/lang/format.h"

namespace framework::core::util {

namespace {

// Go's *url.Error: the operation, the URL and the reason.
class URLError : public lang::ErrorObject {
 public:
  URLError(std::string_view url, lang::error reason)
      : text_(lang::Sprintf("parse %q: %s", std::string(url), reason.Error())), reason_(std::move(reason)) {}
  std::string Error() const override { return text_; }
  std::span<const lang::error> Unwrap() const override { return std::span<const lang::error>(&reason_, 1); }
  std::string TypeName() const override { return "*url.Error"; }

 private:
  std::string text_;
  lang::error reason_;
};

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

lang::error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return lang::Errorf("invalid URL escape %q", std::string(bad));
    }
  }
  return nullptr;
}

namespace {

// The escaped form of a path or fragment: escapes kept, bytes outside the
// allowed set percent-encoded.
std::string Escaped(std::string_view s, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAlnum(c) || c == '%' || std::strchr("-_.~!$&'()*+,;=:@[]/", c) != nullptr ||
        (c != 0 && extra.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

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

// Go's path.Clean.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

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
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return lang::Fail(lang::NewError("missing protocol scheme"));
      u.Scheme = std::string(raw.substr(0, i));
      for (char& s : u.Scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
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
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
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
    u.Host = std::string(host);
  }
  if (lang::error e = CheckEscapes(rest)) return lang::Fail(e);
  u.Path = Escaped(rest, "");
  return u;
}

}  // namespace

lang::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](lang::error reason) { return lang::Fail(lang::error(std::make_shared<URLError>(text, reason))); };
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail(lang::NewError("net/url: invalid control character in URL"));
  }
  const size_t hash = text.find('#');
  auto u = Parse(text.substr(0, hash));
  if (!u) return fail(u.error());
  if (hash != std::string_view::npos) {
    std::string_view frag = text.substr(hash + 1);
    if (lang::error e = CheckEscapes(frag)) return fail(e);
    u->Fragment = Escaped(frag, "?");
  }
  return u;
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
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty() && Path.substr(0, Path.find('/')).find(':') != std::string::npos) out += "./";
    out += Path;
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

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with("[")) {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

namespace {

// RFC 3986 section 5.2: merge, then remove dot segments (Go's resolvePath).
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1)) +
           std::string(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  std::vector<std::string> out;
  size_t start = 0;
  bool last_dir = false;
  while (true) {
    size_t slash = full.find('/', start);
    std::string_view seg = std::string_view(full).substr(start, slash == std::string::npos ? std::string::npos
                                                                                            : slash - start);
    last_dir = false;
    if (seg == ".") {
      last_dir = true;
    } else if (seg == "..") {
      if (out.size() > 1) out.pop_back();
      last_dir = true;
    } else {
      out.emplace_back(seg);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (last_dir) out.emplace_back();
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '/';
    joined += out[i];
  }
  if (joined.empty() || joined[0] != '/') joined.insert(joined.begin(), '/');
  // A path that is only "/" plus a leading empty segment stays "/".
  while (joined.starts_with("//") && !full.starts_with("//")) joined.erase(0, 1);
  return joined;
}

}  // namespace

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.HasUser) {
    url.Path = ref.Path.empty() ? ref.Path : ResolvePath(ref.Path, "");
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.clear();
    url.HasUser = false;
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) url.Fragment = Fragment;
  }
  url.Host = Host;
  url.User = User;
  url.HasUser = HasUser;
  url.Path = ResolvePath(Path, ref.Path);
  return url;
}

URL URL::JoinPath(std::string_view elem) const {
  std::string first = Path;
  const bool rooted = first.starts_with("/");
  if (!rooted) first.insert(first.begin(), '/');
  // path.Join: the non-empty elements joined by "/", then cleaned.
  std::string joined = first;
  if (!elem.empty()) {
    joined += '/';
    joined.append(elem);
  }
  std::string p = CleanPath(joined);
  if (!rooted) p.erase(0, 1);
  if (elem.ends_with("/") && !p.ends_with("/")) p += '/';
  URL out = *this;
  out.Path = Escaped(p, "");
  return out;
}

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hostport.size()) return false;  // missing port
    if (end + 1 != colon) return false;            // too many colons, or missing port
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // too many colons
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(hostport.substr(colon + 1));
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace framework::core::util

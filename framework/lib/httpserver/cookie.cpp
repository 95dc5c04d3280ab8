/*
 * Renders a Cookie as a Set-Cookie value and parses a request's Cookie fields back into Cookie
 * values. Both directions share the token and byte checks but apply them differently: writing
 * drops the failing bytes from a value, while reading skips the whole pair. A name that is no
 * token renders as an empty string, which SetCookie takes as the sign to add nothing.
 * RequestCookie runs ReadCookies with the name as filter and keeps the first match.
 */
#include "framework/lib/httpserver/cookie.h"

#include "framework/core/lang/log.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/cookie.h"

namespace framework::lib::httpserver {

namespace {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!internal::isTokenByte(c)) return false;
  }
  return true;
}

bool ValidValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// Bytes are dropped before the quoting is decided, so a removed byte cannot cause quotes: a;b
// becomes ab, while a,b keeps its comma and is wrapped in double quotes.
std::string SanitizeValue(std::string_view v) {
  std::string out;
  bool quote = false;
  for (unsigned char b : v) {
    if (!ValidValueByte(b)) continue;
    if (b == ' ' || b == ',') quote = true;
    out.push_back(static_cast<char>(b));
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string SanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char b : v) {
    if (b >= 0x20 && b < 0x7f && b != ';') out.push_back(static_cast<char>(b));
  }
  return out;
}

// A host name of letters, digits, '-' and '.' (a leading dot allowed, as
// older browsers wrote it), at most 255 bytes.
bool ValidDomain(std::string_view d) {
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.size() > 255 || d.back() == '.') return false;
  // Starting as if a dot had just been read holds the first character to the label rule: "-a.com"
  // fails like "a.-b", and "..com" fails like "a..b".
  char last = '.';
  for (char c : d) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.') return false;
    if (c == '.' && (last == '.' || last == '-')) return false;
    if (c == '-' && last == '.') return false;
    last = c;
  }
  return true;
}

}  // namespace

std::string Cookie::String() const {
  if (!IsToken(Name)) return "";
  std::string b = Name;
  b.push_back('=');
  b += SanitizeValue(Value);
  if (!Path.empty()) b += "; Path=" + SanitizePath(Path);
  if (!Domain.empty()) {
    if (ValidDomain(Domain)) {
      b += "; Domain=";
      // The leading dot is accepted but not sent: ".example.com" goes out as "example.com".
      b += Domain.front() == '.' ? Domain.substr(1) : Domain;
    } else {
      LOG_WARNF("invalid cookie domain %q; dropping domain attribute", Domain);
    }
  }
  if (Expires) {
    b += "; Expires=";
    briskhttp::AppendHTTPDate(b, *Expires);
  }
  if (MaxAge > 0) {
    b += "; Max-Age=" + std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    b += "; Max-Age=0";
  }
  if (HttpOnly) b += "; HttpOnly";
  if (Secure) b += "; Secure";
  switch (SameSite) {
    case SameSite::Lax: b += "; SameSite=Lax"; break;
    case SameSite::Strict: b += "; SameSite=Strict"; break;
    case SameSite::None: b += "; SameSite=None"; break;
    case SameSite::Unset: break;
  }
  return b;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  // Add rather than Set, so that several cookies on one reply each keep a field of their own.
  if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter) {
  std::vector<Cookie> out;
  briskhttp::argsKV kv;
  for (const auto& [name, line] : h.fields()) {
    // The comparison is exact, so it relies on the header holding names in canonical form.
    if (name != "Cookie") continue;
    briskhttp::cookieScanner scanner{line};
    while (scanner.next(kv)) {
      if (!IsToken(kv.key)) continue;
      if (!filter.empty() && kv.key != filter) continue;
      bool valid = true;
      for (unsigned char b : kv.value) valid = valid && ValidValueByte(b);
      if (!valid) continue;
      Cookie c;
      c.Name = kv.key;
      c.Value = kv.value;
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<Cookie> RequestCookie(const Request& r, std::string_view name) {
  std::vector<Cookie> found = ReadCookies(r.Header, name);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

}  // namespace framework::lib::httpserver

#include "framework/lib/bolt/uri.h"

#include <cctype>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/bolt/driver.h"

namespace framework::lib::bolt {

namespace errors = ::framework::core::errors;

std::string RedactURI(std::string_view uri) {
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = uri.find_first_of("/?#", start);
  const std::string_view authority = uri.substr(start, end == std::string_view::npos ? uri.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out += "xxxxx";
  out += uri.substr(start + at);
  return out;
}

lang::Result<Address> ParseAddress(std::string_view uri) {
  auto invalid = [&] { return lang::Fail(errors::Errorf("bolt: invalid URI %q", RedactURI(uri))); };
  const size_t sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid();
  Address a;
  a.Scheme = lang::ToLowerASCII(uri.substr(0, sep));
  if (a.Scheme == "bolt" || a.Scheme == "neo4j") {
    a.TLS = false;
  } else if (a.Scheme == "bolt+s" || a.Scheme == "neo4j+s") {
    a.TLS = true;
  } else {
    return lang::Fail(errors::Errorf("bolt: unsupported URI scheme %q", a.Scheme));
  }
  std::string_view rest = uri.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);  // credentials come from the settings
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return invalid();
    a.Host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      port = after.substr(1);
    }
  } else {
    const size_t colon = rest.find(':');
    a.Host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.Host.empty()) return invalid();
  for (char c : a.Host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return invalid();
  }
  if (port.empty()) {
    a.Port = "7687";
  } else {
    if (port.size() > 5) return invalid();
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return invalid();
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return invalid();
    a.Port = std::string(port);
  }
  return a;
}

}  // namespace framework::lib::bolt

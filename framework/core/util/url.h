// File: url.h
// URLs as Go's net/url has them, as far as clients of outside services need
// them: parsing with Go's rules and error texts, the text form, and the
// appending of a path; and Go's host:port splitting and joining.
//
//   auto base = util::ParseURL("http://h:11434/prefix");
//   base->JoinPath("/api/chat").String();   // "http://h:11434/prefix/api/chat"
//
// A URL is a plain value; every function may run on any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

struct URL {
  std::string Scheme;    // lower-case
  std::string Opaque;    // "scheme:opaque" forms
  std::string User;      // user information as written, without "@"
  bool HasUser = false;
  std::string Host;      // host or host:port; an IPv6 host in brackets
  std::string Path;      // escaped form
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;
  std::string Fragment;  // escaped form, without "#"

  // Go's URL.String.
  std::string String() const;
  // A copy whose path has `elem` appended as further path elements and is
  // cleaned (Go's URL.JoinPath).
  URL JoinPath(std::string_view elem) const;
  bool empty() const { return String().empty(); }
  // The host without port and IPv6 brackets (Go's URL.Hostname).
  std::string Hostname() const;
  // `ref` resolved against this URL as a base (RFC 3986, Go's
  // URL.ResolveReference): dot segments removed from the merged path.
  URL ResolveReference(const URL& ref) const;
};

// Go's url.Parse; failures read `parse "<text>": <reason>` (%T "*url.Error").
lang::Result<URL> ParseURL(std::string_view text);

// Every "%" must start an escape of two hexadecimal digits; otherwise Go's
// `invalid URL escape "%zz"` for the first that does not.
lang::error CheckEscapes(std::string_view s);

// Go's net.SplitHostPort, reporting only whether the text splits.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// Go's net.JoinHostPort: a host holding ':' goes in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace framework::core::util

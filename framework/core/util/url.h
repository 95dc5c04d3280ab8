// File: url.h
// URLs as Go's net/url has them: parsing with Go's rules and error texts
// (a full URL, or a request target as a server receives it), the text forms,
// the appending of a path and the resolution of a reference against a base
// (RFC 3986 section 5); query arguments (url.Values); Go's path.Clean; and
// Go's host:port splitting and joining.
//
//   auto base = util::ParseURL("http://h:11434/prefix");
//   base->JoinPath("/api/chat").String();   // "http://h:11434/prefix/api/chat"
//   auto u = util::ParseRequestURI("/a%20b/c?x=1&x=2");
//   u->Path;                                // "/a b/c"
//   u->Query().Get("x");                    // "1"
//
// A URL is a plain value; every function may run on any thread at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

// Query or form arguments: each name with its values in arrival order.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the name, "" when absent.
  std::string_view Get(std::string_view name) const;
  // Every value of the name; null when absent.
  const std::vector<std::string>* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return m_.find(name) != m_.end(); }
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  const Map& entries() const { return m_; }

  // "a=1&b=x+y", names sorted, each part query-escaped.
  std::string Encode() const;

 private:
  Map m_;
};

// Adds the pairs of a query text ("a=1&b=2") to `out`: pairs split at "&",
// name and value at the first "=", both query-unescaped. A pair that does
// not decode, or whose name holds ";", is skipped; the first such failure
// is returned ("invalid URL escape \"%zz\"", "invalid semicolon separator
// in query") after every other pair was added.
lang::error ParseQuery(std::string_view query, Values& out);

struct URL {
  std::string Scheme;    // lower-case
  std::string Opaque;    // "scheme:opaque" forms
  std::string User;      // user information as written, without "@"
  bool HasUser = false;
  std::string Host;      // host or host:port; an IPv6 host in brackets
  std::string Path;      // decoded
  std::string RawPath;   // the path as sent, kept only when it is not the default encoding of Path
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;
  std::string Fragment;  // escaped form, without "#"

  // The escaped path: RawPath when it is a valid encoding of Path, else
  // Path escaped ("?" and bytes outside the URL alphabet as %XX).
  std::string EscapedPath() const;
  // The escaped path ("/" when empty) and "?" RawQuery when there is one.
  std::string RequestURI() const;
  // Go's URL.String.
  std::string String() const;
  bool empty() const { return String().empty(); }
  // Whether the URL has a scheme (Go's URL.IsAbs).
  bool IsAbs() const { return !Scheme.empty(); }
  // RawQuery parsed; pairs that do not decode are left out.
  Values Query() const;
  // Sets Path and RawPath from an escaped path; fails as ParseRequestURI.
  lang::error SetEscapedPath(std::string_view escaped);
  // A copy whose path has `elem` appended as further path elements and is
  // cleaned (Go's URL.JoinPath).
  URL JoinPath(std::string_view elem) const;
  // The host without port and IPv6 brackets (Go's URL.Hostname).
  std::string Hostname() const;
  // `ref` resolved against this URL as a base (RFC 3986 section 5.2, Go's
  // URL.ResolveReference): the paths merged and dot segments removed.
  URL ResolveReference(const URL& ref) const;
};

// Go's url.Parse; failures read `parse "<text>": <reason>` (%T "*url.Error").
lang::Result<URL> ParseURL(std::string_view text);

// Parses a request target: "*", an origin form ("/p?q") or an absolute
// form ("http://host/p?q"). Errors: "invalid URI for request",
// "net/url: invalid control character in URL", "invalid URL escape ...".
lang::Result<URL> ParseRequestURI(std::string_view target);

namespace internal {
// ParseRequestURI into a fresh URL the caller already holds (the server's
// per-request path, which saves moving the URL twice).
lang::error parseRequestURIInto(std::string_view target, URL& u);
// Escapes a decoded path as EscapedPath does.
std::string escapePath(std::string_view path);
}  // namespace internal

// Every "%" must start an escape of two hexadecimal digits; otherwise Go's
// `invalid URL escape "%zz"` for the first that does not.
lang::error CheckEscapes(std::string_view s);

// Go's path.Clean: the shortest path naming the same file: runs of "/"
// made one, "." elements removed, ".." elements removed with the element
// before them (at the root: removed), no trailing "/" except for "/"
// itself; "" becomes ".".
std::string PathClean(std::string_view path);

// Go's net.SplitHostPort, reporting only whether the text splits.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// Go's net.JoinHostPort: a host holding ':' goes in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace framework::core::util

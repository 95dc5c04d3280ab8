// File: url.h
// The parts of a request target (Go's url.URL as a server sees it), query
// arguments (url.Values) and the path helpers the server, its multiplexer
// and its redirects share.
//
//   auto u = httpserver::ParseRequestURI("/a%20b/c?x=1&x=2");
//   u->Path;                    // "/a b/c"
//   u->Query().Get("x");        // "1"
//   u->EscapedPath();           // "/a%20b/c"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::lib::httpserver {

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
  std::string Scheme;
  std::string Host;
  std::string Path;      // decoded
  std::string RawPath;   // the path as sent, kept only when it is not the default encoding of Path
  std::string RawQuery;  // without "?"

  // The escaped path: RawPath when it is a valid encoding of Path, else
  // Path escaped ("?" and bytes outside the URL alphabet as %XX).
  std::string EscapedPath() const;
  // The escaped path ("/" when empty) and "?" RawQuery when there is one.
  std::string RequestURI() const;
  // "scheme://host" (when set), the escaped path and "?" RawQuery.
  std::string String() const;
  // RawQuery parsed; pairs that do not decode are left out.
  Values Query() const;
  // Sets Path and RawPath from an escaped path; fails as ParseRequestURI.
  lang::error SetEscapedPath(std::string_view escaped);
};

// Parses a request target: "*", an origin form ("/p?q") or an absolute
// form ("http://host/p?q"). Errors: "invalid URI for request",
// "net/url: invalid control character in URL", "invalid URL escape ...".
lang::Result<URL> ParseRequestURI(std::string_view target);

namespace internal {
// ParseRequestURI into a fresh URL the caller already holds (the server's
// per-request path, which saves moving the URL twice).
lang::error parseRequestURIInto(std::string_view target, URL& u);
}  // namespace internal

// Go's path.Clean: the shortest path naming the same file: runs of "/"
// made one, "." elements removed, ".." elements removed with the element
// before them (at the root: removed), no trailing "/" except for "/"
// itself; "" becomes ".".
std::string PathClean(std::string_view path);

namespace internal {
// Escapes a decoded path as EscapedPath does.
std::string escapePath(std::string_view path);
}  // namespace internal

}  // namespace framework::lib::httpserver

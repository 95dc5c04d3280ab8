// File: serve_mux.h
// ServeMux: the plain request multiplexer (Go's http.ServeMux without host
// patterns): a pattern is an exact path, or a subtree when it ends in "/";
// the exact path wins, then the longest subtree. Paths are cleaned first
// (a request for an unclean path is redirected to the clean one with 301),
// a request for "/tree" is redirected to "/tree/" when only the subtree is
// registered, and unknown paths get "404 page not found".
//
//   auto mux = std::make_shared<httpserver::ServeMux>();
//   mux->HandleFunc("/static/", files);
//   mux->HandleFunc("/health", health);
//   server.Handler = [mux](auto& w, auto& r) { mux->ServeHTTP(w, r); };
//
// Registration happens before serving; lookups only read, so any number of
// request threads may use the multiplexer at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/lib/httpserver/handler.h"

namespace framework::lib::httpserver {

class ServeMux {
 public:
  // Panics (lang::Panic) with "http: invalid pattern" for an empty pattern,
  // "http: nil handler" for an empty handler and "http: multiple
  // registrations for <pattern>" for a pattern registered already.
  void Handle(std::string_view pattern, Handler handler);
  void HandleFunc(std::string_view pattern, HandlerFunc handler) { Handle(pattern, std::move(handler)); }

  // The handler that would serve r (a redirect or NotFound when no pattern
  // takes it) and the pattern matched ("" when none).
  std::pair<Handler, std::string> Lookup(const Request& r) const;
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  const std::pair<const std::string, Handler>* match(std::string_view path) const;
  bool shouldRedirect(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> exact_;
  // Patterns ending in "/", longest first.
  std::vector<std::pair<std::string, Handler>> subtrees_;
};

}  // namespace framework::lib::httpserver

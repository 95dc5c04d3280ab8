// File: router.h
// Router: matches a request's method and decoded path to a routed handler
// and hands it the path's parameters. Paths without ":" and "*" live in an
// exact-path table per method (so "/document/_search" stands beside
// "/document/:doc_id" and a second registration of a static path replaces
// the first); the others in a radix tree per method. Requests that match
// nothing may be redirected (301 for GET, 307 otherwise) to the path with
// its trailing "/" fixed or to the cleaned, case-corrected path, get an
// automatic OPTIONS answer or 405 with "Allow", and otherwise go to the
// fallback multiplexer given to New.
//
//   auto mux = std::make_shared<httpserver::ServeMux>();
//   auto r = router::New(mux);
//   r->GET("/users/:id", show);
//   r->Handle("DELETE", "/users/:id", remove);
//   server.Handler = [r](auto& w, auto& req) { r->ServeHTTP(w, req); };
//
// Registration happens before serving and panics (lang::Panic) on a path
// the router cannot hold; afterwards the router only reads, so any number
// of request threads dispatch at once without a lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/core/api/router/params.h"
#include "framework/core/api/router/path.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/httpserver/serve_mux.h"

namespace framework::core::vfs {
class FileSystem;
}

namespace framework::core::api::router {

namespace lang = framework::core::lang;

namespace internal {
class node;
struct stringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace internal

class Router {
 public:
  explicit Router(std::shared_ptr<httpserver::ServeMux> mux);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Redirect when the path matches a route only with its trailing "/"
  // added or removed.
  bool RedirectTrailingSlash = true;
  // Keep paths without ":" and "*" in the exact-path table.
  bool ResolveConflict = true;
  // Redirect to the cleaned, case-corrected path when that matches a tree route.
  bool RedirectFixedPath = true;
  // Answer 405 with "Allow" when other methods match the path.
  bool HandleMethodNotAllowed = true;
  // Answer OPTIONS requests with "Allow".
  bool HandleOPTIONS = true;
  // Answers the 405 case in place of the plain-text reply.
  httpserver::Handler MethodNotAllowed;
  // When set, a panic while serving is caught and handed to it.
  std::function<void(httpserver::ResponseWriter&, httpserver::Request&, const lang::Panic&)> PanicHandler;

  void GET(std::string_view path, router::Handle handle) { Handle("GET", path, std::move(handle)); }
  void HEAD(std::string_view path, router::Handle handle) { Handle("HEAD", path, std::move(handle)); }
  void OPTIONS(std::string_view path, router::Handle handle) { Handle("OPTIONS", path, std::move(handle)); }
  void POST(std::string_view path, router::Handle handle) { Handle("POST", path, std::move(handle)); }
  void PUT(std::string_view path, router::Handle handle) { Handle("PUT", path, std::move(handle)); }
  void PATCH(std::string_view path, router::Handle handle) { Handle("PATCH", path, std::move(handle)); }
  void DELETE(std::string_view path, router::Handle handle) { Handle("DELETE", path, std::move(handle)); }

  // Registers a route. Panics with "path must begin with '/' in path '...'"
  // and with the tree's conflict texts.
  void Handle(std::string_view method, std::string_view path, router::Handle handle);
  // Registers a plain handler; the route's Params reach it through the
  // request's context (ParamsFromContext).
  void Handler(std::string_view method, std::string_view path, httpserver::Handler handler);
  void HandlerFunc(std::string_view method, std::string_view path, httpserver::HandlerFunc handler) {
    Handler(method, path, std::move(handler));
  }

  // Serves the files of `root` below `path`, which must end in
  // "/*filepath" (else the panic "path must end with /*filepath in path
  // '...'"): a GET route that takes the "filepath" parameter as the
  // request's path and hands the request to vfs::FileServer.
  void ServeFiles(std::string_view path, std::shared_ptr<const vfs::FileSystem> root);

  struct Match {
    const router::Handle* handle = nullptr;  // null when none; valid while the router lives
    Params params;
    bool tsr = false;  // a trailing-slash redirect would match
  };
  // The exact-path table first (no parameters), then the tree.
  Match Lookup(std::string_view method, std::string_view path) const;
  Match LookupTree(std::string_view method, std::string_view path) const;

  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) const;

 private:
  void serve(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  std::string allowed(std::string_view path, std::string_view reqMethod) const;

  using PathTable = std::unordered_map<std::string, router::Handle, internal::stringHash, std::equal_to<>>;
  std::map<std::string, PathTable, std::less<>> hashRoute_;
  std::map<std::string, std::unique_ptr<internal::node>, std::less<>> trees_;
  std::shared_ptr<httpserver::ServeMux> mux_;
};

// A router over the fallback multiplexer, every switch on.
std::shared_ptr<Router> New(std::shared_ptr<httpserver::ServeMux> mux);

// The route parameters of a request served through Router::Handler; null
// for other requests.
const Params* ParamsFromContext(const lang::Context& ctx);

}  // namespace framework::core::api::router

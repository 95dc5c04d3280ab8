// File: layers.h
// The layers both servers put around their routers and handlers: panic
// recovery into a JSON error, the base-path strip, the permissive CORS
// layer of the web path table, and HTTP basic authentication.
//
//   httpserver::Handler chain = api::RecoveryHandler()(
//       api::StripPrefix(basePath, [r](auto& w, auto& req) { r->ServeHTTP(w, req); }));
//
// The layers keep no state between requests; any number of request threads
// use them at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/core/api/registration.h"

namespace framework::core::api {

// Receives the built recovery handler; none of the system's callers passes one.
using RecoveryOption = std::function<void(httpserver::Handler&)>;

// Wraps a handler so that a panic it raises becomes the reply
// {"error":{"reason":...,"status":...}} (with "root_cause", the stack, when
// `api.verbose_error_root_cause` is on) with the status of the error chain
// (500 for a text, a value or an error without status; a value that is no
// text or error gives an empty reason). No content type is set. In debug
// mode the reason and the stack are logged. The connection stays usable.
std::function<httpserver::Handler(httpserver::Handler)> RecoveryHandler(std::vector<RecoveryOption> options = {});

// Passes requests on with the prefix removed from their path (and escaped
// path) when what remains is empty or begins with "/", unchanged otherwise;
// so both "/api/x" and "/x" reach "/x", while "/apix" stays "/apix". A
// request whose decoded path has the prefix but whose escaped path has not
// gets the platform's 404. An empty prefix passes everything on unchanged.
httpserver::Handler StripPrefix(std::string prefix, httpserver::Handler handler);

// Adds "Access-Control-Allow-Origin: *", the methods "GET, POST, PUT,
// DELETE, OPTIONS" and the headers "Content-Type, Authorization"; an
// OPTIONS request is answered 204 without calling the handler.
httpserver::Handler BypassCORSCheck(httpserver::Handler handler);

// Demands the given basic credentials (compared in constant time) before
// calling the handle; otherwise "WWW-Authenticate: Basic realm=Restricted"
// and the platform's 401 "Unauthorized".
router::Handle BasicAuth(router::Handle handle, std::string username, std::string password);

// The API filter of `api.security`: BasicAuth around every API handler.
struct BasicAuthFilter final : Filter {
  std::string Username;
  std::string Password;

  BasicAuthFilter(std::string username, std::string password)
      : Username(std::move(username)), Password(std::move(password)) {}
  httpserver::HandlerFunc FilterHttpHandlerFunc(std::string_view path, httpserver::HandlerFunc handler) override;
  router::Handle FilterHttpRouter(std::string_view path, router::Handle handle) override;
};

// The not-found get reply {"_id": id, "found": false}; written by the caller.
util::MapStr NotFoundResponse(std::string_view id);

}  // namespace framework::core::api

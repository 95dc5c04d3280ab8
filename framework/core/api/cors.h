// File: cors.h
// The API server's CORS layer. With no allowed origins it admits no
// cross-origin request (it adds nothing and answers nothing); "*" admits
// every origin without credentials; a listed origin (letters compared
// without case, one "*" per entry matching any run of characters, as in
// "https://*.example.com") is echoed with credentials allowed. An admitted
// preflight (OPTIONS with Access-Control-Request-Method) is answered 204 by
// the layer with the allowed methods and the requested headers, which must
// be among Accept, Content-Type and X-Requested-With; every other request
// goes on to the handler, with the CORS headers when its origin and method
// are admitted.
//
//   httpserver::Handler h = api::CORSHandler({.AllowedOrigins = {"http://a.test"},
//                                             .AllowedMethods = {"GET", "POST"}}, next);
//
// The layer keeps no state between requests.
#pragma once

#include <string>
#include <vector>

#include "framework/lib/httpserver/handler.h"

namespace framework::core::api {

namespace httpserver = framework::lib::httpserver;

struct CORSOptions {
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods;
};

httpserver::Handler CORSHandler(const CORSOptions& options, httpserver::Handler next);

}  // namespace framework::core::api

// File: json_body.h
// Decoding of a web route's JSON body where an empty body is an error (the
// coded empty-body error, whose text is the request's URL), as the routes
// of sharing and entity labels want it.
#pragma once

#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/json.h"
#include "framework/lib/httpserver/request.h"

namespace framework::core::security::internal {

namespace httpserver = framework::lib::httpserver;

// The whole body, or the empty-body error when there is none.
lang::Result<std::string> ReadNonEmptyBody(httpserver::Request& r);

template <class T>
lang::error DecodeNonEmptyJSON(httpserver::Request& r, T& target) {
  lang::Result<std::string> body = ReadNonEmptyBody(r);
  if (!body) return body.error();
  return lang::json::Decode(*body, target);
}

}  // namespace framework::core::security::internal

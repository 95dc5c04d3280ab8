// File: read_body.h
// ReadBody: the whole body of an incoming request, put back so that later
// readers see it again (the query builder, the raw-body accessor of the
// API handlers and the datasource webhooks all read the same body).
//
//   auto body = http::ReadBody(request);
//   if (!body) return body.error();   // "request body is nil" without a declared length
#pragma once

#include <string>

#include "framework/core/lang/error.h"
#include "framework/lib/httpserver/request.h"

namespace framework::core::util::http {

// For a request with a body and a declared length above 0: the bytes read,
// with the body replaced by a reader over them; a read error as it came; a
// coded error (errors::CodeBodyEmpty, the request's URL as its message)
// when nothing could be read. Any other request (no body, length 0, or no
// declared length, as with chunked bodies) gives "request body is nil".
lang::Result<std::string> ReadBody(framework::lib::httpserver::Request& req);

}  // namespace framework::core::util::http

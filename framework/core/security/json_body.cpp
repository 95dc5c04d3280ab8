/*
 * Reads a request's body for the JSON decoder and turns an empty one into the coded error that
 * carries the request's URL.
 */
#include "framework/core/security/json_body.h"

#include "framework/core/api/readers.h"
#include "framework/core/errors/errors.h"

namespace framework::core::security::internal {

lang::Result<std::string> ReadNonEmptyBody(httpserver::Request& r) {
  lang::Result<std::string> body = api::ReadWholeBody(r);
  if (!body) return body;
  // Only zero bytes count as empty; a body of spaces goes on to the decoder.
  if (body->empty())
    return lang::Fail(errors::internal::NewCoded(nullptr, errors::CodeJSONBodyEmpty, 0, lang::Value(), r.URL.String()));
  return body;
}

}  // namespace framework::core::security::internal

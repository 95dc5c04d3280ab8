#include "framework/core/util/http/read_body.h"

#include "framework/core/errors/errors.h"
#include "framework/lib/httpserver/body.h"

namespace framework::core::util::http {

namespace httpserver = framework::lib::httpserver;

lang::Result<std::string> ReadBody(httpserver::Request& req) {
  if (req.ContentLength <= 0 || !req.Body) return lang::Fail(errors::New("request body is nil"));
  lang::Result<std::string> bytes = httpserver::ReadAll(*req.Body);
  (void)req.Body->Close();
  if (!bytes) return bytes;
  if (bytes->empty()) {
    // A coded error with no cause: its text is the URL and ": <nil>".
    return lang::Fail(errors::internal::NewCoded(nullptr, errors::CodeBodyEmpty, 0, lang::Value(), req.URL.String()));
  }
  req.Body = httpserver::BytesBody(*bytes);
  return bytes;
}

}  // namespace framework::core::util::http

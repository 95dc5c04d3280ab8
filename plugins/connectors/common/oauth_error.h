// File: oauth_error.h
// OAuthRetrieveError: a token endpoint's refusal (a status outside 2xx) as
// the code and refresh grants of oauth.h answer it, with the error code the
// endpoint's JSON body names, so a caller decides on that code rather than
// on the reply's text.
//
//   if (auto* refused = lang::As<OAuthRetrieveError>(renewed.error());
//       refused && refused->ErrorCode == "unauthorized_client") ...
#pragma once

#include <cstdint>
#include <string>

#include "framework/core/lang/error.h"

namespace plugins::connectors::common {

class OAuthRetrieveError final : public framework::core::lang::ErrorObject {
 public:
  OAuthRetrieveError(int64_t status, std::string body);
  // "oauth2: cannot fetch token: <status>\nResponse: <body>".
  std::string Error() const override;
  std::string TypeName() const override { return "*oauth2.RetrieveError"; }

  const int64_t StatusCode;
  const std::string Body;
  // The body's "error" member ("invalid_grant", "unauthorized_client"); ""
  // when the body is no JSON object or names none.
  const std::string ErrorCode;
};

}  // namespace plugins::connectors::common

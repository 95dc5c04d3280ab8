/*
 * Builds the error for a refused token request, keeping the status, the raw body and the code
 * found in the body's "error" member.
 */
#include "plugins/connectors/common/oauth_error.h"

#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;

namespace {
// Yields an empty code when the body is not a JSON object or "error" is not a string.
std::string BodyErrorCode(const std::string& body) {
  auto parsed = lang::json::Parse(body);
  if (!parsed || !parsed->IsMapLike()) return "";
  const lang::Map& members = parsed->AsMap();
  auto it = members.find("error");
  return it != members.end() && it->second.IsString() ? it->second.AsString() : "";
}
}  // namespace

// ErrorCode reads the member Body, as the parameter has been moved from; Body must stay declared
// before ErrorCode.
OAuthRetrieveError::OAuthRetrieveError(int64_t status, std::string body)
    : StatusCode(status), Body(std::move(body)), ErrorCode(BodyErrorCode(Body)) {}

std::string OAuthRetrieveError::Error() const {
  return lang::Sprintf("oauth2: cannot fetch token: %v\nResponse: %s", StatusCode, Body);
}

}  // namespace plugins::connectors::common

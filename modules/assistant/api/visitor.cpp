/*
 * Derives a visitor's key from a request header and checks it against the key recorded on a
 * session. The key is computed afresh from the request on each check, so nothing is kept between
 * calls.
 */
#include "modules/assistant/api/visitor.h"

#include <algorithm>
#include <cctype>

#include "core/integration.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/cert/crypto.h"
#include "modules/assistant/service/chat_message.h"

namespace modules::assistant::api {

namespace {

constexpr size_t kVisitorSecretDigits = 32;

bool IsVisitorSecret(std::string_view text) {
  // The lambda takes unsigned char because std::isxdigit is undefined for the negative values a
  // plain char can hold.
  return text.size() == kVisitorSecretDigits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::optional<std::string> VisitorKeyOf(const httpserver::Request& r) {
  std::string secret(r.Header.Get(kVisitorHeader));
  if (!IsVisitorSecret(secret)) return std::nullopt;
  // Lowercasing first gives "AB12..." and "ab12..." the same digest, so letter case cannot split
  // one visitor into two.
  return framework::core::util::cert::SHA256digestString(lang::ToLowerASCII(secret));
}

bool IsGuestRequest(httpserver::Request& r) { return !core::GuestIntegrationOf(r.Context()).empty(); }

bool GuestMayUseSession(httpserver::Request& r, const core::Session& session) {
  if (!IsGuestRequest(r)) return true;
  std::optional<std::string> key = VisitorKeyOf(r);
  // With no valid secret the result is false before the session's field is read.
  return key && session.GetSystemString(service::kSessionVisitorField) == *key;
}

}  // namespace modules::assistant::api

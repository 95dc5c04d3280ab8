// File: oauth_backend.h
// The authorization backend "oauth": every registered permission key for
// the bootstrap administrators of an enabled `web.security.authentication.oauth`
// entry whose `provider` is the session's provider. Reads the configuration
// at each call; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "framework/core/security/backends.h"

namespace framework::modules::security {

namespace core_security = framework::core::security;
namespace lang = framework::core::lang;

class OAuthSecurityBackend final : public core_security::AuthorizationBackend {
 public:
  std::vector<core_security::PermissionKey> GetPermissionKeysByRoles(const lang::Context& ctx,
                                                                     const std::vector<std::string>& roles) override;
  std::vector<core_security::PermissionKey> GetPermissionKeysByUserID(const lang::Context& ctx,
                                                                      const std::string& provider,
                                                                      const std::string& userID,
                                                                      const std::string& login) override;
};

}  // namespace framework::modules::security

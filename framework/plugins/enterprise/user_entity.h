// File: user_entity.h
// Labels and cards of the managed mode's users and teams: principals of the
// cache first, then native accounts for the ids no principal matched.
// Registered for the entity types "user" and "team"; stateless, so any
// number of request threads may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/security/entity_provider.h"

namespace framework::plugins::enterprise {

namespace core_security = framework::core::security;
namespace lang = framework::core::lang;

class UserEntityProvider final : public core_security::EntityProvider {
 public:
  // The card of the principal with the id; none when the cache has none.
  std::optional<core_security::EntityInfo> GenEntityInfo(const lang::Context& ctx, std::string_view entityType,
                                                         std::string_view entityID) override;
  // One label per principal found, then per native account for the rest.
  // A failed account search throws lang::Panic.
  std::vector<core_security::EntityLabel> GenEntityLabel(const lang::Context& ctx, std::string_view entityType,
                                                         const std::vector<std::string>& entityIDs) override;
};

}  // namespace framework::plugins::enterprise

/*
 * Limits what a guest of an integration can reach, in two independent steps: a list of permitted
 * assistant identifiers, and a cut of each record to a fixed set of members. The list is optional,
 * and its absence means no limit, so an empty list and a missing one are opposites.
 */
#include "modules/assistant/service/guest_assistants.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/integration.h"
#include "framework/core/lang/log.h"

namespace modules::assistant::service {

namespace {

constexpr std::array<std::string_view, 10> kGuestAssistantFields = {
    "id", "name", "description", "icon", "type", "category", "tags", "enabled", "upload", "chat_settings"};

}  // namespace

std::optional<std::vector<std::string>> GuestAssistantScope(httpserver::Request& r) {
  const std::string integration = core::GuestIntegrationOf(r.Context());
  if (integration.empty()) return std::nullopt;
  lang::Result<core::Integration> found = core::InternalGetIntegration(integration);
  if (!found) {
    LOG_WARNF("failed to read integration [%v] of a guest: %v", integration, found.error());
    // An unreadable integration gives an empty list rather than nullopt, which would lift the
    // limit for this guest.
    return std::vector<std::string>{};
  }
  return core::IntegrationAssistants(*found);
}

bool InGuestAssistantScope(httpserver::Request& r, const std::string& id) {
  std::optional<std::vector<std::string>> scope = GuestAssistantScope(r);
  // The binary search relies on the identifiers being in ascending order.
  return !scope || std::binary_search(scope->begin(), scope->end(), id);
}

void KeepGuestAssistantFields(const lang::Value& source) {
  if (!source.IsMapLike()) return;
  auto& members = source.MutableMap();
  for (auto it = members.begin(); it != members.end();) {
    const bool kept = std::find(kGuestAssistantFields.begin(), kGuestAssistantFields.end(), it->first) !=
                      kGuestAssistantFields.end();
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = kept ? std::next(it) : members.erase(it);
  }
}

}  // namespace modules::assistant::service

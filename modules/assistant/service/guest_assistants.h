// File: guest_assistants.h
// What a guest of an integration may see of assistants: only those its
// integration offers (core::IntegrationAssistants), and of each only what
// the widget shows, never its prompts, models or tools.
//
//   if (auto scope = GuestAssistantScope(r)) qb.Filter(orm::TermsQuery("id", *scope));
//   KeepGuestAssistantFields(source);          // on each record a guest reads
//
// Stateless; any request thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/value.h"
#include "framework/lib/httpserver/request.h"

namespace modules::assistant::service {

namespace lang = framework::core::lang;
namespace httpserver = framework::lib::httpserver;

// None for a caller who is no guest; for a guest, the assistants of its
// integration (empty when it cannot be read).
std::optional<std::vector<std::string>> GuestAssistantScope(httpserver::Request& r);

// Whether the caller may use the assistant as far as its integration goes:
// true for every caller but a guest, and for a guest of an integration that
// offers the assistant.
bool InGuestAssistantScope(httpserver::Request& r, const std::string& id);

// Removes from an assistant's JSON form every member but the few the widget
// draws (identifier, name, description, icon, type, category, tags,
// enabled, upload and chat settings).
void KeepGuestAssistantFields(const lang::Value& source);

}  // namespace modules::assistant::service

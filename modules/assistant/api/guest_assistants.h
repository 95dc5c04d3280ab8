// File: guest_assistants.h
// Which assistants an integration's guest may chat with: those its
// integration offers (`enabled_module.ai_chat.assistants`), or the default
// assistant when the integration lists none, as the widgets do.
//
//   if (!GuestMayUseAssistant(r, id)) return api::WriteOpRecordNotFoundJSON(w, ...);
//
// Stateless; any request thread.
#pragma once

#include <string>

#include "core/integration.h"
#include "framework/lib/httpserver/request.h"

namespace modules::assistant::api {

namespace httpserver = framework::lib::httpserver;

// True when `integration` offers the assistant `id`.
bool IntegrationOffersAssistant(const core::Integration& integration, const std::string& id);

// True for a caller that is no integration guest, and for a guest whose
// integration offers `id`. A guest whose integration cannot be read may use
// none.
bool GuestMayUseAssistant(httpserver::Request& r, const std::string& id);

}  // namespace modules::assistant::api

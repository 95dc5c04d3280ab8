// File: origins.h
// The allowed CORS origins of integrations: a process-wide cache from
// integration identifier to its set of origins, filled at start from the
// index, kept in step by the integration management API, and consulted by
// the CORS filter through the allow-origin function "integration".
//
//   InitIntegrationOrigins();               // program module's start
//   UpdateIntegrationOrigins(record);       // after a create or update
//   RemoveIntegrationOrigins(id);           // after a delete
//
// Entries are replaced whole, never changed in place; every function may
// run on any thread. The origin check never touches the store.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/integration.h"
#include "framework/lib/httpserver/request.h"

namespace modules::integration {

// The list as a set.
std::set<std::string, std::less<>> stringArrayToMap(const std::vector<std::string>& list);

// Fills the cache from every enabled integration with CORS enabled, page by
// page up to the engines' result window of 10000 (beyond it a warning). A
// store error throws lang::Panic, which stops the start.
void InitIntegrationOrigins();

// Puts the record's origins when it is enabled, has CORS enabled and at
// least one origin; otherwise drops its entry.
void UpdateIntegrationOrigins(const core::Integration& record);
void RemoveIntegrationOrigins(const std::string& id);

// Whether the integration named by the request's "APP-INTEGRATION-ID"
// allows `origin`: an exact (byte for byte) entry, or "*" for a request that
// carries neither "Cookie" nor "Authorization". A preflight (OPTIONS)
// without that header, as browsers send them, is allowed for an origin any
// integration lists (or "*").
bool IntegrationAllowOrigin(std::string_view origin, const framework::lib::httpserver::Request& r);

// Registers IntegrationAllowOrigin as the allow-origin function "integration".
void RegisterIntegrationOriginCheck();

namespace internal {
void ResetOriginsForTest();
}  // namespace internal

}  // namespace modules::integration

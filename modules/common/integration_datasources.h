// File: integration_datasources.h
// The datasources an integration (an embedded widget or API client) may
// search: what the header "APP-INTEGRATION-ID" restricts a request to.
//
//   auto allowed = GetDatasourceByIntegration(id);
//   if (!allowed) throw lang::Panic(allowed.error());
//   if (!allowed->All) qb.Filter(orm::TermsQuery("id", allowed->IDs));
//
// Not cached; any thread.
#pragma once

#include <string>
#include <vector>

#include "framework/core/lang/error.h"

namespace modules::common {

namespace lang = framework::core::lang;

struct IntegrationDatasources {
  std::vector<std::string> IDs;  // as stored; empty when All
  bool All = false;              // the list holds "*"
};

// Reads at most one enabled integration of that identifier, without hooks.
// A missing or disabled integration gives an empty list and All false. The
// search error as it came.
lang::Result<IntegrationDatasources> GetDatasourceByIntegration(const std::string& id);

}  // namespace modules::common

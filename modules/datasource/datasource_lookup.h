// File: datasource_lookup.h
// Datasources by identifier for the assistant, the connector framework and
// the enrichment processors.
//
//   auto sources = GetDatasourceByID({"a", "b"});
//
// Any thread.
#pragma once

#include <string>
#include <vector>

#include "core/datasource.h"
#include "framework/core/lang/error.h"

namespace modules::datasource {

namespace lang = framework::core::lang;

// The datasources of those identifiers, read without access, sharing or
// tenant rules, disabled ones included, in the engine's order; one hit is
// asked for per identifier. Identifiers that match nothing are absent; an
// empty list gives none. The search error, with no records.
lang::Result<std::vector<core::DataSource>> GetDatasourceByID(const std::vector<std::string>& ids);

}  // namespace modules::datasource

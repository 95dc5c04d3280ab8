// File: connector_lookup.h
// Reading a connector record by identifier for other packages: a direct read
// (document search, the connectors' OAuth flows) and a cached one (refining
// document icons).
//
//   auto c = GetConnectorConfig(ds.Connector.ConnectorID);   // cached 30 minutes
//   if (!c) return c.error();                                 // "not found"
//
// The management routes do not clear the cache, so a changed or deleted
// connector is seen by GetConnectorConfig after at most 30 minutes. Cached
// records are shared and must not be changed. Any thread.
#pragma once

#include <memory>
#include <string>

#include "core/datasource.h"
#include "framework/core/lang/error.h"

namespace modules::connector {

namespace lang = framework::core::lang;

// Read with direct read access and permission-checking scope 2, no user.
// "fail to get connector: <id>" (an error with a stack) when it is missing
// or cannot be read.
lang::Result<core::Connector> GetConnectorByID(const std::string& id);

// The cached record, else the record read without hooks, then cached for 30
// minutes. "not found" when it is missing or cannot be read (not cached).
lang::Result<std::shared_ptr<const core::Connector>> GetConnectorConfig(const std::string& id);

namespace internal {
// Empties the connector cache (tests).
void ClearConnectorCacheForTest();
}  // namespace internal

}  // namespace modules::connector

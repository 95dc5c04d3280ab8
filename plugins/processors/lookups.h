// File: lookups.h
// The datasource and connector of a document, as the enrichment processors
// look them up before deciding whether a document is theirs.
//
//   auto connector = processors::GetConnectorID(doc);
//   if (!connector) LOG_WARNF("... %v", connector.error());
//
// Each call searches the store afresh (no cache), so a datasource changed or
// deleted a moment ago is seen as it is now. Safe on any thread.
#pragma once

#include <string>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/error.h"

namespace plugins::processors {

namespace lang = framework::core::lang;

// The datasource named by the document's `source.id`, found by a search on
// its identifier with direct read access. Errors: "document has no
// datasource ID", "failed to get datasource: %w", "expected exactly 1
// datasource, got %d".
lang::Result<core::DataSource> GetDatasource(const core::Document& doc);

// The `connector.id` of the document's datasource; the errors of
// GetDatasource, or "datasource has no connector ID".
lang::Result<std::string> GetConnectorID(const core::Document& doc);

}  // namespace plugins::processors

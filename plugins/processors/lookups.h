// File: lookups.h
// The datasource and connector of a document, as the enrichment processors
// look them up before deciding whether a document is theirs.
//
//   auto connector = processors::GetConnectorID(doc);
//   if (!connector) LOG_WARNF("... %v", connector.error());
//
// A datasource found is kept in the shared cache ("datasource_items", 30
// minutes, the entry GetDatasourceConfig uses), which the datasource API
// clears when it updates or deletes one: one engine search per datasource
// rather than per document. Failures are not cached. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/error.h"

namespace plugins::processors {

namespace lang = framework::core::lang;

// The datasource named by the document's `source.id`: the cached one, else
// found by a search on its identifier with direct read access (and cached). Errors: "document has no
// datasource ID", "failed to get datasource: %w", "expected exactly 1
// datasource, got %d".
lang::Result<core::DataSource> GetDatasource(const core::Document& doc);

// The `connector.id` of the document's datasource; the errors of
// GetDatasource, or "datasource has no connector ID".
lang::Result<std::string> GetConnectorID(const core::Document& doc);

// The connector of a document that a file processor handles: a document of
// type "file" whose datasource's connector is "s3" or "local_fs", logged as
// "processor [%s] processing file [%s/%s] from connector [%s]". Otherwise
// nullopt, after the warning "processor [%s] failed to get connector ID for
// document [%s]: %v" or the debug line "processor [%s] skipping document
// [%s/%s]: not a supported file connector [%s]".
std::optional<std::string> FileConnectorOf(const core::Document& doc, std::string_view processor);

}  // namespace plugins::processors

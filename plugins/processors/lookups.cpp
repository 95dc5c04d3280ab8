/*
 * Resolves a document to its datasource, then to that datasource's connector, and finally decides
 * whether a file processor should take the document. Each function builds on the one before it and
 * hands its error upwards; only the last turns errors into a log line and nullopt. The shared
 * datasource cache is consulted before any search and filled after a successful one.
 */
#include "plugins/processors/lookups.h"

#include <vector>

#include "framework/core/elastic/search_mapper.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/query_builder.h"
#include "modules/common/lookups.h"
#include "plugins/processors/enrichment_processor.h"

namespace plugins::processors {

namespace orm = framework::core::orm;

lang::Result<core::DataSource> GetDatasource(const core::Document& doc) {
  if (doc.Source.ID.empty()) return lang::Fail(lang::NewError("document has no datasource ID"));
  // A hit is returned as a copy, so callers may change their datasource without touching the
  // cached one.
  if (auto cached = modules::common::CachedDatasource(doc.Source.ID)) return *cached;
  // Processors run without a user; scope 2 keeps the tenant rules out too.
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectReadAccess().PermissionScope(2);
  orm::QueryBuilder qb;
  qb.Must(orm::TermsQuery("id", lang::List{lang::Value(doc.Source.ID)}));
  std::vector<core::DataSource> found;
  auto result = framework::core::elastic::SearchV2WithResultItemMapper(orm::WithModel(ctx, core::DataSource{}),
                                                                       &found, &qb);
  if (!result) return lang::Fail(lang::Errorf("failed to get datasource: %w", result.error()));
  // Zero hits and duplicates both fail here: two records under one identifier give "got 2".
  // Because this comes before the caching step, the next document of that datasource searches
  // again.
  if (found.size() != 1) return lang::Fail(lang::Errorf("expected exactly 1 datasource, got %d", found.size()));
  auto ds = std::make_shared<const core::DataSource>(std::move(found.front()));
  modules::common::CacheDatasource(ds);
  return *ds;
}

lang::Result<std::string> GetConnectorID(const core::Document& doc) {
  auto ds = GetDatasource(doc);
  if (!ds) return lang::Fail(ds.error());
  if (ds->Connector.ConnectorID.empty()) return lang::Fail(lang::NewError("datasource has no connector ID"));
  return ds->Connector.ConnectorID;
}

std::optional<std::string> FileConnectorOf(const core::Document& doc, std::string_view processor) {
  auto connector = GetConnectorID(doc);
  if (!connector) {
    LOG_WARNF("processor [%s] failed to get connector ID for document [%s]: %v", processor, doc.ID,
              connector.error());
    return std::nullopt;
  }
  // The connector is resolved before the type is looked at, so a document of another type still
  // costs the lookup, and a failed lookup gives the warning rather than this debug line.
  if (!IsEligibleFileConnector(*connector) || doc.Type != "file") {
    LOG_DEBUGF("processor [%s] skipping document [%s/%s]: not a supported file connector [%s]", processor, doc.Title,
               doc.ID, *connector);
    return std::nullopt;
  }
  LOG_DEBUGF("processor [%s] processing file [%s/%s] from connector [%s]", processor, doc.Title, doc.ID, *connector);
  return std::move(*connector);
}

}  // namespace plugins::processors

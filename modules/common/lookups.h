// File: lookups.h
// The lookups that the management APIs, search, the assistant, the sync
// dispatcher, the connectors and the enrichment processors share, over one
// process-wide two-key LRU cache (10000 entries, the 100 least recently used
// dropped when full, each entry with its own lifetime): datasources by
// identifier and the identifiers of enabled or disabled ones, deletion marks,
// MCP servers and model providers by identifier, and the identifiers of
// enabled MCP servers.
//
//   auto ds = GetDatasourceConfig(ctx, id);      // cached 30 minutes
//   if (!ds) return ds.error();                  // "datasource [x] has been deleted", "not found"
//   ClearDatasourceCache(id);                    // after writing the record
//
// Failures are never cached. Cached records are shared by every reader and
// must not be changed. Every function may run on any thread.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "core/model_provider.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/orm/context.h"
#include "framework/core/util/layered_lru.h"

namespace modules::common {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;

// Cache names (primary keys) and fixed secondary keys.
inline constexpr std::string_view kDatasourcePrimary = "datasource_primary";
inline constexpr std::string_view kDisabledDatasourceIDs = "disabled_datasource_ids";
inline constexpr std::string_view kEnabledDatasourceIDs = "enabled_datasource_ids";
inline constexpr std::string_view kDatasourceItems = "datasource_items";
inline constexpr std::string_view kDeletedDatasourceIDs = "deleted_datasource_ids";
inline constexpr std::string_view kMCPServerPrimary = "mcp_server";
inline constexpr std::string_view kEnabledMCPServerIDs = "enabled_mcp_server_ids";
inline constexpr std::string_view kMCPServerItem = "mcp_server_item";
inline constexpr std::string_view kModelProviderPrimary = "model_provider";
inline constexpr std::string_view kAssistantPrimary = "assistant";

inline constexpr size_t kSharedCacheCapacity = 10000;
inline constexpr size_t kSharedCacheEvictCount = 100;
inline const lang::Duration kRecordCacheLifetime = lang::Duration::Minutes(30);
inline const lang::Duration kDeletionMarkLifetime = lang::Duration::Hours(6);

// The shared cache. Values are std::shared_ptr<const T> of the record or
// list they hold (a deletion mark holds a bool).
using SharedCacheType = framework::core::util::LayeredLRU<std::any>;
SharedCacheType& SharedCache();

using IDList = std::vector<std::string>;

// ---- datasources ----
// The datasource, read with the datasource sharing rules on `ctx` when not
// cached. "datasource [%v] has been deleted" while it carries a deletion
// mark; "not found" when the read fails or finds nothing. A null context
// reads with direct read access and permission-checking scope 2.
lang::Result<std::shared_ptr<const core::DataSource>> GetDatasourceConfig(const orm::ContextRef& ctx,
                                                                          const std::string& id);
void ClearDatasourceCache(const std::string& id);
// The unexpired "datasource_items" entry of the identifier, or null; for
// readers that find a datasource their own way and share its entry (and so
// its invalidation by ClearDatasourceCache).
std::shared_ptr<const core::DataSource> CachedDatasource(const std::string& id);
// Stores the datasource under its identifier for 30 minutes.
void CacheDatasource(std::shared_ptr<const core::DataSource> ds);
// Drops both identifier lists.
void ClearDatasourcesCache();
// Every disabled (enabled) datasource's identifier, in identifier order.
lang::Result<std::shared_ptr<const IDList>> GetDisabledDatasourceIDs();
lang::Result<std::shared_ptr<const IDList>> GetAllEnabledDatasourceIDs();
void MarkDatasourceDeleted(const std::string& id);
void MarkDatasourceNotDeleted(const std::string& id);
bool IsDatasourceDeleted(const std::string& id);
// The identifiers of the datasources the user owns (at most 1000); empty on
// a search error. Not cached.
IDList GetUsersOwnDatasource(const std::string& userID);

// ---- MCP servers and model providers ----
// Read without hooks or permission checks when not cached; the read error
// (not-found included) is returned and nothing cached.
lang::Result<std::shared_ptr<const core::MCPServer>> GetMPCServer(const std::string& id);
// Drops the enabled-identifier list, every MCP server and every assistant.
void ClearMCPServerCache();
lang::Result<std::shared_ptr<const IDList>> GetAllEnabledMCPServerIDs();
lang::Result<std::shared_ptr<const core::ModelProvider>> GetModelProvider(const std::string& id);
void ClearModelProviderCache(const std::string& id);
// The support_reasoning flag of the provider's model of that name; false
// when the provider cannot be read or has no such model.
bool ModelSupportsReasoning(const std::string& providerID, std::string_view modelName);

}  // namespace modules::common

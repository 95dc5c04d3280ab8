// File: registry.h
// The process-wide registry of search-engine clusters: by cluster
// identifier, its configuration, its client and its live metadata; by host
// text, the host's availability record; and the listeners told when a
// cluster's metadata is created or replaced.
//
//   elastic::RegisterInstance(cfg, client);                 // at set-up
//   std::shared_ptr<elastic::API> c = elastic::GetClient("prod");
//   elastic::WalkMetadata([](const std::string& id, const auto& meta) {
//     if (!meta->IsAvailable()) LOG_WARN(id, " is down");
//     return true;
//   });
//
// Failures are raised (lang::Panic) with the system's texts, as each
// function says. Every registry has its own reader-writer lock; walks and
// listeners run on snapshots, so a callback may call any function here,
// writes to the walked registry included. Entries are never removed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/elastic/api.h"
#include "framework/core/elastic/availability.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/metadata.h"

namespace framework::core::elastic {

// The two actions of metadata change events.
using EventAction = std::string;
inline constexpr std::string_view kEventActionCreate = "create";
inline constexpr std::string_view kEventActionUpdate = "update";

// Called with the new metadata, the one it replaces (null for "create") and
// the action, on the thread that set the metadata; must not block for long.
using MetadataChangeEvent = std::function<void(const std::shared_ptr<ElasticsearchMetadata>& current,
                                               const std::shared_ptr<ElasticsearchMetadata>& old,
                                               const EventAction& action)>;

// ---- registration ----

// Stores client and configuration under the identifier (the name when the
// identifier is empty) unless an equal configuration, secrets included, is
// registered there already; a changed configuration also gets new metadata,
// available, announced as "update". Throws lang::Panic
// "invalid elasticsearch config, id and name is not set, %v" without both.
void RegisterInstance(ElasticsearchConfig cfg, std::shared_ptr<API> client);
// Stores a copy under the configuration's identifier.
void UpdateConfig(ElasticsearchConfig cfg);
void UpdateClient(const ElasticsearchConfig& cfg, std::shared_ptr<API> client);
// New metadata on that configuration object (with a cache when
// MetadataCacheEnabled), initialised with the flag and set under its identifier.
std::shared_ptr<ElasticsearchMetadata> InitMetadata(std::shared_ptr<ElasticsearchConfig> cfg, bool available);
// Replaces the identifier's metadata and calls every listener in
// registration order ("update" when one was there, else "create").
void SetMetadata(const std::string& id, std::shared_ptr<ElasticsearchMetadata> metadata);
// Appends a listener; an empty one is ignored.
void RegisterMetadataChangeEvent(MetadataChangeEvent listener);

// ---- look-ups ----

// Throws "elasticsearch config undefined" for an empty identifier and
// "elasticsearch config [%v] was not found" for an unknown one.
std::shared_ptr<ElasticsearchConfig> GetConfig(const std::string& id);
// Null for an unknown identifier; "elasticsearch config undefined" for an empty one.
std::shared_ptr<ElasticsearchConfig> GetConfigNoPanic(const std::string& id);
// Throws "elasticsearch id is nil" and "elasticsearch client [%v] was not found".
std::shared_ptr<API> GetClient(const std::string& id);
// Null (and a debug line) for an unknown identifier; "elasticsearch id is nil" for an empty one.
std::shared_ptr<ElasticsearchMetadata> GetMetadata(const std::string& id);
// The metadata of the configuration's identifier, or new unavailable
// metadata on this very object. Writes the name into an empty identifier.
std::shared_ptr<ElasticsearchMetadata> GetOrInitMetadata(const std::shared_ptr<ElasticsearchConfig>& cfg);
// The host's record, made on first use from a TCP test of up to 1 s; null
// for an empty host. A local host part ("localhost", "[::1]", or the whole
// text "::1") is stored as "127.0.0.1", the port kept.
std::shared_ptr<NodeAvailable> GetOrInitHost(std::string_view host, const std::string& clusterID);

// ---- walks: until the callback answers false, in no particular order ----

void WalkConfigs(const std::function<bool(const std::string& id, const std::shared_ptr<ElasticsearchConfig>&)>& fn);
void WalkMetadata(const std::function<bool(const std::string& id, const std::shared_ptr<ElasticsearchMetadata>&)>& fn);
void WalkHosts(const std::function<bool(const std::string& host, const std::shared_ptr<NodeAvailable>&)>& fn);

namespace internal {
// The record stored under exactly this host text, or null.
std::shared_ptr<NodeAvailable> FindHost(const std::string& host);
// The host text in the form records are stored under.
std::string UnifyHost(std::string_view host);
}  // namespace internal

}  // namespace framework::core::elastic

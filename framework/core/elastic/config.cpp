/*
 * Reads a cluster's major version and an endpoint out of its settings, and ties the settings
 * records to their names in JSON, in configuration and in the index mapping. Both methods only
 * read members and report unusable settings by throwing lang::Panic, so a caller gets no error
 * value to check. The record descriptions hold up to three tags per member: json for encoding and
 * decoding, config for the configuration tree, elastic_mapping for the index that holds stored
 * copies. The smaller records are described first, and ElasticsearchConfig then uses them as the
 * types of its members.
 */
#include "framework/core/elastic/config.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/numbers.h"

namespace framework::core::elastic {

// Parses only the text before the first dot, so "7.10.2" gives 7 and the rest is not checked.
// ElasticsearchMetadata::GetMajorVersion accepts a result above 0 and otherwise asks the engine,
// so the -1 for an empty Version must stay outside the range of real versions.
int ElasticsearchConfig::ParseMajorVersion() const {
  if (Version.empty()) return -1;
  // Without a dot, find gives npos and substr keeps the whole text, which is how "8" is parsed.
  // For ".5" the view is empty and the parser rejects it. The view points into Version, so nothing
  // is copied.
  const std::string_view first = std::string_view(Version).substr(0, Version.find('.'));
  auto major = util::ToInt(first);
  // A text that is no integer throws instead of giving -1, so that a mistyped version is not
  // mistaken for an empty one.
  if (!major) throw lang::Panic(major.error());
  return static_cast<int>(*major);
}

std::string ElasticsearchConfig::GetAnyEndpoint() const {
  if (!Endpoint.empty()) return Endpoint;
  // The order of the list decides, because later entries are not tried here.
  if (!Endpoints.empty()) return Endpoints.front();
  // Schema is put in as it stands and is not derived here. A caller that depends on a bare host
  // needs it filled beforehand, which ElasticsearchMetadata::GetSchema does on first use.
  if (!Host.empty()) return lang::Sprintf("%s://%s", Schema, Host);
  if (!Hosts.empty()) return lang::Sprintf("%s://%s", Schema, Hosts.front());
  throw lang::Panic(errors::Errorf("no endpoint was not found in config [%v] ", ID));
}

// With omitempty, a limit of 0 is left out of the JSON, so a limit never given and one set to 0
// look the same to a reader. The limits are integers in memory but keyword in the index, where
// range queries compare them as text: "1000" sorts before "200".
DESCRIBE_RECORD(TrafficControl, NO_BASES,
  (Enabled,              R"(json:"enabled,omitempty" config:"enabled")"),
  (MaxConnectionPerNode, R"(json:"max_connection_per_node,omitempty" config:"max_connection_per_node" elastic_mapping:"max_connection_per_node: { type: keyword }")"),
  (MaxWaitTimeInMs,      R"(json:"max_wait_time_in_ms,omitempty" config:"max_wait_time_in_ms" elastic_mapping:"max_wait_time_in_ms: { type: keyword }")"),
  (MaxBytesPerNode,      R"(json:"max_bytes_per_node,omitempty" config:"max_bytes_per_node" elastic_mapping:"max_bytes_per_node: { type: keyword }")"),
  (MaxQpsPerNode,        R"(json:"max_qps_per_node,omitempty" config:"max_qps_per_node" elastic_mapping:"max_qps_per_node: { type: keyword }")"));

// Both members may be dropped when empty, so a default record is written as {}.
DESCRIBE_RECORD(DiscoveryRefresh, NO_BASES,
  (Enabled,  R"(json:"enabled,omitempty" config:"enabled")"),
  (Interval, R"(json:"interval,omitempty" config:"interval")"));

// The member Modules is called module, in the singular, in JSON and configuration. Refresh carries
// omitempty yet still appears as {}, since a nested record does not count as empty.
DESCRIBE_RECORD(Discovery, NO_BASES,
  (Enabled, R"(json:"enabled,omitempty" config:"enabled")"),
  (Modules, R"(json:"module,omitempty" config:"module")"),
  (Refresh, R"(json:"refresh,omitempty" config:"refresh")"));

// There is no omitempty here: a task that is switched off is still written with enabled false and
// its interval, so a reader can tell it from a task that was not described.
DESCRIBE_RECORD(TaskConfig, NO_BASES,
  (Enabled,  R"(json:"enabled" config:"enabled")"),
  (Interval, R"(json:"interval" config:"interval")"));

// All four tasks are written once the record itself is. ElasticsearchConfig holds it as an
// optional, so the whole block is left out while it is unset.
DESCRIBE_RECORD(MonitorConfig, NO_BASES,
  (ClusterHealth, R"(json:"cluster_health" config:"cluster_health")"),
  (ClusterStats,  R"(json:"cluster_stats" config:"cluster_stats")"),
  (NodeStats,     R"(json:"node_stats" config:"node_stats")"),
  (IndexStats,    R"(json:"index_stats" config:"index_stats")"));

DESCRIBE_RECORD(MetadataConfig, NO_BASES,
  (HealthCheck,           R"(json:"health_check" config:"health_check")"),
  (ClusterSettingsCheck,  R"(json:"cluster_settings_check" config:"cluster_settings_check")"),
  (MetadataRefresh,       R"(json:"metadata_refresh" config:"metadata_refresh")"),
  (NodeAvailabilityCheck, R"(json:"node_availability_check" config:"node_availability_check")"));

// No member has a config tag, so reading from configuration falls back on the member's own name,
// as it does for the embedded base.
DESCRIBE_RECORD(GeoLocation, NO_BASES,
  (Provider, R"(json:"provider,omitempty" elastic_mapping:"provider: { type: keyword }")"),
  (Region,   R"(json:"region,omitempty" elastic_mapping:"region: { type: keyword }")"),
  (DC,       R"(json:"dc,omitempty" elastic_mapping:"dc: { type: keyword }")"),
  (Rack,     R"(json:"rack,omitempty" elastic_mapping:"rack: { type: keyword }")"));

// copy_to feeds the department and the name into the search_text field of the enclosing cluster
// document, so a text search also finds a cluster by its owner. The owner's ID stays out of that
// search.
DESCRIBE_RECORD(ClusterOwner, NO_BASES,
  (Department, R"(json:"department,omitempty" elastic_mapping:"department: { type: keyword, copy_to: search_text }")"),
  (Name,       R"(json:"name,omitempty" elastic_mapping:"name: { type: keyword, copy_to: search_text }")"),
  (ID,         R"(json:"id,omitempty" elastic_mapping:"id: { type: keyword }")"));

// Some keys differ from their members: TLSInsecureSkipVerify is skip_insecure_verify and
// GeoLocation is location. Changing a tag cuts the link to records already stored and to existing
// configuration, while renaming a member that has its tags does not. Hosts has no config tag and
// is still read from the key hosts. The analyzer suggest_text_search named for search_text must be
// defined in the index settings, or Elasticsearch rejects the mapping.
DESCRIBE_RECORD(ElasticsearchConfig, BASES(orm::ORMObjectBase),
  (Source,                        R"(json:"source,omitempty")"),
  (Name,                          R"(json:"name,omitempty" config:"name" elastic_mapping:"name: { type: keyword, fields: { text: { type: text } } }")"),
  (Description,                   R"(json:"description,omitempty" elastic_mapping:"description: { type: text }")"),
  (Reserved,                      R"(json:"reserved,omitempty" config:"reserved" elastic_mapping:"reserved: { type: boolean }")"),
  (Enabled,                       R"(json:"enabled,omitempty" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Monitored,                     R"(json:"monitored,omitempty" config:"monitored" elastic_mapping:"monitored: { type: boolean }")"),
  (MonitorConfigs,                R"(json:"monitor_configs,omitempty" config:"monitor_configs" elastic_mapping:"monitor_configs: { type: object }")"),
  (HttpProxy,                     R"(json:"http_proxy,omitempty" config:"http_proxy")"),
  (Endpoint,                      R"(json:"endpoint,omitempty" config:"endpoint" elastic_mapping:"endpoint: { type: keyword }")"),
  (Endpoints,                     R"(json:"endpoints,omitempty" config:"endpoints" elastic_mapping:"endpoints: { type: keyword }")"),
  (Version,                       R"(json:"version,omitempty" config:"version" elastic_mapping:"version: { type: keyword, copy_to: search_text }")"),
  (ClientMode,                    R"(json:"client_mode,omitempty" config:"client_mode")"),
  (RequestTimeout,                R"(json:"request_timeout,omitempty" config:"request_timeout")"),
  (RequestCompress,               R"(json:"request_compress,omitempty" config:"request_compress")"),
  (MetadataCacheEnabled,          R"(json:"metadata_cache_enabled,omitempty" config:"metadata_cache_enabled")"),
  (AllowAccessWhenMasterNotFound, R"(json:"allow_access_when_master_not_found,omitempty" config:"allow_access_when_master_not_found")"),
  (BasicAuth,                     R"(json:"basic_auth,omitempty" config:"basic_auth" elastic_mapping:"basic_auth: { type: object }")"),
  (Token,                         R"(json:"token,omitempty" config:"token" elastic_mapping:"token: { type: keyword }")"),
  (TrafficControl,                R"(json:"traffic_control,omitempty" config:"traffic_control" elastic_mapping:"traffic_control: { type: object }")"),
  (Discovery,                     R"(json:"discovery" config:"discovery")"),
  (TLSInsecureSkipVerify,         R"(json:"skip_insecure_verify,omitempty" config:"skip_insecure_verify" elastic_mapping:"skip_insecure_verify: { type: boolean }")"),
  (Order,                         R"(json:"order,omitempty" elastic_mapping:"order: { type: integer }")"),
  (Schema,                        R"(json:"schema,omitempty" elastic_mapping:"schema: { type: keyword }")"),
  (Host,                          R"(json:"host,omitempty" elastic_mapping:"host: { type: keyword, copy_to: search_text }")"),
  (Hosts,                         R"(json:"hosts,omitempty" elastic_mapping:"hosts: { type: keyword }")"),
  (GeoLocation,                   R"(json:"location,omitempty" elastic_mapping:"location: { type: object }")"),
  (Project,                       R"(json:"project,omitempty" elastic_mapping:"project: { type: keyword, copy_to: search_text }")"),
  (Owner,                         R"(json:"owner,omitempty" elastic_mapping:"owner: { type: object }")"),
  (Labels,                        R"(json:"labels,omitempty")"),
  (Tags,                          R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword, copy_to: search_text }")"),
  (SearchText,                    R"(json:"search_text,omitempty" elastic_mapping:"search_text: { type: text, index_prefixes: {}, index_phrases: true, analyzer: suggest_text_search }")"),
  (MaxCachedSize,                 R"(json:"max_cached_size,omitempty" elastic_mapping:"max_cached_size: { type: integer }")"),
  (MetadataConfigs,               R"(json:"metadata_configs,omitempty" config:"metadata_configs" elastic_mapping:"metadata_configs: { type: object }")"),
  (ClusterUUID,                   R"(json:"cluster_uuid,omitempty" elastic_mapping:"cluster_uuid: { type: keyword }")"),
  (RawName,                       R"(json:"raw_name,omitempty" elastic_mapping:"raw_name: { type: keyword }")"),
  (CredentialID,                  R"(json:"credential_id,omitempty" elastic_mapping:"credential_id: { type: keyword }")"),
  (AgentCredentialID,             R"(json:"agent_credential_id,omitempty" elastic_mapping:"agent_credential_id: { type: keyword }")"),
  (AgentBasicAuth,                R"(json:"agent_basic_auth,omitempty" config:"agent_basic_auth" elastic_mapping:"agent_basic_auth: { type: object }")"),
  (Distribution,                  R"(json:"distribution,omitempty" elastic_mapping:"distribution: { type: keyword }")"),
  (NoDefaultAuthForAgent,         R"(json:"no_default_auth_for_agent,omitempty" config:"no_default_auth_for_agent")"),
  (MetricCollectionMode,          R"(json:"metric_collection_mode,omitempty" elastic_mapping:"metric_collection_mode: { type: keyword }")"));

}  // namespace framework::core::elastic

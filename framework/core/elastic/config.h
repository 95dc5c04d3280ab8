// File: config.h
// ElasticsearchConfig: one cluster's connection and behaviour settings, read
// from the configuration section "elasticsearch" (one entry per cluster),
// decoded from records stored in the engine and written back as JSON. The
// index mapping of a stored copy comes from the `elastic_mapping` tags.
//
//   elastic::ElasticsearchConfig cfg;
//   cfg.Name = "prod";
//   cfg.Enabled = true;
//   cfg.Endpoint = "https://es.internal:9200";
//   std::string url = cfg.GetAnyEndpoint();   // throws lang::Panic without any endpoint
//
// Every member is left out of JSON when empty, except Discovery. The
// embedded ORMObjectBase is flat in JSON but read from its own sub-section
// "ormobjectbase" in configuration, as an untagged member is: a cluster's
// identifier comes from its name at registration. Token and the passwords
// are SecretStrings: JSON and %v show only their display part.
//
// A configuration is a plain value; a registered one is shared by the
// registry and metadata (registry.h), which fill a few members on first use
// (metadata.h says which and how).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/object_base.h"
#include "framework/lib/cfgtree/hooks.h"
#include "framework/lib/cfgtree/secret_string.h"

namespace framework::core::elastic {

namespace lang = framework::core::lang;
using SecretString = framework::lib::cfgtree::SecretString;
using BasicAuth = framework::core::config::BasicAuth;

struct TrafficControl {
  bool Enabled = false;
  int64_t MaxConnectionPerNode = 0;  // 0 or less: 10000 connections per host
  int64_t MaxWaitTimeInMs = 0;       // 0 or less: 10000, written back on first use
  int64_t MaxBytesPerNode = 0;       // bytes a second for the cluster; 0 or less: no limit
  int64_t MaxQpsPerNode = 0;         // requests a second for the cluster; 0 or less: no limit
};
DESCRIBE_RECORD(TrafficControl, NO_BASES,
  (Enabled,              R"(json:"enabled,omitempty" config:"enabled")"),
  (MaxConnectionPerNode, R"(json:"max_connection_per_node,omitempty" config:"max_connection_per_node" elastic_mapping:"max_connection_per_node: { type: keyword }")"),
  (MaxWaitTimeInMs,      R"(json:"max_wait_time_in_ms,omitempty" config:"max_wait_time_in_ms" elastic_mapping:"max_wait_time_in_ms: { type: keyword }")"),
  (MaxBytesPerNode,      R"(json:"max_bytes_per_node,omitempty" config:"max_bytes_per_node" elastic_mapping:"max_bytes_per_node: { type: keyword }")"),
  (MaxQpsPerNode,        R"(json:"max_qps_per_node,omitempty" config:"max_qps_per_node" elastic_mapping:"max_qps_per_node: { type: keyword }")"));

struct DiscoveryRefresh {
  bool Enabled = false;
  std::string Interval;
};
DESCRIBE_RECORD(DiscoveryRefresh, NO_BASES,
  (Enabled,  R"(json:"enabled,omitempty" config:"enabled")"),
  (Interval, R"(json:"interval,omitempty" config:"interval")"));

struct Discovery {
  bool Enabled = false;  // host choice may fall back to the nodes' publish addresses
  std::vector<std::string> Modules;
  DiscoveryRefresh Refresh;
};
DESCRIBE_RECORD(Discovery, NO_BASES,
  (Enabled, R"(json:"enabled,omitempty" config:"enabled")"),
  (Modules, R"(json:"module,omitempty" config:"module")"),
  (Refresh, R"(json:"refresh,omitempty" config:"refresh")"));

struct TaskConfig {
  bool Enabled = false;
  std::string Interval;  // a duration text such as "10s"
};
DESCRIBE_RECORD(TaskConfig, NO_BASES,
  (Enabled,  R"(json:"enabled" config:"enabled")"),
  (Interval, R"(json:"interval" config:"interval")"));

struct MonitorConfig {
  TaskConfig ClusterHealth;
  TaskConfig ClusterStats;
  TaskConfig NodeStats;
  TaskConfig IndexStats;
};
DESCRIBE_RECORD(MonitorConfig, NO_BASES,
  (ClusterHealth, R"(json:"cluster_health" config:"cluster_health")"),
  (ClusterStats,  R"(json:"cluster_stats" config:"cluster_stats")"),
  (NodeStats,     R"(json:"node_stats" config:"node_stats")"),
  (IndexStats,    R"(json:"index_stats" config:"index_stats")"));

struct MetadataConfig {
  TaskConfig HealthCheck;
  TaskConfig ClusterSettingsCheck;
  TaskConfig MetadataRefresh;
  TaskConfig NodeAvailabilityCheck;
};
DESCRIBE_RECORD(MetadataConfig, NO_BASES,
  (HealthCheck,           R"(json:"health_check" config:"health_check")"),
  (ClusterSettingsCheck,  R"(json:"cluster_settings_check" config:"cluster_settings_check")"),
  (MetadataRefresh,       R"(json:"metadata_refresh" config:"metadata_refresh")"),
  (NodeAvailabilityCheck, R"(json:"node_availability_check" config:"node_availability_check")"));

struct GeoLocation {
  std::string Provider;
  std::string Region;
  std::string DC;
  std::string Rack;
};
DESCRIBE_RECORD(GeoLocation, NO_BASES,
  (Provider, R"(json:"provider,omitempty" elastic_mapping:"provider: { type: keyword }")"),
  (Region,   R"(json:"region,omitempty" elastic_mapping:"region: { type: keyword }")"),
  (DC,       R"(json:"dc,omitempty" elastic_mapping:"dc: { type: keyword }")"),
  (Rack,     R"(json:"rack,omitempty" elastic_mapping:"rack: { type: keyword }")"));

struct ClusterOwner {
  std::string Department;
  std::string Name;
  std::string ID;
};
DESCRIBE_RECORD(ClusterOwner, NO_BASES,
  (Department, R"(json:"department,omitempty" elastic_mapping:"department: { type: keyword, copy_to: search_text }")"),
  (Name,       R"(json:"name,omitempty" elastic_mapping:"name: { type: keyword, copy_to: search_text }")"),
  (ID,         R"(json:"id,omitempty" elastic_mapping:"id: { type: keyword }")"));

struct ElasticsearchConfig : orm::ORMObjectBase {
  std::string Source;  // "file" or "elastic": where subsystem 7 read it
  std::string Name;
  std::string Description;
  bool Reserved = false;
  bool Enabled = false;
  bool Monitored = false;
  std::optional<MonitorConfig> MonitorConfigs;
  std::string HttpProxy;
  std::string Endpoint;
  std::vector<std::string> Endpoints;
  std::string Version;  // "" or "auto": probed
  std::string ClientMode;
  int64_t RequestTimeout = 0;  // seconds
  bool RequestCompress = false;
  bool MetadataCacheEnabled = false;
  bool AllowAccessWhenMasterNotFound = false;
  std::optional<elastic::BasicAuth> BasicAuth;
  SecretString Token;
  std::optional<elastic::TrafficControl> TrafficControl;
  elastic::Discovery Discovery;
  bool TLSInsecureSkipVerify = false;
  int64_t Order = 0;
  std::string Schema;  // "http" or "https"; derived when empty
  std::string Host;
  std::vector<std::string> Hosts;
  std::optional<elastic::GeoLocation> GeoLocation;
  std::string Project;
  std::vector<ClusterOwner> Owner;
  lang::Map Labels;
  std::vector<std::string> Tags;
  std::string SearchText;
  int64_t MaxCachedSize = 0;
  std::optional<MetadataConfig> MetadataConfigs;
  std::string ClusterUUID;
  std::string RawName;
  std::string CredentialID;
  std::string AgentCredentialID;
  std::optional<elastic::BasicAuth> AgentBasicAuth;
  std::string Distribution;  // "elasticsearch", "opensearch" or "lorvane"
  bool NoDefaultAuthForAgent = false;
  std::string MetricCollectionMode;

  // ORMObjectBase comes from the sub-section "ormobjectbase".
  static constexpr bool kConfigEmbeddedAsSections = true;

  // -1 for an empty Version; else the integer before its first ".".
  // Throws lang::Panic with the parser's error when that is no integer.
  int ParseMajorVersion() const;
  // Endpoint, else the first of Endpoints, else Schema "://" Host, else
  // Schema "://" the first of Hosts. Throws lang::Panic
  // "no endpoint was not found in config [%v] " (the identifier) without any.
  std::string GetAnyEndpoint() const;
};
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
CONFIG_TYPE(ElasticsearchConfig);

}  // namespace framework::core::elastic

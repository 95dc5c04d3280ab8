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
DECLARE_RECORD(TrafficControl);

struct DiscoveryRefresh {
  bool Enabled = false;
  std::string Interval;
};
DECLARE_RECORD(DiscoveryRefresh);

struct Discovery {
  bool Enabled = false;  // host choice may fall back to the nodes' publish addresses
  std::vector<std::string> Modules;
  DiscoveryRefresh Refresh;
};
DECLARE_RECORD(Discovery);

struct TaskConfig {
  bool Enabled = false;
  std::string Interval;  // a duration text such as "10s"
};
DECLARE_RECORD(TaskConfig);

struct MonitorConfig {
  TaskConfig ClusterHealth;
  TaskConfig ClusterStats;
  TaskConfig NodeStats;
  TaskConfig IndexStats;
};
DECLARE_RECORD(MonitorConfig);

struct MetadataConfig {
  TaskConfig HealthCheck;
  TaskConfig ClusterSettingsCheck;
  TaskConfig MetadataRefresh;
  TaskConfig NodeAvailabilityCheck;
};
DECLARE_RECORD(MetadataConfig);

struct GeoLocation {
  std::string Provider;
  std::string Region;
  std::string DC;
  std::string Rack;
};
DECLARE_RECORD(GeoLocation);

struct ClusterOwner {
  std::string Department;
  std::string Name;
  std::string ID;
};
DECLARE_RECORD(ClusterOwner);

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
DECLARE_RECORD(ElasticsearchConfig);
CONFIG_TYPE(ElasticsearchConfig);

}  // namespace framework::core::elastic

/*
 * Ties the fields of the two settings records to their key names, with the same key for JSON and
 * for the config reader. The tables carry names alone; the defaults come from the member
 * initialisers of the structs, so a changed default needs no edit here, while a new field needs a
 * row.
 */
#include "framework/modules/elastic/module_config.h"

namespace framework::modules::elastic {

DESCRIBE_RECORD(CheckConfig, NO_BASES,
  (Enabled,  R"(json:"enabled" config:"enabled")"),
  (Interval, R"(json:"interval" config:"interval")"));

// Three keys differ from their field names: ORMConfig is read from "orm", StoreConfig from "store"
// and NodeAvailabilityCheck from "availability_check".
DESCRIBE_RECORD(ModuleConfig, NO_BASES,
  (Elasticsearch,                     R"(json:"elasticsearch" config:"elasticsearch")"),
  (RemoteConfigs,                     R"(json:"remote_configs" config:"remote_configs")"),
  (ORMConfig,                         R"(json:"orm" config:"orm")"),
  (StoreConfig,                       R"(json:"store" config:"store")"),
  (HealthCheck,                       R"(json:"health_check" config:"health_check")"),
  (NodeAvailabilityCheck,             R"(json:"availability_check" config:"availability_check")"),
  (MetadataRefresh,                   R"(json:"metadata_refresh" config:"metadata_refresh")"),
  (ClusterSettingsCheck,              R"(json:"cluster_settings_check" config:"cluster_settings_check")"),
  (ClientTimeout,                     R"(json:"client_timeout" config:"client_timeout")"),
  (DeadNodeAvailabilityCheckInterval, R"(json:"dead_node_availability_check_interval" config:"dead_node_availability_check_interval")"),
  (SkipInitMetadataOnStart,           R"(json:"skip_init_metadata_on_start" config:"skip_init_metadata_on_start")"));

}  // namespace framework::modules::elastic

// File: module_config.h
// The settings of the module "elasticsearch", section "elastic". Every key is
// optional; an absent key keeps the default written here.
#pragma once

#include <string>

#include "framework/core/lang/record.h"
#include "framework/modules/elastic/elastic_store.h"
#include "framework/modules/elastic/orm/orm_config.h"

namespace framework::modules::elastic {

// One periodic task's switch and interval (a duration text).
struct CheckConfig {
  bool Enabled = true;
  std::string Interval = "10s";
};
DECLARE_RECORD(CheckConfig);

struct ModuleConfig {
  std::string Elasticsearch;  // the system cluster's identifier
  bool RemoteConfigs = false;
  orm::ORMConfig ORMConfig;
  ::framework::modules::elastic::StoreConfig StoreConfig;
  CheckConfig HealthCheck;
  CheckConfig NodeAvailabilityCheck;
  CheckConfig MetadataRefresh{true, "30s"};
  CheckConfig ClusterSettingsCheck{false, "20s"};
  std::string ClientTimeout = "60s";  // accepted; nothing reads it
  std::string DeadNodeAvailabilityCheckInterval;  // empty: one hour
  bool SkipInitMetadataOnStart = false;
};
DECLARE_RECORD(ModuleConfig);

}  // namespace framework::modules::elastic

// File: config.h
// The settings of the Milvus connector ("milvus"), read from a datasource's
// `connector.config`:
//
//   address: "http://127.0.0.1:19530"   # REST endpoint; "host:port" means http
//   username: "root"
//   password: "Milvus"                  # secret: never logged
//   db_name: ""                         # the server's default database
//   collection: "articles"
//   output_fields: ["title", "body"]    # empty: every non-vector field
//   filter: "status == 1"               # every query must also satisfy it
//   page_size: 1000                     # 0 means 1000, at most 10000
//   incremental: {enabled: true, property: ts, property_type: int, tie_breaker: id}
//   field_mapping: {enabled: true, mapping: {title: title}}
//
// A plain configuration record; nothing here talks to a server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "plugins/connectors/common/incremental_config.h"
#include "plugins/connectors/common/mapping.h"

namespace plugins::connectors::milvus {

namespace lang = framework::core::lang;
namespace common = plugins::connectors::common;

inline constexpr uint64_t kDefaultPageSize = 1000;
inline constexpr uint64_t kMaxPageSize = 10000;

struct Config {
  std::string Address;
  std::string Username;
  framework::core::config::SecretString Password;
  std::string DBName;
  std::string Collection;
  std::vector<std::string> OutputFields;
  std::string Filter;
  uint64_t PageSize = 0;
  common::IncrementalConfig Incremental;
  common::FieldMapping FieldMapping;

  // The first failing check: blank address or collection, the incremental
  // settings, a page size above 10000. A page size of 0 becomes 1000.
  lang::error Validate();
  bool IsIncrementalEnabled() const { return Incremental.IsEnabled(); }
  // 1000 when 0, at most 10000.
  uint64_t GetPageSize() const;
  // For the start log line; the password is not part of it.
  std::string String() const;
};
DECLARE_RECORD(Config);

}  // namespace plugins::connectors::milvus

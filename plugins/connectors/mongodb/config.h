// File: config.h
// The settings of the MongoDB connector ("mongodb"), read from a
// datasource's `connector.config`:
//
//   connection_uri: "mongodb://127.0.0.1:27017"   # secret: logged masked
//   database: "shop"
//   collection: "orders"
//   query: '{"status": "open"}'                  # extended JSON, optional
//   sort: '{"created": -1}'                       # full scans only
//   page_size: 500                                # 0 means 500, at most 10000
//   incremental: {enabled: true, property: updated_at, property_type: datetime, tie_breaker: _id}
//   field_mapping: {enabled: true, mapping: {id: _id, title: name}}
//
// A plain configuration record; nothing here talks to a server.
#pragma once

#include <cstdint>
#include <string>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "plugins/connectors/common/incremental_config.h"
#include "plugins/connectors/common/mapping.h"

namespace plugins::connectors::mongodb {

namespace lang = framework::core::lang;
namespace common = plugins::connectors::common;

inline constexpr uint64_t kDefaultPageSize = 500;
inline constexpr uint64_t kMaxPageSize = 10000;

struct Config {
  framework::core::config::SecretString ConnectionURI;
  std::string Database;
  std::string Collection;
  std::string Query;
  std::string Sort;
  bool Pagination = false;
  uint64_t PageSize = 0;
  common::IncrementalConfig Incremental;
  common::FieldMapping FieldMapping;

  // The first failing check: required texts, the incremental settings, and
  // with pagination a page size above 10000. A page size of 0 becomes 500.
  lang::error Validate();
  bool IsIncrementalEnabled() const { return Incremental.IsEnabled(); }
  // The configured property type, "string" when empty.
  std::string GetPropertyType() const { return Incremental.GetPropertyType(); }
  // 500 when 0, at most 10000.
  uint64_t GetPageSize() const;
  // For the start log line; the connection URI is not part of it.
  std::string String() const;
};
DECLARE_RECORD(Config);

// The connection URI with its password replaced by "***" (user names and
// hosts stay readable), for log lines and error texts.
std::string MaskConnectionURI(std::string_view uri);
// The password as written in the URI (percent-encoded); empty when none.
std::string ConnectionURIPassword(std::string_view uri);

}  // namespace plugins::connectors::mongodb

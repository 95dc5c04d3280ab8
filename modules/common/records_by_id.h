// File: records_by_id.h
// Records of one type read by a list of identifiers straight from the
// engine: no ORM hooks run, so no owner, sharing or tenant rule applies, and
// disabled records come back too. The lookups of datasources and MCP
// servers by identifier use it.
//
//   auto found = RecordsByID<core::MCPServer>({"a", "b"});   // engine order
//
// Any thread.
#pragma once

#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/legacy_query.h"

namespace modules::common {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;

// The most hits one search can reach (from + size) in the engine.
inline constexpr int kResultWindow = 10000;

// The raw query {"query":{"bool":{"filter":{"bool":{"must":[{"terms":{"id":[ids]}}]}}}},"size":N}
// asking for one hit per identifier (at most kResultWindow), so that no
// requested record is cut off by a default page size.
orm::Query QueryByIDs(const std::vector<std::string>& ids);

// The records in the engine's order; a hit without `id` gets the hit's
// identifier. An empty list gives none without asking the engine.
// Identifiers that match nothing are absent. The search error, with no
// records.
template <class T>
lang::Result<std::vector<T>> RecordsByID(const std::vector<std::string>& ids) {
  std::vector<T> records;
  if (ids.empty()) return records;
  auto result = orm::SearchWithJSONMapper(&records, QueryByIDs(ids));
  if (!result) return lang::Fail(result.error());
  return records;
}

}  // namespace modules::common

/*
 * Builds the raw query for RecordsByID by passing a body that holds only a size through
 * RewriteQueryWithFilter.
 */
#include "modules/common/records_by_id.h"

#include <algorithm>

#include "framework/core/lang/value.h"
#include "modules/common/query_filter.h"

namespace modules::common {

orm::Query QueryByIDs(const std::vector<std::string>& ids) {
  lang::List values;
  values.reserve(ids.size());
  for (const std::string& id : ids) values.emplace_back(id);
  lang::Value terms(lang::Map{{"terms", lang::Value(lang::Map{{"id", lang::Value::TypedList(std::move(values), lang::Kind::String)}})}});
  // Two identifiers ask for 2 hits and 20000 for 10000; the lower bound turns an empty list's 0
  // into 1.
  const size_t size = std::max<size_t>(1, std::min(ids.size(), static_cast<size_t>(kResultWindow)));
  orm::Query q;
  // The rewrite of a plain object cannot fail.
  q.RawQuery = *RewriteQueryWithFilter("{\"size\":" + std::to_string(size) + "}", terms);
  return q;
}

}  // namespace modules::common

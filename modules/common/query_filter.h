// File: query_filter.h
// RewriteQueryWithFilter: a search-engine query body with one more filter.
//
//   RewriteQueryWithFilter(R"({"query":{"match":{"a":1}},"size":3})", filter);
//   // {"query":{"bool":{"filter":{"bool":{"must":[filter]}},"must":[{"match":{"a":1}}]}},"size":3}
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace modules::common {

namespace lang = framework::core::lang;

// The query object (empty bytes: {}) whose "query" becomes a bool query
// filtered by {"bool":{"must":[filter]}}, keeping an object query under
// "must" (a "query" that is not an object is dropped). Other members pass
// through. The decoder's error when the bytes are not a JSON object.
lang::Result<std::string> RewriteQueryWithFilter(std::string_view query, const lang::Value& filter);

}  // namespace modules::common

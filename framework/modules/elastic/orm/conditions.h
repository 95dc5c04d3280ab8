// File: conditions.h
// The engine query of one condition of the facade's older search form
// (orm::Cond: field, query type, bool type, value), as the legacy searches
// send it.
//
//   getQuery(*orm::Eq("name", "x"));   // {"match":{"name":"x"}}
//
// Pure; any thread may call it.
#pragma once

#include "framework/core/orm/legacy_query.h"
#include "framework/core/util/mapstr.h"

namespace framework::modules::elastic::orm {

namespace util = ::framework::core::util;
namespace orm = ::framework::core::orm;

// By query type: "gt", "gte", "lt", "lte" (range), "match", "terms" (a
// list), "string_terms" (a list of strings; empty ones dropped), "prefix" and
// "query_string" (a string). Another type throws lang::Panic "invalid query:
// %s" (the condition); a value of the wrong kind throws the getter's panic.
util::MapStr getQuery(const orm::Cond& cond);

}  // namespace framework::modules::elastic::orm

// File: alias_records.h
// The engine's alias answer as the adapters decode it: index name to
// AliasesResponse, each holding its aliases by name.
//
//   std::map<std::string, AliasesResponse> byIndex;
//   if (lang::error err = lang::json::Decode(body, byIndex)) ...
#pragma once

#include <map>
#include <string>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace lang = ::framework::core::lang;

// One alias of one index.
struct AliasEntry {
  bool IsWriteIndex = false;
  bool IsHiddenIndex = false;
  std::string IndexRouting;
  std::string SearchRouting;
  lang::Value Filter;
};
DESCRIBE_RECORD(AliasEntry, NO_BASES,
  (IsWriteIndex,  R"(json:"is_write_index,omitempty")"),
  (IsHiddenIndex, R"(json:"is_hidden,omitempty")"),
  (IndexRouting,  R"(json:"index_routing,omitempty")"),
  (SearchRouting, R"(json:"search_routing,omitempty")"),
  (Filter,        R"(json:"filter,omitempty")"));

struct AliasesResponse {
  std::map<std::string, AliasEntry> Aliases;
};
DESCRIBE_RECORD(AliasesResponse, NO_BASES, (Aliases, R"(json:"aliases,omitempty")"));

}  // namespace framework::modules::elastic::adapter::elasticsearch

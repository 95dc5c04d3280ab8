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
DECLARE_RECORD(AliasEntry);

struct AliasesResponse {
  std::map<std::string, AliasEntry> Aliases;
};
DECLARE_RECORD(AliasesResponse);

}  // namespace framework::modules::elastic::adapter::elasticsearch

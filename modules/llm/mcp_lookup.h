// File: mcp_lookup.h
// The MCP servers an assistant names, loaded by identifier.
//
//   auto servers = GetMCPServersByID(assistant.MCPServers.GetIDs());
//
// Any thread.
#pragma once

#include <string>
#include <vector>

#include "core/model_provider.h"
#include "framework/core/lang/error.h"

namespace modules::llm {

namespace lang = framework::core::lang;

// The servers of those identifiers in the engine's order, read without
// access, sharing or tenant rules; disabled servers are returned too. One
// hit is asked for per identifier. Identifiers that match nothing are
// absent. The search error unchanged, with no records.
lang::Result<std::vector<core::MCPServer>> GetMCPServersByID(const std::vector<std::string>& ids);

}  // namespace modules::llm

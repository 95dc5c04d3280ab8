/*
 * Passes the identifiers on to the shared record loader, fixed to MCP servers.
 */
#include "modules/llm/mcp_lookup.h"

#include "modules/common/records_by_id.h"

namespace modules::llm {

lang::Result<std::vector<core::MCPServer>> GetMCPServersByID(const std::vector<std::string>& ids) {
  return common::RecordsByID<core::MCPServer>(ids);
}

}  // namespace modules::llm

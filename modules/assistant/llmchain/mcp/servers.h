// File: servers.h
// Builds the MCP client of one stored MCP server record by its "type", so
// the tool agent can open every server an assistant names:
//
//   for (const core::MCPServer& s : servers) {
//     if (!s.Enabled) continue;
//     auto client = mcp::NewClientForServer(replyCtx, s);
//     if (!client) { if (debug) LOG_ERROR(client.error()); continue; }
//     clients.push_back(*client);      // closed when the agent's call ends
//     auto adapter = mcp::MCPAdapter::New(*client);
//     ...
//   }
#pragma once

#include <memory>

#include "core/model_provider.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "modules/assistant/llmchain/mcp/client.h"

namespace modules::assistant::llmchain::mcp {

// How long an SSE server has to name its endpoint.
inline constexpr lang::Duration kStartTimeout = lang::Duration::Seconds(30);

// The record's "config" is encoded to JSON and decoded into the settings of
// its type, then:
// - "stdio": a stdio client for command, args and one "%v=%v" text per env
//   entry, started with `replyCtx` (the child's group ends with it);
// - "sse": an SSE client for the URL, started on a context of its own that
//   no request cancels (it lives until Close); the wait for its endpoint
//   is bounded by kStartTimeout;
// - "streamable_http": the URL must be absolute; a streamable-HTTP client,
//   which needs no start.
// The client is returned started; on a failure nothing is left running.
// Errors: "convert from json fail: %v", "NewStdioMCPClient fail: %v",
// "NewSSEMCPClient fail: %v", "NewStreamableHttpClient fail: %v",
// "start client fail: %v", "invalid url: %v", "invalid type: %v".
lang::Result<std::shared_ptr<Client>> NewClientForServer(const lang::Context& replyCtx, const core::MCPServer& server);

}  // namespace modules::assistant::llmchain::mcp

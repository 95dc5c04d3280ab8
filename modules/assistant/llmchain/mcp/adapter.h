// File: adapter.h
// MCPAdapter: turns one connected MCP client into agent tools. New performs
// the initialisation handshake; Tools lists the server's tools (the first
// page only) and wraps each as a quillmesh Tool whose Call sends
// "tools/call" and answers the first text item of the result.
//
//   auto client = mcp::NewClientForServer(replyCtx, server);   // servers.h
//   auto adapter = mcp::MCPAdapter::New(*client);
//   if (!adapter) ...                    // "initialize: ..."
//   auto tools = adapter->Tools();       // "list tools: ..."
//   ... (*client)->Close();              // the caller owns the client
//
// The adapter owns nothing but a handle to the client; its tools keep the
// client alive but fail once the caller has closed it. Any thread.
#pragma once

#include <memory>
#include <string>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "modules/assistant/llmchain/mcp/client.h"
#include "quillmesh/tools/tool.h"

namespace modules::assistant::llmchain::mcp {

// The limit of the handshake, of the listing and of each tool call.
inline constexpr lang::Duration kCallTimeout = lang::Duration::Seconds(30);

class MCPAdapter {
 public:
  // Sends "initialize" (protocol "2025-06-18", client "quillmesh-mcp-adapter"
  // "1.0.0", no capabilities) within `timeout`; fails with "initialize: %w".
  // Logs the server's name and version at level debug.
  static lang::Result<MCPAdapter> New(std::shared_ptr<Client> client, lang::Duration timeout = kCallTimeout);

  // The server's tools in its order, from "tools/list" without a cursor
  // within `timeout` on a context of its own; fails with "list tools: %w".
  lang::Result<quillmesh::tools::Tools> Tools() const;

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  MCPAdapter(std::shared_ptr<Client> client, lang::Duration timeout)
      : client_(std::move(client)), timeout_(timeout) {}
  std::shared_ptr<Client> client_;
  lang::Duration timeout_;
};

// One MCP tool as a quillmesh Tool. `properties` is the "properties" member
// of the tool's input schema (null when it has none); its JSON is shown in
// the description after "\n The input schema is: ". Fails with
// "marshal input schema: %w".
//
// Call decodes its input as a JSON object (else "unmarshal input: %w",
// without calling the server), sends "tools/call" within `timeout` of the
// caller's context (a failure: "call the tool: %w") and answers the first
// content item's text. A result with no content fails with "the tool
// answered no content", one whose first item is not text with "the tool
// answered %q content, not text" (its type).
lang::Result<std::shared_ptr<quillmesh::tools::Tool>> newQuillmeshTool(std::string name, std::string description,
                                                                        const lang::Value& properties,
                                                                        std::shared_ptr<Client> client,
                                                                        lang::Duration timeout = kCallTimeout);

}  // namespace modules::assistant::llmchain::mcp

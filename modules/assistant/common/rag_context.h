// File: rag_context.h
// RAGContext: the working record of one reply that every step reads and
// fills (the request's switches and filters narrowed to what the assistant
// allows, the session, the assistant, the history, the intent, the picked
// documents and the values of the answer prompt), with QueryIntent, the
// parsed intent of a query.
//
//   auto rag = NewRagContext(req, assistant, sessionID);    // never fails
//   core::ModelConfig model = rag->MustGetAnsweringModel();  // Panic when none
//
// A RAGContext belongs to its reply's thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/assistant.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/lib/httpserver/request.h"
#include "quillmesh/schema/memory.h"

namespace modules::assistant::common {

namespace lang = framework::core::lang;
namespace httpserver = framework::lib::httpserver;

// The header that names the calling integration.
inline constexpr std::string_view kIntegrationIDHeader = "APP-INTEGRATION-ID";

struct QueryIntent {
  std::string Category;
  std::string Intent;
  std::vector<std::string> Query;
  std::vector<std::string> Keyword;
  std::vector<std::string> Suggestion;
  bool NeedPlanTasks = false;
  bool NeedCallTools = false;
  bool NeedNetworkSearch = false;
};
DECLARE_RECORD(QueryIntent);

struct RAGContext {
  bool SearchDB = false;
  bool DeepThink = false;
  bool MCP = false;
  int From = 0;
  int Size = 10;
  std::vector<std::string> MCPServers;
  std::string Datasource;  // comma-separated identifiers; empty: unrestricted
  std::string Category;
  std::string Tags;
  std::string Subcategory;
  std::string RichCategory;
  std::string IntegrationID;
  std::string SessionID;
  std::string SourceDocsSummaryBlock;
  std::shared_ptr<quillmesh::schema::ChatMessageHistory> ChatHistory;
  std::optional<common::QueryIntent> QueryIntent;
  std::vector<std::string> PickedDocIDS;
  // Shared with the assistant cache: read only.
  std::shared_ptr<const core::Assistant> AssistantCfg;
  std::map<std::string, lang::Value> InputValues;

  // The assistant's answering model with the provider and name resolved
  // (its own when both are named, else the settings' default answering
  // model, else the default language model); the rest of the configuration
  // unchanged. Throws lang::Panic "invalid AssistantCfg" without an
  // assistant and "assistant [%s] has no answering model configured and no
  // default in settings" when nothing resolves.
  core::ModelConfig MustGetAnsweringModel() const;
};

// The context of a reply to `r` (query parameters "search",
// "deep_thinking", "mcp", "from", "size", "mcp_servers", "datasource",
// "category", "tags", "subcategory", "rich_category" and the integration
// header), with the datasources and MCP servers narrowed to those the
// assistant lists. Never fails.
lang::Result<std::shared_ptr<RAGContext>> NewRagContext(const httpserver::Request& r,
                                                        std::shared_ptr<const core::Assistant> assistant,
                                                        std::string sessionID);

namespace internal {
// The request's identifiers that are also in `allowed`, in `allowed`'s order.
std::vector<std::string> Intersect(const std::vector<std::string>& allowed, const std::vector<std::string>& requested);
}  // namespace internal

}  // namespace modules::assistant::common

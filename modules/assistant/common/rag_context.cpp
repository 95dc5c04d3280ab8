/*
 * Builds the working record of a reply from the request's query parameters, the integration
 * header, the session and the assistant. NewRagContext first copies the raw request values and
 * only then applies the assistant's lists, using the comma and intersection helpers. It also maps
 * the fields of QueryIntent to their JSON keys.
 */
#include "modules/assistant/common/rag_context.h"

#include <algorithm>

#include "framework/core/api/readers.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/strings.h"

namespace modules::assistant::common {

namespace api = framework::core::api;

DESCRIBE_RECORD(QueryIntent, NO_BASES,
  (Category,          R"(json:"category")"),
  (Intent,            R"(json:"intent")"),
  (Query,             R"(json:"query")"),
  (Keyword,           R"(json:"keyword")"),
  (Suggestion,        R"(json:"suggestion")"),
  (NeedPlanTasks,     R"(json:"need_plan_tasks")"),
  (NeedCallTools,     R"(json:"need_call_tools")"),
  (NeedNetworkSearch, R"(json:"need_network_search")"));

namespace {

// Keeps empty pieces and does not trim: "a,,b" gives "a", "" and "b", and "a, b" gives "a" and "
// b", which would not match an identifier "b". Empty text gives one empty string, not an empty
// list.
std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::string JoinComma(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ',';
    out += list[i];
  }
  return out;
}

}  // namespace

namespace internal {
std::vector<std::string> Intersect(const std::vector<std::string>& allowed, const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  // Walking `allowed` sets the order and drops repeats in the request: allowed a, b, c with
  // requested c, a, c gives a, c.
  for (const std::string& id : allowed) {
    if (std::find(requested.begin(), requested.end(), id) != requested.end()) out.push_back(id);
  }
  return out;
}
}  // namespace internal

lang::Result<std::shared_ptr<RAGContext>> NewRagContext(const httpserver::Request& r,
                                                        std::shared_ptr<const core::Assistant> assistant,
                                                        std::string sessionID) {
  auto rag = std::make_shared<RAGContext>();
  rag->SearchDB = api::GetBoolOrDefault(r, "search", false);
  rag->DeepThink = api::GetBoolOrDefault(r, "deep_thinking", false);
  rag->MCP = api::GetBoolOrDefault(r, "mcp", false);
  rag->From = api::GetIntOrDefault(r, "from", 0);
  rag->Size = api::GetIntOrDefault(r, "size", 10);
  const std::string servers = api::GetParameter(r, "mcp_servers");
  // The check keeps the list empty when the parameter is absent, since splitting empty text would
  // yield one empty name and make the list look filled.
  if (!servers.empty()) rag->MCPServers = SplitComma(servers);
  rag->Datasource = api::GetParameter(r, "datasource");
  rag->Category = api::GetParameter(r, "category");
  rag->Tags = api::GetParameter(r, "tags");
  rag->Subcategory = api::GetParameter(r, "subcategory");
  rag->RichCategory = api::GetParameter(r, "rich_category");
  rag->IntegrationID = r.Header.Get(kIntegrationIDHeader);
  rag->SessionID = std::move(sessionID);
  rag->AssistantCfg = std::move(assistant);

  // Read from the member because the `assistant` parameter has just been moved from. It may be
  // null, so each use below tests it first.
  const core::Assistant* a = rag->AssistantCfg.get();
  if (a != nullptr && a->Datasource.Enabled && !rag->Datasource.empty() && !a->Datasource.GetIDs().empty()) {
    rag->Datasource = JoinComma(internal::Intersect(a->Datasource.GetIDs(), SplitComma(rag->Datasource)));
  }

  if (a != nullptr) {
    LOG_TRACE(a->MCPServers.Enabled, a->MCPServers.GetIDs(), ",", rag->MCPServers);
  }
  // Requested servers survive only if the "mcp" switch is on, the assistant has servers enabled,
  // and both lists have entries. In every other case the list is cleared, so mcp_servers=a without
  // mcp=true leaves none. The MCP switch itself is not changed here.
  if (rag->MCP && a != nullptr && a->MCPServers.Enabled && !rag->MCPServers.empty() &&
      !a->MCPServers.GetIDs().empty()) {
    rag->MCPServers = internal::Intersect(a->MCPServers.GetIDs(), rag->MCPServers);
  } else {
    rag->MCPServers.clear();
  }
  return rag;
}

}  // namespace modules::assistant::common

// File: tavily_search_tool.h
// TavilySearchTool: one web search through the Tavily search API, answered
// as "[Result n]" blocks (title, URL, content) joined by "\n---\n", the
// layout deep research's search step parses back.
//
//   TavilySearchTool tool{key, 5};
//   tool.BaseURL = host;               // settings or a stand-in
//   auto text = tool.Call(ctx, "solid-state batteries");
//
// Keeps no mutable state; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quillmesh/httputil/http.h"
#include "quillmesh/tools/tool.h"

namespace modules::assistant::tools {

namespace lang = framework::core::lang;

inline constexpr std::string_view kTavilyDefaultBaseURL = "https://api.tavily.com";

class TavilySearchTool final : public quillmesh::tools::Tool {
 public:
  TavilySearchTool() = default;
  TavilySearchTool(std::string apiKey, int maxResults) : APIKey(std::move(apiKey)), MaxResults(maxResults) {}

  // POST BaseURL + "/search". The search is bound by `ctx` and by a limit of
  // its own of 30 seconds, so a stalled service cannot hold a reply.
  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view query) override;
  std::string Description() const override;
  std::string Name() const override { return "tavily_search"; }

  std::string APIKey;  // never logged
  int MaxResults = 0;  // 5 when not positive
  std::string BaseURL = std::string(kTavilyDefaultBaseURL);
  std::shared_ptr<quillmesh::httputil::Doer> httpClient;  // null: the toolkit's default client
};

}  // namespace modules::assistant::tools

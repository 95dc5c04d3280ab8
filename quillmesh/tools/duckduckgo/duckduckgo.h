// File: duckduckgo.h
// The DuckDuckGo search tool: a query in, the result blocks of the HTML
// result page out. An empty result is the normal output "No good DuckDuckGo
// Search Results was found".
//
//   auto ddg = duckduckgo::New(50, "Mozilla/5.0 ...", {duckduckgo::WithBaseURL(url)});
//   auto text = ddg->Call(ctx, "latest Go release notes");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmesh/callbacks/handler.h"
#include "quillmesh/tools/duckduckgo/internal/client.h"
#include "quillmesh/tools/tool.h"

namespace quillmesh::tools::duckduckgo {

class Tool : public tools::Tool {
 public:
  explicit Tool(internal::Client client) : client_(std::move(client)) {}

  std::shared_ptr<callbacks::Handler> CallbacksHandler;

  // HandleToolStart; Search; "no good search results found" becomes the
  // normal output; another error raises HandleToolError and is returned;
  // otherwise HandleToolEnd with the text.
  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view input) override;
  std::string Description() const override;
  std::string Name() const override { return "DuckDuckGo Search"; }

  internal::Client& client() { return client_; }

 private:
  internal::Client client_;
};

using Option = std::function<void(Tool&)>;

// Where the result page is asked for (default "https://html.duckduckgo.com").
Option WithBaseURL(std::string url);

// A tool over a client made with internal::New(max_results, user_agent),
// the options applied in order. Cannot fail.
std::shared_ptr<Tool> New(int max_results, std::string user_agent, const std::vector<Option>& options = {});

}  // namespace quillmesh::tools::duckduckgo

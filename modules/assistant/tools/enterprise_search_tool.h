// File: enterprise_search_tool.h
// EnterpriseSearchTool: the internal document search that deep research
// calls with a query text; it searches the given datasources (all the user
// may see when none) as the context's user and renders the hits for a
// model as "[Result n]" blocks (Title, ID, URL, Content) joined by "\n---\n".
//
//   EnterpriseSearchTool tool{{"ds1", "ds2"}};
//   auto text = tool.Call(userCtx, "quarterly report");   // Panic without a user
//
// Keeps no mutable state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillmesh/tools/tool.h"

namespace modules::assistant::tools {

namespace lang = framework::core::lang;

class EnterpriseSearchTool final : public quillmesh::tools::Tool {
 public:
  EnterpriseSearchTool() = default;
  explicit EnterpriseSearchTool(std::vector<std::string> datasourceIDs) : DatasourceIDs(std::move(datasourceIDs)) {}

  // Search failures and a context without a user throw lang::Panic.
  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view query) override;
  std::string Description() const override;
  std::string Name() const override;

  std::vector<std::string> DatasourceIDs;
};

}  // namespace modules::assistant::tools

#include "modules/assistant/common/rag_context.h"

#include <gtest/gtest.h>

#include "framework/lib/httpserver/recorder.h"

namespace modules::assistant::common {
namespace {

std::shared_ptr<const core::Assistant> AssistantWith(std::vector<std::string> datasources,
                                                     std::vector<std::string> servers) {
  auto a = std::make_shared<core::Assistant>();
  a->Name = "helper";
  a->Datasource.Enabled = true;
  a->Datasource.IDs = std::move(datasources);
  a->MCPServers.Enabled = true;
  a->MCPServers.IDs = std::move(servers);
  return a;
}

TEST(NewRagContext, NarrowsDatasourcesAndServersToTheAssistant) {
  struct Case {
    const char* name;
    std::string target;
    std::string wantDatasource;
    std::vector<std::string> wantServers;
  } cases[] = {
      {"A and B for an assistant of B and C", "/x?datasource=A,B", "B", {}},
      {"only an identifier the assistant lacks", "/x?datasource=A", "", {}},
      {"no datasource parameter", "/x", "", {}},
      {"assistant order wins", "/x?datasource=C,B", "B,C", {}},
      {"servers without mcp", "/x?mcp_servers=m1,m2", "", {}},
      {"servers with mcp", "/x?mcp=TRUE&mcp_servers=m3,m1", "", {"m1", "m3"}},
      {"mcp without servers", "/x?mcp=true", "", {}},
  };
  for (const Case& c : cases) {
    auto r = httpserver::NewRequest("POST", c.target);
    auto rag = NewRagContext(r, AssistantWith({"B", "C"}, {"m1", "m2", "m3"}), "s1");
    ASSERT_TRUE(rag.has_value()) << c.name;
    EXPECT_EQ((*rag)->Datasource, c.wantDatasource) << c.name;
    EXPECT_EQ((*rag)->MCPServers, c.wantServers) << c.name;
    EXPECT_EQ((*rag)->SessionID, "s1") << c.name;
  }
}

TEST(NewRagContext, ReadsSwitchesPagingFiltersAndTheIntegrationHeader) {
  auto r = httpserver::NewRequest(
      "POST", "/x?search=True&deep_thinking=yes&from=5&size=abc&category=c&tags=t&subcategory=s&rich_category=rc");
  r.Header.Set("APP-INTEGRATION-ID", "int-1");
  auto rag = NewRagContext(r, nullptr, "s");
  ASSERT_TRUE(rag.has_value());
  const RAGContext& c = **rag;
  EXPECT_TRUE(c.SearchDB);
  EXPECT_FALSE(c.DeepThink);  // "yes" keeps the default
  EXPECT_FALSE(c.MCP);
  EXPECT_EQ(c.From, 5);
  EXPECT_EQ(c.Size, 10);  // not a number: the default
  EXPECT_EQ(c.Category, "c");
  EXPECT_EQ(c.Tags, "t");
  EXPECT_EQ(c.Subcategory, "s");
  EXPECT_EQ(c.RichCategory, "rc");
  EXPECT_EQ(c.IntegrationID, "int-1");
}

TEST(NewRagContext, DisabledAssistantListLeavesTheRequestAlone) {
  auto a = std::make_shared<core::Assistant>();
  a->Datasource.Enabled = false;
  a->Datasource.IDs = {"B"};
  auto r = httpserver::NewRequest("POST", "/x?datasource=A,B");
  auto rag = NewRagContext(r, a, "s");
  EXPECT_EQ((*rag)->Datasource, "A,B");
}

}  // namespace
}  // namespace modules::assistant::common

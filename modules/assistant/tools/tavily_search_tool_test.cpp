/*
 * Tests the web search tool's request, its rendering of answers and its errors. Most cases use a
 * canned client that records requests and returns a fixed reply; the last one talks to a local
 * server process through the default client.
 */
#include "modules/assistant/tools/tavily_search_tool.h"

#include <gtest/gtest.h>

#include "framework/core/util/testing/child_process.h"
#include "quillmesh/llms/llmtesting/canned_doer.h"

namespace modules::assistant::tools {
namespace {


using quillmesh::llms::llmtesting::CannedDoer;

// The base URL ends in a slash on purpose: the expected request URL has a single one before
// "search", so the trimming is checked along the way. The caller keeps its own share of the doer
// to inspect the requests afterwards.
TavilySearchTool toolWith(std::shared_ptr<CannedDoer> doer, int maxResults) {
  TavilySearchTool t("tvly-key", maxResults);
  t.BaseURL = "http://tavily.test/";
  t.httpClient = std::move(doer);
  return t;
}

TEST(TavilySearchTool, RequestBodyAndLimit) {
  struct {
    int configured;
    int sent;
  } cases[] = {{0, 5}, {-2, 5}, {3, 3}};
  for (const auto& c : cases) {
    auto doer = std::make_shared<CannedDoer>(200, R"({"results":[]})");
    // The quotes in the query must arrive escaped in the JSON body, which is compared as a whole
    // text.
    auto got = toolWith(doer, c.configured).Call(lang::Background(), "q \"x\"");
    ASSERT_TRUE(got) << c.configured;
    EXPECT_EQ(*got, "");
    ASSERT_EQ(doer->requests.size(), 1u);
    const auto& req = doer->requests[0];
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.URL, "http://tavily.test/search");
    EXPECT_EQ(req.Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(req.Body, R"({"api_key":"tvly-key","max_results":)" + std::to_string(c.sent) +
                            R"(,"query":"q \"x\""})");
    EXPECT_TRUE(req.Context.Deadline().has_value()) << "the search has a time limit";
  }
}

TEST(TavilySearchTool, Answers) {
  struct {
    const char* name;
    int status;
    std::string body;
    std::string want;
    std::string wantErr;
  } cases[] = {
      {"two blocks", 200,
       R"({"results":[{"title":"A","url":"https://a","content":"one\ntwo","score":0.9},)"
       R"({"title":"B","url":"https://b","content":"b","score":0.1}]})",
       "[Result 1]\nTitle: A\nURL: https://a\nContent: one\ntwo\n\n---\n[Result 2]\nTitle: B\nURL: https://b\n"
       "Content: b\n",
       ""},
      {"missing results", 200, "{}", "", ""},
      {"status", 401, R"({"detail":{"error":"Unauthorized"}})", "",
       R"(search API returned status 401: {"detail":{"error":"Unauthorized"}})"},
      {"not json", 200, "{oops", "", "failed to parse response: "},
  };
  for (const auto& c : cases) {
    auto got = toolWith(std::make_shared<CannedDoer>(c.status, c.body), 2).Call(lang::Background(), "q");
    // An empty wantErr marks a case that must succeed. Otherwise it is a prefix, so the parser's
    // own wording after "failed to parse response: " stays open.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Error().starts_with(c.wantErr)) << c.name << ": " << got.error().Error();
    }
  }
}

// The canned client would answer with success, so the empty request list shows that the key is
// checked before anything is sent.
TEST(TavilySearchTool, NoKeyNoRequest) {
  auto doer = std::make_shared<CannedDoer>(200, "{}");
  TavilySearchTool t("", 5);
  t.httpClient = doer;
  auto got = t.Call(lang::Background(), "q");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Error(), "TAVILY_API_KEY not set");
  EXPECT_TRUE(doer->requests.empty());
}

// Over libcurl against the websearch stand-in's search endpoint.
TEST(TavilySearchTool, StandIn) {
  // Port 0 lets the system choose a free port, which is read back from the child process and put
  // into the base URL.
  framework::core::util::testing::ChildProcess peer(
      {"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/websearch/websearch.py", "--port", "0"});
  ASSERT_GT(peer.port(), 0) << "websearch stand-in did not start";
  TavilySearchTool t("tvly-key", 2);
  t.BaseURL = "http://127.0.0.1:" + std::to_string(peer.port());
  // The query text selects the server's answer: "two" gives two results, and "denied" below gives
  // status 401.
  auto two = t.Call(lang::Background(), "two");
  ASSERT_TRUE(two) << two.error().Error();
  EXPECT_EQ(*two,
            "[Result 1]\nTitle: First\nURL: https://example.com/1\nContent: line one\nline two\n\n---\n"
            "[Result 2]\nTitle: Second\nURL: https://example.com/2\nContent: second\n");
  auto denied = t.Call(lang::Background(), "denied");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Error().starts_with("search API returned status 401: {\"detail\""))
      << denied.error().Error();
}

}  // namespace
}  // namespace modules::assistant::tools

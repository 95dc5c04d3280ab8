/*
 * Drives the tool end to end over a canned HTTP response, with no network. Each case checks three
 * things together: whether the call failed, which callback events were raised and in what order,
 * and the exact request that went out. A last check covers a maximum of 0 set after construction.
 */
#include "quillmesh/tools/duckduckgo/duckduckgo.h"

#include <gtest/gtest.h>

#include "quillmesh/llms/llmtesting/canned_doer.h"
#include "quillmesh/llms/llmtesting/recording_handler.h"

namespace quillmesh::tools::duckduckgo {
namespace {

using llms::llmtesting::CannedDoer;

class ToolEvents : public llms::llmtesting::RecordingHandler {
 public:
  void HandleToolStart(const lang::Context&, std::string_view in) override { events.push_back("start " + std::string(in)); }
  void HandleToolEnd(const lang::Context&, std::string_view) override { events.push_back("end"); }
  void HandleToolError(const lang::Context&, const lang::error& e) override { events.push_back("error " + e.Error()); }
};

// The href holds "&amp;", so it can match the client's redirect prefix, which has a bare "&", just
// when the parser has decoded the entity.
constexpr const char* kOneResult =
    R"(<div class="web-result"><a class="result__a" href="/l/?kh=-1&amp;uddg=https%3A%2F%2Fa.example%2F">A</a>)"
    R"(<a class="result__snippet">about a</a></div>)";

TEST(DuckDuckGoTest, EventsAndRequest) {
  struct {
    const char* name;
    int status;
    const char* body;
    std::vector<std::string> events;
    bool fails;
  } cases[] = {
      {"result", 200, kOneResult, {"start q", "end"}, false},
      {"no result is an output", 200, "<p>none</p>", {"start q"}, false},
      {"error status", 500, "down", {"start q", "error duckduckgo api responded with 500: down"}, true},
  };
  for (const auto& c : cases) {
    auto tool = New(5, "agent/1", {WithBaseURL("https://ddg.example")});
    auto doer = std::make_shared<CannedDoer>(c.status, c.body);
    tool->client().SetHTTPClient(doer);
    auto events = std::make_shared<ToolEvents>();
    tool->CallbacksHandler = events;
    auto out = tool->Call(lang::Background(), "q");
    EXPECT_EQ(!out, c.fails) << c.name;
    EXPECT_EQ(events->events, c.events) << c.name;
    // ASSERT rather than EXPECT: the next lines index requests[0], which must exist.
    ASSERT_EQ(doer->requests.size(), 1u);
    EXPECT_EQ(doer->requests[0].URL, "https://ddg.example/html/?q=q");
    EXPECT_EQ(doer->requests[0].Header.Get("User-Agent"), "agent/1");
  }
  // A client whose maximum was set to 0 takes no result.
  auto tool = New(5, "");
  tool->client().SetHTTPClient(std::make_shared<CannedDoer>(200, kOneResult));
  // The constructor would raise 0 to 1, but the setter keeps it. The client then stops at the
  // first block with no results collected, which the tool reports as its normal "nothing found"
  // text.
  tool->client().SetMaxResults(0);
  EXPECT_EQ(*tool->Call(lang::Background(), "q"), "No good DuckDuckGo Search Results was found");
}

}  // namespace
}  // namespace quillmesh::tools::duckduckgo

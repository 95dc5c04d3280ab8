#include "quillmesh/tools/duckduckgo/duckduckgo.h"

#include <gtest/gtest.h>

#include "quillmesh/llms/llmtesting/recording_handler.h"

namespace quillmesh::tools::duckduckgo {
namespace {

// A body handed out in one piece.
class TextBody : public httputil::Body {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  lang::Result<std::string_view> Next() override {
    if (done_) return std::string_view();
    done_ = true;
    return std::string_view(text_);
  }
  void Close() override { done_ = true; }

 private:
  std::string text_;
  bool done_ = false;
};

// Answers every request with one status and body, and keeps the requests.
class CannedDoer : public httputil::Doer {
 public:
  CannedDoer(int status, std::string body) : status_(status), body_(std::move(body)) {}
  std::vector<httputil::Request> requests;
  lang::Result<httputil::Response> Do(const httputil::Request& req) override {
    requests.push_back(req);
    httputil::Response res;
    res.StatusCode = status_;
    res.Body = std::make_unique<TextBody>(body_);
    return res;
  }

 private:
  int status_;
  std::string body_;
};

class ToolEvents : public llms::llmtesting::RecordingHandler {
 public:
  void HandleToolStart(const lang::Context&, std::string_view in) override { events.push_back("start " + std::string(in)); }
  void HandleToolEnd(const lang::Context&, std::string_view) override { events.push_back("end"); }
  void HandleToolError(const lang::Context&, const lang::error& e) override { events.push_back("error " + e.Error()); }
};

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
    ASSERT_EQ(doer->requests.size(), 1u);
    EXPECT_EQ(doer->requests[0].URL, "https://ddg.example/html/?q=q");
    EXPECT_EQ(doer->requests[0].Header.Get("User-Agent"), "agent/1");
  }
  // A client whose maximum was set to 0 takes no result.
  auto tool = New(5, "");
  tool->client().SetHTTPClient(std::make_shared<CannedDoer>(200, kOneResult));
  tool->client().SetMaxResults(0);
  EXPECT_EQ(*tool->Call(lang::Background(), "q"), "No good DuckDuckGo Search Results was found");
}

}  // namespace
}  // namespace quillmesh::tools::duckduckgo

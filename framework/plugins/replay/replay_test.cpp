#include "framework/plugins/replay/replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::plugins::replay {
namespace {

namespace brisk = framework::lib::briskhttp;

// The stand-in engine for the whole file; requests and faults are cleared
// before each test.
class ReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 leaves the choice of port to the child, so SetUp has to ask the process for the real
    // one.
    engine_ = new core::util::testing::ChildProcess(
        {"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/engine/engine.py", "--port", "0", "--flavour", "es5"});
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    // This comes first because host_ is built from the port, and every later call needs host_.
    RUVO_REQUIRE_PEER(engine_->port() != 0) << "the stand-in engine did not start";
    host_ = "127.0.0.1:" + std::to_string(engine_->port());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against leftovers
    // of the one before.
    ASSERT_EQ(Control("DELETE", "/_standin/requests", "").first, 200);
    ASSERT_EQ(Control("DELETE", "/_standin/faults", "").first, 200);
    RegisterReplayProcessor();
  }
  void TearDown() override {
    if (!script_.empty()) std::filesystem::remove(script_);
  }

  // Returns the status and body. A transport failure becomes status 0 with the error text, so
  // callers that compare with 200 fail and can print the reason.
  std::pair<int64_t, std::string> Control(const std::string& method, const std::string& path, const std::string& body) {
    brisk::Request req;
    brisk::Response resp;
    req.Header.SetMethod(method);
    req.SetRequestURI("http://" + host_ + path);
    if (!body.empty()) req.SetBody(body);
    lang::error err = client_.DoTimeout(req, resp, lang::Duration::Seconds(10));
    if (err) return {0, err.Error()};
    return {resp.StatusCode(), std::string(resp.Body())};
  }
  // Plans one faulty answer: count 1 uses the fault up on the first match, and later requests get
  // the engine's normal answer. The ASSERT here only leaves this helper, not the calling test.
  void Fault(const std::string& method, const std::string& path, int status) {
    auto r = Control("POST", "/_standin/faults",
                     lang::Sprintf(R"({"method":%q,"path":%q,"status":%d,"body":"no such thing","count":1})", method,
                                   path, status));
    ASSERT_EQ(r.first, 200) << r.second;
  }
  // The requests the engine saw: "METHOD path" with the body.
  struct Seen {
    std::string line;
    std::string body;
    // Records only that the header was present, not its value.
    bool authorization = false;
  };
  // Reads the recording back in order. The exact counts in the tests rely on control calls not
  // being part of it. A reply that is not a JSON list gives an empty vector.
  std::vector<Seen> Requests() {
    auto r = Control("GET", "/_standin/requests", "");
    auto v = lang::json::Parse(r.second);
    std::vector<Seen> out;
    if (!v || !v->IsList()) return out;
    for (const auto& e : v->AsList()) {
      Seen s;
      s.line = e.Find("method")->AsString() + " " + e.Find("path")->AsString();
      std::string query = e.Find("query") ? e.Find("query")->AsString() : "";
      if (!query.empty()) s.line += "?" + query;
      s.body = e.Find("body") && e.Find("body")->IsString() ? e.Find("body")->AsString() : "";
      s.authorization = e.Find("headers")->Find("authorization") != nullptr;
      out.push_back(s);
    }
    return out;
  }
  // Each call gets a fresh context and fresh request objects, so nothing carries over between
  // replays except what the engine recorded.
  ReplayResult Replay(const std::vector<std::string>& lines, const std::string& user = "",
                      const std::string& password = "") {
    auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
    brisk::Request req;
    brisk::Response resp;
    return ReplayLines(&req, &resp, ctx.get(), lines, "http", host_, user, password);
  }
  std::string PanicOf(const std::vector<std::string>& lines) {
    try {
      Replay(lines);
    } catch (const lang::Panic& p) {
      return p.Text();
    }
    // A marker text rather than an empty string, so that a panic without text would still be told
    // apart.
    return "<no panic>";
  }
  // A chain of "replay" over `text`, then a "set"-like marker.
  std::shared_ptr<pipeline::Context> RunChain(const std::string& text) {
    // The process id keeps test processes running at the same time from sharing one script.
    // TearDown removes the file through script_.
    script_ = std::filesystem::temp_directory_path() / ("replay_test_" + std::to_string(::getpid()) + ".txt");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // chain opens the file.
    std::ofstream(script_) << text;
    pipeline::PipelineConfigV2 cfg;
    cfg.Processors.push_back(lang::Map{
        {"replay", lang::Value(lang::Map{{"host", lang::Value(host_)}, {"filename", lang::Value(script_.string())}})}});
    // The second step has no filename. It is there to show up in the flow record, which proves
    // that the chain went on after the first step.
    cfg.Processors.push_back(lang::Map{{"replay", lang::Value(lang::Map{{"host", lang::Value(host_)}})}});
    auto trees = cfg.GetProcessorsConfig();
    EXPECT_TRUE(trees);
    auto chain = pipeline::NewPipeline(*trees);
    EXPECT_TRUE(chain) << chain.error().Error();
    auto ctx = pipeline::AcquireContext(cfg);
    ctx->Started();
    EXPECT_EQ(chain->Process(ctx.get()), nullptr);
    return ctx;
  }

  static core::util::testing::ChildProcess* engine_;
  std::string host_;
  brisk::Client client_;
  std::filesystem::path script_;
};
core::util::testing::ChildProcess* ReplayTest::engine_ = nullptr;

// Covers the line rules together: comments and blank lines send nothing, body lines are trimmed
// and joined with a newline, and the last request goes out although no further line follows it.
TEST_F(ReplayTest, SendsExactlyTheScriptedRequests) {
  ReplayResult r = Replay({
      "# set up the index",
      "// and some documents",
      "",
      "PUT /replay-a",
      "  {\"settings\":",
      "  {\"number_of_shards\": 1}}  ",
      "POST /replay-a/_bulk?refresh=true",
      "{\"index\": {\"_id\": \"1\"}}",
      "{\"f\": 1}",
      "DELETE /replay-missing",
  });
  // The count is of script lines, not requests: ten lines went in, including two comments and a
  // blank one, and three requests came out.
  EXPECT_EQ(r.count, 10u);
  EXPECT_FALSE(r.canceled);
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].line, "PUT /replay-a");
  EXPECT_EQ(seen[0].body, "{\"settings\":\n{\"number_of_shards\": 1}}");
  EXPECT_EQ(seen[1].line, "POST /replay-a/_bulk?refresh=true");
  // A _bulk body keeps a newline after its last line, unlike the PUT body above, because the bulk
  // format requires one.
  EXPECT_EQ(seen[1].body, "{\"index\": {\"_id\": \"1\"}}\n{\"f\": 1}\n");
  EXPECT_EQ(seen[2].line, "DELETE /replay-missing");
}

// Pins the limit between 210 and 211 and the exception that lets a DELETE meet a 404. The trailing
// "GET /" shows whether the script went on: one recorded request means it stopped, two mean it
// continued.
TEST_F(ReplayTest, StatusRule) {
  struct Case {
    const char* name;
    const char* method;
    int status;
    bool fails;
  } cases[] = {
      {"201 passes", "PUT", 201, false},   {"210 passes", "PUT", 210, false},
      {"211 stops", "PUT", 211, true},     {"404 stops a PUT", "PUT", 404, true},
      {"404 passes a DELETE", "DELETE", 404, false},
  };
  for (const auto& c : cases) {
    // The cases share one test, so SetUp does not clear the recording between them.
    ASSERT_EQ(Control("DELETE", "/_standin/requests", "").first, 200);
    Fault(c.method, "^/replay-status$", c.status);
    std::string got = PanicOf({std::string(c.method) + " /replay-status", "GET /"});
    size_t sent = Requests().size();
    if (c.fails) {
      EXPECT_EQ(got, std::string(c.method) + " /replay-status \nno such thing") << c.name;
      EXPECT_EQ(sent, 1u) << c.name;
    } else {
      EXPECT_EQ(got, "<no panic>") << c.name;
      EXPECT_EQ(sent, 2u) << c.name;
    }
  }
}

// Each script fails before anything is sent. HEAD is not taken as a request line, so it counts as
// a body without a request, and a lone GET lacks its path.
TEST_F(ReplayTest, MalformedScripts) {
  EXPECT_EQ(PanicOf({"# header", "{\"a\": 1}", "PUT /x"}), "request meta is not set, but found body: {\"a\": 1}");
  EXPECT_EQ(PanicOf({"HEAD /x"}), "request meta is not set, but found body: HEAD /x");
  EXPECT_EQ(PanicOf({"GET"}), "request meta is not valid : GET");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ReplayTest, AuthorizationOnlyWithBothCredentials) {
  Replay({"GET /"}, "elastic", "");
  Replay({"GET /"}, "", "secret");
  Replay({"GET /"}, "elastic", "secret");
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].authorization);
  EXPECT_FALSE(seen[1].authorization);
  EXPECT_TRUE(seen[2].authorization);
}

// Calls ReplayLines directly because the Replay helper creates its own context, which a test could
// not cancel beforehand. A count of 0 shows that cancellation is noticed before the first line is
// counted.
TEST_F(ReplayTest, CanceledContextSendsNothing) {
  auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
  ctx->CancelTask();
  brisk::Request req;
  brisk::Response resp;
  ReplayResult r = ReplayLines(&req, &resp, ctx.get(), {"GET /"}, "http", host_, "", "");
  EXPECT_TRUE(r.canceled);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(Requests().empty());
}

// The 404 on the first PUT ends that script, so /replay-c is never requested. The panic becomes an
// error in the context, while Process still returns null and the second step runs.
TEST_F(ReplayTest, FailedRequestIsRecordedAndTheChainGoesOn) {
  Fault("PUT", "^/replay-b$", 404);
  auto ctx = RunChain("PUT /replay-b\n{}\nPUT /replay-c\n");
  auto errors = ctx->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Error(), "replay processor panic: PUT /replay-b \nno such thing");
  EXPECT_EQ(ctx->GetFlowProcess(), (std::vector<std::string>{"replay", "replay"}));
  EXPECT_EQ(ctx->GetRunningState(), "STARTED");
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].line, "PUT /replay-b");
}

// Gives host a list where the other tests give a string, so unpacking fails and New returns an
// error instead of a processor.
TEST_F(ReplayTest, UnknownSettingFailsConstruction) {
  auto tree = core::config::NewConfigFrom(lang::Value(lang::Map{{"host", lang::Value(lang::List{})}}));
  ASSERT_TRUE(tree);
  auto p = New(*tree);
  ASSERT_FALSE(p);
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(p.error().Error().rfind("failed to unpack the configuration of flow_runner processor: ", 0), 0u)
      << p.error().Error();
}

}  // namespace
}  // namespace framework::plugins::replay

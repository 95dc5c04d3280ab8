// The Ollama wire client: records as written, the base URL, and the
// exchanges against the stand-in LLM server (reading what was sent from its
// request log).
#include "quillmesh/llms/ollama/internal/ollamaclient/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/scoped_env.h"
#include "quillmesh/llms/llmtesting/standin_suite.h"

namespace quillmesh::llms::ollama::internal::ollamaclient {
namespace {

namespace json = lang::json;
using framework::core::util::testing::ScopedEnv;
using llmtesting::Compact;

// Fixes the exact JSON text, field order included. Default Options still write the temperature,
// the one field there whose tag lacks omitempty.
TEST(Records, WrittenForms) {
  Options o;
  EXPECT_EQ(*json::Encode(o), R"({"temperature":0})");
  o.Stop = {"x"};
  o.Runner.NumCtx = 2;
  o.Seed = 3;
  o.Temperature = static_cast<float>(0.7);
  o.TopP = static_cast<float>(0.9);
  o.Think = true;
  // "num_ctx" stands between "stop" and "seed", not in a nested object, because Runner is
  // described as inline. The floats must print in their short form, 0.7, and not as the widened
  // double.
  EXPECT_EQ(*json::Encode(o), R"({"stop":["x"],"num_ctx":2,"seed":3,"temperature":0.7,"top_p":0.9,"think":true})");

  ChatRequest chat;
  chat.Model = "m";
  chat.Messages.push_back({"user", "hi", {ImageData{'P', 'N', 'G'}}});
  // The image bytes 50 4E 47 are written as base64, "UE5H". "stream" and "keep_alive" are missing
  // at false and empty, while "format" is written even when empty.
  EXPECT_EQ(*json::Encode(chat),
            R"({"model":"m","messages":[{"role":"user","content":"hi","images":["UE5H"]}],"format":"","options":{"temperature":0}})");
  chat.Stream = true;
  chat.KeepAlive = "5m";
  EXPECT_NE(json::Encode(chat)->find(R"("stream":true,"format":"","keep_alive":"5m")"), std::string::npos);

  GenerateRequest gen;
  // The unset Stream is written as null, which keeps it apart from the explicit false set next.
  EXPECT_EQ(*json::Encode(gen),
            R"({"model":"","prompt":"","system":"","template":"","stream":null,"options":{"temperature":0}})");
  gen.Stream = false;
  EXPECT_NE(json::Encode(gen)->find(R"("stream":false)"), std::string::npos);
  EXPECT_EQ(*json::Encode(EmbeddingRequest{"e", "t", {}, ""}), R"({"model":"e","input":"t","options":{"temperature":0}})");
}

// Covers the four combinations of status and message; with neither, a fixed sentence takes their
// place so the text is never empty.
TEST(Records, StatusErrorText) {
  struct Case {
    std::string status, message;
    const char* want;
  } cases[] = {
      {"500 Internal Server Error", "boom", "500 Internal Server Error: boom"},
      {"500 Internal Server Error", "", "500 Internal Server Error"},
      {"", "boom", "boom"},
      {"", "", "something went wrong, please see the ollama server logs for details"},
  };
  for (const Case& c : cases) {
    StatusError e;
    e.Status = c.status;
    e.ErrorMessage = c.message;
    EXPECT_EQ(e.Error(), c.want);
  }
}

// A record of zeros gives no text at all, since each line depends on a value above zero.
TEST(Records, Summary) {
  GenerateResponse r;
  EXPECT_EQ(SummaryText(r), "");
  r.TotalDuration = lang::Duration::Milliseconds(62500);
  r.LoadDuration = lang::Duration::Microseconds(12);
  r.PromptEvalCount = 10;
  r.PromptEvalDuration = lang::Duration::Milliseconds(350);
  r.EvalCount = 3;
  r.EvalDuration = lang::Duration::Seconds(2);
  // The rates come from count and seconds: 10 / 0.35 is 28.57 and 3 / 2 is 1.50. The 62500 ms
  // print as 1m2.5s.
  EXPECT_EQ(SummaryText(r),
            "total duration:       1m2.5s\n"
            "load duration:        12µs\n"
            "prompt eval count:    10 token(s)\n"
            "prompt eval duration: 350ms\n"
            "prompt eval rate:     28.57 tokens/s\n"
            "eval count:           3 token(s)\n"
            "eval duration:        2s\n"
            "eval rate:            1.50 tokens/s\n");
}

// Runs each value through BaseURLFromEnv and through NewClient with an empty URL, which must
// agree. "::1" has colons but no port, so it must come out bracketed with the default port added.
TEST(BaseURL, FromOllamaHost) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, "http://127.0.0.1:11434"},
      {"", "http://127.0.0.1:11434"},
      {"h:1234", "http://h:1234"},
      {"1.2.3.4", "http://1.2.3.4:11434"},
      {"::1", "http://[::1]:11434"},
      {"[::1]", "http://[::1]:11434"},
      {"[::1]:5", "http://[::1]:5"},
      {"https://h", "https://h:11434"},
      {"https://h:443", "https://h:443"},
      {"https://[::1]", "https://[::1]:11434"},
      {"myhost", "http://myhost:11434"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("OLLAMA_HOST", c.value);
    EXPECT_EQ(BaseURLFromEnv().String(), c.want) << (c.value ? c.value : "(unset)");
    URL empty;
    EXPECT_EQ(Client::NewClient(&empty, nullptr)->base().String(), c.want) << "an empty URL counts as none";
  }
  // The variable names another host here to show that a base given by the caller wins, and that
  // its path is kept.
  ScopedEnv env("OLLAMA_HOST", "elsewhere:1");
  auto given = framework::core::util::ParseURL("http://h:9/prefix");
  EXPECT_EQ(Client::NewClient(&*given, nullptr)->base().String(), "http://h:9/prefix");
}

// Adds builders for clients, requests and raw replies on top of the suite's server, llm_. The
// server is static and shared, so tests reset it where an earlier fault or script would otherwise
// matter.
class ClientTest : public llmtesting::StandinSuite {
 protected:
  // An empty base stands for the server's own address. It is passed explicitly, so OLLAMA_HOST in
  // the environment has no say in these tests.
  static Client Make(std::string base = "") {
    auto u = framework::core::util::ParseURL(base.empty() ? llm_->url() : base);
    EXPECT_TRUE(u) << u.error().Error();
    return *Client::NewClient(&*u, nullptr);
  }
  // Takes a JSON array with one element per reply line and puts it into a rule without a match. An
  // element that is a string is sent as its own text, which is how a test can send an empty line.
  static void Raw(const std::string& lines_json) { llm_->Script(R"({"rules":[{"reply":{"raw":)" + lines_json + "}}]}"); }
  static ChatRequest Chat(bool stream) {
    ChatRequest req;
    req.Model = "llama3";
    req.Messages.push_back({"user", "one two three", {}});
    req.Stream = stream;
    return req;
  }
  // The contents handed over, one per callback.
  static lang::error RunChat(const ChatRequest& req, std::vector<std::string>& got, Client c = Make(),
                             lang::Context ctx = lang::Background()) {
    // The default Make() is evaluated at each call, so every run without a client of its own gets
    // a new one.
    return c.GenerateChat(ctx, req, [&](const ChatResponse& r) {
      got.push_back((r.Message ? r.Message->Content : "<none>") + (r.Done ? "|done" : ""));
      return lang::error();
    });
  }
};

// Runs the same chat in both modes against the server's echo reply, then checks what was sent.
TEST_F(ClientTest, ChatStreamedAndWhole) {
  std::vector<std::string> got;
  ASSERT_FALSE(RunChat(Chat(true), got));
  // The last line has empty content and only reports the end, so three echoed words give five
  // callbacks.
  EXPECT_EQ(got, (std::vector<std::string>{"echo: ", "one ", "two ", "three", "|done"}));
  lang::Value sent = LastRequest();
  EXPECT_EQ(sent.Find("path")->AsString(), "/api/chat");
  EXPECT_EQ(sent.Find("headers")->Find("accept")->AsString(), "application/x-ndjson");
  EXPECT_EQ(sent.Find("headers")->Find("content-type")->AsString(), "application/json");
  EXPECT_EQ(Compact(*sent.Find("body")),
            R"({"format":"","messages":[{"content":"one two three","role":"user"}],"model":"llama3","options":{"temperature":0},"stream":true})");

  // Not streamed: the done line once, carrying the whole text; pieces of a
  // raw stream are joined, a line without a message adds nothing.
  got.clear();
  ASSERT_FALSE(RunChat(Chat(false), got));
  EXPECT_EQ(got, (std::vector<std::string>{"echo: one two three|done"}));
  // A false Stream is left out of the body altogether because of omitempty, hence the null pointer
  // and not a false value.
  EXPECT_EQ(LastRequest().Find("body")->Find("stream"), nullptr);
  got.clear();
  // The collected text goes from "a" to "ab": the line without a message adds nothing, and the
  // done line has no message of its own. "late" follows a done line, so it must neither be added
  // nor cause a second callback.
  Raw(R"([{"message":{"role":"assistant","content":"a"},"done":false},{"done":false},)"
      R"({"message":{"role":"assistant","content":"b"},"done":false},{"done":true,"eval_count":2},)"
      R"({"message":{"role":"assistant","content":"late"},"done":true}])");
  ASSERT_FALSE(RunChat(Chat(false), got));
  EXPECT_EQ(got, (std::vector<std::string>{"ab|done"}));
}

TEST_F(ClientTest, PathPrefixIsKept) {
  std::vector<std::string> got;
  // The base ends with a slash and the API path begins with one; the join must leave a single
  // slash. The call itself is expected to fail, and only the logged path matters.
  EXPECT_TRUE(RunChat(Chat(false), got, Make(llm_->url() + "/ollama/")));
  EXPECT_EQ(LastRequest().Find("path")->AsString(), "/ollama/api/chat");
}

// Pins down which error wins and how many lines reach the callback first. An error line beats the
// status, and the status serves when there is no error text. The lines before a failure have
// already been delivered: the stream without a done line makes four callbacks and then fails, and
// the empty line fails as bad JSON after one.
TEST_F(ClientTest, StreamFailures) {
  struct Case {
    const char* name;
    std::string fault;  // empty: none
    std::string raw;    // empty: none
    bool stream;
    std::string want;   // exact text, or a prefix when it ends with "*"
    size_t calls;       // callbacks before the failure
  } cases[] = {
      {"404 with an error line", R"({"path":"chat","status":404,"body":{"error":"model x not found"}})", "", true,
       "model x not found", 0},
      {"500 with a line without error", R"({"path":"chat","status":500,"body":{"message":"x"}})", "", true,
       "500 Internal Server Error", 0},
      {"400 with an empty body", R"({"path":"chat","status":400})", "", true, "400 Bad Request", 0},
      {"error line inside the stream", R"({"path":"chat","stream":{"error_event":"overloaded","at":2}})", "", true,
       "overloaded", 2},
      {"dropped connection", R"({"path":"chat","stream":{"drop_after":2}})", "", true,
       "error reading ollama stream: *", 2},
      {"a line of 512000 bytes", R"({"path":"chat","stream":{"long_line":512000}})", "", true,
       "error reading ollama stream: bufio.Scanner: token too long", 1},
      {"no done line, streamed", R"({"path":"chat","stream":{"no_done":true}})", "", true,
       "ollama stream ended before done", 4},
      {"no done line, whole", "", R"([{"message":{"role":"assistant","content":"a"},"done":false}])", false,
       "ollama stream ended before done", 0},
      {"an empty line", "", R"(["{\"done\":false}",""])", true, "unexpected end of JSON input", 1},
  };
  for (const Case& c : cases) {
    // Each row starts from a reset server, so that the fault or script of the row before does not
    // decide its result.
    llm_->Reset();
    if (!c.fault.empty()) llm_->Fault(c.fault);
    if (!c.raw.empty()) Raw(c.raw);
    std::vector<std::string> got;
    lang::error e = RunChat(Chat(c.stream), got);
    ASSERT_TRUE(e) << c.name;
    if (c.want.ends_with("*")) {
      // Finding the prefix at position 0 is a starts-with test; the final "*" is cut off first. It
      // is used where the reason after the prefix is the transport's own wording.
      EXPECT_EQ(e.Error().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << e.Error();
    } else {
      EXPECT_EQ(e.Error(), c.want) << c.name;
    }
    EXPECT_EQ(got.size(), c.calls) << c.name;
  }
  // Just under the bound passes.
  llm_->Reset();
  llm_->Fault(R"({"path":"chat","stream":{"long_line":511999}})");
  std::vector<std::string> got;
  EXPECT_FALSE(RunChat(Chat(true), got));

  // The status error keeps its code.
  llm_->Reset();
  // The body {} is valid JSON without an error text, so the check falls through to the status and
  // yields a StatusError. An error line would have given a plain error without a code.
  llm_->Fault(R"({"path":"chat","status":503,"body":{}})");
  lang::error e = RunChat(Chat(true), got);
  const StatusError* se = lang::As<StatusError>(e);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->StatusCode, 503);
}

// The server falls silent in the middle of a reply, so a call that returns at all was ended from
// the client's side: first by the callback's error, then by cancelling the context.
TEST_F(ClientTest, CallbackErrorAndCancellationEndTheStream) {
  llm_->Fault(R"({"path":"chat","stream":{"hang_after":2}})");
  const lang::error stop = lang::NewError("stop");
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  lang::error e = Make().GenerateChat(lang::Background(), Chat(true), [&](const ChatResponse&) {
    return ++calls == 2 ? stop : lang::error();
  });
  // Equal to the callback's own error: Stream hands it on without the "error reading ollama
  // stream" wrapping.
  EXPECT_EQ(e, stop);

  llm_->Reset();
  llm_->Fault(R"({"path":"chat","stream":{"hang_after":1}})");
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  // The delay leaves time for the first line to arrive, so the cancel meets a read that is already
  // waiting. The thread holds its own copy of the cancel function and is joined when the test
  // ends.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c();
  });
  std::vector<std::string> got;
  e = RunChat(Chat(true), got, Make(), ctx);
  // The reason is the context's error and not the broken read it caused, because Stream asks
  // ctx.Done() first. The wrapping keeps it recognisable to lang::Is.
  EXPECT_EQ(e.Error(), "error reading ollama stream: context canceled");
  EXPECT_TRUE(lang::Is(e, lang::Canceled()));
  EXPECT_EQ(got.size(), 1u);
  // The clock was started before the callback case, so this loose limit covers both hanging
  // streams.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Refused before anything is sent: the transport's error as it comes.
  e = RunChat(Chat(true), got, Make("http://127.0.0.1:1"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(lang::Is(e, httputil::ErrNetwork())) << e.Error();
}

TEST_F(ClientTest, Generate) {
  std::vector<std::string> got;
  auto collect = [&](const GenerateResponse& r) {
    got.push_back(r.Response + (r.Done ? "|done" : ""));
    return lang::error();
  };
  // The null check comes before anything is encoded or sent.
  EXPECT_EQ(Make().Generate(lang::Background(), nullptr, collect).Error(), "request cannot be nil");
  Raw(R"([{"response":"a","done":false},{"response":"b","done":true,"eval_count":2}])");
  GenerateRequest req;
  req.Model = "llama3";
  req.Prompt = "p";
  // Stream is still unset here, so each line makes a callback and the body carries "stream":null.
  ASSERT_FALSE(Make().Generate(lang::Background(), &req, collect));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b|done"}));
  EXPECT_TRUE(LastRequest().Find("body")->Find("stream")->IsNull());
  got.clear();
  req.Stream = false;
  // The same two raw lines now give one callback, "a" and "b" joined on the done line.
  ASSERT_FALSE(Make().Generate(lang::Background(), &req, collect));
  EXPECT_EQ(got, (std::vector<std::string>{"ab|done"}));
  llm_->Reset();
  Raw(R"([{"response":"a","done":false}])");
  // Compares with the shared error itself, which Generate returns unwrapped. The "a" collected so
  // far is dropped, not handed over.
  EXPECT_EQ(Make().Generate(lang::Background(), &req, collect), ErrStreamEndedBeforeDone());
}

TEST_F(ClientTest, Embedding) {
  llm_->Script(R"({"rules":[{"match":{"endpoint":"ollama.embed"},"reply":{"vectors":[[0.5,1]]}}]})");
  auto res = Make().CreateEmbedding(lang::Background(), EmbeddingRequest{"e", "text", {}, "1m"});
  ASSERT_TRUE(res) << res.error().Error();
  // 0.5 and 1 have exact float values, so comparing for equality is sound.
  EXPECT_EQ(res->Embeddings, (std::vector<std::vector<float>>{{0.5, 1}}));
  lang::Value sent = LastRequest();
  EXPECT_EQ(sent.Find("path")->AsString(), "/api/embed");
  EXPECT_EQ(sent.Find("headers")->Find("accept")->AsString(), "application/json");
  // The expected keys are in alphabetical order here, unlike the order of writing that the Records
  // tests fix.
  EXPECT_EQ(Compact(*sent.Find("body")), R"({"input":"text","keep_alive":"1m","model":"e","options":{"temperature":0}})");

  struct Case {
    std::string fault;
    const char* want;
    int code;
  } cases[] = {
      {R"({"path":"embed","status":400,"body":"input too long"})", "input too long", 400},
      {R"({"path":"embed","status":404,"body":{"error":"model e not found"}})", "model e not found", 404},
      {R"({"path":"embed","status":500})", "something went wrong, please see the ollama server logs for details", 500},
  };
  // The three bodies take three ways: plain text fails to decode and becomes the message, JSON
  // supplies its "error" field, and an empty body leaves the fixed sentence. The response's status
  // line is not copied, so no "400 Bad Request" stands in front, but the code is kept.
  for (const Case& c : cases) {
    llm_->Reset();
    llm_->Fault(c.fault);
    auto failed = Make().CreateEmbedding(lang::Background(), EmbeddingRequest{"e", "t", {}, ""});
    ASSERT_FALSE(failed) << c.fault;
    EXPECT_EQ(failed.error().Error(), c.want);
    ASSERT_NE(lang::As<StatusError>(failed.error()), nullptr);
    EXPECT_EQ(lang::As<StatusError>(failed.error())->StatusCode, c.code);
  }
  llm_->Reset();
  // A success status with JSON that breaks off must fail in the decode and not return an empty
  // result.
  llm_->Fault(R"({"path":"embed","status":200,"body":"{\"embeddings\":"})");
  EXPECT_EQ(Make().CreateEmbedding(lang::Background(), EmbeddingRequest{"e", "t", {}, ""}).error().Error(),
            "unexpected end of JSON input");
}

TEST_F(ClientTest, Pull) {
  // The request says false, yet the body sent must say true, because Pull overrides the flag.
  ASSERT_FALSE(Make().Pull(lang::Background(), PullRequest{"llama3", false}));
  EXPECT_EQ(Compact(*LastRequest().Find("body")), R"({"model":"llama3","stream":true})");

  // The first line is plain progress and is accepted; the second is stopped by the error check in
  // Stream before Pull's own decoding sees it.
  llm_->Script(R"({"rules":[{"match":{"endpoint":"ollama.pull"},"reply":{"raw":[{"status":"pulling manifest"},)"
               R"({"error":"pull model manifest: file does not exist"}]}}]})");
  EXPECT_EQ(Make().Pull(lang::Background(), PullRequest{"nope", false}).Error(),
            "error during pull: pull model manifest: file does not exist");

  llm_->Reset();
  llm_->Fault(R"({"path":"pull","stream":{"hang_after":1}})");
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Milliseconds(200));
  lang::error e = Make().Pull(ctx, PullRequest{"llama3", false});
  cancel();
  // Both prefixes show, Pull's outside and Stream's inside, and the deadline error is still found
  // beneath the two.
  EXPECT_EQ(e.Error(), "error during pull: error reading ollama stream: context deadline exceeded");
  EXPECT_TRUE(lang::Is(e, lang::DeadlineExceeded()));
}

}  // namespace
}  // namespace quillmesh::llms::ollama::internal::ollamaclient

// The OpenAI-compatible model and its wire client against the stand-in LLM
// server, reading what was sent from its request log.
#include "quillmesh/llms/openai/openai.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/lang/format.h"
#include "framework/core/util/testing/scoped_env.h"
#include "quillmesh/llms/llmtesting/recording_handler.h"
#include "quillmesh/llms/llmtesting/standin_suite.h"

namespace quillmesh::llms::openai {
namespace {

using llmtesting::Compact;

class OpenAITest : public llmtesting::StandinSuite {
 protected:
  static LLM Model(std::string model = "gpt-4o", std::string base = "") {
    std::vector<Option> opts = {WithToken("sk-test"), WithBaseURL(base.empty() ? llm_->url() + "/v1/" : base)};
    if (!model.empty()) opts.push_back(WithModel(model));
    auto m = New(opts);
    EXPECT_TRUE(m) << m.error().Error();
    return std::move(*m);
  }
  // The body of the last request the stand-in saw.
  static void Raw(std::vector<std::string> lines) {
    lang::List list;
    for (auto& l : lines) list.push_back(lang::Value(l));
    llm_->Script(R"({"rules":[{"reply":{"raw":)" + Compact(lang::Value(std::move(list))) + "}}]}");
  }
};

MessageContent System(std::string t) { return TextParts("system", {t}); }
MessageContent Human(std::string t) { return TextParts("human", {t}); }

TEST_F(OpenAITest, RequestBodies) {
  MessageContent ai_with_call{"ai", {TextContent{"let me look"}, ToolCall{"c1", "function", FunctionCall{"f", "{}"}}}, {}};
  MessageContent picture{"human", {TextContent{"what is it"}, ImageURLContent{"http://x/p.png", ""}}, {}};
  auto legacy = [](CallOptions& o) { o.Metadata["openai:use_legacy_max_tokens"] = true; };
  auto metadata = [](CallOptions& o) {
    o.Metadata["thinking_config"] = ThinkingConfigValue(ThinkingConfig{});
    o.Metadata["user"] = "u1";
  };
  auto only_openai_keys = [](CallOptions& o) { o.Metadata["openai:use_legacy_max_tokens"] = "yes"; };
  auto json_mode = [](CallOptions& o) { o.JSONMode = true; };
  struct Case {
    const char* name;
    std::string model;
    std::vector<MessageContent> messages;
    std::vector<CallOption> options;
    const char* want;
  } cases[] = {
      {"o1-mini folds the system text into the human message", "o1-mini", {System("S"), Human("H")},
       {WithMaxTokens(500)},
       R"({"max_completion_tokens":500,"messages":[{"content":[{"text":"S\n\n","type":"text"},{"text":"H","type":"text"}],"role":"user"}],"model":"o1-mini"})"},
      {"gpt-4 sends system and user, temperature 0", "gpt-4", {System("S"), Human("H")}, {},
       R"({"messages":[{"content":"S","role":"system"},{"content":"H","role":"user"}],"model":"gpt-4","temperature":0})"},
      {"O3-MINI matches the first row in any case", "O3-MINI", {System("S"), Human("H")}, {},
       R"({"messages":[{"content":[{"text":"S\n\n","type":"text"},{"text":"H","type":"text"}],"role":"user"}],"model":"O3-MINI","temperature":0})"},
      {"bare o1: no temperature; system text without a human message goes as its own user message", "o1",
       {System("A"), System("B")}, {},
       R"({"messages":[{"content":"A\n\nB","role":"user"}],"model":"o1"})"},
      {"legacy max tokens, and the openai: key is not sent", "gpt-4o", {Human("H")}, {WithMaxTokens(500), legacy},
       R"({"max_tokens":500,"messages":[{"content":"H","role":"user"}],"model":"gpt-4o","temperature":0})"},
      {"thinking_config is never sent", "gpt-4o", {Human("H")}, {metadata},
       R"({"messages":[{"content":"H","role":"user"}],"metadata":{"user":"u1"},"model":"gpt-4o","temperature":0})"},
      {"only openai: keys leave no metadata", "gpt-4o", {Human("H")}, {only_openai_keys},
       R"({"messages":[{"content":"H","role":"user"}],"model":"gpt-4o","temperature":0})"},
      {"text and tool call; text and image", "gpt-4o", {ai_with_call, picture}, {WithTemperature(0.5)},
       R"({"messages":[{"content":"let me look","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]},)"
       R"({"content":[{"text":"what is it","type":"text"},{"image_url":{"url":"http://x/p.png"},"type":"image_url"}],"role":"user"}],"model":"gpt-4o","temperature":0.5})"},
      {"no model anywhere: the default, system messages as they are", "", {System("S"), Human("H")},
       {json_mode},
       R"({"messages":[{"content":"S","role":"system"},{"content":"H","role":"user"}],"model":"gpt-3.5-turbo","response_format":{"type":"json_object"},"temperature":0})"},
      {"streaming asks for usage", "gpt-4o", {Human("H")},
       {WithStreamingFunc([](const lang::Context&, std::string_view) { return lang::error(); })},
       R"({"messages":[{"content":"H","role":"user"}],"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},"temperature":0})"},
  };
  for (const Case& c : cases) {
    llm_->Reset();
    LLM m = Model(c.model);
    auto res = m.GenerateContent(lang::Background(), c.messages, c.options);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Error();
    EXPECT_EQ(Compact(LastBody()), c.want) << c.name;
  }
}

TEST_F(OpenAITest, KeyOrderOfTheWrittenRequest) {
  internal::openaiclient::ChatRequest req;
  req.Model = "m";
  req.Messages.emplace_back();
  req.Messages[0].Role = "user";
  req.Messages[0].Content = "hi";
  req.Seed = 3;
  req.Stream = true;
  req.MaxTokens = 100;
  req.Temperature = 0.25;
  req.Tools.push_back({"function", {"f", "", lang::Value(), false}});
  auto body = internal::openaiclient::MarshalChatRequest(req);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"seed":3,)"
            R"("tools":[{"type":"function","function":{"name":"f","parameters":null}}],"max_tokens":100,"temperature":0.25})");
  req.MaxCompletionTokens = 50;
  req.Messages[0].MultiContent.push_back(TextContent{"x"});
  auto both = internal::openaiclient::MarshalChatRequest(req);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Error(), "only one of Content / MultiContent allowed in message");
  req.Messages[0].Content.clear();
  auto one = internal::openaiclient::MarshalChatRequest(req);
  ASSERT_TRUE(one);
  EXPECT_NE(one->find(R"("content":"x")"), std::string::npos);
  EXPECT_NE(one->find(R"("max_completion_tokens":50,"temperature")"), std::string::npos) << *one;
  EXPECT_EQ(one->find("max_tokens"), std::string::npos);
  req.Messages[0].MultiContent.clear();
  EXPECT_NE(internal::openaiclient::MarshalChatRequest(req)->find(R"("content":"")"), std::string::npos);
}

TEST_F(OpenAITest, MessageErrors) {
  auto failing_tool = [](CallOptions& o) { o.Tools.push_back(Tool{"retrieval", std::nullopt}); };
  struct Case {
    std::vector<MessageContent> messages;
    std::vector<CallOption> options;
    const char* want;
  } cases[] = {
      {{MessageContent{"tool", {ToolCallResponse{"a", "f", "1"}, ToolCallResponse{"b", "f", "2"}}, {}}}, {},
       "expected exactly one part for role tool, got 2"},
      {{MessageContent{"tool", {TextContent{"x"}}, {}}}, {},
       "expected part of type ToolCallResponse for role tool, got llms.TextContent"},
      {{MessageContent{"robot", {TextContent{"x"}}, {}}}, {}, "role robot not supported"},
      {{Human("H")}, {failing_tool}, "failed to convert llms tool to openai tool: tool type retrieval not supported"},
  };
  for (const Case& c : cases) {
    auto res = Model().GenerateContent(lang::Background(), c.messages, c.options);
    ASSERT_FALSE(res) << c.want;
    EXPECT_EQ(res.error().Error(), c.want);
  }
  EXPECT_EQ(Compact(llm_->Requests()), "[]");
}

TEST_F(OpenAITest, ToolMessagesAndToolCallAnswers) {
  llm_->Script(R"({"rules":[{"reply":{"tool_calls":[{"id":"c9","name":"lookup","arguments":"{\"q\":1}"}]}}]})");
  auto res = Model().GenerateContent(
      lang::Background(),
      {Human("H"), MessageContent{"tool", {ToolCallResponse{"c1", "f", "42"}}, {}},
       MessageContent{"function", {ToolCallResponse{"c2", "g", "7"}}, {}}},
      {});
  ASSERT_TRUE(res) << res.error().Error();
  EXPECT_EQ(Compact(*LastBody().Find("messages")),
            R"([{"content":"H","role":"user"},{"content":"42","role":"tool","tool_call_id":"c1"},{"content":"7","name":"g","role":"function"}])");
  const ContentChoice& c = res->Choices[0];
  ASSERT_EQ(c.ToolCalls.size(), 1u);
  EXPECT_EQ(c.ToolCalls[0], (ToolCall{"c9", "function", FunctionCall{"lookup", R"({"q":1})"}}));
  EXPECT_EQ(c.FuncCall, c.ToolCalls[0].FunctionCall);
  EXPECT_EQ(c.StopReason, "tool_calls");
}

TEST_F(OpenAITest, GenerationInfoFromUsage) {
  llm_->Script(R"({"rules":[{"reply":{"content":"ok","reasoning":"think",)"
               R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,)"
               R"("prompt_tokens_details":{"cached_tokens":1,"audio_tokens":2},)"
               R"("completion_tokens_details":{"reasoning_tokens":5,"audio_tokens":6,)"
               R"("accepted_prediction_tokens":8,"rejected_prediction_tokens":9}}}}]})");
  auto res = Model().GenerateContent(lang::Background(), {Human("H")}, {});
  ASSERT_TRUE(res) << res.error().Error();
  EXPECT_EQ(Compact(lang::Value(lang::Map(res->Choices[0].GenerationInfo.begin(), res->Choices[0].GenerationInfo.end()))),
            R"({"CompletionAcceptedPredictionTokens":8,"CompletionAudioTokens":6,"CompletionReasoningTokens":5,)"
            R"("CompletionRejectedPredictionTokens":9,"CompletionTokens":4,"PromptAudioTokens":2,"PromptCachedTokens":1,)"
            R"("PromptTokens":3,"ReasoningTokens":5,"ThinkingContent":"think","ThinkingTokens":5,"TotalTokens":7})");
  EXPECT_EQ(res->Choices[0].ReasoningContent, "think");
}

TEST_F(OpenAITest, StreamCombining) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string content;
    std::string finish;
    int total_tokens;
    std::vector<std::string> chunks;
    std::vector<ToolCall> tool_calls;
  } cases[] = {
      {"the usual stream",
       {R"(data: {"choices":[{"delta":{"content":"Hel"}}]})", "", ": keep-alive",
        R"(data: {"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})",
        R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})", "data: [DONE]"},
       "Hello", "stop", 5, {"Hel", "lo"}, {}},
      {"tool-call deltas, a stray piece dropped",
       {R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"lost"}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":""}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\":"}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"1}"}}]}}]})", "data: [DONE]"},
       "", "", 0,
       {R"([{"type":"","function":{"name":"","arguments":"lost"}}])",
        R"([{"id":"c1","type":"function","function":{"name":"f","arguments":""}}])",
        R"([{"type":"","function":{"name":"","arguments":"{\"a\":"}}])",
        R"([{"type":"","function":{"name":"","arguments":"1}"}}])"},
       {ToolCall{"c1", "function", FunctionCall{"f", R"({"a":1})"}}}},
      {"bad JSON skipped, an error-only event changes nothing, the last usage wins, only the first choice counts",
       {R"(data: {"choices":[{"delta":{"content":"a"},"finish_reason":"x"},{"delta":{"content":"zzz"}}],"usage":{"total_tokens":1}})",
        "data: {not json", R"(data: {"error":{"message":"overloaded"}})",
        R"(data:{"choices":[{"delta":{"content":"b"}}],"usage":{"total_tokens":9}})", "event: ignored",
        "data: [DONE]", R"(data: {"choices":[{"delta":{"content":"after done"}}]})"},
       "ab", "", 9, {"a", "b"}, {}},
  };
  for (const Case& c : cases) {
    llm_->Reset();
    Raw(c.lines);
    std::vector<std::string> chunks;
    auto res = Model().GenerateContent(lang::Background(), {Human("H")},
                                       {WithStreamingFunc([&](const lang::Context&, std::string_view chunk) {
                                         chunks.emplace_back(chunk);
                                         return lang::error();
                                       })});
    ASSERT_TRUE(res) << c.name << ": " << res.error().Error();
    const ContentChoice& choice = res->Choices[0];
    EXPECT_EQ(choice.Content, c.content) << c.name;
    EXPECT_EQ(choice.StopReason, c.finish) << c.name;
    EXPECT_EQ(choice.GenerationInfo.at("TotalTokens").AsInt(), c.total_tokens) << c.name;
    EXPECT_EQ(chunks, c.chunks) << c.name;
    EXPECT_EQ(choice.ToolCalls, c.tool_calls) << c.name;
  }
}

TEST_F(OpenAITest, ReasoningCallbackAndEventSequence) {
  llm_->Script(R"({"rules":[{"reply":{"reasoning":"a b","content":"c"}}]})");
  std::vector<std::string> pairs;
  auto res = Model().GenerateContent(
      lang::Background(), {Human("H")},
      {WithStreamingReasoningFunc([&](const lang::Context&, std::string_view reasoning, std::string_view chunk) {
        pairs.push_back(std::string(reasoning) + "|" + std::string(chunk));
        return lang::error();
      })});
  ASSERT_TRUE(res) << res.error().Error();
  // The role delta and the finish delta give empty pieces too.
  EXPECT_EQ(pairs, (std::vector<std::string>{"|", "a |", "b|", "|c", "|"}));
  EXPECT_EQ(res->Choices[0].ReasoningContent, "a b");
  EXPECT_EQ(res->Choices[0].Content, "c");
}

TEST_F(OpenAITest, StreamFailures) {
  // A line over 64 KiB.
  llm_->Fault(R"({"path":"chat","stream":{"long_line":71680}})");
  auto counting = [](int* n, int fail_at) {
    return WithStreamingFunc([n, fail_at](const lang::Context&, std::string_view) {
      return ++*n == fail_at ? lang::NewError("stop here") : lang::error();
    });
  };
  int calls = 0;
  auto res = Model().GenerateContent(lang::Background(), {Human("a b c")}, {counting(&calls, 0)});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Error(), "error reading streaming response: bufio.Scanner: token too long");

  // A callback that fails on its second call ends the call at once, even
  // though the stream would hang afterwards.
  llm_->Reset();
  llm_->Fault(R"({"path":"chat","stream":{"hang_after":3}})");
  calls = 0;
  auto start = std::chrono::steady_clock::now();
  res = Model().GenerateContent(lang::Background(), {Human("a b c")}, {counting(&calls, 2)});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Error(), "streaming func returned an error: stop here");
  EXPECT_EQ(calls, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A stream that breaks off.
  llm_->Reset();
  llm_->Fault(R"({"path":"chat","stream":{"drop_after":2}})");
  calls = 0;
  res = Model().GenerateContent(lang::Background(), {Human("a b c")}, {counting(&calls, 0)});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Error(), "error reading streaming response: network error");
  EXPECT_TRUE(lang::Is(res.error(), httputil::ErrNetwork()));
}

TEST_F(OpenAITest, StatusAndTransportErrors) {
  struct Case {
    const char* name;
    std::string fault;
    std::string base;
    lang::Duration timeout;
    const char* want;
    lang::error kind;
  } cases[] = {
      {"error body", R"({"path":"chat","status":401,"body":{"error":{"message":"bad key","type":"auth"}}})", "",
       lang::Duration(), "API returned unexpected status code: 401: bad key", nullptr},
      {"JSON of another shape", R"({"path":"chat","status":429,"body":{"detail":"slow down"}})", "", lang::Duration(),
       "API returned unexpected status code: 429: ", nullptr},
      {"HTML", R"({"path":"chat","status":502,"body":"<html>bad gateway</html>","content_type":"text/html"})", "",
       lang::Duration(), "API returned unexpected status code: 502", nullptr},
      {"slower than the deadline", R"({"path":"chat","status":200,"body":{},"delay_ms":2000})", "",
       lang::Duration::Milliseconds(200), "request timeout: API call exceeded deadline", lang::DeadlineExceeded()},
      {"closed port", "", "http://127.0.0.1:1/v1", lang::Duration(),
       "network error: failed to reach API server", httputil::ErrNetwork()},
      {"closed port, base given with a slash", "", "http://127.0.0.1:1/v1/", lang::Duration(),
       "network error: failed to reach API server", httputil::ErrNetwork()},
      {"closed port, credentials in the base", "", "http://user:secret@127.0.0.1:1/v1?api-key=k", lang::Duration(),
       "network error: failed to reach API server", httputil::ErrNetwork()},
  };
  for (const Case& c : cases) {
    llm_->Reset();
    if (!c.fault.empty()) llm_->Fault(c.fault);
    lang::Context ctx = lang::Background();
    lang::CancelFunc cancel = [] {};
    if (c.timeout.Nanoseconds()) std::tie(ctx, cancel) = lang::WithTimeout(ctx, c.timeout);
    auto res = Model("gpt-4o", c.base).GenerateContent(ctx, {Human("H")}, {});
    cancel();
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Error(), c.want) << c.name;
    if (c.kind) {
      EXPECT_TRUE(lang::Is(res.error(), c.kind)) << c.name;
    }
  }

  // A streamed call cancelled while it waits for the next event.
  llm_->Reset();
  llm_->Fault(R"({"path":"chat","stream":{"hang_after":1}})");
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c();
  });
  auto res = Model().GenerateContent(
      ctx, {Human("H")}, {WithStreamingFunc([](const lang::Context&, std::string_view) { return lang::error(); })});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Error(), "request cancelled");
  EXPECT_TRUE(lang::Is(res.error(), lang::Canceled()));
}

TEST_F(OpenAITest, Embeddings) {
  llm_->Script(R"({"rules":[{"match":{"endpoint":"embeddings","prompt":"^a\nb$"},"reply":{"vectors":[[1,0],[0,1]],"indexes":[1,0]}},)"
               R"({"match":{"endpoint":"embeddings","prompt":"^x"},"reply":{"vectors":[[1],[2]]}}]})");
  LLM m = Model();
  auto listed = m.CreateEmbedding(lang::Background(), {"a", "b"});
  ASSERT_TRUE(listed) << listed.error().Error();
  EXPECT_EQ(*listed, (std::vector<std::vector<float>>{{1, 0}, {0, 1}}));
  EXPECT_EQ(Compact(LastBody()), R"({"input":["a","b"],"model":"text-embedding-ada-002"})");

  auto short_answer = m.CreateEmbeddingWithVectors(lang::Background(), {"x1", "x2", "x3"});
  EXPECT_EQ(short_answer.vectors, (std::vector<std::vector<float>>{{1}, {2}}));
  EXPECT_EQ(short_answer.err.Error(), "unexpected length of response");

  auto sized = New({WithToken("k"), WithBaseURL(llm_->url()), WithEmbeddingModel("e3"), WithEmbeddingDimensions(3)});
  ASSERT_TRUE(sized);
  auto three = sized->CreateEmbedding(lang::Background(), {"hello"});
  ASSERT_TRUE(three) << three.error().Error();
  EXPECT_EQ((*three)[0].size(), 3u);
  EXPECT_EQ(Compact(LastBody()), R"({"dimensions":3,"input":["hello"],"model":"e3"})");

  llm_->Fault(R"({"path":"embeddings","status":401,"body":{"error":{"message":"bad key"}}})");
  auto failed = m.CreateEmbedding(lang::Background(), {"a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Error(), "failed to create openai embeddings: API returned unexpected status code: 401: bad key");
  llm_->Fault(R"({"path":"embeddings","status":200,"body":"not json"})");
  failed = m.CreateEmbedding(lang::Background(), {"a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Error().rfind("failed to create openai embeddings: decode response: ", 0), 0u)
      << failed.error().Error();
}

TEST_F(OpenAITest, CallbacksAndHeaders) {
  llm_->Script(R"({"rules":[{"reply":{"content":"fine"}}]})");
  LLM m = Model();
  auto handler = std::make_shared<llmtesting::RecordingHandler>();
  m.CallbacksHandler = handler;
  auto text = m.Call(lang::Background(), "how are you", {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "fine");
  llm_->Fault(R"({"path":"chat","status":500,"body":{}})");
  EXPECT_FALSE(m.Call(lang::Background(), "again", {}));
  EXPECT_EQ(handler->events, (std::vector<std::string>{"start 1", "end fine", "start 1"}));

  lang::Value sent = llm_->Requests().AsList()[0];
  EXPECT_EQ(sent.Find("path")->AsString(), "/v1/chat/completions");
  const lang::Value& headers = *sent.Find("headers");
  EXPECT_EQ(headers.Find("authorization")->AsString(), "Bearer sk-test");
  EXPECT_EQ(headers.Find("content-type")->AsString(), "application/json");
  EXPECT_EQ(headers.Find("user-agent")->AsString(), httputil::UserAgent());
  EXPECT_EQ(headers.Find("openai-organization"), nullptr);
}

using framework::core::util::testing::ScopedEnv;

TEST(OpenAINew, EnvironmentAndToken) {
  ScopedEnv key("OPENAI_API_KEY", nullptr);
  ScopedEnv model("OPENAI_MODEL", nullptr);
  ScopedEnv org("OPENAI_ORGANIZATION", nullptr);
  const char* missing = "missing the OpenAI API key, set it in the OPENAI_API_KEY environment variable";
  EXPECT_EQ(New({}).error().Error(), missing);
  EXPECT_EQ(New({WithToken("")}).error().Error(), missing);
  {
    ScopedEnv base("OPENAI_BASE_URL", "");
    ScopedEnv api_base("OPENAI_API_BASE", "http://elsewhere/v1");
    auto m = New({WithToken("k")});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->base_url(), "https://api.openai.com/v1");
  }
  {
    ScopedEnv base("OPENAI_BASE_URL", nullptr);
    ScopedEnv api_base("OPENAI_API_BASE", "http://elsewhere/v1/");
    ScopedEnv env_key("OPENAI_API_KEY", "from-env");
    ScopedEnv env_model("OPENAI_MODEL", "env-model");
    auto m = New({});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->base_url(), "http://elsewhere/v1");
    EXPECT_EQ(m->model(), "env-model");
    EXPECT_EQ(New({WithModel("opt")})->model(), "opt");
  }
  EXPECT_FALSE(AcceptsSystemMessages("o1-preview"));
  EXPECT_TRUE(AcceptsSystemMessages("o1-pro"));
  EXPECT_TRUE(AcceptsSystemMessages(""));
}

}  // namespace
}  // namespace quillmesh::llms::openai

// The Ollama model against the stand-in LLM server, reading what was sent
// from its request log.
#include "quillmesh/llms/ollama/ollama.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/util/testing/scoped_env.h"
#include "quillmesh/llms/llmtesting/recording_handler.h"
#include "quillmesh/llms/llmtesting/standin_suite.h"

namespace quillmesh::llms::ollama {
namespace {

using framework::core::util::testing::ScopedEnv;
using llmtesting::Compact;

// A message of type "human", which goes over the wire with the role "user".
MessageContent Human(std::string t) { return TextParts("human", {t}); }

// Writes straight into the call's metadata, so a test can also store a value of the wrong type
// under a known key.
CallOption Meta(std::string key, lang::Value v) {
  return [key, v](CallOptions& o) { o.Metadata[key] = v; };
}
CallOption Thinking(std::string mode) { return Meta("thinking_config", ThinkingConfigValue(ThinkingConfig{mode})); }

class OllamaTest : public llmtesting::StandinSuite {
 protected:
  // The extra options come after the URL and the model and can therefore override both. EXPECT is
  // used because ASSERT works only in functions that return void.
  static LLM Model(std::string model = "llama3", std::vector<Option> more = {}) {
    std::vector<Option> opts = {WithServerURL(llm_->url()), WithModel(std::move(model))};
    opts.insert(opts.end(), more.begin(), more.end());
    auto m = New(opts);
    EXPECT_TRUE(m) << m.error().Error();
    return std::move(*m);
  }
  // The bodies of all logged requests in order. The log is held in a named value so that it
  // outlives the loop, and each entry must have a "body", as the result of Find is dereferenced.
  static lang::Value Bodies() {
    lang::List out;
    const lang::Value log = llm_->Requests();
    for (const lang::Value& r : log.AsList()) out.push_back(*r.Find("body"));
    return lang::Value(std::move(out));
  }
  // Copies the first choice's info into a lang::Map for printing; at(0) throws when there is no
  // choice.
  static std::string Info(const ContentResponse& r) {
    const auto& gi = r.Choices.at(0).GenerationInfo;
    return Compact(lang::Value(lang::Map(gi.begin(), gi.end())));
  }
};

// Compares each request body as a whole, which also pins what is left out: a false "stream", an
// empty "keep_alive" and options that are zero. "format" and "temperature" are written even when
// empty or zero.
TEST_F(OllamaTest, RequestBodies) {
  auto json_mode = [](CallOptions& o) { o.JSONMode = true; };
  // 0.9 and 1.1 have no exact binary form. They are narrowed to float on the way, and a float 0.9
  // widened to double would print as 0.8999999761581421, so the expected 0.9 also checks that
  // numbers are written at float precision. 0.5 and 0.25 are exact in both widths.
  auto sampling = [](CallOptions& o) {
    o.TopK = 40;
    o.TopP = 0.9;
    o.Seed = 7;
    o.RepetitionPenalty = 1.1;
    o.FrequencyPenalty = 0.5;
    o.PresencePenalty = 0.25;
  };
  // The three bytes "PNG" are Base64 "UE5H". Text and image share one wire message.
  MessageContent picture{"human", {TextContent{"what is it"}, BinaryContent{"image/png", "PNG"}}, {}};
  // Declared as text/plain, yet expected under "images", because the part's kind decides and not
  // its MIME type. The single byte "x" is padded to "eA==", and the message still carries an empty
  // "content".
  MessageContent image_only{"ai", {BinaryContent{"text/plain", "x"}}, {}};
  struct Case {
    const char* name;
    std::string model;
    std::vector<Option> more;
    std::vector<MessageContent> messages;
    std::vector<CallOption> options;
    const char* want;
  } cases[] = {
      {"no callback: no stream, empty format, temperature 0", "llama3", {}, {Human("H")}, {},
       R"({"format":"","messages":[{"content":"H","role":"user"}],"model":"llama3","options":{"temperature":0}})"},
      {"JSON mode, 32-bit temperature, tokens, stops, keep-alive", "llama3", {WithKeepAlive("5m")}, {Human("H")},
       {json_mode, WithTemperature(0.7), WithMaxTokens(64), WithStopWords({"\n\n", "END"})},
       R"({"format":"json","keep_alive":"5m","messages":[{"content":"H","role":"user"}],"model":"llama3",)"
       R"("options":{"num_predict":64,"stop":["\n\n","END"],"temperature":0.7}})"},
      {"sampling options", "llama3", {}, {Human("H")}, {sampling},
       R"({"format":"","messages":[{"content":"H","role":"user"}],"model":"llama3","options":{"frequency_penalty":0.5,)"
       R"("presence_penalty":0.25,"repeat_penalty":1.1,"seed":7,"temperature":0,"top_k":40,"top_p":0.9}})"},
      {"roles and images", "llama3", {},
       {TextParts("system", {"S"}), picture, image_only, TextParts("generic", {"G"}), TextParts("tool", {"T"}),
        TextParts("function", {"F"}), TextParts("robot", {"R"})},
       {},
       R"({"format":"","messages":[{"content":"S","role":"system"},{"content":"what is it","images":["UE5H"],"role":"user"},)"
       R"({"content":"","images":["eA=="],"role":"assistant"},{"content":"G","role":"user"},{"content":"T","role":"tool"},)"
       R"({"content":"F","role":"function"},{"content":"R","role":""}],"model":"llama3","options":{"temperature":0}})"},
      {"a call-option model for this call", "llama3", {}, {Human("H")}, {llms::WithModel("mistral")},
       R"({"format":"","messages":[{"content":"H","role":"user"}],"model":"mistral","options":{"temperature":0}})"},
      {"a reasoning model thinks", "deepseek-r1:7b", {}, {Human("H")}, {Thinking("enabled")},
       R"({"format":"","messages":[{"content":"H","role":"user"}],"model":"deepseek-r1:7b","options":{"temperature":0,"think":true}})"},
      {"mode none does not", "deepseek-r1:7b", {}, {Human("H")}, {Thinking("none")},
       R"({"format":"","messages":[{"content":"H","role":"user"}],"model":"deepseek-r1:7b","options":{"temperature":0}})"},
      {"another model does not", "llama3", {}, {Human("H")}, {Thinking("enabled")},
       R"({"format":"","messages":[{"content":"H","role":"user"}],"model":"llama3","options":{"temperature":0}})"},
      {"the configured name decides, not the call's", "llama3", {}, {Human("H")},
       {Thinking("enabled"), llms::WithModel("qwq:32b")},
       R"({"format":"","messages":[{"content":"H","role":"user"}],"model":"qwq:32b","options":{"temperature":0}})"},
      {"a thinking value of another type is ignored", "deepseek-r1", {}, {Human("H")},
       {Meta("thinking_config", lang::Value("enabled"))},
       R"({"format":"","messages":[{"content":"H","role":"user"}],"model":"deepseek-r1","options":{"temperature":0}})"},
  };
  // The log is reset and a new model built for each case, so LastBody() can only be the body of
  // that case.
  for (const Case& c : cases) {
    llm_->Reset();
    LLM m = Model(c.model, c.more);
    auto res = m.GenerateContent(lang::Background(), c.messages, c.options);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Error();
    EXPECT_EQ(Compact(LastBody()), c.want) << c.name;
  }
  // The call's model holds for that call only.
  LLM m = Model("llama3");
  // Both calls use the same LLM: the first overrides the model, and the second must fall back to
  // the configured name.
  ASSERT_TRUE(m.GenerateContent(lang::Background(), {Human("H")}, {llms::WithModel("mistral")}));
  ASSERT_TRUE(m.GenerateContent(lang::Background(), {Human("H")}, {}));
  EXPECT_EQ(LastBody().Find("model")->AsString(), "llama3");
}

TEST_F(OllamaTest, AnswerAndGenerationInfo) {
  // The rule has no match clause and so answers each request of this test. The counts 11 and 4
  // must appear as PromptTokens and CompletionTokens, with 15 as their sum.
  llm_->Script(R"({"rules":[{"reply":{"content":"hello there","ollama":{"prompt_eval_count":11,"eval_count":4}}}]})");
  LLM m = Model();
  auto whole = m.GenerateContent(lang::Background(), {Human("H")}, {});
  ASSERT_TRUE(whole) << whole.error().Error();
  ASSERT_EQ(whole->Choices.size(), 1u);
  EXPECT_EQ(whole->Choices[0].Content, "hello there");
  EXPECT_EQ(Info(*whole),
            R"({"CompletionTokens":4,"PromptTokens":11,"ThinkingContent":"","ThinkingTokens":0,"TotalTokens":15})");
  // The printed text alone would not tell an integer from another number kind that prints alike,
  // so the kind is checked as well.
  EXPECT_EQ(whole->Choices[0].GenerationInfo.at("PromptTokens").kind(), lang::Kind::Int);

  // Streamed: every piece in order, the final empty one included.
  std::vector<std::string> chunks;
  // The empty error returned by the callback means "go on". The last chunk is empty because the
  // callback also runs for a line whose message has no text.
  auto streamed = m.GenerateContent(lang::Background(), {Human("H")},
                                    {WithStreamingFunc([&](const lang::Context&, std::string_view c) {
                                      chunks.emplace_back(c);
                                      return lang::error();
                                    })});
  ASSERT_TRUE(streamed) << streamed.error().Error();
  EXPECT_EQ(chunks, (std::vector<std::string>{"hello ", "there", ""}));
  EXPECT_EQ(streamed->Choices[0].Content, "hello there");
  // Streaming must not change the report: the counts come from the done line, and the content is
  // the joined chunks.
  EXPECT_EQ(Info(*streamed), Info(*whole));
  EXPECT_EQ(LastBody().Find("stream")->AsBool(), true);

  // Mixed case in the model name checks the case folding, and "on" shows that a mode other than
  // none asks for thinking.
  auto thinking = Model("DeepSeek-R1:7b").GenerateContent(lang::Background(), {Human("H")}, {Thinking("on")});
  ASSERT_TRUE(thinking);
  EXPECT_TRUE(thinking->Choices[0].GenerationInfo.at("ThinkingEnabled").AsBool());
  auto plain = Model("llama3").GenerateContent(lang::Background(), {Human("H")}, {Thinking("on")});
  // Without thinking the key is absent, not false.
  EXPECT_EQ(plain->Choices[0].GenerationInfo.count("ThinkingEnabled"), 0u);

  auto text = m.Call(lang::Background(), "hi", {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello there");
}

// Conversion runs over the whole list before a request is made, so the valid first message "ok"
// must not be sent when the second one fails.
TEST_F(OllamaTest, MessageErrorsSendNothing) {
  struct Case {
    MessageContent message;
    const char* want;
  } cases[] = {
      {MessageContent{"human", {TextContent{"a"}, TextContent{"b"}}, {}}, "expecting a single Text content"},
      {MessageContent{"human", {TextContent{"a"}, ImageURLContent{"http://x/p.png", ""}}, {}},
       "only support Text and BinaryContent parts right now"},
      {MessageContent{"ai", {ToolCall{"c", "function", FunctionCall{"f", "{}"}}}, {}},
       "only support Text and BinaryContent parts right now"},
      {MessageContent{"tool", {ToolCallResponse{"c", "f", "1"}}, {}}, "only support Text and BinaryContent parts right now"},
  };
  for (const Case& c : cases) {
    LLM m = Model();
    auto handler = std::make_shared<llmtesting::RecordingHandler>();
    m.CallbacksHandler = handler;
    auto res = m.GenerateContent(lang::Background(), {Human("ok"), c.message}, {});
    ASSERT_FALSE(res) << c.want;
    EXPECT_EQ(res.error().Error(), c.want);
    // The start event reports two messages, and no error event follows, because the failure comes
    // before the chat request.
    EXPECT_EQ(handler->events, (std::vector<std::string>{"start 2"}));
  }
  // Checked once after the loop: none of the four cases may have reached the server.
  EXPECT_EQ(Compact(llm_->Requests()), "[]");
}

// Each case breaks the chat exchange in one way, either through a server fault or through a
// scripted raw answer, and checks both the error text and the events raised.
TEST_F(OllamaTest, RequestFailures) {
  struct Case {
    const char* name;
    std::string fault;
    std::string raw;
    bool stream;
    std::string want;  // a prefix when it ends with "*"
  } cases[] = {
      {"404 with an error line", R"({"path":"chat","status":404,"body":{"error":"model x not found"}})", "", false,
       "model x not found"},
      {"500 with a line without error", R"({"path":"chat","status":500,"body":{"detail":"x"}})", "", false,
       "500 Internal Server Error"},
      {"400 with an empty body", R"({"path":"chat","status":400})", "", false, "400 Bad Request"},
      {"dropped connection", R"({"path":"chat","stream":{"drop_after":1}})", "", true, "error reading ollama stream: *"},
      {"over-long line", R"({"path":"chat","stream":{"long_line":600000}})", "", true,
       "error reading ollama stream: bufio.Scanner: token too long"},
      {"no done line, streamed", R"({"path":"chat","stream":{"no_done":true}})", "", true,
       "ollama stream ended before done"},
      {"no done line, whole", "", R"([{"message":{"role":"assistant","content":"half"},"done":false}])", false,
       "ollama stream ended before done"},
  };
  for (const Case& c : cases) {
    llm_->Reset();
    // An empty fault or raw text means that this case does not use it.
    if (!c.fault.empty()) llm_->Fault(c.fault);
    if (!c.raw.empty()) llm_->Script(R"({"rules":[{"reply":{"raw":)" + c.raw + "}}]}");
    LLM m = Model();
    auto handler = std::make_shared<llmtesting::RecordingHandler>();
    m.CallbacksHandler = handler;
    std::vector<CallOption> opts;
    if (c.stream) {
      // Accepts each piece, so a failure in these cases comes from the stream and not from the
      // callback.
      opts.push_back(WithStreamingFunc([](const lang::Context&, std::string_view) { return lang::error(); }));
    }
    auto res = m.GenerateContent(lang::Background(), {Human("one two three")}, opts);
    ASSERT_FALSE(res) << c.name;
    const std::string got = res.error().Error();
    if (c.want.ends_with("*")) {
      // The star is cut off and the rest must stand at position 0, as rfind with start 0 looks
      // nowhere else. What follows the prefix is left open.
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    // The handler must get the same error text as the caller, and no end event may follow.
    EXPECT_EQ(handler->events, (std::vector<std::string>{"start 1", "llm error " + got})) << c.name;
  }

  // A callback's error ends the call with that error, though the stream would hang.
  llm_->Reset();
  // The server sends two pieces and then stays silent. The callback fails on the first one, so the
  // test finishes only if the client stops reading at once.
  llm_->Fault(R"({"path":"chat","stream":{"hang_after":2}})");
  const lang::error stop = lang::NewError("enough");
  auto res = Model().GenerateContent(lang::Background(), {Human("one two three")},
                                     {WithStreamingFunc([&](const lang::Context&, std::string_view) { return stop; })});
  ASSERT_FALSE(res);
  // Compares the errors themselves, not their texts: the callback's error must come back without a
  // wrapper.
  EXPECT_EQ(res.error(), stop);
}

// The first call misses and stores its prompt count of 9, the second sends the same messages and
// reports these 9 as cached, and the third misses because its text differs.
TEST_F(OllamaTest, ContextCacheReports) {
  llm_->Script(R"({"rules":[{"reply":{"content":"ok","ollama":{"prompt_eval_count":9}}}]})");
  auto cache = std::make_shared<ContextCache>(5, lang::Duration::Minutes(10));
  CallOption with_cache = Meta("context_cache", ContextCacheValue(cache));
  LLM m = Model();
  auto first = m.GenerateContent(lang::Background(), {Human("same")}, {with_cache});
  auto second = m.GenerateContent(lang::Background(), {Human("same")}, {with_cache});
  auto other = m.GenerateContent(lang::Background(), {Human("different")}, {with_cache});
  ASSERT_TRUE(first && second && other);
  const auto& a = first->Choices[0].GenerationInfo;
  const auto& b = second->Choices[0].GenerationInfo;
  EXPECT_FALSE(a.at("CacheHit").AsBool());
  EXPECT_EQ(a.at("CachedTokens").AsInt(), 0);
  EXPECT_TRUE(b.at("CacheHit").AsBool());
  EXPECT_EQ(b.at("CachedTokens").AsInt(), a.at("PromptTokens").AsInt());
  EXPECT_EQ(b.at("CachedTokens").AsInt(), 9);
  EXPECT_FALSE(other->Choices[0].GenerationInfo.at("CacheHit").AsBool());
  // The cache changes nothing in the requests.
  lang::Value bodies = Bodies();
  EXPECT_EQ(Compact(bodies.AsList()[0]), Compact(bodies.AsList()[1]));

  // A cache of maximum 1 keeps only the latest list.
  auto small = std::make_shared<ContextCache>(1, lang::Duration::Minutes(10));
  CallOption with_small = Meta("context_cache", ContextCacheValue(small));
  // With room for one entry, "b" pushes out "a", so the second "a" misses again and pushes out
  // "b". All three calls miss, and one entry is left.
  for (const char* text : {"a", "b", "a"}) {
    auto r = m.GenerateContent(lang::Background(), {Human(text)}, {with_small});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Choices[0].GenerationInfo.at("CacheHit").AsBool()) << text;
  }
  EXPECT_EQ(small->Size(), 1u);
  // A value of another type under the key is ignored.
  auto ignored = m.GenerateContent(lang::Background(), {Human("a")}, {Meta("context_cache", lang::Value(3))});
  // With no usable cache the key is missing altogether, rather than false as after a miss.
  EXPECT_EQ(ignored->Choices[0].GenerationInfo.count("CacheHit"), 0u);
}

TEST_F(OllamaTest, Embeddings) {
  LLM m = Model("nomic-embed-text", {WithKeepAlive("1m")});
  auto three = m.CreateEmbedding(lang::Background(), {"a", "b", "c"});
  ASSERT_TRUE(three) << three.error().Error();
  ASSERT_EQ(three->size(), 3u);
  // Three texts make three requests in the order given, each with a single string as "input" and
  // the keep-alive repeated.
  EXPECT_EQ(Compact(Bodies()),
            R"([{"input":"a","keep_alive":"1m","model":"nomic-embed-text","options":{"temperature":0}},)"
            R"({"input":"b","keep_alive":"1m","model":"nomic-embed-text","options":{"temperature":0}},)"
            R"({"input":"c","keep_alive":"1m","model":"nomic-embed-text","options":{"temperature":0}}])");
  const lang::Value log = llm_->Requests();
  for (const lang::Value& r : log.AsList()) EXPECT_EQ(r.Find("path")->AsString(), "/api/embed");

  llm_->Reset();
  // Only the text "b" gets an empty vector list. "a" succeeds first, yet its vector is dropped,
  // and "c" is never sent, hence two requests.
  llm_->Script(R"({"rules":[{"match":{"prompt":"^b$"},"reply":{"vectors":[]}}]})");
  auto none = m.CreateEmbeddingWithVectors(lang::Background(), {"a", "b", "c"});
  EXPECT_EQ(none.err, ErrEmptyResponse());
  EXPECT_EQ(none.err.Error(), "no response");
  EXPECT_TRUE(none.vectors.empty());
  EXPECT_EQ(llm_->Requests().Size(), 2u) << "stops at the failing text";

  llm_->Reset();
  // "a" yields two vectors and "b" one, so 3 vectors stand against 2 texts. This error keeps them
  // all, while CreateEmbedding below returns just the failure.
  llm_->Script(R"({"rules":[{"match":{"prompt":"^a$"},"reply":{"vectors":[[1],[2]]}}]})");
  auto extra = m.CreateEmbeddingWithVectors(lang::Background(), {"a", "b"});
  EXPECT_EQ(extra.err.Error(), "not all input got embedded");
  EXPECT_EQ(extra.vectors.size(), 3u);
  EXPECT_FALSE(m.CreateEmbedding(lang::Background(), {"a", "b"}));

  llm_->Reset();
  // The body is a JSON string, not an object with an "error" field, and its text becomes the
  // error's text.
  llm_->Fault(R"({"path":"embed","status":400,"body":"input too long"})");
  auto failed = m.CreateEmbeddingWithVectors(lang::Background(), {"a"});
  EXPECT_EQ(failed.err.Error(), "input too long");
}

TEST_F(OllamaTest, PullBeforeUse) {
  // Makes an option that sets the two pull fields directly, as there is no ready-made option for
  // them.
  auto pulling = [](lang::Duration timeout) {
    return [timeout](Options& o) {
      o.pullModel = true;
      o.pullTimeout = timeout;
    };
  };
  // A pull that succeeds, then the chat.
  auto res = Model("llama3", {pulling(lang::Duration())}).GenerateContent(lang::Background(), {Human("H")}, {});
  ASSERT_TRUE(res) << res.error().Error();
  lang::Value log = llm_->Requests();
  ASSERT_EQ(log.Size(), 2u);
  EXPECT_EQ(log.AsList()[0].Find("path")->AsString(), "/api/pull");
  // The body asks for a stream although PullModel passes false in its PullRequest.
  EXPECT_EQ(Compact(*log.AsList()[0].Find("body")), R"({"model":"llama3","stream":true})");

  // A pull slower than its time limit: both causes stay recognisable.
  llm_->Reset();
  // The pull sends one line and then hangs, so the 200 ms limit must end it. PullModel returns the
  // deadline error as it is, and GenerateContent puts ErrPullError in front.
  llm_->Fault(R"({"path":"pull","stream":{"hang_after":1}})");
  res = Model("llama3", {pulling(lang::Duration::Milliseconds(200))})
            .GenerateContent(lang::Background(), {Human("H")}, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Error(),
            "ollama model pull error: error during pull: error reading ollama stream: context deadline exceeded");
  EXPECT_TRUE(lang::Is(res.error(), ErrPullError()));
  EXPECT_TRUE(lang::Is(res.error(), lang::DeadlineExceeded()));
  EXPECT_EQ(llm_->Requests().Size(), 1u) << "no chat after a failed pull";

  // Ended by the caller with a cause: the cause goes first.
  llm_->Reset();
  llm_->Fault(R"({"path":"pull","stream":{"hang_after":1}})");
  auto [ctx, cancel] = lang::WithCancelCause(lang::Background());
  const lang::error why = lang::NewError("user left");
  // Cancels from a second thread while PullModel blocks on the hanging pull. The one-hour limit
  // below keeps the model's own deadline out of play, and the jthread joins by itself at the end
  // of the test.
  std::jthread canceller([c = cancel, why] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c(why);
  });
  LLM m = Model("llama3", {pulling(lang::Duration::Hours(1))});
  // PullModel is called directly, so the text starts with the cause and not with "ollama model
  // pull error", which GenerateContent would add.
  lang::error e = m.PullModel(ctx, "llama3");
  EXPECT_EQ(e.Error(), "user left: error during pull: error reading ollama stream: context canceled");
  EXPECT_TRUE(lang::Is(e, why));
  EXPECT_TRUE(lang::Is(e, lang::Canceled()));

  // The embedder returns a pull failure unwrapped.
  llm_->Reset();
  // Here the pull fails through an error line in its answer. The expected text has no "ollama
  // model pull error" in front, unlike the chat path above.
  llm_->Script(R"({"rules":[{"match":{"endpoint":"ollama.pull"},"reply":{"raw":[{"error":"pull model manifest: file does not exist"}]}}]})");
  auto vectors = Model("nope", {pulling(lang::Duration())}).CreateEmbedding(lang::Background(), {"a"});
  ASSERT_FALSE(vectors);
  EXPECT_EQ(vectors.error().Error(), "error during pull: pull model manifest: file does not exist");
}

// Six threads share one LLM and one cache. The messages are n0, n1, n2, n0, n1, n2, so pairs of
// threads may look up and store the same entry at the same time.
TEST_F(OllamaTest, ConcurrentCalls) {
  LLM m = Model();
  auto cache = std::make_shared<ContextCache>(3, lang::Duration::Minutes(1));
  std::vector<std::string> answers(6);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        auto r = m.GenerateContent(lang::Background(), {Human("n" + std::to_string(i % 3))},
                                   {Meta("context_cache", ContextCacheValue(cache))});
        // Each thread writes its own element of a vector that is already at full size, so no lock
        // is needed. A failure is stored as text and shows up in the comparison below.
        answers[i] = r ? r->Choices[0].Content : r.error().Error();
      });
    }
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(answers[i], "echo: n" + std::to_string(i % 3));
}

TEST(OllamaNew, ServerURLAndReasoningNames) {
  // Without a scheme the text is read as a path, where a colon in the first segment is refused.
  // The failure surfaces from New, not from WithServerURL.
  auto bad = New({WithServerURL("127.0.0.1:11434")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error(), R"(parse "127.0.0.1:11434": first path segment in URL cannot contain colon)");
  EXPECT_TRUE(New({WithServerURL("127.0.0.1:11434"), WithServerURL("http://h:1")})) << "the last option wins";
  {
    ScopedEnv host("OLLAMA_HOST", "h:1234");
    EXPECT_EQ(New({WithServerURL("")})->client().base().String(), "http://h:1234");
    EXPECT_EQ(New({})->client().base().String(), "http://h:1234");
    EXPECT_EQ(New({WithServerURL("http://x:1/p")})->client().base().String(), "http://x:1/p");
  }
  struct Case {
    const char* model;
    bool reasoning;
  } names[] = {{"deepseek-r1:7b", true}, {"QwQ:32b", true}, {"my-Reasoning-model", true}, {"thinking-1", true},
               {"llama3", false},        {"deepseek-v3", false}, {"", false}};
  // "deepseek-v3" shares just the beginning of a mark and must not count; the empty name contains
  // no mark either.
  for (const Case& c : names) EXPECT_EQ(New({WithModel(c.model)})->SupportsReasoning(), c.reasoning) << c.model;
}

}  // namespace
}  // namespace quillmesh::llms::ollama

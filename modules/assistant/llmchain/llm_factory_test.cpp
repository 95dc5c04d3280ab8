/*
 * Checks the client factory, the request logging it attaches in debug mode, the generation
 * settings and the current-time prompt. The kind of client is tested by casting the returned model
 * to its concrete type; where the request itself matters, a StandinLLM receives it and its body or
 * log entry is read back. Some tests change process-wide state such as the debug flag, the log
 * sink, an environment variable or the provider cache, so the order of set-up, call and reset
 * inside them matters.
 */
#include "modules/assistant/llmchain/llm_factory.h"

#include <gtest/gtest.h>

#include <ctime>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/scoped_env.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "modules/assistant/llmchain/logging_round_tripper.h"
#include "quillmesh/llms/llmtesting/standin.h"
#include "quillmesh/llms/ollama/ollama.h"
#include "quillmesh/llms/openai/openai.h"

namespace modules::assistant::llmchain {
namespace {

namespace testing_util = framework::core::util::testing;
using quillmesh::llms::llmtesting::StandinLLM;

// Runs fn and turns a thrown Panic into text: the message of the carried error if there is one,
// else the panic's own text. An empty string stands for no panic, so a test can also just ask for
// a non-empty result. Exceptions of other types are not caught here.
std::string PanicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const lang::Panic& p) {
    return p.Error() ? p.Error().Error() : p.Text();
  }
  return "";
}

// Other letter case, an empty type and unknown types must all give the OpenAI-compatible client.
// The clients are only built and inspected; no completion is asked of them.
TEST(GetLLM, OnlyExactlyOllamaSelectsTheLocalClient) {
  struct Case {
    const char* apiType;
    bool local;
  } cases[] = {{"ollama", true}, {"Ollama", false}, {"OLLAMA", false}, {"", false}, {"openai", false},
               {"azure", false}, {"deepseek", false}};
  for (const Case& c : cases) {
    auto llm = GetLLM("http://127.0.0.1:9", c.apiType, "m", "sk-1", "");
    ASSERT_NE(llm, nullptr) << c.apiType;
    // The cast gives null for the other client type, so one comparison with c.local covers both
    // outcomes.
    EXPECT_EQ(dynamic_cast<llms::ollama::LLM*>(llm.get()) != nullptr, c.local) << c.apiType;
    if (!c.local) {
      auto* openai = dynamic_cast<llms::openai::LLM*>(llm.get());
      ASSERT_NE(openai, nullptr) << c.apiType;
      EXPECT_EQ(openai->base_url(), "http://127.0.0.1:9") << c.apiType;
      EXPECT_EQ(openai->model(), "m") << c.apiType;
    }
  }
}

TEST(GetLLM, ConstructionFailuresAreRaised) {
  // With a key in the environment, the panic expected next also shows that an empty apiKey is not
  // filled in from there.
  testing_util::ScopedEnv key("OPENAI_API_KEY", "sk-from-env");
  EXPECT_EQ(PanicText([] { GetLLM("http://h", "openai", "m", "", ""); }),
            "the model provider at [http://h] has no API key: set the key on the provider");
  EXPECT_EQ(PanicText([] { GetLLM("http://h", "openai", "", "k", ""); }), "model is empty");
  // The name is tested before the API type, so the local client's branch gives the same text.
  EXPECT_EQ(PanicText([] { GetEmbeddingLLM("http://h", "ollama", "", "", 0); }), "model is empty");
  // An address without a scheme does not parse as a server URL. The wording comes from the
  // client's own error, so only its presence is tested.
  EXPECT_NE(PanicText([] { GetLLM("127.0.0.1:11434", "ollama", "m", "", ""); }), "");
}

TEST(GetLLM, EveryCallBuildsANewClient) {
  auto a = GetLLM("http://h", "openai", "m", "k", "");
  auto b = GetLLM("http://h", "openai", "m", "k", "");
  // Both pointers are still held here; a client already freed could have had its address used
  // again.
  EXPECT_NE(a.get(), b.get());
}

TEST(SimplyGetLLM, UsesTheProviderRecord) {
  // The record has to be in the cache before the lookup. Its API type is empty and its own model
  // is "m", so the checks below show that the type falls to the OpenAI-compatible client and that
  // the name in the call wins over the record's.
  testsupport::PutProvider("factory-p1", "", "http://127.0.0.1:7", "m", false);
  auto llm = SimplyGetLLM("factory-p1", "chat-model", "");
  ASSERT_TRUE(llm.has_value());
  auto* openai = dynamic_cast<llms::openai::LLM*>(llm->get());
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->base_url(), "http://127.0.0.1:7");
  EXPECT_EQ(openai->model(), "chat-model");

  core::ModelConfig config;
  config.ProviderID = "factory-p1";
  config.Name = "other";
  // Takes the same cached record by way of a configuration whose other fields keep their initial
  // values.
  auto byConfig = GetLLMByConfig(config);
  ASSERT_TRUE(byConfig.has_value());
  EXPECT_EQ(dynamic_cast<llms::openai::LLM*>(byConfig->get())->model(), "other");
}

TEST(GetEmbeddingLLM, SendsDimensionsOnlyWhenAboveZero) {
  StandinLLM llm;
  ASSERT_TRUE(llm.ok());
  for (int dims : {0, 1024}) {
    // Clears what the previous round recorded, so that the size check below can ask for exactly
    // one request.
    llm.Reset();
    auto model = GetEmbeddingLLM(llm.url(), "openai", "embed-model", "sk-1", dims);
    // The factory returns a Model pointer, so the embedding call is reached by a cast to the other
    // interface.
    auto* embedder = dynamic_cast<quillmesh::embeddings::EmbedderClient*>(model.get());
    ASSERT_NE(embedder, nullptr);
    auto vectors = embedder->CreateEmbedding(lang::Background(), {"text"});
    ASSERT_TRUE(vectors.has_value()) << vectors.error().Error();
    lang::Value sent = llm.Requests();
    ASSERT_EQ(sent.Size(), 1u);
    const lang::Value* body = sent.AsList()[0].Find("body");
    ASSERT_NE(body, nullptr);
    const lang::Value* d = body->Find("dimensions");
    // Zero must leave the field out of the body altogether, not send it as 0.
    if (dims == 0) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->AsFloat(), 1024);
    }
  }
}

TEST(GetLLM, DebugModeLogsRequestsWithTheKeyMasked) {
  StandinLLM llm;
  ASSERT_TRUE(llm.ok());
  llm.Script(R"({"rules":[{"reply":{"content":"hi"}}]})");
  auto logs = testing_util::LogCapture::Install();
  // Builds a new client on each run, because the logging transport is attached at construction; a
  // client kept from the first run would not notice the switch to debug mode.
  auto ask = [&] {
    auto model = GetLLM(llm.url(), "openai", "m", "sk-very-secret", "");
    auto r = model->GenerateContent(lang::Background(), {llms::TextParts(llms::ChatMessageTypeHuman, {"q"})}, {});
    ASSERT_TRUE(r.has_value()) << r.error().Error();
  };
  ask();
  EXPECT_FALSE(logs->Contains(lang::log::Level::Info, "=== API Request ==="));
  lang::SetDebugMode(true);
  ask();
  // Switched off before the expectations. A failed ASSERT inside the lambda leaves only the
  // lambda, so this line is still reached.
  lang::SetDebugMode(false);
  EXPECT_TRUE(logs->Contains(lang::log::Level::Info, "=== API Request ==="));
  EXPECT_TRUE(logs->HasPrefix(lang::log::Level::Info, "POST /chat/completions HTTP/1.1\r\nHost: 127.0.0.1:"));
  lang::log::SetSink(lang::log::ConsoleSink());
}

TEST(RenderRequestForLog, MasksCredentialsAndCutsTheBody) {
  httputil::Request req;
  req.Method = "POST";
  req.URL = "https://api.example.com/v1/chat/completions?x=1";
  req.Header.Set("Authorization", "Bearer sk-secret");
  // Spelled in another case than the name the masking compares with, so this also covers
  // case-insensitive matching.
  req.Header.Set("API-Key", "azure-secret");
  req.Header.Set("Content-Type", "application/json");
  // A three-byte character starts at the last byte the limit allows. Only one of its bytes would
  // fit, so the whole character has to go and kLoggedBodyLimit - 1 letters remain.
  req.Body = std::string(kLoggedBodyLimit - 1, 'a') + "\xE4\xB8\xAD";
  const std::string out = RenderRequestForLog(req);
  EXPECT_EQ(out.find("sk-secret"), std::string::npos);
  EXPECT_EQ(out.find("azure-secret"), std::string::npos);
  EXPECT_NE(out.find("Authorization: ******\r\n"), std::string::npos);
  EXPECT_NE(out.find("API-Key: ******\r\n"), std::string::npos);
  EXPECT_EQ(out.rfind("POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: api.example.com\r\n", 0), 0u);
  EXPECT_TRUE(out.ends_with("\r\n\r\n" + std::string(kLoggedBodyLimit - 1, 'a'))) << out.substr(out.size() - 20);
  // Yields no host to name in the request text, so the rendering has to be empty.
  req.URL = "not a url";
  EXPECT_EQ(RenderRequestForLog(req), "");
}

// Each row holds three configured values and then the three expected ones. The defaults are 0.8,
// 1024 and 0, and 1 is the smallest integer that is kept.
TEST(ModelSettings, NonPositiveValuesTakeTheDefault) {
  struct Case {
    double temperature;
    int maxTokens;
    int maxLength;
    double wantTemperature;
    int wantTokens;
    int wantLength;
  } cases[] = {{0, 0, 0, 0.8, 1024, 0},     {-1, -5, -2, 0.8, 1024, 0}, {0.3, 1, 1, 0.3, 1, 1},
               {1.5, 200, 300, 1.5, 200, 300}};
  for (const Case& c : cases) {
    core::ModelConfig m;
    m.Settings.Temperature = c.temperature;
    m.Settings.MaxTokens = c.maxTokens;
    m.Settings.MaxLength = c.maxLength;
    EXPECT_EQ(GetTemperature(m, 0.8), c.wantTemperature);
    EXPECT_EQ(GetMaxTokens(m, 1024), c.wantTokens);
    EXPECT_EQ(GetMaxLength(m, 0), c.wantLength);
  }
}

// The sentence's time as the C library shows the local time (another road
// to the same zone data).
std::string LibcLocal(lang::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // The same shape as the factory's layout: month name, two-digit day and 24-hour clock. Month
  // names are English as long as the program stays in the C locale.
  std::strftime(buf, sizeof buf, "%B %d, %Y %H:%M", &tm);
  return buf;
}

TEST(PromptWithCurrentTime, TrimsThePromptAndEndsWithTheSentence) {
  const lang::Time t = lang::Time(std::chrono::seconds(1741183620));  // 2025-03-05 14:07 UTC
  const std::string sentence = CurrentTimeSentence(t);
  EXPECT_EQ(sentence, "The current time is " + LibcLocal(t) +
                          ". Use this value as the authoritative current date and time. If the user asks about the "
                          "current date or time, answer directly from this value and ignore earlier conversation "
                          "turns that claim the current time is unavailable.");
  struct Case {
    const char* prompt;
    const char* wantPrefix;
  } cases[] = {{"  \n You are helpful.\n\n ", "You are helpful.\n\nThe current time is "},
               {"", "The current time is "},
               {" \t\n ", "The current time is "}};
  for (const Case& c : cases) {
    const std::string got = PromptWithCurrentTime(c.prompt);
    EXPECT_EQ(got.rfind(c.wantPrefix, 0), 0u) << c.prompt;
    EXPECT_TRUE(got.ends_with("claim the current time is unavailable.")) << c.prompt;
    // The two calls read the clock separately, so the minute may differ. "The current time is " is
    // exactly 20 characters long, so the comparison for a blank prompt stops just before the time.
    EXPECT_EQ(SystemPromptWithCurrentTime(c.prompt).substr(0, 20), got.substr(0, 20));
  }
  llms::MessageContent m = SystemTextParts("role");
  EXPECT_EQ(m.Role, "system");
  ASSERT_EQ(m.Parts.size(), 1u);
  EXPECT_EQ(std::get<llms::TextContent>(m.Parts[0]).Text.rfind("role\n\nThe current time is ", 0), 0u);
}

}  // namespace
}  // namespace modules::assistant::llmchain

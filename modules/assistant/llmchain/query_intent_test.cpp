/*
 * Tests how JSON is read from model answers, and runs the whole intent call against a scripted
 * model server. The first two tests feed fixed strings to the parsing functions. The others use
 * the QueryIntentAnalysis fixture: a test sets answers or faults on llm_, calls Run, and then
 * looks at the result, the chunks collected by IntentChunks, the reply's details or the recorded
 * requests. The script or fault has to be set before Run, which makes the model calls.
 */
#include "modules/assistant/llmchain/query_intent.h"

#include <gtest/gtest.h>

#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "modules/assistant/llmchain/picked_document.h"
#include "quillmesh/llms/llmtesting/standin_suite.h"

namespace modules::assistant::llmchain {
namespace {

using IntentValues = std::map<std::string, lang::Value>;

// The "extra" key, which the prompt does not ask for, must not make decoding fail. In the last
// case the JSON has no markers around it, so the intent stays empty and does not become "x".
TEST(QueryAnalysisFromString, FindsAndDecodesTheJSON) {
  struct {
    const char* name;
    const char* text;
    const char* intent;
    size_t queries;
    bool needTools;
  } cases[] = {
      {"fence", "ok\n```json\n{\"intent\":\"f\",\"query\":[\"a\",\"b\"],\"need_call_tools\":true}\n```", "f", 2, true},
      {"tags", "<JSON>{\"intent\":\"t\",\"keyword\":[\"k\"],\"extra\":1}</JSON>", "t", 0, false},
      {"no markers", "I cannot help {\"intent\":\"x\"}", "", 0, false},
  };
  for (const auto& c : cases) {
    auto got = QueryAnalysisFromString(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Error();
    EXPECT_EQ(got->Intent, c.intent) << c.name;
    EXPECT_EQ(got->Query.size(), c.queries) << c.name;
    EXPECT_EQ(got->NeedCallTools, c.needTools) << c.name;
  }
  // Both texts have markers and so reach the decoder: the first has a string where an array is
  // needed, the second is not JSON.
  EXPECT_FALSE(QueryAnalysisFromString("<JSON>{\"query\":\"one text\"}</JSON>").has_value());
  EXPECT_FALSE(QueryAnalysisFromString("<JSON>{not json</JSON>").has_value());
}

// Stricter than the intent parser: text before the opening tag, or a single line feed after the
// closing one, is an error. Blanks around a bare array are accepted, a repeated id is kept twice,
// and empty tags give an empty list.
TEST(PickedDocumentFromString, TagsMustEncloseTheWholeAnswer) {
  struct {
    const char* name;
    const char* text;
    bool ok;
    size_t picks;
  } cases[] = {
      {"tags", "<JSON>[{\"id\":\"d1\",\"title\":\"T\",\"explain\":\"e\"}]</JSON>", true, 1},
      {"bare array", " [{\"id\":\"d1\"},{\"id\":\"d1\"}] ", true, 2},
      {"empty", "<JSON></JSON>", true, 0},
      {"text before the tag", "Here: <JSON>[{\"id\":\"d1\"}]</JSON>", false, 0},
      {"line feed after the tag", "<JSON>[{\"id\":\"d1\"}]</JSON>\n", false, 0},
  };
  for (const auto& c : cases) {
    auto got = PickedDocumentFromString(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), c.picks) << c.name;
    }
  }
  auto one = PickedDocumentFromString("<JSON>[{\"id\":\"d1\",\"title\":\"T\",\"explain\":\"why\"}]</JSON>");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)[0].ID, "d1");
  EXPECT_EQ((*one)[0].Explain, "why");
}

// Records each chunk as type/number/text, such as "query_intent/1/abc", so that one vector
// comparison covers type, numbering and order. The message type is not kept.
class IntentChunks final : public core::MessageSender {
 public:
  lang::error SendChunkMessage(std::string_view, std::string_view type, std::string_view text, int64_t seq) override {
    sent.push_back(std::string(type) + "/" + std::to_string(seq) + "/" + std::string(text));
    return nullptr;
  }
  // Leads into the same list, so a chunk is recorded whichever of the two methods sends it.
  lang::error SendMessage(const core::MessageChunk& c) override {
    return SendChunkMessage(c.MessageType, c.ChunkType, c.Chunk, c.ChunkSequence);
  }
  std::vector<std::string> sent;
};

// Registers the scripted server as a provider and points config_ at it, so that the model lookup
// by provider and name inside ProcessQueryIntent ends at that server.
class QueryIntentAnalysis : public quillmesh::llms::llmtesting::StandinSuite {
 protected:
  void SetUp() override {
    // Has to run first, because the next line uses the server's address.
    StandinSuite::SetUp();
    testsupport::PutProvider("intent-p", "openai", llm_->url(), "im", false);
    config_.ProviderID = "intent-p";
    config_.Name = "im";
  }

  // The default values satisfy both required names; an empty history still counts as given. A test
  // passes its own map to leave a name out.
  lang::Result<common::QueryIntent> Run(const IntentValues& values = {{"query", lang::Value("find the plan")},
                                                                      {"history", lang::Value("")}}) {
    return ProcessQueryIntent(lang::Background(), config_, reply_, assistant_, values, sender_);
  }

  // The user-message texts of the chat requests, in order.
  std::vector<std::string> Prompts() {
    std::vector<std::string> out;
    const lang::Value log = llm_->Requests();
    for (const lang::Value& r : log.AsList()) {
      // The log can hold other requests too; only chat calls count as attempts.
      if (!r.Find("path")->AsString().ends_with("/chat/completions")) continue;
      const lang::Value& messages = *r.Find("body")->Find("messages");
      const lang::Value* content = messages.AsList().back().Find("content");
      out.push_back(content && content->IsString() ? content->AsString() : lang::Sprint(*content));
    }
    return out;
  }

  core::ModelConfig config_;
  core::Assistant assistant_;
  core::ChatMessage reply_;
  IntentChunks sender_;
};

// The first answer arrives as two deltas that join to a query given as plain text instead of an
// array, so it fails to decode. The second answer is well formed. The list of chunks holds just
// the two deltas, which shows that the retry was not streamed.
TEST_F(QueryIntentAnalysis, StreamsTheFirstAttemptAndRetriesWithTheCorrectionNote) {
  llm_->Script(R"({"rules":[
    {"reply":{"content":["<JSON>{\"query\":", "\"flat\"}</JSON>"]},"times":1},
    {"reply":{"content":"<JSON>{\"intent\":\"plan\",\"query\":[\"q1\"],\"keyword\":[\"k1\"]}</JSON>"},"times":1}]})");
  auto got = Run();
  ASSERT_TRUE(got.has_value()) << got.error().Error();
  EXPECT_EQ(got->Intent, "plan");
  EXPECT_EQ(sender_.sent, (std::vector<std::string>{"query_intent/1/<JSON>{\"query\":",
                                                    "query_intent/2/\"flat\"}</JSON>"}));
  std::vector<std::string> prompts = Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[0].find("find the plan"), std::string::npos);
  EXPECT_EQ(prompts[0].find("formatting error"), std::string::npos);
  // The note must follow the original query directly, after one blank line.
  EXPECT_NE(prompts[1].find("find the plan\n\n[Your previous output had a formatting error: "), std::string::npos);
  EXPECT_NE(prompts[1].find("Please fix the JSON format"), std::string::npos);

  ASSERT_TRUE(reply_.Details.has_value());
  ASSERT_EQ(reply_.Details->size(), 1u);
  const core::ProcessingDetails& d = (*reply_.Details)[0];
  EXPECT_EQ(d.Order, 10);
  EXPECT_EQ(d.Type, "query_intent");
  std::string payload;
  // Write returns an error, so a false result means that it succeeded.
  ASSERT_FALSE(lang::json::Write(payload, d.Payload));
  EXPECT_NE(payload.find("\"intent\":\"plan\""), std::string::npos) << payload;
}

// The scripted rule has no "times" limit, and the nested array it answers with fails to decode on
// all three attempts.
TEST_F(QueryIntentAnalysis, ThreeMalformedAnswersEndWithTheLastParseError) {
  llm_->Script(R"({"rules":[{"reply":{"content":"<JSON>{\"keyword\":[[\"nested\"]]}</JSON>"}}]})");
  auto got = Run();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Error().starts_with("error parsing query intent: ")) << got.error().Error();
  EXPECT_EQ(Prompts().size(), 3u);
  // Every correction carries the caller's query, never an already corrected one.
  for (const std::string& p : Prompts()) {
    size_t first = p.find("[Your previous output");
    // The first attempt's prompt carries no note, so there is nothing to look for behind it.
    if (first == std::string::npos) continue;
    EXPECT_EQ(p.find("[Your previous output", first + 1), std::string::npos) << p;
  }
  EXPECT_FALSE(reply_.Details.has_value());
  // Defaults when the configuration sets neither.
  const lang::Value body = LastBody();
  EXPECT_DOUBLE_EQ(body.Find("temperature")->AsFloat(), 0.9);
  // The limit may be sent under either name, and the test accepts both.
  const lang::Value* maxTokens = body.Find("max_tokens");
  if (!maxTokens) maxTokens = body.Find("max_completion_tokens");
  ASSERT_NE(maxTokens, nullptr);
  EXPECT_EQ(maxTokens->AsFloat(), 1024);
}

TEST_F(QueryIntentAnalysis, NoMarkersIsAnEmptyIntentAndTemplatesNeedTheirRequiredValues) {
  llm_->Script(R"({"rules":[{"reply":{"content":"no idea"}}]})");
  auto empty = Run();
  ASSERT_TRUE(empty.has_value()) << empty.error().Error();
  EXPECT_TRUE(empty->Query.empty());
  EXPECT_FALSE(empty->NeedNetworkSearch);

  // From here on the configuration's own template replaces the built-in prompt.
  config_.Prompt.emplace();
  config_.Prompt->PromptTemplate = "History: {{.history}} only";
  // The template uses history, which is required but not given, so the call fails while the prompt
  // is prepared, before the chain runs.
  auto missing = Run({{"query", lang::Value("q")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Error(), "var [history] required, but was not found");

  // A required name that the template does not use is no error.
  config_.Prompt->PromptTemplate = "no query placeholder {{.history}}";
  EXPECT_TRUE(Run().has_value());
}

// The error prefix is that of the chain call and not of parsing, which shows that a failed call
// does not enter the correction loop.
TEST_F(QueryIntentAnalysis, AChainFailureEndsAtOnce) {
  llm_->Fault(R"({"path":"chat/completions","count":5,"status":500,"body":{"error":{"message":"down"}}})");
  auto got = Run();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Error().starts_with("error executing LLM chain: ")) << got.error().Error();
}

}  // namespace
}  // namespace modules::assistant::llmchain

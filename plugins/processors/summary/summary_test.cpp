/*
 * Checks the summary processor from its text helpers up to whole runs against a scripted model
 * server. The first tests need no fixture: they pin how texts are grouped, how the room left for
 * content is computed, and the exact prompt wording. The fixture tests push one encoded document
 * through Process, then look both at the document that comes out and at the requests the server
 * recorded. Script or Fault has to be set before the run, because the replies are chosen while the
 * processor is working.
 */
#include "plugins/processors/summary/summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/summary/prompts.h"
#include "quillmesh/llms/llmtesting/standin.h"

namespace plugins::processors::summary {
namespace {

using framework::core::lang::log::Level;
using quillmesh::llms::llmtesting::StandinLLM;
using Strings = std::vector<std::string>;

// Texts are trimmed and joined by a line feed that counts against the budget: "abc" and "de" need
// 3 + 1 + 2 = 6 and fit, while "abc" and "def" need 7 and are split. A text longer than the budget
// is cut into pieces of its own, and its remainder takes no neighbour: "cc" and "y" would need
// only 4 of 5, yet stay apart. Lengths are code points, so a cut cannot fall inside a multi-byte
// character. A budget of 0 yields no groups at all.
TEST(AggregateTextsTest, GroupsWithinTheBudget) {
  struct {
    const char* name;
    Strings texts;
    int64_t budget;
    Strings want;
  } cases[] = {
      {"two share a group", {"abc", " de "}, 6, {"abc\nde"}},
      {"line feed counts", {"abc", "def"}, 6, {"abc", "def"}},
      {"long text cut, next starts anew", {"x", "aaaaabbbbbcc", "y"}, 5, {"x", "aaaaa", "bbbbb", "cc", "y"}},
      {"empty texts skipped", {"", "  ", "a"}, 3, {"a"}},
      {"code points not bytes", {"äöü", "é"}, 5, {"äöü\né"}},
      {"multi-byte cut", {"äöüß"}, 3, {"äöü", "ß"}},
      {"no budget", {"a"}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(aggregateTexts(c.texts, c.budget), c.want) << c.name;
}

// The budget is the context length less the system text, measured with the current time added,
// less the prefix. "préfix" counts as 6 code points although it has 7 bytes in UTF-8.
TEST(ContentBudgetTest, CountsSystemTextWithTimeAndPrefix) {
  const size_t system = CountCodePoints(modules::assistant::llmchain::SystemPromptWithCurrentTime("sys"));
  auto b = calculateContentBudget("sys", "préfix", 4000);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, static_cast<int64_t>(4000 - system - 6));
  // A context length of exactly system + 6 would leave a budget of 0, which is refused just like a
  // negative one; the error names the context length, not the shortfall.
  auto tooSmall = calculateContentBudget("sys", "préfix", static_cast<uint32_t>(system + 6));
  ASSERT_FALSE(tooSmall.has_value());
  EXPECT_EQ(tooSmall.error().Error(),
            "model context length is too small for prompts (" + std::to_string(system + 6) + ")");
}

// Compares whole prompts, so any change of wording must be made here too. The document holds "50%"
// to show that a percent sign in the content passes through the formatting unchanged.
TEST(SummaryPromptsTest, RenderedTexts) {
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {buildAnalysisPrompt("{\"a\":\"50%\"}", 500, "de-DE"),
       "You are an expert document analyst. Analyze the following document and generate a comprehensive analysis in "
       "Markdown format.\n\nRequirements:\n- Length: Approximately 500 tokens\n- Content: Detailed document "
       "interpretation including key insights, themes, and relationships\n- MUST include: A Mermaid mind map in a "
       "code block (```mermaid ... ```) showing the document structure\n- IMPORTANT: Focus on the document content "
       "itself; do not mention that you are analyzing JSON or metadata structure\n- CRITICAL: Your entire response "
       "MUST be in de-DE\n\nDocument JSON:\n{\"a\":\"50%\"}\n\nGenerate the analysis now. End with a ```mermaid "
       "mindmap``` block."},
      {buildFinalAnalysisPrompt("S", 300, "en-US"),
       "You are an expert document analyst. Transform the following combined summary into a comprehensive Markdown "
       "analysis.\n\nRequirements:\n- Length: Approximately 300 tokens\n- Content: Detailed interpretation with key "
       "insights\n- MUST include: A Mermaid mind map in a code block (```mermaid ... ```) showing document "
       "structure\n- CRITICAL: Your entire response MUST be in en-US\n\nCombined Summary:\nS\n\nGenerate the final "
       "analysis with Mermaid mind map."},
      {buildShortSummaryPrompt("I", "en-US"),
       "You are an expert summarizer. Based on the following document analysis, generate a highly concise "
       "summary.\n\nRequirements:\n- Length: Approximately 50 tokens (1-2 sentences)\n- Content: Pure text, no "
       "markdown formatting\n- Focus: The core message or takeaway\n- CRITICAL: Your entire response MUST be in "
       "en-US\n\nAnalysis to summarize:\nI"},
      {lang::Sprintf(prompts::kChunkPrefix, "en-US"),
       "Summarize the following content in en-US without exceeding 500 tokens. Focus on the main points and key "
       "details.\n\nContent:\n"},
      {lang::Sprintf(prompts::kCombinePrefix, "en-US"),
       "You are given summaries of a larger document. Combine them into a concise summary in en-US without "
       "exceeding 500 tokens. Keep only the essential points.\n\nSummaries:\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The text of the last message of a chat request.
std::string LastMessageText(const lang::Value& request) {
  // The looked-up values are dereferenced unchecked, so the request must have a body with at least
  // one message.
  const lang::List& messages = request.Find("body")->Find("messages")->AsList();
  const lang::Value& content = *messages.back().Find("content");
  // Content is either a plain string or a list of parts; parts without a "text" entry are skipped
  // and the others joined with nothing between them.
  if (content.IsString()) return content.AsString();
  std::string out;
  for (const lang::Value& part : content.AsList()) {
    if (const lang::Value* text = part.Find("text")) out += text->AsString();
  }
  return out;
}

// Members are constructed before the constructor body runs, so the stage is in place and the
// server has its URL by the time the provider record is stored. That record's id, "sum-llm", is
// what Build's settings refer to.
class SummarizationTest : public ::testing::Test {
 protected:
  SummarizationTest() {
    Register();
    modules::assistant::llmchain::testsupport::PutProvider("sum-llm", "openai", llm_.url() + "/v1", "standin-chat",
                                                           false);
  }

  pipeline::ProcessorPtr Build(lang::Map extra) {
    lang::Map settings{{"model_provider", lang::Value("sum-llm")}, {"model", lang::Value("standin-chat")}};
    // Entries in extra replace the two defaults of the same key, so a test can override the
    // provider or model as well as add settings.
    for (auto& [k, v] : extra) settings[k] = v;
    auto cfg = framework::core::config::NewConfigFrom(lang::Value(std::move(settings)));
    auto p = New(*cfg);
    // GoogleTest's fatal assertions work only in functions returning void, hence the non-fatal
    // check followed by a null result.
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }

  // Also asserts that Process reports no error, which makes every caller a check that the pipeline
  // goes on, even when the model fails.
  std::string Run(const pipeline::ProcessorPtr& p, const std::string& message) {
    auto ctx = testing::RunContext({message});
    EXPECT_EQ(p->Process(ctx.get()), nullptr);
    return testing::DataOf(ctx.get()).at(0);
  }

  testing::Stage stage_;
  StandinLLM llm_;
};

TEST_F(SummarizationTest, LargeDocumentInChunkGroupsThenAnalysisThenShortSummary) {
  ASSERT_TRUE(llm_.ok());
  // The patterns are anchored at the start of the prompt. The second one runs on to "Transform"
  // because the one-pass analysis prompt opens with the same sentence and differs only from
  // "Analyze" onwards.
  llm_.Script(R"({"rules":[
    {"match":{"prompt":"^Summarize the following content"},"reply":{"content":"part summary"}},
    {"match":{"prompt":"^You are an expert document analyst. Transform"},"reply":{"content":"<think>\nplan\n</think>the analysis"}},
    {"match":{"prompt":"^You are an expert summarizer. Based on"},"reply":{"content":"<think>x</think>Answer"}}]})");
  core::Document in;
  in.ID = "big";
  in.Title = "Big";
  // Set beforehand so that the run can be seen to drop it: the old vector must not survive next to
  // newly written insights.
  in.AiInsights.Embedding.SetValue(std::vector<float>(1024, 0.5f));
  for (int i = 0; i < 12; ++i) {
    core::DocumentChunk c;
    // Each chunk repeats its own letter, 'a' to 'l', so a prompt shows which chunks it was given.
    c.Text = std::string(1000, static_cast<char>('a' + i));
    in.Chunks.push_back(c);
  }
  core::Document out;
  ASSERT_EQ(lang::json::Decode(Run(Build({{"model_context_length", lang::Value(4000)}}), *lang::json::Encode(in)),
                               out),
            nullptr);
  EXPECT_EQ(out.Summary, "Answer");
  EXPECT_EQ(out.AiInsights.Text, "the analysis");
  EXPECT_TRUE(out.AiInsights.Embedding.Embedding1024.empty());

  Strings prompts;
  // The list is copied, so the loop owns its elements whatever becomes of the value Requests()
  // returns.
  for (const lang::Value& r : lang::List(llm_.Requests().AsList())) prompts.push_back(LastMessageText(r));
  // Three chunks of 1000 and two line feeds fit the budget, a fourth does not.
  ASSERT_EQ(prompts.size(), 6u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(prompts[i].starts_with("Summarize the following content in en-US")) << i;
    // Group i opens with chunk 3 * i, that is the letters a, d, g and j; the line feed after the
    // thousand letters shows that another chunk follows in the same group.
    EXPECT_NE(prompts[i].find(std::string(1000, static_cast<char>('a' + 3 * i)) + "\n"), std::string::npos) << i;
  }
  EXPECT_TRUE(prompts[4].starts_with("You are an expert document analyst."));
  EXPECT_NE(prompts[4].find("Combined Summary:\npart summary\npart summary\npart summary\npart summary\n"),
            std::string::npos);
  // Equality with the bare analysis shows that the think block was removed before the text went
  // into the next prompt, not just before it was stored.
  EXPECT_EQ(prompts[5], buildShortSummaryPrompt("the analysis", "en-US"));
}

TEST_F(SummarizationTest, SmallDocumentInOnePassAndShortMessagesUntouched) {
  ASSERT_TRUE(llm_.ok());
  // The second rule has no match and so answers the analysis prompt, which the first rule's
  // pattern does not fit.
  llm_.Script(R"({"rules":[{"match":{"prompt":"^You are an expert summarizer"},"reply":{"content":"short"}},
                            {"reply":{"content":"insights"}}]})");
  core::Document in;
  in.ID = "small";
  in.Title = "Small";
  in.Summary = "earlier summary";
  in.Content = std::string(200, 'z');
  const std::string json = *lang::json::Encode(in);
  // The minimum equals the message's exact size, so the limit is inclusive: this document is
  // processed, and with a minimum one higher the same message passes through unchanged.
  auto p = Build({{"min_input_document_length", lang::Value(static_cast<int64_t>(json.size()))}});
  core::Document out;
  ASSERT_EQ(lang::json::Decode(Run(p, json), out), nullptr);
  EXPECT_EQ(out.Summary, "short");
  EXPECT_EQ(out.AiInsights.Text, "insights");
  auto requests = llm_.Requests().AsList();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(LastMessageText(requests[0]), buildAnalysisPrompt(json, 500, "en-US"));

  // Clears the two recorded requests; otherwise the final check could not tell that the strict
  // processor asked the model nothing.
  llm_.Reset();
  auto strict = Build({{"min_input_document_length", lang::Value(static_cast<int64_t>(json.size() + 1))}});
  EXPECT_EQ(Run(strict, json), json);
  EXPECT_TRUE(llm_.Requests().AsList().empty());
}

// A model error is logged, not returned: Run still expects success, and the message must come out
// byte for byte, old insights included. The log names the document by title, then ID.
TEST_F(SummarizationTest, ModelFailureKeepsTheDocument) {
  ASSERT_TRUE(llm_.ok());
  llm_.Fault(R"({"path":"chat/completions","count":5,"status":500,"body":{"error":{"message":"boom"}}})");
  auto logs = framework::core::util::testing::LogCapture::Install();
  core::Document in;
  in.ID = "d";
  in.Title = "T";
  in.Content = std::string(300, 'q');
  in.AiInsights.Text = "old insights";
  const std::string json = *lang::json::Encode(in);
  EXPECT_EQ(Run(Build({}), json), json);
  EXPECT_TRUE(logs->HasPrefix(Level::Error, "[document_summarization] failed to summarize document [T/d], error ["));
}

// The first call shows both think blocks removed, one of them spanning two lines. The second uses
// the same batch and a background context that is never cancelled, so its failure comes from the
// stage's shutdown.
TEST_F(SummarizationTest, ShutdownAbortsTheStreamedAnswer) {
  ASSERT_TRUE(llm_.ok());
  llm_.Script(R"({"rules":[{"reply":{"content":"<think>a\nb</think>kept <think>c</think>text"}}]})");
  ThinkBlockRemover remover;
  auto model = modules::assistant::llmchain::GetLLM(llm_.url() + "/v1", "openai", "standin-chat", "sk-test", "");
  Batch batch(model, lang::Background(), remover);
  auto answer = batch.Generate("sys", "human");
  ASSERT_TRUE(answer.has_value()) << answer.error().Error();
  EXPECT_EQ(*answer, "kept text");

  stage_.ShutDown();
  auto aborted = batch.Generate("sys", "human");
  ASSERT_FALSE(aborted.has_value());
  EXPECT_NE(aborted.error().Error().find("shutting down"), std::string::npos) << aborted.error().Error();
}

// A length of 0 is accepted although it is below the limit; 1 to 3999 are refused and 4000 is the
// first real length allowed. The accepted cases also show that construction succeeds without a
// provider or model in the settings.
TEST(SummarizationConfigTest, ContextLengthRefusedBelow4000) {
  testing::Stage stage;
  Register();
  struct {
    int64_t length;
    bool refused;
  } cases[] = {{0, false}, {1, true}, {2000, true}, {3999, true}, {4000, false}};
  for (const auto& c : cases) {
    auto cfg = framework::core::config::NewConfigFrom(
        lang::Value(lang::Map{{"model_context_length", lang::Value(c.length)}}));
    if (c.refused) {
      // A refused length surfaces as a thrown lang::Panic, not as an error result, so the line
      // after New is reached only if nothing was thrown.
      try {
        (void)New(*cfg);
        ADD_FAILURE() << c.length;
      } catch (const lang::Panic& p) {
        EXPECT_EQ(p.Text(), "Model's context length is too low") << c.length;
      }
    } else {
      EXPECT_TRUE(New(*cfg).has_value()) << c.length;
    }
  }
}

}  // namespace
}  // namespace plugins::processors::summary

#include "plugins/processors/extract_tags/extract_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "plugins/processors/enrich_test_support.h"
#include "quillmesh/llms/llmtesting/standin.h"

namespace plugins::processors::extract_tags {
namespace {

using framework::core::lang::log::Level;
using quillmesh::llms::llmtesting::StandinLLM;
using Strings = std::vector<std::string>;

// Parsing does not clean the tags: " Go", "go" and "" come back as written, because trimming and
// removing repeats belong to `normalizeTags`.
TEST(TagParsingTest, ArrayBetweenFirstAndLastBracket) {
  struct {
    const char* answer;
    Strings want;
  } cases[] = {
      {R"([" Go","go",""])", {" Go", "go", ""}},
      {"Here are the tags:\n```json\n[\"a\", \"b\"]\n```\n", {"a", "b"}},
      {"  []  ", {}},
  };
  for (const auto& c : cases) {
    auto got = parseTagsFromResponse(c.answer);
    ASSERT_TRUE(got.has_value()) << c.answer;
    EXPECT_EQ(*got, c.want) << c.answer;
  }
  // Either message is accepted for these answers; the two checks after the loop pin one input to
  // each. "[1, 2]" has both brackets and fails only at the element type, while "[\"open\"" has no
  // closing bracket at all.
  for (const char* bad : {"no array here", "] before [", "[1, 2]", "[\"a\", 2]", "[\"open\""}) {
    auto got = parseTagsFromResponse(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    const std::string text = got.error().Error();
    EXPECT_TRUE(text == "no valid JSON array found in response" || text.starts_with("failed to unmarshal JSON: "))
        << bad << ": " << text;
  }
  EXPECT_EQ(parseTagsFromResponse("no array").error().Error(), "no valid JSON array found in response");
  EXPECT_TRUE(parseTagsFromResponse("[1]").error().Error().starts_with("failed to unmarshal JSON: "));
}

TEST(TagNormalizingTest, LowerTrimDedupeAndMerge) {
  // "ÄRGER" and "ärger " fold to one tag only if lower-casing handles non-ASCII letters and
  // trimming comes before the comparison.
  EXPECT_EQ(normalizeTags({" Go", "go", "", "  ", "ÄRGER", "ärger ", "Kubernetes"}),
            (Strings{"go", "ärger", "kubernetes"}));
  // Twelve distinct tags all survive: the 3-8 in the prompt is a request to the model, not a limit
  // applied here.
  Strings twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("t" + std::to_string(i));
  EXPECT_EQ(normalizeTags(twelve).size(), 12u);
  // Existing tags keep their spelling while added ones arrive normalised: "Ops" stays, " Go"
  // becomes "go".
  EXPECT_EQ(mergeTags({"Ops"}, {" Go", "go", ""}), (Strings{"Ops", "go"}));
  // "OPS" normalises to "ops", the same as the existing "Ops", so only "db" is added.
  EXPECT_EQ(mergeTags({"Ops"}, {"OPS", "db"}), (Strings{"Ops", "db"}));
  EXPECT_EQ(mergeTags({}, {}), Strings{});
}

TEST(TagPromptTest, RenderedText) {
  // The percent sign in the insights must reach the prompt unchanged, so document text must not be
  // treated as a format string.
  EXPECT_EQ(buildTagExtractionPrompt("INSIGHTS 100%", "en-US"),
            "Extract 3-8 relevant tags from the following document analysis.\n"
            "Focus on: main topics, technologies, domains, and key concepts.\n"
            "\n"
            "Requirements:\n"
            "- Return ONLY a valid JSON array of strings\n"
            "- Each tag should be 1-3 words\n"
            "- Tags should be descriptive and specific\n"
            "- Tags MUST be in en-US\n"
            "- Format: [\"tag1\", \"tag2\", \"tag3\"]\n"
            "\n"
            "Document Analysis:\n"
            "INSIGHTS 100%\n"
            "\n"
            "Generate the JSON array of tags now.");
}

class ExtractTagsTest : public ::testing::Test {
 protected:
  ExtractTagsTest() {
    Register();
    modules::assistant::llmchain::testsupport::PutProvider("tags-llm", "openai", llm_.url() + "/v1", "standin-chat",
                                                           false);
  }

  pipeline::ProcessorPtr Build(lang::Map settings) {
    auto cfg = framework::core::config::NewConfigFrom(lang::Value(std::move(settings)));
    auto p = New(*cfg);
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }

  testing::Stage stage_;
  StandinLLM llm_;
};

TEST_F(ExtractTagsTest, MergesNewTagsOrKeepsOldOnFailure) {
  ASSERT_TRUE(llm_.ok());
  auto p = Build({{"model_provider", lang::Value("tags-llm")}, {"model", lang::Value("standin-chat")}});
  core::Document in;
  in.ID = "d1";
  in.Title = "Doc";
  in.Tags = {"Ops"};
  in.AiInsights.Text = "insights about go";
  // Differs from `in` only by its ID and its empty insights, so it must come out byte for byte as
  // it went in.
  core::Document bare = in;
  bare.ID = "d2";
  bare.AiInsights.Text = "";
  struct {
    const char* name;
    const char* reply;
    Strings want;
  } cases[] = {
      {"merged", R"(<think>[x]</think>[\" Go\",\"go\",\"\"])", {"Ops", "go"}},
      {"no array", "there are no tags", {"Ops"}},
  };
  for (const auto& c : cases) {
    llm_.Reset();
    // The reply is spliced into a JSON string, which is why the quotes in the first case carry
    // backslashes. Its "[x]" inside the think block would become the first bracket if that block
    // were still there at parsing.
    llm_.Script(std::string(R"({"rules":[{"reply":{"content":")") + c.reply + "\"}}]}");
    auto logs = framework::core::util::testing::LogCapture::Install();
    auto ctx = testing::RunContext({*lang::json::Encode(in), *lang::json::Encode(bare)});
    // A failed extraction is not a failed batch: `Process` returns no error in either case, and
    // the failure shows only in the log.
    ASSERT_EQ(p->Process(ctx.get()), nullptr) << c.name;
    core::Document out;
    ASSERT_EQ(lang::json::Decode(testing::DataOf(ctx.get()).at(0), out), nullptr) << c.name;
    EXPECT_EQ(out.Tags, c.want) << c.name;
    EXPECT_EQ(testing::DataOf(ctx.get()).at(1), *lang::json::Encode(bare)) << c.name;
    // One request: the document without insights is not sent.
    EXPECT_EQ(llm_.Requests().AsList().size(), 1u) << c.name;
    // Only the failing case expects a single tag, so this picks it out.
    if (c.want.size() == 1) {
      EXPECT_TRUE(logs->Contains(Level::Error, "[extract_tags] failed to extract tags for document [Doc/d1], error "
                                               "[failed to parse tags from LLM response: no valid JSON array found "
                                               "in response]"));
    }
  }
}

// No model is a setting left out, not a failure of every document: the
// step is skipped and says so once, not once per batch.
TEST_F(ExtractTagsTest, WithoutModelTheStepIsSkippedAndSaidOnce) {
  auto p = Build({{"output_queue", lang::Value(lang::Map{{"name", lang::Value("tagged")}})}});
  core::Document in;
  in.AiInsights.Text = "x";
  const std::string doc = *lang::json::Encode(in);
  const std::string told =
      "[extract_tags] no language model configured: set model_provider/model in pipeline config or configure a "
      "default language model in settings; the step is skipped";
  // One processor handles both batches, with a fresh log capture for each, so the second round
  // would notice a repeated warning.
  for (bool first : {true, false}) {
    auto logs = framework::core::util::testing::LogCapture::Install();
    auto ctx = testing::RunContext({doc});
    EXPECT_EQ(p->Process(ctx.get()), nullptr) << "batch " << (first ? 1 : 2);
    EXPECT_EQ(testing::DataOf(ctx.get()), std::vector<std::string>{doc}) << "the messages stay as they were";
    EXPECT_EQ(logs->Contains(Level::Warn, told), first) << "batch " << (first ? 1 : 2);
    EXPECT_FALSE(logs->HasPrefix(Level::Error, "")) << "batch " << (first ? 1 : 2);
  }
  // An output queue is configured here, yet skipping the step also means that nothing is pushed to
  // it.
  EXPECT_TRUE(stage_.queue->Pushes().empty());
}

TEST(ExtractTagsConfigTest, ShortContextRefused) {
  testing::Stage stage;
  Register();
  // 2000 lies in the refused range of 1 to 3999, and creation throws instead of returning an
  // error.
  auto cfg = framework::core::config::NewConfigFrom(lang::Value(lang::Map{{"model_context_length", lang::Value(2000)}}));
  EXPECT_THROW(New(*cfg), lang::Panic);
}

}  // namespace
}  // namespace plugins::processors::extract_tags

#include "plugins/processors/embedding/embedding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "plugins/processors/enrich_test_support.h"
#include "quillmesh/llms/llmtesting/standin.h"

namespace plugins::processors::embedding {
namespace {

using framework::core::lang::log::Level;
using quillmesh::llms::llmtesting::StandinLLM;
namespace testsupport = modules::assistant::llmchain::testsupport;

// The chunk texts are numbered from 0, so a server rule can pick a batch by its text. The fixed
// title and ID give the "[Doc/d1]" expected in the log lines.
core::Document Doc(int chunks, std::string insights) {
  core::Document d;
  d.ID = "d1";
  d.Title = "Doc";
  for (int i = 0; i < chunks; ++i) {
    core::DocumentChunk c;
    c.Text = "chunk text " + std::to_string(i);
    d.Chunks.push_back(c);
  }
  d.AiInsights.Text = std::move(insights);
  return d;
}

class EmbeddingTest : public ::testing::Test {
 protected:
  // The server gives 1024 values unless a rule says otherwise. It must be up before the providers
  // are stored, since they hold its address: the OpenAI form with "/v1" added, the Ollama form
  // without.
  EmbeddingTest() : llm_({"--dims", "1024"}) {
    Register();
    testsupport::PutProvider("emb-openai", "openai", llm_.url() + "/v1", "standin-embed", false);
    testsupport::PutProvider("emb-ollama", "ollama", llm_.url(), "standin-embed", false);
  }

  // Goes through New, so the configuration keys are tested along with the processor. Empty strings
  // for both stand for a configuration that names no model.
  pipeline::ProcessorPtr Build(const std::string& provider, const std::string& model = "standin-embed") {
    auto cfg = framework::core::config::NewConfigFrom(
        lang::Value(lang::Map{{"model_provider", lang::Value(provider)}, {"model", lang::Value(model)}}));
    auto p = New(*cfg);
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  // The message after one run over the document.
  std::string Run(const pipeline::ProcessorPtr& p, const core::Document& in) {
    auto ctx = testing::RunContext({*lang::json::Encode(in)});
    EXPECT_EQ(p->Process(ctx.get()), nullptr);
    return testing::DataOf(ctx.get()).at(0);
  }

  // The number of inputs of each embedding request, in order.
  std::vector<size_t> InputCounts() {
    std::vector<size_t> out;
    for (const lang::Value& r : lang::List(llm_.Requests().AsList())) {
      // Matches the embedding paths of both provider types and leaves out other requests.
      if (r.Find("path")->AsString().find("embed") == std::string::npos) continue;
      const lang::Value& input = *r.Find("body")->Find("input");
      // An input sent as a plain string instead of a list counts as one.
      out.push_back(input.IsList() ? input.AsList().size() : 1);
    }
    return out;
  }

  testing::Stage stage_;
  StandinLLM llm_;
};

// 25 chunks make requests of 10, 10 and 5 inputs, and the insights follow with 1.
TEST_F(EmbeddingTest, ChunksInBatchesOfTenThenInsights) {
  ASSERT_TRUE(llm_.ok());
  core::Document in = Doc(25, "the insights");
  // An old vector of another size, to show that a chunk loses it while the insights below keep
  // theirs.
  in.Chunks[3].Embedding.SetValue(std::vector<float>(768, 0.5f));
  in.AiInsights.Embedding.SetValue(std::vector<float>(768, 0.25f));
  core::Document out;
  ASSERT_EQ(lang::json::Decode(Run(Build("emb-openai"), in), out), nullptr);

  EXPECT_EQ(InputCounts(), (std::vector<size_t>{10, 10, 5, 1}));
  for (const lang::Value& r : lang::List(llm_.Requests().AsList())) {
    const lang::Value* d = r.Find("body")->Find("dimensions");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->AsFloat(), 1024);
  }
  ASSERT_EQ(out.Chunks.size(), 25u);
  for (const core::DocumentChunk& c : out.Chunks) {
    EXPECT_EQ(c.Embedding.Embedding1024.size(), 1024u) << c.Text;
    EXPECT_TRUE(c.Embedding.Embedding768.empty()) << c.Text;
  }
  EXPECT_EQ(out.AiInsights.Embedding.Embedding1024.size(), 1024u);
  // The insights keep what they held in other dimensions.
  EXPECT_EQ(out.AiInsights.Embedding.Embedding768.size(), 768u);
}

// The three cases are: both parts fail, only the chunks fail, and a later batch fails with no
// insights to store. The document may change only in the second, where the rule applies once, so
// the chunk request gets 9 vectors for 10 inputs and the insights request a normal answer. In the
// third, 12 chunks make batches of 10 and 2, and "chunk text 10" matches only the second; the
// vectors of the first batch must not reach the message.
TEST_F(EmbeddingTest, FailuresLeaveOrPartlyUpdateTheDocument) {
  ASSERT_TRUE(llm_.ok());
  struct {
    const char* name;
    const char* rules;
    int chunks;
    const char* insights;
    // Whether the message must come out with exactly the text that went in.
    bool unchanged;
    const char* log;  // the start of an error line
  } cases[] = {
      {"wrong dimension", R"({"rules":[{"match":{"endpoint":"embeddings"},"reply":{"dims":768}}]})", 3, "ins", true,
       "processor [document_embedding] failed to generate embeddings for document [Doc/d1] due to error [[embedding "
       "dimension mismatch for chunk: got 768, want 1024 embedding dimension mismatch for ai_insights: got 768, want "
       "1024]]"},
      {"short answer fails the batch, insights still stored",
       R"({"rules":[{"match":{"endpoint":"embeddings"},"reply":{"count":9},"times":1}]})", 10, "ins", false,
       "processor [document_embedding] failed to generate embeddings for document [Doc/d1] _partially_ due to error "
       "[[failed to generated embeddings due to error: embedding response holds 9 vectors for 10 inputs]]"},
      {"second batch fails without insights",
       R"({"rules":[{"match":{"endpoint":"embeddings","prompt":"chunk text 10"},"reply":{"count":1}}]})", 12, "",
       true, "processor [document_embedding] failed to generate embeddings for document [Doc/d1] due to error [[failed to generated embeddings due to error: embedding response holds 1 vectors for 2 inputs]]"},
  };
  for (const auto& c : cases) {
    // The cases share one server, so the rules of the last case must go before the next are set.
    llm_.Reset();
    llm_.Script(c.rules);
    auto logs = framework::core::util::testing::LogCapture::Install();
    core::Document in = Doc(c.chunks, c.insights);
    const std::string before = *lang::json::Encode(in);
    const std::string after = Run(Build("emb-openai"), in);
    EXPECT_EQ(after == before, c.unchanged) << c.name;
    EXPECT_TRUE(logs->HasPrefix(Level::Error, c.log)) << c.name;
    if (!c.unchanged) {
      core::Document out;
      ASSERT_EQ(lang::json::Decode(after, out), nullptr);
      EXPECT_EQ(out.AiInsights.Embedding.Embedding1024.size(), 1024u) << c.name;
      // The batch failed on its count, before a vector was written to any chunk.
      EXPECT_TRUE(out.Chunks.at(0).Embedding.Embedding1024.empty()) << c.name;
    }
  }
}

// Two reasons to pass a document on unchanged: it has no text to embed, or there is no model to
// embed it with. Neither is logged as an error.
TEST_F(EmbeddingTest, NothingToEmbedOrNoModel) {
  ASSERT_TRUE(llm_.ok());
  auto logs = framework::core::util::testing::LogCapture::Install();
  const core::Document empty = Doc(0, "");
  EXPECT_EQ(Run(Build("emb-openai"), empty), *lang::json::Encode(empty));
  EXPECT_TRUE(logs->Contains(Level::Info, "processor [document_embedding] skipped document [Doc/d1]"));

  // Without a model the step is skipped and says so once, not per document.
  const core::Document some = Doc(2, "ins");
  // One instance for both runs below, because the flag that silences the second warning belongs to
  // the processor.
  const pipeline::ProcessorPtr noModel = Build("", "");
  EXPECT_EQ(Run(noModel, some), *lang::json::Encode(some));
  const std::string told = "[document_embedding] no embedding model configured";
  EXPECT_TRUE(logs->HasPrefix(Level::Warn, told));
  EXPECT_FALSE(logs->HasPrefix(Level::Error, "processor [document_embedding] failed"));
  // A new capture, so the warning of the first run cannot be mistaken for one from the second.
  auto again = framework::core::util::testing::LogCapture::Install();
  EXPECT_EQ(Run(noModel, some), *lang::json::Encode(some));
  EXPECT_FALSE(again->HasPrefix(Level::Warn, told));
  EXPECT_FALSE(again->HasPrefix(Level::Error, "processor [document_embedding] failed"));
  // Covers the whole test: neither the empty document nor the missing model led to a request.
  EXPECT_TRUE(InputCounts().empty());
}

// One request for the chunk and one for the insights, both to the native Ollama path and not the
// OpenAI-compatible one.
TEST_F(EmbeddingTest, OllamaProviderUsesEmbedEndpoint) {
  ASSERT_TRUE(llm_.ok());
  core::Document out;
  ASSERT_EQ(lang::json::Decode(Run(Build("emb-ollama"), Doc(1, "ins")), out), nullptr);
  std::vector<std::string> paths;
  for (const lang::Value& r : lang::List(llm_.Requests().AsList())) paths.push_back(r.Find("path")->AsString());
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/embed", "/api/embed"}));
  EXPECT_EQ(out.Chunks.at(0).Embedding.Embedding1024.size(), 1024u);
  EXPECT_EQ(out.AiInsights.Embedding.Embedding1024.size(), 1024u);
}

TEST(EmbeddingDimensionTest, OnlyExactly1024) {
  EXPECT_EQ(validateEmbeddingDimension(std::vector<float>(1024), "chunk"), nullptr);
  // Includes both neighbours of 1024, so a check for "at least" or "at most" would fail, and 0 for
  // an empty vector.
  for (size_t n : {0u, 768u, 1023u, 1025u}) {
    lang::error err = validateEmbeddingDimension(std::vector<float>(n), "ai_insights");
    ASSERT_NE(err, nullptr) << n;
    EXPECT_EQ(err.Error(), "embedding dimension mismatch for ai_insights: got " + std::to_string(n) + ", want 1024");
  }
}

}  // namespace
}  // namespace plugins::processors::embedding

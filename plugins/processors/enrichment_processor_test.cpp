#include "plugins/processors/enrichment_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "plugins/processors/enrich_test_support.h"

namespace plugins::processors {
namespace {

using framework::core::lang::log::Level;

// Upper-cases the title; an empty title is not its document, "fail" fails,
// and `onHandle` runs first (with the document's title).
class TitleProcessor final : public EnrichmentProcessor {
 public:
  explicit TitleProcessor(queue::QueueConfigPtr q) : EnrichmentProcessor("title", "messages", std::move(q)) {}
  std::function<void(const std::string&)> onHandle;

 protected:
  lang::Result<Handled> handle(core::Document& doc, pipeline::Context&) override {
    if (onHandle) onHandle(doc.Title);
    if (doc.Title.empty()) return Handled::Skipped;
    if (doc.Title == "fail") return lang::Fail(lang::NewError("no good"));
    // toupper is undefined for negative values other than EOF, so a char that may be signed goes
    // through unsigned char first.
    for (char& c : doc.Title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Handled::Updated;
  }
};

// Uses the same encoder as the write-back in Process, so expected and actual bodies can be
// compared as plain strings.
std::string Doc(const std::string& id, const std::string& title) {
  core::Document d;
  d.ID = id;
  d.Title = title;
  return *lang::json::Encode(d);
}

class EnrichmentProcessorTest : public ::testing::Test {
 protected:
  EnrichmentProcessorTest() : out_(queue::GetOrInitConfig("out")), processor_(out_) {}

  // Members are built in declaration order, and this one has to come first: its constructor resets
  // the queue configurations, which would discard an "out" queue created earlier. processor_ comes
  // last because it takes out_.
  testing::Stage stage_;
  queue::QueueConfigPtr out_;
  TitleProcessor processor_;
};

TEST_F(EnrichmentProcessorTest, NoMessagesIsASuccessThatChangesNothing) {
  auto logs = framework::core::util::testing::LogCapture::Install();
  auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
  EXPECT_FALSE(processor_.Process(ctx.get()));
  EXPECT_TRUE(logs->Contains(Level::Warn, "processor [title] receives an empty pipeline context"));
  // The key is now present but holds a string, which takes the second path in ReadMessages:
  // another warning, and still a success.
  ctx->Set("messages", lang::Value("text"));
  EXPECT_FALSE(processor_.Process(ctx.get()));
  EXPECT_TRUE(logs->Contains(Level::Warn, "processor [title] context value is not []queue.Message"));
  EXPECT_TRUE(stage_.queue->Pushes().empty());
}

TEST_F(EnrichmentProcessorTest, HandledGoOutAtOnceAndTheRestAfterwardsInInputOrder) {
  const std::vector<std::string> in = {Doc("1", "one"), "{not json", Doc("3", "three"), Doc("4", ""),
                                       Doc("5", "fail"), Doc("6", "six")};
  auto ctx = testing::RunContext(in);
  // Holds on to the list as it was before the run, so the last check can show that the first write
  // made a copy.
  auto original = framework::plugins::queue::consumer::GetMessages(ctx.get(), "messages");
  ASSERT_FALSE(processor_.Process(ctx.get()));

  std::vector<std::string> pushed = stage_.queue->Bodies("out");
  // Documents 1, 3 and 6 are updated and pushed during the first pass. Messages 2 (not JSON), 4
  // (skipped) and 5 (failed) follow in the second, with their bytes unchanged.
  std::vector<std::string> want = {Doc("1", "ONE"), Doc("3", "THREE"), Doc("6", "SIX"), "{not json", Doc("4", ""),
                                   Doc("5", "fail")};
  EXPECT_EQ(pushed, want);
  EXPECT_EQ(testing::DataOf(ctx.get()),
            (std::vector<std::string>{Doc("1", "ONE"), "{not json", Doc("3", "THREE"), Doc("4", ""), Doc("5", "fail"),
                                      Doc("6", "SIX")}))
      << "handled documents are written back in place";
  EXPECT_EQ((*original)[0].Data, in[0]) << "the producer's batch itself is left alone";
}

TEST_F(EnrichmentProcessorTest, WithoutOutputQueueDocumentsAreOnlyWrittenBack) {
  // A null queue ends Process after the first pass, so "raw" stays in the context and is not
  // pushed.
  TitleProcessor quiet(nullptr);
  auto ctx = testing::RunContext({Doc("1", "a"), "raw"});
  ASSERT_FALSE(quiet.Process(ctx.get()));
  EXPECT_EQ(testing::DataOf(ctx.get()), (std::vector<std::string>{Doc("1", "A"), "raw"}));
  EXPECT_TRUE(stage_.queue->Pushes().empty());
}

TEST_F(EnrichmentProcessorTest, ShutdownStopsTheRunAndPushesNothingMore) {
  // The shutdown is raised while "two" is being handled. The loop checks for it only at the top of
  // each iteration, so "two" is still written back and pushed, and the run stops at index 2 with 5
  // - 2 = 3 documents remaining.
  processor_.onHandle = [this](const std::string& title) {
    if (title == "two") stage_.ShutDown();
  };
  std::vector<std::string> in;
  for (const char* t : {"one", "two", "three", "four", "five"}) in.push_back(Doc(t, t));
  auto ctx = testing::RunContext(in);
  auto logs = framework::core::util::testing::LogCapture::Install();
  const Level level = lang::log::GetLevel();
  lang::log::SetLevel(Level::Debug);
  lang::error err = processor_.Process(ctx.get());
  // Restored before the first ASSERT, which would return from the test on failure and leave the
  // debug level set for later tests.
  lang::log::SetLevel(level);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "shutting down");
  EXPECT_TRUE(logs->Contains(Level::Debug, "[title] shutting down, skipping remaining 3 documents"));
  EXPECT_EQ(stage_.queue->Bodies("out"), (std::vector<std::string>{Doc("one", "ONE"), Doc("two", "TWO")}));
  std::vector<std::string> now = testing::DataOf(ctx.get());
  ASSERT_EQ(now.size(), 5u);
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(now[i], in[i]) << "document " << i + 1 << " stays as it was";
}

TEST_F(EnrichmentProcessorTest, AFailedPushIsRetriedAndThenEndsTheRun) {
  // Both cases make PushWithRetry wait 100 + 200 + 400 ms through lang::Sleep, with this clock in
  // place.
  lang::FakeClock clock(lang::Time(std::chrono::seconds(1'700'000'000)));
  struct {
    const char* name;
    int refused;
    bool fails;
    size_t pushed;
  } cases[] = {
      {"three refusals are retried", 3, false, 2},
      {"a fourth refusal ends the run", 4, true, 0},
  };
  for (const auto& c : cases) {
    // The recording queue keeps its pushes across cases, so each case counts from its own starting
    // size.
    auto before = stage_.queue->Pushes().size();
    stage_.queue->Refuse(c.refused);
    auto ctx = testing::RunContext({Doc("1", "a"), "raw"});
    lang::error err = processor_.Process(ctx.get());
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name;
    EXPECT_EQ(stage_.queue->Pushes().size() - before, c.pushed) << c.name;
    // Clears refusals a case did not use up, so that a change in the retry count cannot spill into
    // the next case.
    stage_.queue->Refuse(0);
  }
}

TEST_F(EnrichmentProcessorTest, AnOutputQueueIdentifierThatNamesNoQueueIsRefused) {
  auto configured = std::make_shared<queue::QueueConfig>();
  configured->ID = "no-such-queue";
  auto q = ResolveOutputQueue(configured);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Error(), "output queue [no-such-queue] was not found");
  // A fresh record with only a name: unlike an unknown identifier, an unknown name creates the
  // queue.
  configured = std::make_shared<queue::QueueConfig>();
  configured->Name = "made_on_demand";
  q = ResolveOutputQueue(configured);
  ASSERT_TRUE(q);
  ASSERT_TRUE(*q);
  EXPECT_EQ((*q)->Name, "made_on_demand");
  // The star unwraps the result, so this expects a success that holds a null queue.
  EXPECT_FALSE(*ResolveOutputQueue(nullptr));
}

TEST(EligibleConnectorsTest, OnlyS3AndLocalFolders) {
  EXPECT_TRUE(IsEligibleFileConnector("s3"));
  EXPECT_TRUE(IsEligibleFileConnector("local_fs"));
  // Near misses show that the match is exact: case and a trailing space both count.
  for (const char* other : {"", "S3", "github", "local_fs ", "smb"}) EXPECT_FALSE(IsEligibleFileConnector(other)) << other;
}

}  // namespace
}  // namespace plugins::processors

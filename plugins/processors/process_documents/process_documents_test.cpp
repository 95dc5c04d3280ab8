/*
 * Checks the router end to end: message bodies go into one run, and the bodies pushed to
 * indexing_documents are compared with what the chosen pipeline should have made of them. The
 * fixture stores one pipeline for each way a chain can behave, and each test points datasources at
 * the ones it needs and calls Route. Titles gain a suffix for each step that ran, so a pushed
 * title tells how far its chain got. The stage's queue and call log grow during a test, and the
 * processor registry, application settings and build counters are shared, so tests count from a
 * remembered position or reset first.
 */
#include "plugins/processors/process_documents/process_documents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/log_capture.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/file_type_detection/file_type_detection.h"
#include "plugins/processors/process_documents/reuse.h"

namespace plugins::processors::process_documents {
namespace {

using framework::core::lang::log::Level;

// What test_suffix unpacks from its configuration; the record description ties the field to the
// key "suffix".
struct SuffixConfig {
  std::string Suffix;
};
DESCRIBE_RECORD(SuffixConfig, NO_BASES, (Suffix, R"(config:"suffix")"));

// Appends its suffix to every title of the run.
class SuffixProcessor final : public EnrichmentProcessor {
 public:
  explicit SuffixProcessor(std::string suffix)
      : EnrichmentProcessor("test_suffix", "messages", nullptr), suffix_(std::move(suffix)) {}

 protected:
  lang::Result<Handled> handle(core::Document& doc, pipeline::Context&) override {
    // The suffix is added to what is already there, so the title records the steps in order: "doc"
    // through a "+1" step and then a failing one ends as "doc+1".
    doc.Title += suffix_;
    return Handled::Updated;
  }

 private:
  std::string suffix_;
};

// Counts how often it is made and released (the chains of "counted").
std::atomic<int> countedMade{0}, countedReleased{0};
// Leaves the messages alone and succeeds, so its documents still count as processed. It counts
// calls of Release, not destruction, in counters that outlive the chain and can be read after the
// run.
class CountedProcessor final : public pipeline::Processor, public pipeline::Releaser {
 public:
  CountedProcessor() { ++countedMade; }
  std::string Name() const override { return "test_counted"; }
  lang::error Process(pipeline::Context*) override { return nullptr; }
  lang::error Release() override {
    ++countedReleased;
    return nullptr;
  }
};

// What the failing test processors do.
class ActionProcessor final : public pipeline::Processor {
 public:
  explicit ActionProcessor(std::string action) : action_(std::move(action)) {}
  std::string Name() const override { return "test_" + action_; }
  // The three actions reach the router in different ways: "fail" returns an error, "throw" unwinds
  // out of the step, and "drop" reports success.
  lang::error Process(pipeline::Context* ctx) override {
    if (action_ == "fail") return lang::NewError("step failed");
    if (action_ == "throw") throw lang::Panic("boom");
    // Puts an empty value where the message list was, so the chain ends without error but has no
    // enriched copy to push.
    if (action_ == "drop") ctx->Set("messages", lang::Value());
    return nullptr;
  }

 private:
  std::string action_;
};

// Called by the constructor of the fixture, thus once per test, while the registry lasts for the
// whole process; the once_flag keeps the names from being registered again.
void RegisterTestProcessors() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register();
    file_type_detection::Register();
    pipeline::RegisterProcessorPlugin("test_suffix", [](const config::Config& cfg) -> lang::Result<pipeline::ProcessorPtr> {
      SuffixConfig c;
      if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
      return std::make_shared<SuffixProcessor>(c.Suffix);
    });
    for (const char* action : {"fail", "throw", "drop"}) {
      // The lambda captures this string by value, so each of the three factories keeps its own
      // action after the loop has moved on.
      std::string a = action;
      pipeline::RegisterProcessorPlugin("test_" + a, [a](const config::Config&) -> lang::Result<pipeline::ProcessorPtr> {
        return std::make_shared<ActionProcessor>(a);
      });
    }
    pipeline::RegisterProcessorPlugin("test_counted", [](const config::Config&) -> lang::Result<pipeline::ProcessorPtr> {
      return std::make_shared<CountedProcessor>();
    });
    pipeline::RegisterProcessorPlugin("test_bad_constructor", [](const config::Config&) -> lang::Result<pipeline::ProcessorPtr> {
      // Throws while the chain is being built, before any step runs, unlike test_throw, whose
      // constructor succeeds.
      throw lang::Panic("cannot build");
    });
  });
}

// The identifier comes from the title alone: "a" gives "id-a" under whichever datasource.
// Documents that must not share an indexed copy need different titles.
core::Document Doc(const std::string& ds, const std::string& title) {
  core::Document d;
  d.ID = "id-" + title;
  d.Source.ID = ds;
  d.Type = "file";
  d.Title = title;
  return d;
}

// Also serves as the expected form in comparisons, where it checks every field of a pushed
// document at once.
std::string JSON(const core::Document& d) { return *lang::json::Encode(d); }

class ProcessDocumentsTest : public ::testing::Test {
 protected:
  ProcessDocumentsTest() {
    RegisterTestProcessors();
    EXPECT_FALSE(stage_.PutPipeline("detect", R"({"processor":[{"file_type_detection":{}}]})"));
    EXPECT_FALSE(stage_.PutPipeline("suffix", R"({"processor":[{"test_suffix":{"suffix":"+s"}}]})"));
    // The last step's "+3" must not show up in a result, since the step before it fails.
    EXPECT_FALSE(stage_.PutPipeline("fails_second",
                                    R"({"processor":[{"test_suffix":{"suffix":"+1"}},{"test_fail":{}},{"test_suffix":{"suffix":"+3"}}]})"));
    EXPECT_FALSE(stage_.PutPipeline("throws", R"({"processor":[{"test_suffix":{"suffix":"+1"}},{"test_throw":{}}]})"));
    EXPECT_FALSE(stage_.PutPipeline("drops", R"({"processor":[{"test_drop":{}}]})"));
    // Storing the definition succeeds although no processor of that name is registered; the
    // failure appears only when a run needs the chain.
    EXPECT_FALSE(stage_.PutPipeline("unknown_step", R"({"processor":[{"no_such_processor":{}}]})"));
    EXPECT_FALSE(stage_.PutPipeline("counted", R"({"processor":[{"test_counted":{}}]})"));
    EXPECT_FALSE(stage_.PutPipeline("bad_constructor", R"({"processor":[{"test_bad_constructor":{}}]})"));
    stage_.PutDatasource("s3", "s3", "detect");
    // Builds the router through New, not its constructor, so unpacking the configuration and
    // resolving the output queue are covered by each test too.
    auto cfg = config::NewConfigFrom(lang::Value(lang::Map{
        {"output_queue", lang::Value(lang::Map{{"name", lang::Value("indexing_documents")}})}}));
    auto p = New(*cfg);
    EXPECT_TRUE(p) << p.error().Error();
    router_ = *p;
  }

  // Replaces the application settings as a whole with defaults plus this name; "" means no
  // default. The settings are part of the fingerprint, so changing them also rules out reuse of
  // earlier results.
  void SetDefaultPipeline(const std::string& name) {
    core::Config settings;
    settings.DocumentProcessing.emplace();
    settings.DocumentProcessing->DefaultPipelineForDocument = name;
    modules::common::SetAppConfig(settings);
  }

  // The pushed bodies of one run over the messages.
  std::vector<std::string> Route(const std::vector<std::string>& in) {
    auto ctx = testing::RunContext(in);
    // The queue keeps the bodies of earlier runs in the same test. With three there already, the
    // result starts at index 3.
    size_t before = stage_.queue->Bodies("indexing_documents").size();
    // Expects the run to succeed, so a test of a failing push has to call Process itself.
    EXPECT_FALSE(router_->Process(ctx.get()));
    std::vector<std::string> all = stage_.queue->Bodies("indexing_documents");
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  static core::Document Decoded(const std::string& json) {
    core::Document d;
    EXPECT_FALSE(lang::json::Decode(json, d)) << json;
    return d;
  }

  // Declared before the router, so it is built first and destroyed after it.
  testing::Stage stage_;
  pipeline::ProcessorPtr router_;
};

// The upper-case extension of "Report.PDF" must still be detected as "pdf", and the metadata
// proves that the datasource's own pipeline ran.
TEST_F(ProcessDocumentsTest, TheDatasourcesPipelineRunsAndMarksTheDocumentProcessed) {
  std::vector<std::string> out = Route({JSON(Doc("s3", "Report.PDF"))});
  ASSERT_EQ(out.size(), 1u);
  core::Document got = Decoded(out[0]);
  EXPECT_TRUE(got.Processed);
  EXPECT_EQ(got.Metadata["content_type"].AsString(), "pdf");
  EXPECT_EQ(got.Metadata["mime_type"].AsString(), "application/pdf");
  EXPECT_EQ(got.Metadata["content_category"].AsString(), "doc");
}

TEST_F(ProcessDocumentsTest, AMissingPipelinePassesTheDocumentThroughUnprocessed) {
  auto logs = framework::core::util::testing::LogCapture::Install();
  stage_.PutDatasource("ds_missing", "s3", "nope");
  core::Document in = Doc("ds_missing", "Report.PDF");
  // The input already claims to be processed, so the false expected below can only come from the
  // router.
  in.Processed = true;
  std::vector<std::string> out = Route({JSON(in)});
  ASSERT_EQ(out.size(), 1u);
  in.Processed = false;
  // Comparing the whole JSON shows that nothing but the flag was changed.
  EXPECT_EQ(out[0], JSON(in));
  EXPECT_TRUE(logs->Contains(Level::Warn,
                             "processor [process_documents] pipeline [nope] not found (err=<nil>), passing through"));
}

// Title and flag together tell which pipeline ran: "a+s" is the default one, "a" with processed
// true is detect, and "a" with false is none. The last two rows show that the default is not used
// when the datasource is not named or not found, even though one is set.
TEST_F(ProcessDocumentsTest, ThePipelineIsChosenByTheDatasourceElseTheDefault) {
  core::DataSource emptyName;
  emptyName.ID = "empty_name";
  emptyName.DocumentProcessingConfig.Enabled = true;
  stage_.PutDatasource(emptyName);
  core::DataSource disabled;
  disabled.ID = "disabled";
  // Names a pipeline but leaves Enabled at its default; the row expects the default pipeline, not
  // detect.
  disabled.DocumentProcessingConfig.Pipeline = "detect";
  stage_.PutDatasource(disabled);
  struct {
    const char* name;
    const char* ds;
    const char* defaultPipeline;
    const char* title;
    bool processed;
  } cases[] = {
      {"enabled with an empty name uses the default", "empty_name", "suffix", "a+s", true},
      {"named but disabled uses the default", "disabled", "suffix", "a+s", true},
      {"the datasource's own pipeline wins", "s3", "suffix", "a", true},
      {"no setting and no default", "disabled", "", "a", false},
      {"no datasource identifier", "", "suffix", "a", false},
      {"unknown datasource", "gone", "suffix", "a", false},
  };
  for (const auto& c : cases) {
    // Set again for each row, because the settings of the row before would otherwise carry over.
    SetDefaultPipeline(c.defaultPipeline);
    std::vector<std::string> out = Route({JSON(Doc(c.ds, "a"))});
    ASSERT_EQ(out.size(), 1u) << c.name;
    core::Document got = Decoded(out[0]);
    EXPECT_EQ(got.Title, c.title) << c.name;
    EXPECT_EQ(got.Processed, c.processed) << c.name;
  }
}

// Each row breaks a chain in another way, and the document must still go out exactly once and
// unprocessed. Work done before the break is kept ("doc+1"); where the chain could not be built or
// left no messages, the original title "doc" goes out.
TEST_F(ProcessDocumentsTest, AFailingSubPipelineForwardsWhatWasEnrichedUnprocessed) {
  stage_.PutDatasource("f2", "s3", "fails_second");
  stage_.PutDatasource("th", "s3", "throws");
  stage_.PutDatasource("dr", "s3", "drops");
  stage_.PutDatasource("un", "s3", "unknown_step");
  stage_.PutDatasource("bc", "s3", "bad_constructor");
  struct {
    const char* name;
    const char* ds;
    const char* title;
    const char* log;
  } cases[] = {
      {"second processor fails", "f2", "doc+1",
       "processor [process_documents] pipeline [fails_second] returned error: step failed — forwarding whatever was "
       "enriched"},
      {"a processor throws", "th", "doc+1",
       "processor [process_documents] pipeline [throws] returned error: internal error on pipeline:test_suffix, "
       "test_throw, boom — forwarding whatever was enriched"},
      {"the message list is removed", "dr", "doc",
       "processor [process_documents] sub-pipeline [drops] produced no output, passing through original"},
      {"an unknown processor", "un", "doc", ""},
      {"a constructor that throws", "bc", "doc",
       "processor [process_documents] failed to instantiate pipeline [bad_constructor]: cannot build"},
  };
  for (const auto& c : cases) {
    // Installed per row, so the text a row looks for is sought in the logs of its own run.
    auto logs = framework::core::util::testing::LogCapture::Install();
    core::Document in = Doc(c.ds, "doc");
    in.Processed = true;
    std::vector<std::string> out = Route({JSON(in)});
    ASSERT_EQ(out.size(), 1u) << c.name;
    core::Document got = Decoded(out[0]);
    EXPECT_EQ(got.Title, c.title) << c.name;
    EXPECT_FALSE(got.Processed) << c.name;
    // A row with an empty text checks only the pushed document.
    if (*c.log) {
      // The table does not say at which level a text is logged, so either one will do.
      EXPECT_TRUE(logs->Contains(Level::Error, c.log) || logs->Contains(Level::Warn, c.log)) << c.name;
    }
  }
}

TEST_F(ProcessDocumentsTest, DataThatIsNoDocumentIsForwardedByteForByte) {
  // Puts the unreadable body and the empty one between two good documents, to show that they
  // neither end the run nor disturb the order.
  std::vector<std::string> out = Route({JSON(Doc("s3", "one.pdf")), "\x01not json {", "", JSON(Doc("s3", "two.md"))});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(Decoded(out[0]).Processed);
  EXPECT_EQ(out[1], "\x01not json {");
  // Empty data takes the document path: it decodes to a default document, which names no
  // datasource, so it goes out encoded and unprocessed, not as "".
  EXPECT_EQ(out[2], JSON(core::Document{})) << "empty data is an empty document";
  EXPECT_EQ(Decoded(out[3]).Metadata["content_type"].AsString(), "markdown");
}

// No pipeline applies here, since the datasource "gone" is unknown, yet the body is still decoded
// and encoded again, which loses "extra". Only data that is not a document keeps its bytes.
TEST_F(ProcessDocumentsTest, KeysTheDocumentDoesNotKnowAreDropped) {
  std::vector<std::string> out = Route({R"({"title":"x","extra":1,"source":{"id":"gone"}})"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].find("extra"), std::string::npos);
}

TEST_F(ProcessDocumentsTest, DefinitionsAreReadOncePerBatchAndChainsAreNotShared) {
  std::vector<std::string> in;
  for (int i = 0; i < 3; ++i) in.push_back(JSON(Doc("s3", "f" + std::to_string(i) + ".pdf")));
  // Calls made while the fixture was set up are left out by counting from here.
  size_t calls = stage_.store->Calls().size();
  std::vector<std::string> out = Route(in);
  ASSERT_EQ(out.size(), 3u);
  int datasourceReads = 0, pipelineReads = 0;
  std::vector<std::string> all = stage_.store->Calls();
  for (size_t i = calls; i < all.size(); ++i) {
    datasourceReads += all[i] == "get:s3";
    pipelineReads += all[i] == "get:detect";
  }
  EXPECT_EQ(datasourceReads, 1);
  EXPECT_EQ(pipelineReads, 1);
  for (const std::string& body : out) EXPECT_TRUE(Decoded(body).Processed);
  Route({in[0]});
  int again = 0;
  // Counts from the start of the test, not from the remembered position: one read for the batch of
  // three and one for the batch of one make 2.
  for (const std::string& call : stage_.store->Calls()) again += call == "get:s3";
  EXPECT_EQ(again, 2) << "the next batch reads the datasource again";
}

// Building a chain (its processors, their compiled patterns) is paid once
// per batch and pipeline, not per document; the chain goes at the batch's end.
TEST_F(ProcessDocumentsTest, EachPipelinesChainIsBuiltOncePerBatchAndReleasedAtItsEnd) {
  // The counters see only the "counted" chain. In the interleaved row the two s3 documents run
  // through detect, so one chain is counted while all four documents are processed. In the last
  // row both "bc" documents go out unprocessed, and the "cn" one still gets its chain.
  stage_.PutDatasource("cn", "s3", "counted");
  stage_.PutDatasource("bc", "s3", "bad_constructor");
  struct {
    const char* name;
    std::vector<std::string> sources;
    int made, released, processed;
    bool buildFailureLogged;
  } cases[] = {
      {"one pipeline, three documents", {"cn", "cn", "cn"}, 1, 1, 3, false},
      {"two pipelines interleaved", {"cn", "s3", "cn", "s3"}, 1, 1, 4, false},
      {"a chain that cannot be built fails its documents only", {"bc", "bc", "cn"}, 1, 1, 1, true},
  };
  for (const auto& c : cases) {
    // The counters are global, so each row starts them from zero.
    countedMade = countedReleased = 0;
    auto logs = framework::core::util::testing::LogCapture::Install();
    std::vector<std::string> in;
    // The index in the title gives each document an identifier of its own.
    for (size_t i = 0; i < c.sources.size(); ++i) in.push_back(JSON(Doc(c.sources[i], "t" + std::to_string(i))));
    std::vector<std::string> out = Route(in);
    ASSERT_EQ(out.size(), c.sources.size()) << c.name;
    int processed = 0;
    for (const std::string& body : out) processed += Decoded(body).Processed;
    EXPECT_EQ(countedMade.load(), c.made) << c.name;
    EXPECT_EQ(countedReleased.load(), c.released) << c.name;
    EXPECT_EQ(processed, c.processed) << c.name;
    // Compared for equality, so the first two rows also check that no build failure was logged.
    EXPECT_EQ(logs->Contains(Level::Error,
                             "processor [process_documents] failed to instantiate pipeline [bad_constructor]: cannot build"),
              c.buildFailureLogged)
        << c.name;
  }
}

// An unchanged document's indexed result goes on again; the indexed copies
// of a batch are read with one search, not one look-up per document, except
// those sent on a moment ago, which the index may not show in a search yet.
TEST_F(ProcessDocumentsTest, IndexedResultsOfABatchAreReadWithOneSearchAndReused) {
  // Starts at the present time because the notes of sent documents are kept for the whole process,
  // and earlier tests may have left some under the real clock.
  lang::FakeClock clock(lang::Now());
  stage_.PutDatasource("sf", "s3", "suffix");
  std::vector<std::string> in;
  for (const char* title : {"a", "b", "c"}) in.push_back(JSON(Doc("sf", title)));
  std::vector<std::string> first = Route(in);
  ASSERT_EQ(first.size(), 3u);
  // Indexed as processed (marked, to tell the copy that goes on).
  auto index = [&](const std::string& body) {
    // The pushed body carries its fingerprint in its metadata; storing it with that is what makes
    // the copy reusable. The summary plays no part in the match.
    core::Document indexed = Decoded(body);
    indexed.Summary = "as indexed";
    stage_.store->Put("document", indexed.ID, JSON(indexed));
  };
  // The prefix "get:id-" matches reads of documents by identifier but not those of datasources or
  // pipelines, such as "get:sf".
  auto callsSince = [&](size_t from, std::string_view prefix) {
    const std::vector<std::string> all = stage_.store->Calls();
    int n = 0;
    for (size_t i = from; i < all.size(); ++i) n += all[i].starts_with(prefix);
    return n;
  };
  // a and b indexed, c not (or not searchable yet), all sent long enough ago.
  index(first[0]);
  index(first[1]);
  // Moves 16 seconds on with a window of 15, so the notes of the first run are dropped. That is
  // why c, which the search does not find, is not read by its identifier and runs through the
  // chain again.
  clock.Advance(lang::Duration::Seconds(kRecentlySentWindowSeconds + 1));
  size_t calls = stage_.store->Calls().size();
  std::vector<std::string> again = Route(in);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(Decoded(again[0]).Summary, "as indexed") << "reused";
  EXPECT_EQ(Decoded(again[1]).Summary, "as indexed");
  // The chain starts from the same incoming bytes, so even the fingerprint in the result is equal.
  EXPECT_EQ(again[2], first[2]) << "processed again, to the same result";
  EXPECT_EQ(callsSince(calls, "search"), 1);
  EXPECT_EQ(callsSince(calls, "get:id-"), 0);

  // c was sent on just now: a search that misses it (here: fails) does not
  // hide its indexed copy, read by its identifier.
  index(again[2]);
  // With the search failing, only the reads by identifier can supply a copy. The clock has not
  // moved since c was processed, so c is still noted, while the note of a is gone.
  stage_.store->FailNext("search", lang::NewError("not searchable yet"));
  calls = stage_.store->Calls().size();
  std::vector<std::string> third = Route({in[0], in[2]});
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(Decoded(third[0]).Summary, "") << "a went on reused, long ago: not read one by one";
  EXPECT_EQ(Decoded(third[1]).Summary, "as indexed");
  EXPECT_EQ(callsSince(calls, "get:id-"), 1);

  // A document changed since it was indexed is processed again.
  core::Document changed = Doc("sf", "a");
  // The identifier stays "id-a", but the message bytes differ, so the stored fingerprint no longer
  // matches. The title becomes "a+s" and not "a+s+s", since the chain works on the incoming
  // document and not on the indexed one.
  changed.Summary = "edited";
  std::vector<std::string> edited = Route({JSON(changed)});
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(Decoded(edited[0]).Summary, "edited");
  EXPECT_EQ(Decoded(edited[0]).Title, "a+s");
  EXPECT_TRUE(Decoded(edited[0]).Processed);
}

TEST_F(ProcessDocumentsTest, APushThatKeepsFailingEndsTheRun) {
  lang::FakeClock clock(lang::Time(std::chrono::seconds(1'700'000'000)));  // the back-off sleeps on it
  // Far more refusals than the retries use up, so the push cannot get through by trying again.
  stage_.queue->Refuse(100);
  // "raw" is no document, so the push that fails is the plain forwarding of the first message, and
  // its error ends the run before the document's turn.
  auto ctx = testing::RunContext({"raw", JSON(Doc("s3", "a.pdf"))});
  lang::error err = router_->Process(ctx.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "push refused");
  stage_.queue->Refuse(0);
}

}  // namespace
}  // namespace plugins::processors::process_documents

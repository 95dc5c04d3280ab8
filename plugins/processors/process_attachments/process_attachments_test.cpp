/*
 * Exercises the attachment router end to end against an in-memory store that can be told to fail.
 * The fixture stores a set of small pipelines made of test steps, a test uploads attachments and
 * picks a pipeline, and Route builds the processor and runs it on the identifiers. Assertions then
 * compare the attachment's status with the record left in the store. The steps reach the active
 * store through a global pointer, which lets them cause deletions and failures in the middle of a
 * run.
 */
#include "plugins/processors/process_attachments/process_attachments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/chat.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/log_capture.h"
#include "modules/attachment/stats.h"
#include "modules/common/app_config.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/enrichment_processor.h"

namespace plugins::processors::process_attachments {
namespace {

namespace orm = framework::core::orm;
using framework::core::lang::log::Level;

// The memory store, whose next reads or updates can be made to fail.
class FlakyORM final : public orm::testing::MemoryORM {
 public:
  // Makes the next `times` calls of `op` ("get" or "update") fail. A new value replaces the old
  // count, so arming with 0 disarms.
  void Arm(const std::string& op, int times) {
    std::lock_guard lock(mu_);
    failures_[op] = times;
  }
  // A failing call returns before the base store is reached, so it leaves the stored data
  // untouched.
  lang::Result<bool> Get(const orm::ContextRef& ctx, const orm::RecordRef& o) override {
    if (Take("get")) return lang::Fail(lang::NewError("store unavailable"));
    return MemoryORM::Get(ctx, o);
  }
  lang::error Update(const orm::ContextRef& ctx, const orm::RecordRef& o) override {
    if (Take("update")) return lang::NewError("store unavailable");
    return MemoryORM::Update(ctx, o);
  }

 private:
  // Uses up one armed failure if there is one. Armed with 2, it answers true, true and then false;
  // an operation that was never armed answers false at once.
  bool Take(const std::string& op) {
    std::lock_guard lock(mu_);
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second == 0) return false;
    --it->second;
    return true;
  }

  // Guards the failure counts, which are set by Arm and counted down inside the store calls.
  std::mutex mu_;
  std::map<std::string, int> failures_;
};

// Plugins are created from their configuration alone, so the steps have no other way to the
// fixture's store. The pointer owns nothing; the fixture sets and clears it.
FlakyORM* g_store = nullptr;

// One configuration shared by all test steps: "text" reads Text, "arm" reads Op and Times, and the
// others ignore it. Times defaults to 1, so an "arm" step without it causes a single failure.
struct StepConfig {
  std::string Text;
  std::string Op;
  int64_t Times = 1;
};
DESCRIBE_RECORD(StepConfig, NO_BASES, (Text, R"(config:"text")"), (Op, R"(config:"op")"),
                (Times, R"(config:"times")"));

// What the test steps of a sub-pipeline do to its one attachment.
class StepProcessor final : public pipeline::Processor {
 public:
  StepProcessor(std::string action, StepConfig cfg) : action_(std::move(action)), cfg_(std::move(cfg)) {}
  std::string Name() const override { return "test_" + action_; }
  lang::error Process(pipeline::Context* ctx) override {
    // The actions down to "arm" return or throw before the messages are read; the later ones need
    // the attachment itself.
    if (action_ == "fail") return lang::NewError("step failed");
    if (action_ == "throw") throw lang::Panic("boom");
    if (action_ == "drop") {
      // Replaces the list with an empty value, so the router finds no output and falls back to the
      // JSON it sent in.
      ctx->Set("messages", lang::Value());
      return nullptr;
    }
    if (action_ == "arm") {
      // Arming from inside the chain places the failure after the router's first reads. The next
      // "get" is then the re-check, and the next "update" is the write-back.
      g_store->Arm(cfg_.Op, static_cast<int>(cfg_.Times));
      return nullptr;
    }
    auto in = ReadMessages(ctx, "messages", Name());
    if (!in) return lang::NewError("no messages under \"messages\"");
    WritableMessages messages(ctx, "messages", in);
    core::Attachment att;
    // Index 0 is enough, because the router hands the chain exactly one message.
    if (lang::error err = lang::json::Decode(messages[0].Data, att)) return err;
    if (action_ == "corrupt") {
      messages.SetData(0, "not json");
    } else if (action_ == "delete") {
      // A user deletes the stored record while the pipeline runs.
      core::Attachment gone;
      // Starts from the stored record, not from `att`, which may already carry the text of an
      // earlier step. That keeps "lost" out of the store unless the router itself writes it.
      if (lang::error err = lang::json::Decode(g_store->Stored("attachment", att.ID), gone)) return err;
      gone.Deleted = true;
      g_store->Put("attachment", att.ID, *lang::json::Encode(gone));
    } else if (action_ == "text") {
      att.Text = cfg_.Text;
      messages.SetData(0, *lang::json::Encode(att));
    }
    return nullptr;
  }

 private:
  std::string action_;
  StepConfig cfg_;
};

void RegisterTestProcessors() {
  static std::once_flag once;
  // The registered plugins outlive a single fixture, while each test's constructor calls this
  // function, hence the once flag.
  std::call_once(once, [] {
    Register();
    for (const char* action : {"text", "fail", "throw", "drop", "corrupt", "delete", "arm"}) {
      std::string a = action;
      // The action is captured by value, since the factory is called long after the loop variable
      // is gone.
      pipeline::RegisterProcessorPlugin("test_" + a, [a](const config::Config& cfg) -> lang::Result<pipeline::ProcessorPtr> {
        StepConfig c;
        if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
        return std::make_shared<StepProcessor>(a, c);
      });
    }
    // Throws while the chain is being built, unlike "test_throw", which is built normally and
    // throws when it runs.
    pipeline::RegisterProcessorPlugin("test_bad_constructor",
                                      [](const config::Config&) -> lang::Result<pipeline::ProcessorPtr> {
                                        throw lang::Panic("cannot build");
                                      });
  });
}

class ProcessAttachmentsTest : public ::testing::Test {
 protected:
  // Sets up a new store for each test, so records and armed failures do not carry over. The
  // pipelines are named for what happens to the attachment; text set to "lost" marks enrichment
  // that must not reach the store.
  ProcessAttachmentsTest() : store_(std::make_shared<FlakyORM>()) {
    RegisterTestProcessors();
    orm::Register("flaky", store_);  // registered last: the active store
    g_store = store_.get();
    const std::pair<const char*, const char*> pipelines[] = {
        {"text", R"({"processor":[{"test_text":{"text":"extracted"}}]})"},
        {"fails", R"({"processor":[{"test_text":{"text":"lost"}},{"test_fail":{}}]})"},
        {"throws", R"({"processor":[{"test_text":{"text":"lost"}},{"test_throw":{}}]})"},
        {"corrupts", R"({"processor":[{"test_corrupt":{}}]})"},
        {"drops", R"({"processor":[{"test_drop":{}}]})"},
        {"deletes", R"({"processor":[{"test_text":{"text":"lost"}},{"test_delete":{}}]})"},
        {"unknown_step", R"({"processor":[{"no_such_processor":{}}]})"},
        {"no_steps", R"({"processor":[]})"},
        {"bad_constructor", R"({"processor":[{"test_bad_constructor":{}}]})"},
        {"recheck_fails", R"({"processor":[{"test_text":{"text":"lost"}},{"test_arm":{"op":"get"}}]})"},
        {"update_fails_once", R"({"processor":[{"test_text":{"text":"extracted"}},{"test_arm":{"op":"update"}}]})"},
        {"update_fails_twice",
         R"({"processor":[{"test_text":{"text":"lost"}},{"test_arm":{"op":"update","times":2}}]})"},
    };
    for (const auto& [id, json] : pipelines) {
      // Each definition is decoded and encoded again so that its ID can be filled in and matches
      // the key it is stored under. The check also catches a typing error in the JSON above.
      pipeline::PipelineConfigV2 def;
      EXPECT_FALSE(lang::json::Decode(json, def)) << id;
      def.ID = id;
      store_->Put("pipelineconfigv2", id, *lang::json::Encode(def));
    }
  }
  // Cleared with the fixture, so that no step can use the store of a finished test.
  ~ProcessAttachmentsTest() override { g_store = nullptr; }

  // Replaces the whole application configuration with a default one that holds only this setting.
  // The name need not exist: "missing" is used to test exactly that.
  void SetDefaultPipeline(const std::string& name) {
    core::Config settings;
    settings.DocumentProcessing.emplace();
    settings.DocumentProcessing->DefaultPipelineForAttachment = name;
    modules::common::SetAppConfig(settings);
  }

  // An uploaded attachment: its record (owned by "u1") and status "pending".
  void Upload(const std::string& id, bool deleted = false) {
    store_->Put("attachment", id,
                R"({"id":")" + id + R"(","name":"a.pdf","text":"old","deleted":)" + (deleted ? "true" : "false") +
                    R"(,"_system":{"owner_id":"u1"}})");
    modules::attachment::UpdateAttachmentStats(id, lang::Map{{"initial_parsing", lang::Value("pending")}});
  }

  // Three outcomes stay distinct: "<error>" when the status cannot be read, "" when none was ever
  // written, otherwise the status itself.
  static std::string Status(const std::string& id) {
    auto stats = modules::attachment::GetAttachmentStats(id);
    if (!stats) return "<error>";
    auto it = stats->find("initial_parsing");
    return it == stats->end() ? "" : it->second.AsString();
  }

  // Reads the store's content directly instead of through Get, so an armed "get" failure is
  // neither triggered nor used up.
  core::Attachment Stored(const std::string& id) {
    core::Attachment att;
    EXPECT_FALSE(lang::json::Decode(store_->Stored("attachment", id), att)) << id;
    return att;
  }

  // Builds the processor through New, so defaults and unpacking are tested as well. `key` is where
  // the identifiers are placed in the context and must match the configured message_field, which
  // is "messages" for "{}".
  lang::error Route(const std::vector<std::string>& ids, const std::string& configJSON = "{}",
                    const std::string& key = "messages") {
    auto cfg = config::NewConfigFrom(*lang::json::Parse(configJSON));
    auto p = New(*cfg);
    EXPECT_TRUE(p) << (p ? "" : p.error().Error());
    auto ctx = testing::RunContext(ids, key);
    return (*p)->Process(ctx.get());
  }

  // Declared ahead of the store, so it exists before the constructor registers the store and is
  // destroyed after store_ is let go.
  testing::Stage stage_;
  std::shared_ptr<FlakyORM> store_;
};

TEST_F(ProcessAttachmentsTest, EveryPathEndsInCompletedOrFailed) {
  lang::FakeClock clock(lang::Time(std::chrono::seconds(1'700'000'000)));  // the write-back retry sleeps on it
  struct {
    const char* name;
    const char* pipeline;
    bool armFetch;
    const char* status;
    const char* text;  // the stored text afterwards
  } cases[] = {
      {"the pipeline ran and the record was written back", "text", false, "completed", "extracted"},
      {"a chain that dropped its messages writes the record back as it was", "drops", false, "completed", "old"},
      {"the write-back is retried once", "update_fails_once", false, "completed", "extracted"},
      {"the pipeline fails", "fails", false, "failed", "old"},
      {"a processor throws", "throws", false, "failed", "old"},
      {"the payload is no attachment", "corrupts", false, "failed", "old"},
      {"the pipeline is not stored", "missing", false, "failed", "old"},
      {"a processor is unknown", "unknown_step", false, "failed", "old"},
      {"the pipeline has no processors", "no_steps", false, "failed", "old"},
      {"a constructor throws", "bad_constructor", false, "failed", "old"},
      {"the attachment cannot be read", "text", true, "failed", "old"},
      {"the re-check cannot read", "recheck_fails", false, "failed", "old"},
      {"the write-back fails twice", "update_fails_twice", false, "failed", "old"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own identifier, "att1" to "att13", so no status or text from an earlier
    // case can satisfy a later one.
    const std::string id = "att" + std::to_string(++n);
    Upload(id);
    SetDefaultPipeline(c.pipeline);
    // Armed after the upload, so the failure meets the router's first read of the attachment.
    if (c.armFetch) store_->Arm("get", 1);
    // Holds for the failing cases too: a message's error is logged by Process and does not become
    // the result of the run.
    EXPECT_EQ(Route({id}), nullptr) << c.name;
    EXPECT_EQ(Status(id), c.status) << c.name;
    const core::Attachment stored = Stored(id);
    // Tells a real write-back from a mere status change. In "fails", the first step sets "lost"
    // but the store must still hold "old".
    EXPECT_EQ(stored.Text, c.text) << c.name;
    EXPECT_FALSE(stored.Deleted) << c.name;
    // Drops failures a case did not use, which would otherwise hit the next case.
    store_->Arm("get", 0);
    store_->Arm("update", 0);
  }
}

TEST_F(ProcessAttachmentsTest, TheWriteBackKeepsTheOwner) {
  Upload("att1");
  SetDefaultPipeline("text");
  ASSERT_EQ(Route({"att1"}), nullptr);
  // Looks at the raw stored JSON, because the owner sits under "_system" and must survive being
  // decoded, enriched, encoded and updated.
  auto stored = lang::json::Parse(store_->Stored("attachment", "att1"));
  ASSERT_TRUE(stored);
  const lang::Value* system = stored->Find("_system");
  ASSERT_NE(system, nullptr) << store_->Stored("attachment", "att1");
  ASSERT_NE(system->Find("owner_id"), nullptr);
  EXPECT_EQ(system->Find("owner_id")->AsString(), "u1");
}

TEST_F(ProcessAttachmentsTest, DeletedAttachmentsAreNotWrittenBack) {
  SetDefaultPipeline("deletes");
  Upload("before", true);
  Upload("during");
  // All three go through one run, which also shows that a skipped attachment does not stop the
  // ones after it.
  ASSERT_EQ(Route({"before", "during", "never-uploaded"}), nullptr);
  EXPECT_EQ(Status("before"), "pending");
  EXPECT_EQ(Stored("before").Text, "old");
  // The deletion is found only at the re-check, after the status had moved on from "pending".
  EXPECT_EQ(Status("during"), "processing");
  EXPECT_EQ(Stored("during").Text, "old");
  EXPECT_TRUE(Stored("during").Deleted);
  EXPECT_EQ(Status("never-uploaded"), "");
}

TEST_F(ProcessAttachmentsTest, WithoutAPipelineEveryAttachmentCompletesUnread) {
  auto logs = framework::core::util::testing::LogCapture::Install();
  Upload("att1");
  // Counted after the upload, so only store calls made by the run itself could raise the number.
  const size_t calls = store_->Calls().size();
  // The empty identifier stands in the middle on purpose: "unknown" behind it must still be
  // completed.
  ASSERT_EQ(Route({"att1", "", "unknown"}), nullptr);
  EXPECT_EQ(Status("att1"), "completed");
  EXPECT_EQ(Status("unknown"), "completed");
  EXPECT_EQ(store_->Calls().size(), calls) << "nothing is read";
  EXPECT_TRUE(logs->Contains(Level::Warn, "processor [process_attachments] received an empty attachment ID, skipping"));
}

TEST_F(ProcessAttachmentsTest, TheSubPipelineReadsMessagesWhateverTheRoutersField) {
  Upload("att1");
  SetDefaultPipeline("text");
  // The router reads its identifiers from "ids", while the "text" step looks under "messages"; it
  // finds the attachment only if the router uses its fixed key for the chain.
  ASSERT_EQ(Route({"att1"}, R"({"message_field":"ids"})", "ids"), nullptr);
  EXPECT_EQ(Status("att1"), "completed");
  EXPECT_EQ(Stored("att1").Text, "extracted");
}

TEST_F(ProcessAttachmentsTest, AShutdownEndsTheRunBeforeTheNextAttachment) {
  Upload("att1");
  SetDefaultPipeline("text");
  stage_.ShutDown();
  lang::error err = Route({"att1"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "shutting down");
  // The untouched "pending" shows that the shutdown check came before any work on the attachment.
  EXPECT_EQ(Status("att1"), "pending");
}

}  // namespace
}  // namespace plugins::processors::process_attachments

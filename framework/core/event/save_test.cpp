/*
 * Runs the save functions against an in-memory queue and counter, and checks the audit schema
 * registration. The fixture clears the process-wide registries, installs the two recorders and a
 * fake clock, and clears the registries again when the test ends. The tests save events and
 * compare queue names, pushed JSON, counters and the fields written back into the event. One test
 * calls GetMeta from several threads at once, and the schema test stands outside the fixture.
 */
#include "framework/core/event/save.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "framework/core/event/audit.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::event {
namespace {

// Pushes by queue identifier, in order; `fail` makes every push fail.
class RecordingQueue final : public queue::QueueAPI {
 public:
  std::string Name() override { return "recording"; }
  lang::error Init(const std::string&) override { return nullptr; }
  // The fail check comes before the recording, so a refused push leaves no entry. data is a view,
  // so its text is copied to outlive the call.
  lang::error Push(const std::string& id, std::string_view data) override {
    std::lock_guard lock(mu);
    if (fail) return fail;
    pushes.emplace_back(id, std::string(data));
    return nullptr;
  }
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }

  std::mutex mu;
  lang::error fail;
  std::vector<std::pair<std::string, std::string>> pushes;
};

// Counts increments by "category key".
class CountingStats final : public stats::StatsInterface {
 public:
  // Category and key are joined by a space, and the event's category and name arrive joined by a
  // dot, so a saved snapshot counts under "metrics.save elasticsearch.snapshot".
  void IncrementBy(const std::string& category, const std::string& key, int64_t value) override {
    std::lock_guard lock(mu);
    counts[category + " " + key] += static_cast<int>(value);
  }
  void Increment(const std::string& category, const std::string& key) override { IncrementBy(category, key, 1); }
  void Absolute(const std::string&, const std::string&, int64_t) override {}
  void Decrement(const std::string&, const std::string&) override {}
  void DecrementBy(const std::string&, const std::string&, int64_t) override {}
  void Gauge(const std::string&, const std::string&, int64_t) override {}
  lang::Result<lang::Time> GetTimestamp(const std::string&, const std::string&) override { return lang::Time{}; }
  void RecordTimestamp(const std::string&, const std::string&, lang::Time) override {}
  int64_t Stat(const std::string&, const std::string&) override { return 0; }
  std::string StatsAll() override { return ""; }
  void Timing(const std::string&, const std::string&, int64_t) override {}

  std::mutex mu;
  std::map<std::string, int> counts;
};

// Shared state for the save tests. The shared pointers stay with the fixture after registration,
// so a test can read what was recorded or make the queue fail.
class SaveTest : public ::testing::Test {
 protected:
  // The fake time of 1700000000 seconds is 2023-11-14T22:13:20Z, the timestamp the metrics test
  // expects. The registries are process-wide, so they are emptied before the recorders go in,
  // whatever an earlier test left.
  SaveTest()
      : backend_(std::make_shared<RecordingQueue>()),
        stats_(std::make_shared<CountingStats>()),
        clock_(lang::Time(std::chrono::seconds(1700000000))) {
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<locker::testing::MemoryStore>());
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    queue::RegisterDefaultHandler(backend_);
    stats::internal::ResetForTest();
    stats::Register(stats_);
    internal::ResetMetaForTest();
  }
  // Clears the registries so that later tests in this process do not meet these recorders or an
  // agent registered by a test.
  ~SaveTest() override {
    internal::ResetMetaForTest();
    stats::internal::ResetForTest();
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
  }

  static Event Snapshot() {
    Event e;
    e.Metadata.Category = "elasticsearch";
    e.Metadata.Name = "snapshot";
    e.Fields = util::MapStr{{"n", 1}};
    return e;
  }
  // The queue names pushed to, and the last pushed JSON.
  std::vector<std::string> PushedTo() {
    // Pushes are recorded by queue identifier, so the configuration is looked up to get back the
    // name a test wrote.
    std::vector<std::string> names;
    for (const auto& [id, data] : backend_->pushes) names.push_back(queue::GetConfigByUUID(id)->Name);
    return names;
  }
  // Empty when nothing was pushed, since back() on an empty vector is undefined.
  std::string LastPushed() { return backend_->pushes.empty() ? "" : backend_->pushes.back().second; }
  // operator[] creates a zero entry for an unknown key, so a save that was not counted reads 0.
  int Count(const std::string& what) { return stats_->counts[what]; }

  std::shared_ptr<RecordingQueue> backend_;
  std::shared_ptr<CountingStats> stats_;
  lang::FakeClock clock_;
};

TEST_F(SaveTest, ToTheNamedQueueAsItIs) {
  Event e = Snapshot();
  e.QueueName = "routing";
  // A default time is the epoch, which differs from the fake clock, so the JSON proves that the
  // passed time was used.
  ASSERT_EQ(SaveWithTimestamp(&e, lang::Time{}), nullptr);
  EXPECT_EQ(PushedTo(), std::vector<std::string>{"routing"});
  EXPECT_EQ(e.Agent, nullptr);
  EXPECT_EQ(Count("metrics.save elasticsearch.snapshot"), 0);
  EXPECT_EQ(LastPushed(),
            R"({"agent":null,"timestamp":"1970-01-01T00:00:00Z","metadata":{"category":"elasticsearch","name":"snapshot"},"payload":{"n":1}})");
}

TEST_F(SaveTest, ToTheMetricsQueueWithTheAgent) {
  Event e = Snapshot();
  ASSERT_EQ(Save(&e), nullptr);
  EXPECT_EQ(PushedTo(), std::vector<std::string>{"metrics"});
  EXPECT_EQ(e.QueueName, "metrics");
  // Compares pointers: the event shares the current agent rather than holding a copy.
  EXPECT_EQ(e.Agent, GetMeta());
  EXPECT_EQ(e.Timestamp, lang::Now());
  EXPECT_EQ(Count("metrics.save elasticsearch.snapshot"), 1);
  EXPECT_EQ(LastPushed(), R"({"agent":{},"timestamp":"2023-11-14T22:13:20Z",)"
                          R"("metadata":{"category":"elasticsearch","name":"snapshot"},"payload":{"n":1}})");

  // A registered agent names its own queue; an agent the event has stays.
  auto agent = std::make_shared<AgentMeta>();
  agent->DefaultMetricQueueName = "host_metrics";
  agent->AgentID = "a1";
  RegisterMeta(agent);
  Event fresh = Snapshot();
  ASSERT_EQ(Save(&fresh), nullptr);
  EXPECT_EQ(fresh.Agent, agent);
  // This event brings its own agent but no queue: the queue name still comes from the registered
  // agent, hence the second "host_metrics" below, while the JSON keeps "mine".
  Event own = Snapshot();
  own.Agent = std::make_shared<AgentMeta>();
  own.Agent->AgentID = "mine";
  ASSERT_EQ(Save(&own), nullptr);
  EXPECT_EQ(own.Agent->AgentID, "mine");
  EXPECT_EQ(PushedTo(), (std::vector<std::string>{"metrics", "host_metrics", "host_metrics"}));
  EXPECT_NE(LastPushed().find(R"("agent":{"id":"mine"})"), std::string::npos) << LastPushed();
}

TEST_F(SaveTest, SaveLogReplacesTheAgentAndIgnoresTheQueueName) {
  Event e = Snapshot();
  e.QueueName = "elsewhere";
  e.Agent = std::make_shared<AgentMeta>();
  e.Agent->AgentID = "old";
  ASSERT_EQ(SaveLog(&e), nullptr);
  EXPECT_EQ(PushedTo(), std::vector<std::string>{"logging"});
  EXPECT_EQ(e.Agent, GetMeta());
  EXPECT_EQ(Count("metrics.savelog elasticsearch.snapshot"), 1);
}

TEST_F(SaveTest, FailuresAndPanics) {
  // fail stays set for the whole test. The later cases still report their own messages because
  // those panics are thrown before anything is pushed.
  backend_->fail = lang::NewError("disk full");
  Event e = Snapshot();
  lang::error err = Save(&e);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "disk full");
  EXPECT_EQ(util::testing::PanicText([&] { SaveLog(&e); }), "disk full");

  EXPECT_EQ(util::testing::PanicText([] { Save(nullptr); }), "event can't be nil");
  EXPECT_EQ(util::testing::PanicText([] { SaveLog(nullptr); }), "event can't be nil");
  // Both names must be emptied, as AgentMeta defaults to "metrics" and "logging" and the panics
  // would not occur.
  auto nameless = std::make_shared<AgentMeta>();
  nameless->DefaultMetricQueueName = "";
  nameless->LoggingQueueName = "";
  RegisterMeta(nameless);
  Event unnamed = Snapshot();
  EXPECT_EQ(util::testing::PanicText([&] { Save(&unnamed); }), "queue can't be nil");
  EXPECT_EQ(util::testing::PanicText([&] { SaveLog(&unnamed); }), "queue can't be nil");
}

TEST_F(SaveTest, SinkSavesThroughTheQueues) {
  // Called through the base reference, so the overrides are what is tested; b names a queue and
  // therefore skips the metrics one.
  QueueEventSink sink;
  EventSink& s = sink;
  Event a = Snapshot();
  Event b = Snapshot();
  b.QueueName = "other";
  ASSERT_EQ(s.Save(&a), nullptr);
  ASSERT_EQ(s.SaveWithTimestamp(&b, lang::Time{}), nullptr);
  EXPECT_EQ(PushedTo(), (std::vector<std::string>{"metrics", "other"}));
}

TEST_F(SaveTest, FirstUsesShareOneDefaultAgent) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<AgentMeta>> got(kThreads);
  {
    // The inner block joins the threads, as jthread does on destruction, before got is read. A
    // thread writes its own element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) threads.emplace_back([&got, i] { got[i] = GetMeta(); });
  }
  // A set of pointers has one element when all eight calls answered the same object.
  EXPECT_EQ(std::set<std::shared_ptr<AgentMeta>>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0]->DefaultMetricQueueName, "metrics");
  EXPECT_EQ(got[0]->LoggingQueueName, "logging");
}

TEST(AuditSchema, RegisteredWithItsIndex) {
  auto backend = std::make_shared<orm::testing::MemoryORM>();
  orm::Register("memory", backend);
  // Has to come before InitSchema, which passes the registered schemas to the backend. The
  // backend's entry reads index name, equals sign, type name.
  RegisterSchemas();
  ASSERT_EQ(orm::InitSchema(), nullptr);
  EXPECT_EQ(backend->Schemas(), std::vector<std::string>{"audit-logs=Audit"});
}

}  // namespace
}  // namespace framework::core::event

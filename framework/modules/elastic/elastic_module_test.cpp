/*
 * Checks the overrun rules and run marks, the host availability tick, what a start registers, and
 * the store's encodings. Time comes from the fixture's clock and reachability from its net, so
 * marks can be aged and host tests counted without waiting. The start tests work on process-wide
 * registries of tasks, ORM handlers and stores, which their fixture clears before and after each
 * test. Clusters can outlive the test that registers them, so each test that needs one takes a
 * fresh identifier from Unique.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/core/elastic/availability.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_fixture.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/task/task.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/elastic/run_marks.h"

namespace framework::modules::elastic {
namespace {

namespace coreorm = ::framework::core::orm;
namespace global = ::framework::core::global;
namespace task = ::framework::core::task;
using core_elastic::testing::ElasticTest;

// The first text reports a refused run, the second a run let through although a mark is still set.
// Both take the name and then the elapsed time: a mark 5 seconds old for c1 gives "check [c1]
// running, elapsed: 5s".
constexpr OverrunWarnings kTestWarnings{"check [%s] running, elapsed: %v", "check [%s] running, elapsed: %v, skip waiting"};

// A client whose health call fails: the checks a Start begins end quietly.
class DownCluster final : public core_elastic::testing::UnimplementedAPI {
 public:
  core_elastic::Answer<std::shared_ptr<core_elastic::ClusterHealth>> ClusterHealth(
      const core_elastic::OptionalContext&) override {
    return {nullptr, lang::NewError("connection refused")};
  }
};

// The identifier doubles as the host name in the endpoint, so the cluster's host address is the
// identifier plus ":9200". The availability tests build the same address to set reachability and
// count tests; both must change together.
void RegisterDownCluster(const std::string& id) {
  core_elastic::ElasticsearchConfig cfg;
  cfg.ID = id;
  cfg.Name = id;
  cfg.Enabled = true;
  cfg.Endpoint = "http://" + id + ":9200";
  core_elastic::RegisterInstance(cfg, std::make_shared<DownCluster>());
}

class OverrunTest : public ElasticTest {};

// With a 10 second interval, marks aged 7, 10 and 13 seconds let the next run start without a
// warning, which allows for ticks that come slightly early or late. At 5, 15 and 20 seconds the
// tick is refused. At 21 seconds, past twice the interval, the mark no longer blocks and the run
// goes ahead with the second warning.
TEST_F(OverrunTest, TolerantRuleAtTenSeconds) {
  struct Case {
    int64_t ageSeconds;
    bool run;
    std::string warning;
  } cases[] = {
      {7, true, ""},
      {10, true, ""},
      {13, true, ""},
      {5, false, "check [c1] running, elapsed: 5s"},
      {15, false, "check [c1] running, elapsed: 15s"},
      {20, false, "check [c1] running, elapsed: 20s"},
      {21, true, "check [c1] running, elapsed: 21s, skip waiting"},
  };
  for (const Case& c : cases) {
    // The mark is dated back instead of the clock being moved on, so every case is measured from
    // the same present.
    const lang::Time mark = clock.Now() - std::chrono::seconds(c.ageSeconds);
    Overrun o = TolerantRule(mark, lang::Duration::Seconds(10), kTestWarnings, "c1");
    EXPECT_EQ(o.run, c.run) << c.ageSeconds;
    EXPECT_EQ(o.warning, c.warning) << c.ageSeconds;
  }
  EXPECT_TRUE(TolerantRule(std::nullopt, lang::Duration::Seconds(10), kTestWarnings, "c1").run);
}

// This rule has no tolerated band around the interval: a mark still blocks at 20 seconds, exactly
// twice the interval, and gives way at 21. Without a mark the run starts and no warning is
// produced.
TEST_F(OverrunTest, StrictRuleAtTenSeconds) {
  struct Case {
    int64_t ageSeconds;
    bool run;
    std::string warning;
  } cases[] = {
      {1, false, "check [h1] running, elapsed: 1s"},
      {20, false, "check [h1] running, elapsed: 20s"},
      {21, true, "check [h1] running, elapsed: 21s, skip waiting"},
  };
  for (const Case& c : cases) {
    const lang::Time mark = clock.Now() - std::chrono::seconds(c.ageSeconds);
    Overrun o = StrictRule(mark, lang::Duration::Seconds(10), kTestWarnings, "h1");
    EXPECT_EQ(o.run, c.run) << c.ageSeconds;
    EXPECT_EQ(o.warning, c.warning) << c.ageSeconds;
  }
  Overrun none = StrictRule(std::nullopt, lang::Duration::Seconds(10), kTestWarnings, "h1");
  EXPECT_TRUE(none.run);
  EXPECT_EQ(none.warning, "");
}

// The cluster's own interval wins when it can be parsed. An empty or unreadable one, such as
// "soon", falls back to the module's, and when both are empty the result is 10 seconds.
TEST_F(OverrunTest, TaskIntervalPrefersTheClustersOwn) {
  struct Case {
    const char* cluster;
    const char* module;
    int64_t wantSeconds;
  } cases[] = {{"", "10s", 10}, {"3s", "10s", 3}, {"", "1m", 60}, {"soon", "10s", 10}, {"", "", 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(TaskInterval(c.cluster, c.module).Nanoseconds(), lang::Duration::Seconds(c.wantSeconds).Nanoseconds())
        << c.cluster << "|" << c.module;
  }
}

TEST_F(OverrunTest, RunMarksSetGetDelete) {
  RunMarks marks;
  EXPECT_FALSE(marks.Get("a"));
  marks.Set("a", clock.Now());
  ASSERT_TRUE(marks.Get("a"));
  EXPECT_EQ(*marks.Get("a"), clock.Now());
  marks.Delete("a");
  EXPECT_FALSE(marks.Get("a"));
  marks.Set("b", clock.Now());
  marks.Clear();
  EXPECT_FALSE(marks.Get("b"));
}

class AvailabilityTaskTest : public ElasticTest {};

TEST_F(AvailabilityTaskTest, DeadHostIsTestedAgainOnlyAfterTheDeadHostInterval) {
  const std::string id = Unique("dead");
  const std::string host = id + ":9200";
  RegisterDownCluster(id);
  net.Set(host, false);
  std::shared_ptr<core_elastic::NodeAvailable> info = core_elastic::GetOrInitHost(host, id);
  clock.Advance(lang::Duration::Hours(2));
  info->ReportFailure();
  ASSERT_TRUE(info->IsDead());

  ElasticModule m;
  ModuleConfig cfg;
  cfg.DeadNodeAvailabilityCheckInterval = "10m";
  m.SetupWith(cfg, {});
  // Counted after the failure report, so that the differences below come from the ticks alone.
  const int before = net.Tests(host);
  clock.Advance(lang::Duration::Minutes(5));
  m.nodeAvailabilityTick();
  EXPECT_EQ(net.Tests(host), before);
  // Now 11 minutes have passed since the failure, more than the 10 configured, so this tick tests
  // the host once. The tick at 5 minutes had to leave it alone.
  clock.Advance(lang::Duration::Minutes(6));
  m.nodeAvailabilityTick();
  EXPECT_EQ(net.Tests(host), before + 1);
  // The test just made counts as the last check again.
  clock.Advance(lang::Duration::Minutes(1));
  m.nodeAvailabilityTick();
  EXPECT_EQ(net.Tests(host), before + 1);
}

TEST_F(AvailabilityTaskTest, ARunningTestOfTheHostSkipsTheTick) {
  const std::string id = Unique("busy");
  const std::string host = id + ":9200";
  RegisterDownCluster(id);
  net.Set(host, true);
  core_elastic::GetOrInitHost(host, id);
  ElasticModule m;
  m.SetupWith(ModuleConfig{}, {});
  const int before = net.Tests(host);
  // A mark set by hand stands for a test of this host that is still under way; at 5 seconds old it
  // blocks the tick.
  m.availabilityMap.Set(host, clock.Now() - std::chrono::seconds(5));
  m.nodeAvailabilityTick();
  EXPECT_EQ(net.Tests(host), before);
  // At 25 seconds the mark is overdue and no longer blocks. The count and the mark are read
  // straight after the tick, so the test relies on the background run having ended by then.
  m.availabilityMap.Set(host, clock.Now() - std::chrono::seconds(25));
  m.nodeAvailabilityTick();
  EXPECT_EQ(net.Tests(host), before + 1);
  EXPECT_FALSE(m.availabilityMap.Get(host)) << "the run's end deletes the mark";
}

// The base fixture is set up first and torn down last, so the registries are reset while it is in
// place. The once flags need their own reset because templates and schemas are created once per
// process, and a later test would otherwise find that step already done.
class ModuleStartTest : public ElasticTest {
 protected:
  void SetUp() override {
    ElasticTest::SetUp();
    task::internal::ResetForTesting();
    coreorm::internal::ResetRegistriesForTest();
    kv::internal::ResetForTest();
    internal::ResetOnceFlagsForTest();
  }
  void TearDown() override {
    task::internal::ResetForTesting();
    coreorm::internal::ResetRegistriesForTest();
    kv::internal::ResetForTest();
    ElasticTest::TearDown();
  }
  // A multiset keeps duplicates, so a task registered twice makes the comparison fail. Returning
  // true from the callback carries the walk on to the next task.
  static std::multiset<std::string> TaskDescriptions() {
    std::multiset<std::string> out;
    task::RangeTasks([&](const std::string&, const task::ScheduleTask& t) {
      out.insert(t.Description);
      return true;
    });
    return out;
  }
};

// With default settings neither the ORM backend nor the store is installed, which shows in the
// null handler and in the panics of both facades.
TEST_F(ModuleStartTest, WithoutASectionOnlyTheDefaultTasksAreRegistered) {
  ElasticModule m;
  ModuleConfig defaults;
  // The first checks of clusters other tests registered would outlive this test.
  defaults.SkipInitMetadataOnStart = true;
  m.SetupWith(defaults, {});
  EXPECT_EQ(m.Start(), nullptr);
  EXPECT_EQ(m.storeHandler, nullptr);
  Blob blob;
  EXPECT_THROW((void)coreorm::GetIndexName(coreorm::RecordRef(&blob)), lang::Panic) << "no ORM handler";
  EXPECT_THROW((void)kv::GetValue("b", "k"), lang::Panic) << "no store";
  const std::multiset<std::string> want{"cluster health check", "check for elasticsearch node availability",
                                        "elasticsearch state refresh", "elasticsearch nodes discovery",
                                        "elasticsearch alias discovery"};
  EXPECT_EQ(TaskDescriptions(), want) << "the settings refresh is off by default";
}

// The system cluster's identifier is registered so that the ORM backend can be installed.
// Templates and schemas are off because the cluster's client implements little beyond a failing
// health call.
TEST_F(ModuleStartTest, ASecondStartPanicsOnTheSecondRegistration) {
  const std::string id = Unique("sys");
  RegisterDownCluster(id);
  global::Register(kSystemClusterIDKey, lang::Value(id));
  ModuleConfig cfg;
  cfg.Elasticsearch = id;
  cfg.ORMConfig.Enabled = true;
  cfg.ORMConfig.InitTemplate = false;
  cfg.ORMConfig.InitSchema = false;
  cfg.SkipInitMetadataOnStart = true;
  cfg.HealthCheck.Enabled = false;
  cfg.NodeAvailabilityCheck.Enabled = false;
  ElasticModule m;
  m.SetupWith(cfg, {});
  EXPECT_EQ(m.Start(), nullptr);
  // The panic's text is compared too, so that a panic from some other step of the second start
  // does not pass for the expected one.
  try {
    (void)m.Start();
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic&) {
    EXPECT_EQ(lang::CurrentPanic().Text(), "ORM handler with same name: elastic already exists");
  }
}

TEST_F(ModuleStartTest, StoreWithoutSystemClusterPanics) {
  // An empty value takes the place of the identifier, so the enabled store has no cluster to work
  // on.
  global::Register(kSystemClusterIDKey, lang::Value());
  ModuleConfig cfg;
  cfg.StoreConfig.Enabled = true;
  cfg.SkipInitMetadataOnStart = true;
  ElasticModule m;
  m.SetupWith(cfg, {});
  EXPECT_THROW((void)m.Start(), lang::Panic);
}

// The bytes fb ff are "+/8=" in standard Base64, so that case exercises both replaced letters and
// the padding. The standard spelling must be refused, as must "d", whose six bits do not fill a
// byte.
TEST(ElasticStoreEncoding, URLSafeBase64RoundTrips) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"v", "dg=="}, {"\xfb\xff", "-_8="}, {"abc", "YWJj"}};
  for (const Case& c : cases) {
    EXPECT_EQ(internal::EncodeURLBase64(c.bytes), c.text) << c.text;
    lang::Result<std::string> back = internal::DecodeURLBase64(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  EXPECT_FALSE(internal::DecodeURLBase64("+/8="));
  EXPECT_FALSE(internal::DecodeURLBase64("d"));
}

// The digest is the document's address in the index. If its input format changed, values already
// stored could no longer be found under their keys.
TEST(ElasticStoreEncoding, DocumentIdIsTheDigestOfBucketAndKey) {
  // md5("queue_configs_abc")
  EXPECT_EQ(ElasticStore::getKey("queue_configs", "abc"), "df505a770a5990f171d4f541c8f6df93");
}

}  // namespace
}  // namespace framework::modules::elastic

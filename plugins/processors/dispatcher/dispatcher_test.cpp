/*
 * Checks how datasource syncs are scheduled: the bare rules on times, the pipeline definition
 * built for one datasource, whole runs of Process, and two HTTP routes. Whole runs go through
 * ListDispatcher, which answers the datasource search from a fixed list and, unless realSync is
 * set, replaces the start of a sync with a record of it. The fixture registers an in-memory
 * key-value store and ORM and clears the process-wide cache, sync runs and registries around each
 * test. The route tests take their handlers from the web tables and call them directly, so no
 * server is needed.
 */
#include "plugins/processors/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include "core/sync_status.h"
#include "framework/core/api/registration.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/time_format.h"
#include "framework/lib/httpserver/recorder.h"
#include "modules/common/lookups.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::processors::dispatcher {
namespace {

namespace kv = framework::core::kv;
namespace orm = framework::core::orm;
namespace util = framework::core::util;
using Level = framework::core::lang::log::Level;

// Read in the local zone, because the stored times in these tests carry no zone of their own. Both
// sides of a comparison then shift together, and the results do not depend on where the machine
// runs.
lang::Time At(const char* local) { return util::ParseTimeWithLocalTZ(local); }

// The time since the last sync must be strictly greater than the interval: with 5s, 5 seconds is
// not due and 6 is. An interval that cannot be read counts as 30 s, and a stored time that cannot
// be read makes the datasource due at once, even with a 1h interval and nothing elapsed.
TEST(DispatcherDueTest, DueRule) {
  const lang::Time base = At("2026-01-01 00:00:00");
  struct Case {
    const char* name;
    const char* last;
    const char* interval;
    // Added to base to make the "now" of the case, so a last time equal to base is exactly this
    // old.
    int elapsedSeconds;
    bool due;
    // Whether the stored time was unreadable. An empty one is not malformed: it means never
    // synced, and both kinds are due.
    bool malformed;
  } cases[] = {
      {"never synced", "", "30s", 0, true, false},
      {"10 s ago with 30s", "2026-01-01 00:00:00", "30s", 10, false, false},
      {"10 s ago with the default", "2026-01-01 00:00:00", "", 10, false, false},
      {"5s with 6 s elapsed", "2026-01-01 00:00:00", "5s", 6, true, false},
      {"exactly the interval is not past it", "2026-01-01 00:00:00", "5s", 5, false, false},
      {"abc is 30 s: 29 s", "2026-01-01 00:00:00", "abc", 29, false, false},
      {"abc is 30 s: 31 s", "2026-01-01 00:00:00", "abc", 31, true, false},
      {"malformed stored value", "not a time", "1h", 0, true, true},
  };
  for (const Case& tc : cases) {
    DueCheck got = CheckDue(tc.last, tc.interval, base + std::chrono::seconds(tc.elapsedSeconds));
    EXPECT_EQ(got.Due, tc.due) << tc.name;
    EXPECT_EQ(got.Malformed, tc.malformed) << tc.name;
  }
  // The interval in use is reported even when nothing is stored, with the fallback already
  // applied.
  EXPECT_EQ(CheckDue("", "abc", base).Interval, lang::Duration::Seconds(30));
  EXPECT_EQ(CheckDue("", "2m", base).Interval, lang::Duration::Minutes(2));
}

// The limit is given in seconds and stored in milliseconds: 90 becomes 90000. The single processor
// entry is keyed by the connector's processor name, while its value is the datasource's own
// connector config, so two datasources of one connector run the same processor with different
// settings.
TEST(DispatcherDueTest, DatasourcePipelineDefinition) {
  core::DataSource ds;
  ds.ID = "d1";
  ds.Connector.Config = lang::Value(lang::Map{{"paths", lang::Value(lang::List{lang::Value("/x")})}});
  core::Connector c;
  c.Processor.Name = "local_fs";
  pipeline::PipelineConfigV2 cfg = DatasourcePipeline(ds, c, 90);
  EXPECT_EQ(cfg.Name, "dynamic-datasource-task-d1");
  EXPECT_TRUE(cfg.Singleton);
  EXPECT_TRUE(cfg.AutoStart);
  EXPECT_TRUE(cfg.Transient);
  EXPECT_FALSE(cfg.KeepRunning);
  EXPECT_EQ(cfg.MaxRunningInMs, 90000);
  // Asserted first, because the lines below index the list and look up the key.
  ASSERT_EQ(cfg.Processors.size(), 1u);
  ASSERT_TRUE(cfg.Processors[0].contains("local_fs"));
  EXPECT_EQ(cfg.Processors[0].at("local_fs"), ds.Connector.Config);
}

// A dispatcher over a fixed list of datasources; syncs are recorded, and a
// datasource named in `failing` fails to start.
class ListDispatcher final : public Dispatcher {
 public:
  explicit ListDispatcher(std::vector<core::DataSource> all, Config cfg = {}) : Dispatcher(cfg), all_(std::move(all)) {}
  // The offset of each page asked for, in call order.
  std::vector<int> froms;
  // IDs of the starts attempted, in order. Those in `failing` are listed too, and it stays empty
  // when realSync is set.
  std::vector<std::string> synced;
  std::set<std::string> failing;
  // Set to let the base class read the connector and run its processor.
  bool realSync = false;

 protected:
  lang::Result<DatasourcePage> SearchDatasources(pipeline::Context*, int from) override {
    froms.push_back(from);
    DatasourcePage page;
    // The size of the whole list, not of the page, so the caller can tell when it has seen
    // everything.
    page.Total = static_cast<int64_t>(all_.size());
    // The last page is cut at the end of the list: with 25 sources, from 20 gives 5 items.
    for (int i = from; i < from + kPageSize && i < static_cast<int>(all_.size()); ++i) page.Items.push_back(all_[i]);
    return page;
  }
  lang::error syncDatasource(const core::DataSource& ds, const std::string& startText) override {
    if (realSync) return Dispatcher::syncDatasource(ds, startText);
    // Recorded before the failure check, so a test can see that a failing datasource was tried.
    synced.push_back(ds.ID);
    if (failing.contains(ds.ID)) return lang::NewError("connector x not enable pipeline");
    return nullptr;
  }

 private:
  std::vector<core::DataSource> all_;
};

// A datasource with both switches on, so each test turns off just the one it is about. An empty
// interval leaves the default in force.
core::DataSource Source(std::string id, std::string interval = "") {
  core::DataSource ds;
  ds.ID = std::move(id);
  ds.Name = "name-" + ds.ID;
  ds.Enabled = true;
  ds.Sync.Enabled = true;
  ds.Sync.Interval = std::move(interval);
  ds.Connector.ConnectorID = "conn";
  return ds;
}

class DispatcherRunTest : public ::testing::Test {
 protected:
  // The registries are process-wide, so they are emptied before the stores of this test are put
  // in. Each test has its own fixture object and with it new, empty stores.
  void SetUp() override {
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", orm_);
    modules::common::SharedCache().Clear();
    core::internal::ResetSyncRunsForTest();
  }
  void TearDown() override {
    core::internal::ResetSyncRunsForTest();
    // Undoes the state 1 that one test sets. Left in place, every later run would end with
    // "shutting down".
    framework::core::global::Env()->UpdateState(0);
    modules::common::SharedCache().Clear();
    orm::internal::ResetRegistriesForTest();
    kv::internal::ResetForTest();
  }
  // A failed read gives "<error>", so an expectation of "" cannot pass merely because the store
  // could not be read.
  static std::string Stored(const std::string& id) { return getLastAccessTime(id).value_or("<error>"); }
  lang::error Run(Dispatcher& d) {
    auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
    return d.Process(ctx.get());
  }

  // Held here as well as in the registry, so a test can make writes fail after the store is
  // registered.
  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_ =
      std::make_shared<framework::core::locker::testing::MemoryStore>();
  std::shared_ptr<orm::testing::MemoryORM> orm_ = std::make_shared<orm::testing::MemoryORM>();
};

// The unreadable time of b makes it due, with a warning, and the datasources after it are still
// handled. Its start then replaces the garbage with a readable time.
TEST_F(DispatcherRunTest, AMalformedStoredValueIsWarnedAndNothingStops) {
  ASSERT_EQ(saveLastAccessTime("b", "garbage"), nullptr);
  ListDispatcher d({Source("a"), Source("b"), Source("c")});
  auto logs = framework::core::util::testing::LogCapture::Install();
  ASSERT_EQ(Run(d), nullptr);
  EXPECT_EQ(d.synced, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(logs->HasPrefix(Level::Warn, "invalid last access time [garbage] of datasource: b(name-b)"));
  for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(CheckDue(Stored(id), "1h", lang::Now()).Malformed) << id;
}

// 25 datasources take three pages, from 0, 10 and 20. The third reaches the total, so no fourth is
// asked for.
TEST_F(DispatcherRunTest, PagesOfTenInOrder) {
  std::vector<core::DataSource> all;
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    all.push_back(Source("d" + std::to_string(100 + i)));
    ids.push_back(all.back().ID);
  }
  ListDispatcher d(all);
  ASSERT_EQ(Run(d), nullptr);
  EXPECT_EQ(d.froms, (std::vector<int>{0, 10, 20}));
  EXPECT_EQ(d.synced, ids);
}

// One run with a reason for each outcome: "recent" is not yet due, "short" is 10 s old with a 5s
// interval, "off" has its sync switched off, "gone" is marked deleted, and "broken" is due but
// fails to start.
TEST_F(DispatcherRunTest, WhoIsStartedAndWhatIsStored) {
  for (const auto& [id, text] : {std::pair<std::string, std::string>{"recent", util::FormatTimeWithLocalTZ(lang::Now())},
                                 {"short", util::FormatTimeWithLocalTZ(lang::Now() - std::chrono::seconds(10))}}) {
    ASSERT_EQ(saveLastAccessTime(id, text), nullptr);
    // The end equals the start, so these count as finished. Without it both would be taken for
    // interrupted runs and started whatever their interval.
    ASSERT_EQ(kv::AddValue(kSyncEndBucket, id, text), nullptr) << "runs that ended";
  }
  core::DataSource off = Source("off");
  off.Sync.Enabled = false;
  // The mark is kept apart from the datasource, which the search still returns; the dispatcher has
  // to look for it.
  modules::common::MarkDatasourceDeleted("gone");
  ListDispatcher d({Source("recent"), Source("short", "5s"), off, Source("gone"), Source("broken")});
  d.failing = {"broken"};
  ASSERT_EQ(Run(d), nullptr);
  EXPECT_EQ(d.synced, (std::vector<std::string>{"short", "broken"}));
  EXPECT_EQ(Stored("broken"), "") << "a failed start stores nothing, so the next run tries again";
  EXPECT_EQ(Stored("off"), "");
  EXPECT_EQ(Stored("gone"), "");
  // No longer due, because the start moved its stored time from 10 s ago to now.
  EXPECT_FALSE(CheckDue(Stored("short"), "5s", lang::Now()).Due);
  modules::common::MarkDatasourceNotDeleted("gone");

  // A failed write of the time fails the run.
  store_->fail_writes = true;
  ListDispatcher again({Source("new")});
  // The failure arrives as a panic, not as the returned error, so a caller that looks only at the
  // result would miss it.
  EXPECT_THROW((void)Run(again), lang::Panic);
  store_->fail_writes = false;

  // With state 1 the run returns an error before it starts anything. TearDown sets the state back
  // to 0.
  framework::core::global::Env()->UpdateState(1);
  ListDispatcher stopping({Source("x")});
  lang::error err = Run(stopping);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "shutting down");
  EXPECT_TRUE(stopping.synced.empty());
}

// A run counts as interrupted when it has a start but no end at or after that start. An older end
// belongs to an earlier run, as in the second case, where it is a day before the start. Equal
// texts mean finished, since a run's end is stored with the text of its own start. A run still
// going on in this process is not interrupted, and neither is one that never started.
TEST(DispatcherDueTest, InterruptedRule) {
  struct Case {
    const char* start;
    const char* end;
    bool runningHere;
    bool want;
  } cases[] = {
      {"2026-01-02 10:00:00", "", false, true},
      {"2026-01-02 10:00:00", "2026-01-01 10:00:00", false, true},
      {"2026-01-02 10:00:00", "2026-01-02 10:00:00", false, false},
      {"2026-01-02 10:00:00", "", true, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Interrupted(c.start, c.end, c.runningHere), c.want) << c.start << " / " << c.end << " " << c.runningHere;
  }
}

// All three started just now with a 1h interval, so none is due by time. What starts the first two
// is the end: "cut" has none, and the other has one 30 s before its start.
TEST_F(DispatcherRunTest, ARunThatNeverEndedStartsAgainAtOnce) {
  const std::string recent = util::FormatTimeWithLocalTZ(lang::Now());
  const std::string older = util::FormatTimeWithLocalTZ(lang::Now() - std::chrono::seconds(30));
  for (const char* id : {"cut", "cut_after_an_ended_run", "ended"}) ASSERT_EQ(saveLastAccessTime(id, recent), nullptr);
  ASSERT_EQ(kv::AddValue(kSyncEndBucket, "cut_after_an_ended_run", older), nullptr);
  ASSERT_EQ(kv::AddValue(kSyncEndBucket, "ended", recent), nullptr);
  ListDispatcher d({Source("cut", "1h"), Source("cut_after_an_ended_run", "1h"), Source("ended", "1h")});
  ASSERT_EQ(Run(d), nullptr);
  EXPECT_EQ(d.synced, (std::vector<std::string>{"cut", "cut_after_an_ended_run"}));
}

// Neither datasource has a stored time, so both would be due. The run begun here holds "busy"
// back, and its time stays empty because nothing was started for it.
TEST_F(DispatcherRunTest, ADatasourceWhoseRunIsGoingOnIsNotStartedAgain) {
  ASSERT_TRUE(core::BeginSyncRun("busy"));
  ListDispatcher d({Source("busy"), Source("idle")});
  ASSERT_EQ(Run(d), nullptr);
  EXPECT_EQ(d.synced, (std::vector<std::string>{"idle"}));
  EXPECT_EQ(Stored("busy"), "");
}

// The connector of the real start: records what it found in its context.
class Recorder final : public pipeline::Processor {
 public:
  std::string Name() const override { return "dispatch_recorder"; }
  lang::error Process(pipeline::Context* ctx) override {
    auto c = ctx->Get(connectors::common::kConnectorKey);
    auto ds = ctx->Get(connectors::common::kDatasourceKey);
    // One line for each run: the pipeline name, then a word for each record found or "-" where it
    // is absent.
    seen.push_back(ctx->Config.Name + " " + (c.IsRecord() ? "connector" : "-") + " " + (ds.IsRecord() ? "datasource" : "-"));
    return nullptr;
  }
  // Static because the factory makes the instances and the test never holds one. It outlives a
  // test, so it has to be cleared before use.
  static inline std::vector<std::string> seen;
};

// A connector whose every run fails as a source that cannot be paged does.
class FailingConnector final : public pipeline::Processor {
 public:
  std::string Name() const override { return "dispatch_failing"; }
  lang::error Process(pipeline::Context*) override { return lang::NewError("pagination requires an ORDER BY clause"); }
};

// Uses the real start, from the stored connector to the finished pipeline. One connector works,
// one fails while running, and three are refused before anything runs: not stored, not enabled, or
// without a processor name.
TEST_F(DispatcherRunTest, StartingReadsTheConnectorAndRunsItsProcessor) {
  static std::once_flag once;
  std::call_once(once, [] {
    pipeline::RegisterProcessorPlugin("dispatch_recorder",
                                      [](const framework::core::config::Config&) -> lang::Result<pipeline::ProcessorPtr> {
                                        return std::make_shared<Recorder>();
                                      });
  });
  Recorder::seen.clear();
  // Stores a connector as JSON under the type "connector", where the real start looks it up by ID.
  auto put = [&](const std::string& id, bool enabled, const std::string& name) {
    core::Connector c;
    c.ID = id;
    c.Processor.Enabled = enabled;
    c.Processor.Name = name;
    orm_->Put("connector", id, *lang::json::Encode(c));
  };
  pipeline::RegisterProcessorPlugin("dispatch_failing",
                                    [](const framework::core::config::Config&) -> lang::Result<pipeline::ProcessorPtr> {
                                      return std::make_shared<FailingConnector>();
                                    });
  put("good", true, "dispatch_recorder");
  put("bad", true, "dispatch_failing");
  put("off", false, "dispatch_recorder");
  put("unnamed", true, "");
  struct Case {
    const char* connector;
    // The error expected for the datasource of this connector; empty when the sync succeeds.
    std::string wantError;
  } cases[] = {
      {"good", ""},
      {"bad", "pagination requires an ORDER BY clause"},
      {"missing", "connector missing not found"},
      {"off", "connector off not enable pipeline"},
      {"unnamed", "connector unnamed not have a valid processor name"},
  };
  std::vector<core::DataSource> all;
  for (const Case& tc : cases) {
    // The ID is derived from the connector's name, so the checks below can find a datasource's
    // state from its case.
    core::DataSource ds = Source(std::string("ds-") + tc.connector);
    ds.Connector.ConnectorID = tc.connector;
    all.push_back(ds);
  }
  Config cfg;
  // The pipelines finish within Run, so the records and stored times can be checked right after it
  // without waiting.
  cfg.PipelinesInSync = true;
  ListDispatcher d(all, cfg);
  d.realSync = true;
  auto logs = framework::core::util::testing::LogCapture::Install();
  // Four of the five datasources fail, yet the run itself succeeds: their errors are logged, and
  // the next datasource has its turn.
  ASSERT_EQ(Run(d), nullptr);
  EXPECT_EQ(Recorder::seen, (std::vector<std::string>{"dynamic-datasource-task-ds-good connector datasource"}));
  EXPECT_NE(Stored("ds-good"), "");
  // The end is stored with the text of the start, which is what the interruption rule compares.
  // The first value_or covers a failed read, the second a missing key.
  EXPECT_EQ(kv::GetValue(kSyncEndBucket, "ds-good").value_or(std::nullopt).value_or(""), Stored("ds-good"))
      << "the run's end is recorded";
  ASSERT_EQ(core::SyncStatusOf("ds-good").Runs.size(), 1u);
  EXPECT_EQ(core::SyncStatusOf("ds-good").Runs[0].Status, core::kSyncSucceeded);
  ASSERT_EQ(core::SyncStatusOf("ds-bad").Runs.size(), 1u) << "a run that failed is shown";
  EXPECT_EQ(core::SyncStatusOf("ds-bad").Runs[0].Status, core::kSyncFailed);
  EXPECT_NE(core::SyncStatusOf("ds-bad").Runs[0].Error.find("pagination requires an ORDER BY clause"),
            std::string::npos)
      << core::SyncStatusOf("ds-bad").Runs[0].Error;
  EXPECT_TRUE(core::SyncStatusOf("ds-missing").Runs.empty()) << "a start that failed ran nothing";
  for (const Case& tc : cases) {
    if (tc.wantError.empty()) continue;
    // The failed run's error comes wrapped by the pipeline.
    const std::string prefix = std::string_view(tc.connector) == "bad" ? "sync error, " : "sync error, " + tc.wantError + ", datasource: ds-" + tc.connector;
    EXPECT_TRUE(logs->HasPrefix(Level::Error, prefix)) << tc.connector;
    // Nothing is stored for "bad" either, although its processor did run, so the next run tries it
    // again.
    EXPECT_EQ(Stored(std::string("ds-") + tc.connector), "") << tc.connector;
  }
}

// An unknown ID gets 404 and leaves other datasources alone; a known one has its stored time
// cleared, which makes it count as never synced.
TEST_F(DispatcherRunTest, ResetRouteNeedsAKnownDatasource) {
  Register();
  core::DataSource ds = Source("known");
  orm_->Put("datasource", "known", *lang::json::Encode(ds));
  ASSERT_EQ(saveLastAccessTime("known", "2026-01-01 00:00:00"), nullptr);
  // The handler is called directly, so login and permission are not enforced here, only checked as
  // options of the route. The ID comes from the router parameters; the "x" in the request path is
  // a filler.
  auto call = [](const std::string& id) {
    framework::lib::httpserver::ResponseRecorder w;
    framework::core::api::internal::WithWebTables([&](framework::core::api::internal::WebTables& t) {
      auto& route = t.routes[framework::core::api::POST]["/datasource/:id/_reset_sync"];
      ASSERT_NE(route.Options, nullptr);
      EXPECT_TRUE(route.Options->RequireLogin);
      EXPECT_EQ(route.Options->RequirePermission, std::vector<std::string>{"datasource#datasource/update"});
      auto r = framework::lib::httpserver::NewRequest("POST", "/datasource/x/_reset_sync", "");
      route.Handler(w, r, framework::core::api::router::Params{{"id", id}});
    });
    return w;
  };
  auto missing = call("nope");
  EXPECT_EQ(missing.Code, 404);
  EXPECT_NE(missing.Body.find("\"acknowledged\": false"), std::string::npos) << missing.Body;
  EXPECT_EQ(Stored("known"), "2026-01-01 00:00:00");
  auto known = call("known");
  EXPECT_EQ(known.Code, 200);
  EXPECT_EQ(Stored("known"), "");
}

// Three refusals, each before anything starts: an unknown ID gives 404, a disabled datasource and
// one whose sync is going on give 409.
TEST_F(DispatcherRunTest, SyncNowRefusesWhatItCannotStart) {
  Register();
  core::DataSource off = Source("disabled");
  // Switches off the datasource itself. Its Sync.Enabled stays true, so that flag cannot be the
  // reason for the refusal.
  off.Enabled = false;
  orm_->Put("datasource", "disabled", *lang::json::Encode(off));
  orm_->Put("datasource", "busy", *lang::json::Encode(Source("busy")));
  ASSERT_TRUE(core::BeginSyncRun("busy"));
  auto call = [](const std::string& id) {
    framework::lib::httpserver::ResponseRecorder w;
    framework::core::api::internal::WithWebTables([&](framework::core::api::internal::WebTables& t) {
      auto& route = t.routes[framework::core::api::POST]["/datasource/:id/_sync"];
      ASSERT_NE(route.Options, nullptr);
      EXPECT_TRUE(route.Options->RequireLogin);
      auto r = framework::lib::httpserver::NewRequest("POST", "/datasource/x/_sync", "");
      route.Handler(w, r, framework::core::api::router::Params{{"id", id}});
    });
    return w;
  };
  struct Case {
    const char* id;
    int code;
    // A fragment to look for in the response, not the whole body.
    const char* body;
  } cases[] = {
      {"nope", 404, "\"acknowledged\": false"},
      {"disabled", 409, "the datasource is disabled"},
      {"busy", 409, "\"result\": \"running\""},
  };
  for (const Case& tc : cases) {
    auto w = call(tc.id);
    EXPECT_EQ(w.Code, tc.code) << tc.id << " " << w.Body;
    EXPECT_NE(w.Body.find(tc.body), std::string::npos) << tc.id << " " << w.Body;
  }
  EXPECT_EQ(Stored("busy"), "") << "nothing started, nothing stored";
}

}  // namespace
}  // namespace plugins::processors::dispatcher

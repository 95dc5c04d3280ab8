/*
 * Exercises the counter store, its ring, the Prometheus text, the stats handlers and the
 * thread-dump summary without a running server. Store tests build a Stats directly, name it with
 * initStats and read it back through Stat, Data, StatsAll or the snapshot file. Tests that use the
 * drain thread start it themselves and call Stop before checking results, because Stop applies
 * what still waits in the ring. The route test goes through the process-wide stats facade, so it
 * resets that before and after.
 */
#include "framework/modules/stats/simple_stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/files.h"
#include "framework/lib/httpserver/recorder.h"
#include "framework/modules/stats/stats_routes.h"

namespace framework::modules::stats {
namespace {

namespace json = framework::core::lang::json;
namespace util = framework::core::util;

// Owns a fresh directory for one test, so snapshots named "simple" in different tests cannot meet.
// Declare it before the store that writes into it, so that it is destroyed last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/simple_stats_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// NoBuffer keeps its default of true, so additions skip the ring; buffered tests start from this
// and turn NoBuffer off.
SimpleStatsConfig Unbuffered(bool persist) {
  SimpleStatsConfig c;
  c.Persist = persist;
  return c;
}

// Reading an unknown counter is not free of effects: Stat returns 0 and leaves the entry behind,
// so it then shows up in StatsAll.
TEST(StatsStore, StatCreatesAZeroEntry) {
  Stats s(Unbuffered(false), "");
  s.initStats("simple");
  EXPECT_EQ(s.Stat("c", "k"), 0);
  auto doc = json::Parse(s.StatsAll());
  ASSERT_TRUE(doc.has_value());
  const lang::Value* v = doc->Find("stats");
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->Find("c"), nullptr);
  ASSERT_NE(v->Find("c")->Find("k"), nullptr);
  EXPECT_EQ(v->Find("c")->Find("k")->AsFloat(), 0.0);
}

// 3 - 1 leaves 2 before Stop. The later +10 and -1 are ignored, so 2 remains, while Gauge and
// Absolute still set 42 and 5.
TEST(StatsStore, AfterStopOnlyAbsoluteValuesChange) {
  Stats s(Unbuffered(false), "");
  s.initStats("simple");
  s.IncrementBy("q", "push", 3);
  s.Decrement("q", "push");
  s.Stop();
  s.IncrementBy("q", "push", 10);
  s.Decrement("q", "push");
  EXPECT_EQ(s.Stat("q", "push"), 2);
  s.Gauge("q", "push", 42);
  EXPECT_EQ(s.Stat("q", "push"), 42);
  s.Absolute("q", "size", 5);
  EXPECT_EQ(s.Stat("q", "size"), 5);
}

// A missing timestamp is reported as the error "not found", not as a zero time.
TEST(StatsStore, Timestamps) {
  Stats s(Unbuffered(false), "");
  s.initStats("simple");
  EXPECT_FALSE(s.GetTimestamp("c", "k").has_value());
  EXPECT_EQ(s.GetTimestamp("c", "k").error()->Error(), "not found");
  lang::Time t = std::chrono::system_clock::now();
  s.RecordTimestamp("c", "k", t);
  ASSERT_TRUE(s.GetTimestamp("c", "k").has_value());
  EXPECT_EQ(*s.GetTimestamp("c", "k"), t);
}

TEST(StatsStore, IdleDrainRaisesShortFlushIntervalToOneSecond) {
  SimpleStatsConfig c = Unbuffered(false);
  c.NoBuffer = false;
  c.FlushIntervalMS = 50;
  Stats s(c, "");
  s.initStats("simple");
  std::mutex mu;
  std::vector<int> pauses;
  // The hook must be in place before StartDrain, since the drain thread reads it without a lock.
  // It runs on that thread, hence the mutex around pauses.
  s.SetIdleSleepForTest([&](std::stop_token stop, int ms) {
    {
      std::lock_guard lock(mu);
      pauses.push_back(ms);
    }
    // A short real pause keeps the idle drain loop from spinning while the test polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)stop;
  });
  s.StartDrain();
  // Waits for the first idle pause, at most about 2000 * 5 ms = 10 s, and leaves early once one is
  // recorded.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (!pauses.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stop comes before the lock: the drain thread may be waiting for mu inside the hook, and
  // holding mu here would deadlock. It must also come before the test returns, because mu and
  // pauses are destroyed before s.
  s.Stop();
  std::lock_guard lock(mu);
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.front(), 1000);
  EXPECT_EQ(s.Config().FlushIntervalMS, 1000);
}

// Eight updates fit in the ring of 64 and are applied by Stop itself: 7 - 2 = 5 in the file. The
// increment after Stop changes nothing, so Stat still gives 5.
TEST(StatsStore, BufferedUpdatesWaitingAtStopReachTheSnapshot) {
  TempDir dir;
  SimpleStatsConfig c = Unbuffered(true);
  c.NoBuffer = false;
  c.BufferSize = 64;
  Stats s(c, dir.path());
  s.initStats("simple");
  // The drain thread never starts: everything still waits in the ring.
  for (int i = 0; i < 7; ++i) s.Increment("queue", "q1.push");
  s.DecrementBy("queue", "q1.push", 2);
  s.Stop();
  auto text = util::FileGetContent(dir.path() + "/simple");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"queue":{"q1.push":5}})");
  s.IncrementBy("queue", "q1.push", 1);
  EXPECT_EQ(s.Stat("queue", "q1.push"), 5);
}

// The store named "Simple" writes the file "simple", which the second store then loads. The text
// is exact because the maps are sorted, which puts "consumer" before "queue", and integers are
// written without an exponent.
TEST(StatsStore, SnapshotRoundTrip) {
  TempDir dir;
  {
    Stats s(Unbuffered(true), dir.path());
    s.initStats("Simple");
    s.IncrementBy("queue", "b", 2);
    s.IncrementBy("consumer", "a", 2500000);
    s.Stop();
  }
  auto text = util::FileGetContent(dir.path() + "/simple");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"consumer":{"a":2500000},"queue":{"b":2}})");
  Stats again(Unbuffered(true), dir.path());
  again.initStats("simple");
  EXPECT_EQ(again.Stat("consumer", "a"), 2500000);
  EXPECT_EQ(again.Stat("queue", "b"), 2);
}

// A snapshot that is absent, blank or not valid JSON gives an empty store rather than a failure.
// Data is used for the check because Stat would create an entry.
TEST(StatsStore, SnapshotsThatStartEmpty) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
  } cases[] = {
      {"missing", std::nullopt},
      {"empty file", ""},
      {"empty object", "{}"},
      {"broken", "{\"a\":"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content) {
      ASSERT_FALSE(util::WriteFileAtomic(dir.path() + "/simple", *c.content)) << c.name;
    }
    Stats s(Unbuffered(true), dir.path());
    s.initStats("simple");
    EXPECT_TRUE(s.Data().empty()) << c.name;
  }
}

// Collects log messages as lines of text. The lock lets Write run on another thread than the one
// that calls text.
class CaptureSink final : public lang::log::Sink {
 public:
  void Write(const lang::log::Record& r) override {
    std::lock_guard lock(mu_);
    text_ += r.message + "\n";
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Separates two ways to end up empty: no usable content logs that a fresh map was made, whereas
// "{}" is loaded as a valid empty map and logs nothing of the kind.
TEST(StatsStore, OnlyAMissingOrEmptySnapshotLogsTheFreshMap) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool logged;
  } cases[] = {
      {"missing", std::nullopt, true},
      {"empty file", "", true},
      {"empty object", "{}", false},
  };
  lang::log::Level before = lang::log::GetLevel();
  // The lowest level lets the message through whatever level was set before; the old level and the
  // console sink are put back after the loop.
  lang::log::SetLevel(lang::log::Level::Trace);
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content) {
      ASSERT_FALSE(util::WriteFileAtomic(dir.path() + "/simple", *c.content)) << c.name;
    }
    auto sink = std::make_shared<CaptureSink>();
    lang::log::SetSink(sink);
    Stats s(Unbuffered(true), dir.path());
    s.initStats("simple");
    // Messages may still be queued in the logger, so they are flushed before the sink is read.
    lang::log::Flush();
    EXPECT_EQ(sink->text().find("inited stats map") != std::string::npos, c.logged) << c.name;
  }
  lang::log::SetSink(lang::log::ConsoleSink());
  lang::log::SetLevel(before);
}

// Four threads add 1000 each to the same key; an unlocked read-modify-write would end below 4000.
TEST(StatsStore, ConcurrentUnbufferedAdditionsAreNotLost) {
  Stats s(Unbuffered(false), "");
  s.initStats("simple");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 1000; ++i) s.Increment("c", "k");
    });
  }
  // Destroying a jthread joins it, so every addition is done before the check.
  threads.clear();
  EXPECT_EQ(s.Stat("c", "k"), 4000);
}

TEST(StatsStore, BufferedAdditionsReachTheStoreThroughTheDrain) {
  SimpleStatsConfig c = Unbuffered(false);
  c.NoBuffer = false;
  // Far more room than the 4000 additions need, so no push can be dropped on a full ring, however
  // slowly the drain runs.
  c.BufferSize = 100000;
  Stats s(c, "");
  s.initStats("simple");
  s.StartDrain();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 1000; ++i) s.Increment("c", "k");
    });
  }
  // The producers are joined before Stop, since additions made after it are ignored.
  threads.clear();
  s.Stop();
  EXPECT_EQ(s.Data()["c"]["k"], 4000);
}

TEST(StatRingTest, BoundedAndFirstInFirstOut) {
  StatRing ring(3);  // rounded up to 4
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.TryPush(StatItem{"incr", "c", "k", i})) << i;
  EXPECT_FALSE(ring.TryPush(StatItem{"incr", "c", "k", 9}));
  // Starts at a value no pop can give, which shows that TryPop writes it, also when the ring is
  // empty.
  size_t left = 99;
  auto first = ring.TryPop(&left);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Value, 0);
  EXPECT_EQ(left, 3u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(ring.TryPop(&left)->Value, i);
  EXPECT_FALSE(ring.TryPop(&left).has_value());
  EXPECT_EQ(left, 0u);
}

// Path parts are joined and dots and dashes become underscores, so pool.bytes._all.pool_size gets
// a double underscore from "_all". Numbers print as floats: 2500000 becomes 2.5e+06 while 5230
// stays plain.
TEST(Prometheus, NamesAndValues) {
  lang::Map pool_all{{"pool_size", lang::Value(7)}};
  lang::Map bytes{{"_all", lang::Value(pool_all)}};
  lang::Map pool{{"bytes", lang::Value(bytes)}};
  lang::Map dq{{"push", lang::Value(2500000LL)}};
  lang::Map st{{"disk-queue", lang::Value(dq)}};
  lang::Map system{{"uptime_in_ms", lang::Value(5230LL)}};
  lang::Map doc{{"pool", lang::Value(pool)},
                {"stats", lang::Value(st)},
                {"system", lang::Value(system)},
                {"text", lang::Value("x")},
                {"flag", lang::Value(true)}};
  std::string text = PrometheusText(lang::Value(doc), "ruvo", "10.0.0.1", "n1", "id1");
  const std::string labels = R"({type="ruvo", ip="10.0.0.1", name="n1", id="id1"})";
  for (const std::string& want :
       {"pool_bytes__all_pool_size" + labels + " 7\n", "stats_disk_queue_push" + labels + " 2.5e+06\n",
        "system_uptime_in_ms" + labels + " 5230\n", "text" + labels + " x\n", "flag" + labels + " true\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// Without a registered store both handlers answer 500. With one, the same counter is an integer in
// JSON and 2.5e+06 in Prometheus text, and the format value is matched by case.
TEST(StatsRoutes, DocumentsFromTheRegisteredStore) {
  namespace facade = framework::core::stats;
  namespace httpserver = framework::lib::httpserver;
  facade::internal::ResetForTest();
  struct Case {
    std::string name, target;
    bool prometheus_route;
    int code;
    std::string want;  // a piece of the body
  } without[] = {
      {"json", "/stats", false, 500, "stats is nil"},
      {"prometheus", "/stats/prometheus", true, 500, "stats is nil"},
  };
  auto check = [](const Case& c) {
    httpserver::ResponseRecorder w;
    auto r = httpserver::NewRequest("GET", c.target);
    (c.prometheus_route ? PrometheusStatsAction : StatsAction)(w, r, {});
    EXPECT_EQ(w.Code, c.code) << c.name;
    EXPECT_NE(w.Body.find(c.want), std::string::npos) << c.name << ": " << w.Body;
  };
  for (const Case& c : without) check(c);
  auto store = std::make_shared<Stats>(Unbuffered(false), "");
  store->initStats("simple");
  store->IncrementBy("queue", "q1.push", 2500000);
  facade::Register(store);
  Case with[] = {
      {"json keeps the integer", "/stats", false, 200, "\"q1.push\": 2500000"},
      {"capital P answers json", "/stats?format=Prometheus", false, 200, "\"q1.push\": 2500000"},
      {"format prometheus", "/stats?format=prometheus", false, 200, "stats_queue_q1_push{"},
      {"prometheus float text", "/stats/prometheus", true, 200, "} 2.5e+06\n"},
  };
  for (const Case& c : with) check(c);
  facade::internal::ResetForTest();
}

// Blocks 11 and 12 differ only by id and merge into a count of 2. By text "[running]" sorts before
// "[sleeping]", so the expected order proves the sort by count.
TEST(Goroutines, BlocksAreNormalisedCountedAndSorted) {
  std::string dump =
      "goroutine 11 [sleeping]:\nconsumer\n\n"
      "goroutine 12 [sleeping]:\nconsumer\n\n"
      "goroutine 13 [running]:\nmain +0x1f at 0xdeadbeef";
  auto blocks = SummariseBlocks(dump);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].first, "goroutine _id_ [sleeping]:\nconsumer");
  EXPECT_EQ(blocks[0].second, 2);
  EXPECT_EQ(blocks[1].first, "goroutine _id_ [running]:\nmain _address_ at _address_");
  EXPECT_EQ(blocks[1].second, 1);
}

}  // namespace
}  // namespace framework::modules::stats

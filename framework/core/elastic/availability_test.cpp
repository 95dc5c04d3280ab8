/*
 * Checks the vote rules that take engine hosts and whole clusters down and bring them back, the
 * choice of an active host, and the per-node traffic limits. The tests run on the fixture's clock
 * and network: net decides whether a TCP test succeeds and counts the tests, and time is moved by
 * hand, so thresholds of seconds or an hour are hit exactly. A test first sets the network state,
 * then creates the record or cluster, since GetOrInitHost tests a new host at once and starts it
 * up or down by the result. Names come from Unique, so that records of one test do not answer for
 * another.
 */
#include "framework/core/elastic/availability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_fixture.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::elastic {
namespace {

using testing::ElasticTest;
using util::testing::PanicText;
constexpr lang::Duration kSecond = lang::Duration::Seconds(1);

// Cluster goes through InitMetadata with a fresh config, which stays reachable as meta->Config.
// Tests change settings there after creation, and the metadata works with the changed values.
class AvailabilityTest : public ElasticTest {
 protected:
  // A cluster with seed hosts, unregistered clients, metadata available.
  std::shared_ptr<ElasticsearchMetadata> Cluster(const std::string& name, std::vector<std::string> hosts,
                                                 bool enabled = true) {
    auto cfg = std::make_shared<ElasticsearchConfig>();
    cfg->ID = name;
    cfg->Name = name;
    cfg->Enabled = enabled;
    cfg->Hosts = std::move(hosts);
    return InitMetadata(cfg, true);
  }
};

TEST_F(AvailabilityTest, HostGoesDownByTicketsAndTime) {
  struct Row {
    std::string name;
    // This age decides which rule applies: under 60 s the tickets must gather first, beyond that a
    // single granted vote is enough. With -1 the last success stays 0, which reads as very long
    // ago.
    int success_age;  // seconds since the last success at the first failure; -1: never
    int failures;     // one a second from then on
    bool want_available;
    // Going down clears the tickets, so a row that ends unavailable expects 0, not 30.
    int64_t want_tickets;
  } rows[] = {
      {"never succeeded: down on the first vote", -1, 1, false, 0},
      {"30 s old success: 29 votes are not enough", 30, 29, true, 29},
      {"30 s old success: down on the 30th vote", 30, 30, false, 0},
      {"5 s old success: 30 votes end at 35 s", 5, 31, false, 0},
      {"over 60 s old: down on the first vote", 61, 1, false, 0},
  };
  for (const Row& row : rows) {
    // The row index is part of the host text, so each row starts with a record that has no tickets
    // or times from the row before.
    const std::string host = Unique("h") + std::to_string(&row - rows) + ":9200";
    net.Set(host, true);
    std::shared_ptr<NodeAvailable> node = GetOrInitHost(host, "c");
    ASSERT_TRUE(node->IsAvailable()) << row.name;
    if (row.success_age >= 0) {
      node->ReportSuccess();
      clock.Advance(lang::Duration::Seconds(row.success_age));
    }
    // For the row with a 5 s old success, failure i comes 5 + i seconds after it. The 30th vote,
    // at 34 s, has both 30 tickets and more than 10 s without success and takes the host down; the
    // 31st, at 35 s, meets a host already down and leaves the tickets at 0.
    for (int i = 0; i < row.failures; ++i) {
      // The one second step gets each vote granted; without it all failures of a row would count
      // as one ticket.
      if (i > 0) clock.Advance(kSecond);
      node->ReportFailure();
    }
    EXPECT_EQ(node->IsAvailable(), row.want_available) << row.name;
    EXPECT_EQ(node->FailureTickets(), row.want_tickets) << row.name;
    EXPECT_EQ(node->LastCheck(), clock.Now()) << row.name;
  }
}

// Walks one record through up, down, dead and back, on a single success at the start from which
// all ages are counted.
TEST_F(AvailabilityTest, VotesAreLimitedToOneASecondAndDownHostsTurnDead) {
  const std::string host = Unique("h") + ":9200";
  net.Set(host, true);
  std::shared_ptr<NodeAvailable> node = GetOrInitHost(host, "c");
  node->ReportSuccess();
  clock.Advance(kSecond);
  // The clock stands still here, so only the first of the 30 votes is granted. Otherwise the
  // ticket count would reach its threshold.
  for (int i = 0; i < 30; ++i) node->ReportFailure();
  EXPECT_EQ(node->FailureTickets(), 1);
  EXPECT_TRUE(node->IsAvailable());

  // Now 61 s after the success: the age alone takes the host down, though it holds far fewer than
  // 30 tickets.
  clock.Advance(lang::Duration::Seconds(60));
  node->ReportFailure();
  EXPECT_FALSE(node->IsAvailable());
  EXPECT_FALSE(node->IsDead());
  // The age becomes 61 s plus 58 minutes, 59 minutes and 1 second, just short of the hour. The
  // next step of 2 minutes makes it 61 minutes and 1 second.
  clock.Advance(lang::Duration::Minutes(58));
  node->ReportFailure();
  EXPECT_FALSE(node->IsDead()) << "not yet an hour without success";
  clock.Advance(lang::Duration::Minutes(2));
  node->ReportFailure();
  EXPECT_TRUE(node->IsDead());
  EXPECT_TRUE(IsHostDead(host));
  // A host without a record is not dead, merely unknown, so callers must not read false as proof
  // of life.
  EXPECT_FALSE(IsHostDead("no-record:1"));

  // A success brings it back at once (its vote is granted), alive again.
  node->ReportSuccess();
  EXPECT_TRUE(node->IsAvailable());
  EXPECT_FALSE(node->IsDead());
  EXPECT_EQ(node->FailureTickets(), 0);
}

// Takes the host down again and again, with returns at 0, 61, 122 and 183 s. The distance of 61 s
// serves both sides: the failure finds a success older than 60 s, and the next return vote lies
// well beyond the one-second limit.
TEST_F(AvailabilityTest, ReturnNeedsAGrantedVote) {
  const std::string host = Unique("h") + ":9200";
  // The network was told nothing about this host, and an address that was never set counts as
  // unreachable.
  std::shared_ptr<NodeAvailable> node = GetOrInitHost(host, "c");  // the first test fails: down
  ASSERT_FALSE(node->IsAvailable());
  node->ReportSuccess();
  EXPECT_TRUE(node->IsAvailable());
  clock.Advance(lang::Duration::Seconds(61));
  node->ReportFailure();
  ASSERT_FALSE(node->IsAvailable());
  node->ReportSuccess();  // same second as the last granted return vote? no: 61 s later, granted
  EXPECT_TRUE(node->IsAvailable());
  node->ReportFailure();  // success just now: a ticket, still up
  clock.Advance(lang::Duration::Seconds(61));
  node->ReportFailure();
  ASSERT_FALSE(node->IsAvailable());
  node->ReportSuccess();
  // A failure in the same instant as the return must not undo it: the success is 0 s old, so the
  // vote can add a ticket at most.
  node->ReportFailure();
  clock.Advance(lang::Duration::Seconds(61));
  node->ReportFailure();
  ASSERT_FALSE(node->IsAvailable());
  node->ReportSuccess();
  EXPECT_TRUE(node->IsAvailable()) << "a second has passed since the last return";
}

// Covers the host forms that are tested over TCP and those decided from the text alone. None of
// these hosts has a record, so the answer comes from a test or its kept result.
TEST_F(AvailabilityTest, IsHostAvailableForms) {
  const std::string base = Unique("f");
  net.Set(base + ":9200", true);
  util::testing::LogCapture::Install();
  struct Row {
    std::string host;
    bool want;
    int tests;  // TCP tests made for it
  } rows[] = {
      {base + ":9200", true, 1},
      {base + "-down:9200", false, 1},
      {base + "-noport", true, 0},
      {"[fe80::1]:9200", true, 0},
      {base + ":port", false, 0},
      {"", false, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsHostAvailable(row.host), row.want) << row.host;
    // The repeated call must come from the kept result, for a failed test just as for a good one;
    // the count below is taken after both calls and still expects at most 1.
    EXPECT_EQ(IsHostAvailable(row.host), row.want) << row.host << ": again";
    EXPECT_EQ(net.Tests(row.host), row.tests) << row.host << ": a probe result is kept";
  }
  // One second past the 60 s for which a result is kept, so the host is tested a second time.
  clock.Advance(lang::Duration::Seconds(61));
  EXPECT_TRUE(IsHostAvailable(base + ":9200"));
  EXPECT_EQ(net.Tests(base + ":9200"), 2) << "kept for 60 s";

  // The setting is not tied to this test, so it is switched back right after the call, before the
  // text is compared. In the table above, with debug mode off, the same empty host gave plain
  // false.
  lang::SetDebugMode(true);
  const std::string text = PanicText([] { IsHostAvailable(""); });
  lang::SetDebugMode(false);
  EXPECT_EQ(text, "host is nil");
}

// Sets the record and the network against each other, to show which of them answers.
TEST_F(AvailabilityTest, FreshRecordsAnswerWithoutTests) {
  const std::string host = Unique("r") + ":9200";
  net.Set(host, true);
  std::shared_ptr<NodeAvailable> node = GetOrInitHost(host, "c");
  node->ReportSuccess();
  net.Set(host, false);  // the record, checked just now, decides
  EXPECT_TRUE(IsHostAvailable(host));
  // This single test was made by GetOrInitHost when it created the record; IsHostAvailable added
  // none.
  EXPECT_EQ(net.Tests(host), 1);
  // Exactly 60 s is already too old: a record counts as fresh only while its last check is less
  // than 60 s ago.
  clock.Advance(lang::Duration::Seconds(60));
  EXPECT_FALSE(IsHostAvailable(host)) << "a record checked 60 s ago is stale: tested";
  EXPECT_EQ(net.Tests(host), 2);

  // A seed written as localhost finds the record stored under 127.0.0.1.
  const std::string port = std::to_string(20000 + static_cast<int>(std::hash<std::string>{}(host) % 10000));
  net.Set("127.0.0.1:" + port, true);
  std::shared_ptr<NodeAvailable> local = GetOrInitHost("localhost:" + port, "c");
  local->ReportSuccess();
  net.Set("127.0.0.1:" + port, false);
  EXPECT_TRUE(IsHostAvailable("localhost:" + port));
  // Comparing the pointers shows that both spellings lead to one record, not to two records with
  // equal contents.
  EXPECT_EQ(GetHostAvailableInfo("localhost:" + port).first, local);
}

// For a cluster the vote alone is not enough: a usable host keeps it up, unless the error says
// that no master was found and the config does not allow working without one.
TEST_F(AvailabilityTest, ClusterDownOnlyWithoutUsableHosts) {
  struct Row {
    std::string name;
    bool host_up;
    std::string error;
    bool allow_without_master;
    bool want_available;
  } rows[] = {
      {"no usable host", false, "", false, false},
      {"a usable seed keeps it up", true, "", false, true},
      {"no master: down although a host is up", true, "master_not_discovered_exception: none", false, false},
      {"no master allowed: the hosts decide", true, "master_not_discovered_exception", true, true},
  };
  for (const Row& row : rows) {
    const std::string name = Unique("c") + std::to_string(&row - rows);
    net.Set(name + ":9200", row.host_up);
    std::shared_ptr<ElasticsearchMetadata> meta = Cluster(name, {name + ":9200"});
    // Set before the failure is reported, since the flag matters only when an error is weighed.
    meta->Config->AllowAccessWhenMasterNotFound = row.allow_without_master;
    ASSERT_TRUE(meta->IsAvailable());
    // Never a success: more than 10 s ago, so the first granted vote decides.
    const bool down = meta->ReportFailure(row.error.empty() ? lang::error() : lang::NewError(row.error));
    EXPECT_EQ(meta->IsAvailable(), row.want_available) << row.name;
    // ReportFailure returns whether the cluster is down after the call, so the result is the
    // opposite of IsAvailable.
    EXPECT_EQ(down, !row.want_available) << row.name;
    // A cluster kept up by a usable host still keeps the ticket of the granted vote; one that goes
    // down starts again from 0.
    EXPECT_EQ(meta->FailureTickets(), row.want_available ? 1 : 0) << row.name;
  }
}

TEST_F(AvailabilityTest, ClusterTicketsAndReturn) {
  const std::string name = Unique("c");
  net.Set(name + ":9200", false);
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(name, {name + ":9200"});
  meta->ReportSuccess();
  // Failures come at 0.5, 1.0, 1.5 and so on to 4.5 s. Every second one falls within a second of
  // the last granted vote and is refused, which leaves the five at 0.5, 1.5, 2.5, 3.5 and 4.5 s as
  // tickets.
  for (int i = 0; i < 9; ++i) {
    clock.Advance(lang::Duration::Milliseconds(500));
    EXPECT_FALSE(meta->ReportFailure(nullptr)) << i;  // refused or below the thresholds
  }
  EXPECT_EQ(meta->FailureTickets(), 5);
  clock.Advance(lang::Duration::Seconds(6));  // 10.5 s since the success: any granted vote decides
  EXPECT_TRUE(meta->ReportFailure(nullptr));
  EXPECT_FALSE(meta->IsAvailable());
  // No time has passed since the vote before, yet the answer is still true: it tells the state of
  // the cluster, not whether this vote was granted.
  EXPECT_TRUE(meta->ReportFailure(nullptr)) << "already down";
  meta->ReportSuccess();
  EXPECT_TRUE(meta->IsAvailable());
  EXPECT_EQ(meta->FailureTickets(), 0);
  EXPECT_EQ(meta->LastSuccess(), clock.Now());

  // A reported success cannot bring up a cluster that is switched off in its config.
  std::shared_ptr<ElasticsearchMetadata> disabled = Cluster(Unique("off"), {"x:1"}, /*enabled=*/false);
  disabled->ReportSuccess();
  EXPECT_FALSE(disabled->IsAvailable());
}

// Follows the order of choice: the host already active, then a usable seed, then the discovered
// nodes, and the first seed when nothing is usable.
TEST_F(AvailabilityTest, ActiveHostPreference) {
  const std::string name = Unique("act");
  const std::string a = name + "-a:9200", b = name + "-b:9200", node = name + "-n:9200";
  net.Set(b, true);
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(name, {a, b});
  // The first seed was never set in the network and fails its test, so the second one is taken.
  EXPECT_EQ(meta->GetActiveHost(), b);
  GetOrInitHost(b, name);  // with a record it is kept as the active host
  EXPECT_EQ(meta->GetActiveHost(), b);
  net.Set(a, true);
  // The failed test of the first seed is kept for 60 s. Waiting 61 s makes sure that it would now
  // be found usable, so that staying with the second seed is a real preference and not an old
  // result.
  clock.Advance(lang::Duration::Seconds(61));
  EXPECT_EQ(meta->GetActiveHost(), b) << "the active host stays while it is available";

  // No usable seed: the nodes' publish addresses, with discovery.
  const std::string other = Unique("disc");
  std::shared_ptr<ElasticsearchMetadata> disc = Cluster(other, {other + ":9200"});
  NodesInfo n;
  // The publish address may carry a host name before the slash; only the part after it is expected
  // back as the active host.
  n.Http.PublishAddress = "host/" + node;
  // The node map is const and is replaced as a whole, so a change means storing a new map, never
  // editing the present one.
  disc->Nodes.store(std::make_shared<const std::map<std::string, NodesInfo>>(std::map<std::string, NodesInfo>{{"n1", n}}));
  net.Set(node, true);
  EXPECT_EQ(disc->GetActiveHost(), other + ":9200") << "discovery off: the first seed";
  // This cluster never had a success, so the one failure reported by GetActiveHost was enough to
  // take it down.
  EXPECT_FALSE(disc->IsAvailable()) << "and a cluster failure was reported";
  disc->Config->Discovery.Enabled = true;
  // The cluster is still down at this point; a discovered node can be chosen all the same.
  EXPECT_EQ(disc->GetActiveHost(), node);
  // GetActiveHost accepts a node on a TCP test alone, while GetActiveHosts counts records, so the
  // count turns 1 only after GetOrInitHost.
  EXPECT_EQ(disc->GetActiveHosts(), 0) << "a node without a record does not count";
  GetOrInitHost(node, other);
  EXPECT_EQ(disc->GetActiveHosts(), 1);

  NodesInfo unnamed;
  disc->Nodes.store(
      std::make_shared<const std::map<std::string, NodesInfo>>(std::map<std::string, NodesInfo>{{"n2", unnamed}}));
  EXPECT_EQ(PanicText([&] { disc->GetActiveHosts(); }), "node's public address is empty, ");
}

TEST_F(AvailabilityTest, PreferredHostFallsBackWhileTheClusterIsUp) {
  const std::string name = Unique("pref");
  net.Set(name + ":9200", true);
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(name, {name + ":9200"});
  auto logs = util::testing::LogCapture::Install();
  // The preferred host is unknown to the network and so unusable; the cluster's active host takes
  // its place, with a warning that names both.
  EXPECT_EQ(meta->GetActivePreferredHost("gone:9200"), name + ":9200");
  EXPECT_TRUE(logs->Contains(lang::log::Level::Warn, "[gone:9200] is not available, try: [" + name + ":9200]"));
  EXPECT_EQ(meta->GetActivePreferredHost(""), name + ":9200");
  meta->Config->Enabled = false;  // an unavailable cluster keeps the caller's host
  EXPECT_EQ(meta->GetActivePreferredHost("gone:9200"), "gone:9200");
}

// Counts the stats increments of one category.
class CountingStats : public stats::StatsInterface {
 public:
  explicit CountingStats(std::string category) : category_(std::move(category)) {}
  // A registered collector also receives increments made for other clusters, so those of other
  // categories are dropped. The category is not changed after construction and can be compared
  // before the lock is taken.
  void IncrementBy(const std::string& category, const std::string& key, int64_t value) override {
    if (category != category_) return;
    std::lock_guard lock(mu_);
    counts_[key] += static_cast<int>(value);
  }
  int Count(const std::string& key) {
    std::lock_guard lock(mu_);
    // Looking up a key that was never counted inserts it with 0, which is why reading needs the
    // lock too.
    return counts_[key];
  }
  void Absolute(const std::string&, const std::string&, int64_t) override {}
  void Decrement(const std::string&, const std::string&) override {}
  void DecrementBy(const std::string&, const std::string&, int64_t) override {}
  void Gauge(const std::string&, const std::string&, int64_t) override {}
  lang::Result<lang::Time> GetTimestamp(const std::string&, const std::string&) override {
    return lang::Fail(lang::NewError("none"));
  }
  // Goes through IncrementBy so that both forms share one filter and one count. It must not hold
  // the mutex itself, as IncrementBy locks it and it is not recursive.
  void Increment(const std::string& category, const std::string& key) override { IncrementBy(category, key, 1); }
  void RecordTimestamp(const std::string&, const std::string&, lang::Time) override {}
  int64_t Stat(const std::string&, const std::string&) override { return 0; }
  std::string StatsAll() override { return ""; }
  void Timing(const std::string&, const std::string&, int64_t) override {}

 private:
  std::string category_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// A throttled call waits on the fixture's clock, so the distance between two clock readings is
// exactly the time that was waited.
TEST_F(AvailabilityTest, TrafficThrottle) {
  const std::string name = Unique("tt");
  auto counter = std::make_shared<CountingStats>(name);
  stats::Register(counter);
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(name, {name + ":9200"});
  meta->CheckNodeTrafficThrottle("h", 1, 1 << 20, 0);  // no traffic control
  meta->Config->TrafficControl.emplace();
  meta->Config->TrafficControl->Enabled = true;
  const lang::Time t0 = clock.Now();
  meta->CheckNodeTrafficThrottle("h", 1, 1 << 20, 0);  // both limits 0
  EXPECT_EQ(clock.Now(), t0);
  EXPECT_EQ(meta->Config->TrafficControl->MaxWaitTimeInMs, 10000) << "the default is written back";

  // A byte budget of 1000 a second: a larger request waits for a full
  // budget, then goes (it is never refused for its size).
  meta->Config->TrafficControl->MaxBytesPerNode = 1000;
  meta->CheckNodeTrafficThrottle("h", 1, 5000, 0);
  EXPECT_EQ(clock.Now(), t0) << "the budget starts full";
  meta->CheckNodeTrafficThrottle("h", 1, 5000, 0);
  // The first call spent the budget. At 1000 bytes a second it takes one second to fill again,
  // however large the request is.
  EXPECT_EQ(clock.Now(), t0 + kSecond.ToChrono());
  EXPECT_EQ(counter->Count("req-max_bps_throttled"), 1);
  meta->CheckNodeTrafficThrottle("h", 0, 400, 0);
  // Together with the 400 before it this makes 1000 bytes, one full budget, so the two calls cost
  // one more second between them. The request count of 0 keeps them out of the request limit.
  meta->CheckNodeTrafficThrottle("h", 0, 600, 0);
  EXPECT_EQ(clock.Now(), t0 + (kSecond * 2).ToChrono());

  // One request a second; a caller's wait replaces the configured one, and
  // a spent budget lets the request through.
  meta->Config->TrafficControl->MaxBytesPerNode = 0;
  meta->Config->TrafficControl->MaxQpsPerNode = 1;
  meta->CheckNodeTrafficThrottle("h", 1, 10, 0);
  // Read after the first request, so that any wait of that one stays out of the measurement.
  const lang::Time t1 = clock.Now();
  auto logs = util::testing::LogCapture::Install();
  meta->CheckNodeTrafficThrottle("h", 1, 10, 500);
  EXPECT_EQ(meta->Config->TrafficControl->MaxWaitTimeInMs, 500);
  // A full second passes although only 500 ms were allowed: the allowance ends the waiting but
  // does not cut a wait short.
  EXPECT_EQ(clock.Now(), t1 + kSecond.ToChrono());
  EXPECT_TRUE(logs->Contains(lang::log::Level::Warn, "reached max traffic control time, throttle exit"));
  EXPECT_EQ(counter->Count("req-max_qps_throttled"), 1);
  // The byte limit is 0 again and the request count is 0, so neither limit has anything to hold
  // back.
  meta->CheckNodeTrafficThrottle("h", 0, 10, 0);  // a response is not counted as a request
  EXPECT_EQ(clock.Now(), t1 + kSecond.ToChrono());
}

// Mixes votes, look-ups and clock steps from six threads. The order is left open, so only a rule
// that holds for every order is checked at the end.
TEST_F(AvailabilityTest, ConcurrentReportsAndLookUps) {
  const std::string name = Unique("conc");
  net.Set(name + ":9200", true);
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(name, {name + ":9200", name + "-b:9200"});
  std::shared_ptr<NodeAvailable> node = GetOrInitHost(name + ":9200", name);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The thread number shifts the sequence, so at equal i the six threads take six different
        // branches. It is captured by value, since the loop variable changes while the threads
        // run.
        switch ((t + i) % 6) {
          case 0: meta->ReportFailure(nullptr); break;
          case 1: meta->ReportSuccess(); break;
          case 2: node->ReportFailure(); break;
          case 3: node->ReportSuccess(); break;
          case 4: meta->GetActiveEndpoint(); break;
          default:
            // Over all threads this branch runs 200 times and moves the clock by 60 s, so that new
            // votes are granted and kept test results grow old during the run.
            clock.Advance(lang::Duration::Milliseconds(300));
            meta->IsAvailable();
            IsHostAvailable(name + "-b:9200");
        }
      }
    });
  }
  // Destroying a jthread joins it, so all reports are finished before the record is read.
  threads.clear();
  EXPECT_FALSE(node->IsAvailable() && node->IsDead());
}

}  // namespace
}  // namespace framework::core::elastic

/*
 * Tests the cluster registry through its public functions: repeated and changed registration,
 * secret rotation, raised texts, host unification, listeners, and walks under concurrent writes.
 * The registries belong to the process and keep their entries, so the tests take their cluster
 * names from Unique and look only at their own keys. A single process-wide listener records
 * metadata changes by cluster, and tests read their share of that record to check the action and
 * the objects passed.
 */
#include "framework/core/elastic/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/elastic/test_fixture.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::elastic {
namespace {

using testing::ElasticTest;
using util::testing::PanicText;

// One recorded call of the listener; old is null when the action is "create".
struct Event {
  std::shared_ptr<ElasticsearchMetadata> current, old;
  std::string action;
};

// Every metadata change of the process, by cluster identifier (listeners
// cannot be removed, so one listens for the whole test binary).
class EventLog {
 public:
  // The static initialiser registers the listener exactly once, however many tests call this. The
  // log is never deleted, so the raw pointer held by the listener stays valid for the whole
  // process.
  static EventLog& Get() {
    static EventLog* log = [] {
      auto* l = new EventLog;
      RegisterMetadataChangeEvent([l](const auto& current, const auto& old, const EventAction& action) {
        // Listeners run on whichever thread set the metadata, and the walk test does that from
        // several threads at once.
        std::lock_guard lock(l->mu_);
        l->events_[current->Config->ID].push_back({current, old, action});
      });
      return l;
    }();
    return *log;
  }
  // Returns a copy, so the caller can inspect it without the lock. A cluster with no events gives
  // an empty list.
  std::vector<Event> Of(const std::string& id) {
    std::lock_guard lock(mu_);
    return events_[id];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Event>> events_;
};

class RegistryTest : public ElasticTest {
 protected:
  void SetUp() override {
    ElasticTest::SetUp();
    // Makes sure the log is listening before the test body changes any metadata; earlier changes
    // would go unrecorded.
    EventLog::Get();
  }
  // Leaves ID empty on purpose, so that registration has to take the name as the identifier. Two
  // calls with the same name give equal configurations.
  ElasticsearchConfig Config(const std::string& name) {
    ElasticsearchConfig cfg;
    cfg.Name = name;
    cfg.Enabled = true;
    cfg.Endpoint = "http://es:9200";
    return cfg;
  }
};

TEST_F(RegistryTest, EqualConfigurationTwiceKeepsTheSameObjects) {
  const std::string id = Unique("reg");
  RegisterInstance(Config(id), std::make_shared<testing::UnimplementedAPI>());
  std::shared_ptr<ElasticsearchConfig> cfg = GetConfig(id);
  std::shared_ptr<API> client = GetClient(id);
  EXPECT_EQ(cfg->ID, id);  // the name stands in for the missing identifier
  EXPECT_EQ(GetMetadata(id), nullptr) << "a first registration makes no metadata";
  EXPECT_TRUE(EventLog::Get().Of(id).empty());

  // The first demand creates the metadata, unavailable and announced as "create"; the second
  // demand below must return the same object without another event.
  std::shared_ptr<ElasticsearchMetadata> meta = GetOrInitMetadata(cfg);
  EXPECT_FALSE(meta->IsAvailable());
  EXPECT_EQ(meta->Config, cfg) << "metadata made from the registered object shares it";
  ASSERT_EQ(EventLog::Get().Of(id).size(), 1u);
  EXPECT_EQ(EventLog::Get().Of(id)[0].action, "create");
  EXPECT_EQ(EventLog::Get().Of(id)[0].old, nullptr);
  EXPECT_EQ(GetOrInitMetadata(cfg), meta);

  // Equal configuration but a new client object: the whole call is skipped, so the first client
  // stays and no second event appears.
  RegisterInstance(Config(id), std::make_shared<testing::UnimplementedAPI>());
  EXPECT_EQ(GetConfig(id), cfg);
  EXPECT_EQ(GetClient(id), client);
  EXPECT_EQ(GetMetadata(id), meta);
  EXPECT_EQ(EventLog::Get().Of(id).size(), 1u);
}

TEST_F(RegistryTest, ChangedConfigurationReplacesAllAndRaisesUpdate) {
  const std::string id = Unique("reg");
  RegisterInstance(Config(id), std::make_shared<testing::UnimplementedAPI>());
  std::shared_ptr<ElasticsearchMetadata> first = GetOrInitMetadata(GetConfig(id));

  ElasticsearchConfig changed = Config(id);
  // One differing field is enough to make the configuration count as changed.
  changed.Description = "moved";
  auto client = std::make_shared<testing::UnimplementedAPI>();
  RegisterInstance(changed, client);
  EXPECT_EQ(GetClient(id), client);
  EXPECT_EQ(GetConfig(id)->Description, "moved");
  std::shared_ptr<ElasticsearchMetadata> second = GetMetadata(id);
  ASSERT_NE(second, first);
  // Metadata made by a changed registration starts available, unlike the kind made on first
  // demand, and is expected to carry a "green" health from the start.
  EXPECT_TRUE(second->IsAvailable());
  ASSERT_TRUE(second->Health.load());
  EXPECT_EQ(second->Health.load()->Status, "green");
  EXPECT_NE(second->Config, GetConfig(id)) << "the new metadata has its own copy";
  const std::vector<Event> events = EventLog::Get().Of(id);
  // One event is the "create" from GetOrInitMetadata and the other the "update" from the second
  // RegisterInstance. The first RegisterInstance raises none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].action, "update");
  EXPECT_EQ(events[1].current, second);
  EXPECT_EQ(events[1].old, first);
}

// Covers two of the secrets that are compared apart from the JSON form: first the password, then
// the token. If a rotation were taken for no change, the registration would be skipped and the old
// value, such as "t1", would still be stored.
TEST_F(RegistryTest, RotatedSecretIsAChange) {
  const std::string id = Unique("reg");
  ElasticsearchConfig cfg = Config(id);
  cfg.BasicAuth = BasicAuth{"elastic", SecretString("old")};
  RegisterInstance(cfg, std::make_shared<testing::UnimplementedAPI>());
  cfg.BasicAuth->Password = SecretString("new");  // the same masked JSON
  RegisterInstance(cfg, std::make_shared<testing::UnimplementedAPI>());
  EXPECT_EQ(GetConfig(id)->BasicAuth->Password.Get(), "new");
  cfg.BasicAuth.reset();
  cfg.Token = "t1";
  RegisterInstance(cfg, std::make_shared<testing::UnimplementedAPI>());
  cfg.Token = "t2";
  RegisterInstance(cfg, std::make_shared<testing::UnimplementedAPI>());
  EXPECT_EQ(GetConfig(id)->Token.Get(), "t2");
}

// Runs each failing look-up or registration and compares the raised text. Rows wanting "<no
// panic>" are calls that must return normally, and they check the null result inside the call.
TEST_F(RegistryTest, RaisedTexts) {
  const std::string id = Unique("reg");
  RegisterInstance(Config(id), std::make_shared<testing::UnimplementedAPI>());
  ElasticsearchConfig nameless;
  nameless.Endpoint = "http://x:9200";
  struct Row {
    std::string name;
    std::function<void()> call;
    std::string want;
  } rows[] = {
      {"GetConfig empty", [] { GetConfig(""); }, "elasticsearch config undefined"},
      {"GetConfig unknown", [] { GetConfig("no-such-cluster"); }, "elasticsearch config [no-such-cluster] was not found"},
      {"GetConfigNoPanic empty", [] { GetConfigNoPanic(""); }, "elasticsearch config undefined"},
      {"GetConfigNoPanic unknown", [] { EXPECT_EQ(GetConfigNoPanic("no-such-cluster"), nullptr); }, "<no panic>"},
      {"GetClient empty", [] { GetClient(""); }, "elasticsearch id is nil"},
      {"GetClient unknown", [] { GetClient("no-such-cluster"); }, "elasticsearch client [no-such-cluster] was not found"},
      {"GetMetadata empty", [] { GetMetadata(""); }, "elasticsearch id is nil"},
      {"GetMetadata unknown", [] { EXPECT_EQ(GetMetadata("no-such-cluster"), nullptr); }, "<no panic>"},
      {"RegisterInstance nameless", [&] { RegisterInstance(nameless, nullptr); },
       "invalid elasticsearch config, id and name is not set, {"},
      {"GetOrInitMetadata nameless",
       [&] { GetOrInitMetadata(std::make_shared<ElasticsearchConfig>(nameless)); },
       "invalid elasticsearch config, id and name is not set, {"},
  };
  for (const Row& row : rows) {
    // The configuration texts follow the message; only their start is fixed here.
    const std::string got = PanicText(row.call);
    // Compares only as many characters as the row gives, so a row matches any text that begins
    // with it.
    EXPECT_EQ(got.substr(0, row.want.size()), row.want) << row.name << ": " << got;
  }

  // A name alone becomes the identifier of the very object passed.
  auto named = std::make_shared<ElasticsearchConfig>(Config(Unique("named")));
  GetOrInitMetadata(named);
  EXPECT_EQ(named->ID, named->Name);
  EXPECT_EQ(GetMetadata(named->ID)->Config, named);
}

TEST_F(RegistryTest, LocalHostFormsShareOneRecord) {
  // Makes this address answer the connection test. The key is the unified form, since unification
  // comes before the test.
  net.Set("127.0.0.1:19200", true);
  std::shared_ptr<NodeAvailable> a = GetOrInitHost("localhost:19200", "c1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Host, "127.0.0.1:19200");
  EXPECT_TRUE(a->IsAvailable());
  EXPECT_EQ(a->ClusterID, "c1");
  EXPECT_EQ(a->FailureTickets(), 0);
  EXPECT_FALSE(a->IsDead());
  EXPECT_EQ(a->LastCheck(), lang::Time());
  // Asking for cluster "c2" returns the record made for "c1": the host text alone is the key, and
  // the cluster of the first call stays.
  EXPECT_EQ(GetOrInitHost("127.0.0.1:19200", "c2"), a);
  EXPECT_EQ(GetOrInitHost("localhost:19200", "c2"), a);
  // Three look-ups under two spellings cost a single connection test, because the later ones find
  // the stored record.
  EXPECT_EQ(net.Tests("127.0.0.1:19200"), 1);
  // The look-ups find the record by the seed text too.
  EXPECT_EQ(GetHostAvailableInfo("localhost:19200").first, a);
  EXPECT_EQ(GetOrInitHost("", "c1"), nullptr);

  // Nothing was set up for port 19201, so the record is still created, but as unavailable.
  std::shared_ptr<NodeAvailable> down = GetOrInitHost("[::1]:19201", "c1");
  EXPECT_EQ(down->Host, "127.0.0.1:19201");
  EXPECT_FALSE(down->IsAvailable());
}

TEST_F(RegistryTest, ListenerAddedLaterHearsTheNextChange) {
  const std::string id = Unique("reg");
  RegisterInstance(Config(id), std::make_shared<testing::UnimplementedAPI>());
  // This "create" happens before the listener below exists, so it must not appear in what was
  // heard.
  GetOrInitMetadata(GetConfig(id));
  // The listener cannot be removed and outlives this test, so it shares ownership of the list and
  // the mutex instead of referring to locals.
  auto heard = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  RegisterMetadataChangeEvent([heard, mu, id](const auto& current, const auto&, const EventAction& action) {
    // Listeners hear every cluster's changes, so those of other tests are filtered out.
    if (current->Config->ID != id) return;
    std::lock_guard lock(*mu);
    heard->push_back(action);
  });
  RegisterMetadataChangeEvent(nullptr);  // ignored
  // The cluster already has metadata, so setting new metadata is announced as "update".
  InitMetadata(GetConfig(id), true);
  std::lock_guard lock(*mu);
  EXPECT_EQ(*heard, std::vector<std::string>{"update"});
}

// Three threads register clusters while three others walk all the registries. Twenty entries made
// beforehand must turn up in each walk, whatever is added meanwhile.
TEST_F(RegistryTest, WalksSeeEveryStableEntryOnceWhileOthersRegister) {
  const std::string prefix = Unique("walk");
  constexpr int kStable = 20;
  for (int i = 0; i < kStable; ++i) {
    const std::string id = prefix + "-stable-" + std::to_string(i);
    RegisterInstance(Config(id), std::make_shared<testing::UnimplementedAPI>());
    GetOrInitMetadata(GetConfig(id));
    GetOrInitHost(id + ":9200", id);
  }
  // True for the keys made in the loop above, host keys included: the prefix test ignores what
  // follows, such as the port in "-stable-3:9200".
  auto stableCount = [&](const std::string& key) { return key.rfind(prefix + "-stable-", 0) == 0; };

  // Each writer registers a bounded number of clusters: every walk copies
  // the whole registry, so writers that ran until the walks ended would grow
  // it as fast as a starved walker can get through it, and on a loaded
  // machine the walks would never end.
  constexpr int kWritesEach = 400;
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value, since the loop changes it while the thread runs; each writer
    // therefore keeps its own range of names.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWritesEach && !stop.load(); ++i) {
        const std::string id = prefix + "-w" + std::to_string(t) + "-" + std::to_string(i);
        RegisterInstance(Config(id), std::make_shared<testing::UnimplementedAPI>());
        InitMetadata(GetConfig(id), i % 2 == 0);
        GetOrInitHost(id + ":9200", id);
        ++added;
      }
    });
  }
  std::vector<std::jthread> walkers;
  std::atomic<bool> failed{false};
  for (int t = 0; t < 3; ++t) {
    walkers.emplace_back([&] {
      // Walks start once the writers are under way (reader-preferring locks
      // could otherwise keep the writers out for the whole test).
      while (added.load() < 3) std::this_thread::yield();
      for (int round = 0; round < 30; ++round) {
        // Multisets keep repeats, so the size reveals an entry visited twice. For configurations
        // the distinct count is checked as well: 19 distinct names with one repeated would also
        // give 20.
        std::multiset<std::string> configs, metas, hosts;
        int inner = 0;
        WalkConfigs([&](const std::string& id, const auto& cfg) {
          if (stableCount(id)) configs.insert(id);
          // Walker threads only raise this atomic flag; the main thread checks it once after all
          // of them have ended.
          if (cfg->ID != id) failed = true;
          // Registering from inside the walk must not deadlock.
          if (inner++ == 0) UpdateConfig(Config(prefix + "-inner-" + std::to_string(round)));
          return true;
        });
        WalkMetadata([&](const std::string& id, const auto& meta) {
          if (stableCount(id)) metas.insert(id);
          meta->IsAvailable();
          if (inner++ == 1) GetOrInitMetadata(GetConfig(id));
          return true;
        });
        WalkHosts([&](const std::string& host, const auto& record) {
          if (stableCount(host)) hosts.insert(host);
          if (record->Host != host) failed = true;
          return true;
        });
        if (configs.size() != kStable || std::set<std::string>(configs.begin(), configs.end()).size() != kStable ||
            metas.size() != kStable || hosts.size() != kStable) {
          failed = true;
        }
      }
    });
  }
  // Clearing a vector of jthreads joins them. The walkers must finish before stop is set: stopping
  // the writers early would end the overlap being tested and could leave added below 3, with the
  // walkers waiting for ever.
  walkers.clear();
  stop = true;
  writers.clear();
  EXPECT_FALSE(failed.load());
  EXPECT_GT(added.load(), 0);

  int visited = 0;
  // At least the 20 stable configurations exist, so only the callback can end this walk early: it
  // answers true on visits 1 and 2 and false on visit 3.
  WalkConfigs([&](const std::string&, const auto&) { return ++visited < 3; });
  EXPECT_EQ(visited, 3) << "a walk ends when the callback answers false";
}

}  // namespace
}  // namespace framework::core::elastic

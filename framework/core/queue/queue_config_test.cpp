/*
 * Checks registration, lookup, label changes and removal of queue configurations against an
 * in-memory key-value store. The caches, the listener list and the registered store are
 * process-wide, so the fixture resets them around each test and gives each one a new store.
 * Clearing the caches in the middle of a test while keeping the store plays a restart: whatever is
 * found afterwards was read back from JSON. Broken calls are checked by the text of their panic.
 */
#include "framework/core/queue/queue_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/backend.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/testing/panic_text.h"
#include <set>

namespace framework::core::queue {
namespace {

using framework::core::util::testing::PanicText;

class QueueConfigTest : public ::testing::Test {
 protected:
  // The store has to be in place before a test registers anything, since registration writes to it
  // and panics on a store error.
  void SetUp() override {
    kv::internal::ResetForTest();
    internal::ResetConfigsForTest();
    store_ = std::make_shared<locker::testing::MemoryStore>();
    kv::Register("memory", store_);
  }
  void TearDown() override {
    // A listener may hold references to locals of the test body that just ended, so the list is
    // emptied before another test's registration could call it.
    internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
  }
  std::shared_ptr<locker::testing::MemoryStore> store_;
};

TEST_F(QueueConfigTest, RegisteredByNameIsFoundByIdentifierInAFreshProcess) {
  auto cfg = std::make_shared<QueueConfig>();
  cfg->Name = "abc";
  cfg->UpdateLabel("kind", lang::Value("docs"));
  EXPECT_FALSE(RegisterConfig(cfg));
  EXPECT_EQ(cfg->ID, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(cfg->Created.empty());
  auto stored = store_->GetValue("queue_configs", "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_TRUE(stored && stored->has_value());

  internal::ResetConfigsForTest();  // caches cleared, same store
  // This must come before the lookup by identifier, which puts the configuration it reads into the
  // name cache as well.
  EXPECT_EQ(GetConfigByKey("abc"), nullptr) << "names are known from memory only";
  QueueConfigPtr found = GetConfigByUUID("900150983cd24fb0d6963f7d28e17f72");
  ASSERT_NE(found, nullptr);
  EXPECT_NE(found, cfg);
  EXPECT_EQ(found->Name, "abc");
  EXPECT_EQ(found->Created, cfg->Created);
  lang::Map labels = found->LabelsSnapshot();
  ASSERT_TRUE(labels.contains("kind"));
  EXPECT_EQ(lang::ToText(labels["kind"]), "docs");
  EXPECT_EQ(GetConfigByKey("abc"), found) << "a stored hit fills both caches";
}

TEST_F(QueueConfigTest, RegistrationFillsNameOrIdentifier) {
  auto only_id = std::make_shared<QueueConfig>();
  only_id->ID = "q-1";
  RegisterConfig(only_id);
  EXPECT_EQ(only_id->Name, "q-1");
  EXPECT_EQ(PanicText([] { RegisterConfig(std::make_shared<QueueConfig>()); }), "queue name is empty");
  EXPECT_EQ(PanicText([] { GetOrInitConfig(""); }), "queue config key can't be empty");
  EXPECT_EQ(PanicText([] { RemoveConfig(nullptr); }), "queue config can't be nil");
}

TEST_F(QueueConfigTest, StoredConfigurationWithAnotherIdentifierIsNotFound) {
  // Written straight to the store, past RegisterConfig, so that the key and the identifier inside
  // the JSON can disagree.
  ASSERT_FALSE(store_->AddValue("queue_configs", "wanted", R"({"id":"other","name":"x"})"));
  EXPECT_EQ(GetConfigByUUID("wanted"), nullptr);
  ASSERT_FALSE(store_->AddValue("queue_configs", "broken", "{"));
  EXPECT_NE(PanicText([] { GetConfigByUUID("broken"); }), "<no panic>");
}

TEST_F(QueueConfigTest, GetOrInitRegistersOnceAndNotifiesListeners) {
  std::atomic<int> notified{0};
  RegisterQueueConfigChangeListener([&](const QueueConfigPtr& cfg) {
    if (cfg->Name == "events") notified++;
  });
  QueueConfigPtr first = GetOrInitConfig("events");
  EXPECT_EQ(first->Source, "dynamic");
  // Copied, since both calls return the same object and a later refresh would change
  // first->Created too.
  std::string created = first->Created;
  QueueConfigPtr second = GetOrInitConfig("events");
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->Created, created) << "the second call registers nothing";
  // Waits up to 5 s (500 times 10 ms) for the first call; the 50 ms after it leave time for a
  // wrongly sent second one to be counted.
  for (int i = 0; i < 500 && notified.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(notified.load(), 1);
}

TEST_F(QueueConfigTest, GetOrInitReplacesChangedLabelsOnly) {
  QueueConfigPtr cfg = AdvancedGetOrInitConfig("kafka", "q", util::MapStr{{"a", lang::Value("1")}, {"b", lang::Value("2")}});
  // The rows act on one configuration in turn, so their order matters. The fourth row replaces
  // both labels with the integer 1 under "a" alone; the fifth differs from that, and the sixth
  // keeps "a" at "9" and counts as a change only because it adds "c".
  struct {
    const char* name;
    util::MapStr labels;
    bool want_change;
  } rows[] = {
      {"no labels", nullptr, false},
      {"subset", util::MapStr{{"a", lang::Value("1")}}, false},
      {"same", util::MapStr{{"a", lang::Value("1")}, {"b", lang::Value("2")}}, false},
      {"other kind", util::MapStr{{"a", lang::Value(int64_t{1})}}, true},
      {"changed value", util::MapStr{{"a", lang::Value("9")}}, true},
      {"added label", util::MapStr{{"a", lang::Value("9")}, {"c", lang::Value("3")}}, true},
  };
  for (const auto& row : rows) {
    lang::Map before = cfg->LabelsSnapshot();
    QueueConfigPtr got = AdvancedGetOrInitConfig("disk", "q", row.labels);
    EXPECT_EQ(got, cfg) << row.name;
    EXPECT_EQ(got->Type, "kafka") << row.name;
    lang::Map after = got->LabelsSnapshot();
    if (row.want_change) {
      EXPECT_EQ(after, row.labels.entries()) << row.name;
    } else {
      EXPECT_EQ(after, before) << row.name;
    }
  }
}

TEST_F(QueueConfigTest, LabelFilter) {
  auto make = [](const std::string& name, util::MapStr labels) {
    auto cfg = std::make_shared<QueueConfig>();
    cfg->Name = name;
    cfg->Labels = labels;
    RegisterConfig(cfg);
  };
  make("only_a", util::MapStr{{"a", lang::Value("1")}});
  make("a_b3", util::MapStr{{"a", lang::Value("1")}, {"b", lang::Value("3")}});
  make("only_c", util::MapStr{{"c", lang::Value("1")}});
  make("unlabelled", nullptr);
  make("numeric", util::MapStr{{"a", lang::Value(int64_t{1})}});

  auto names = [](const std::vector<QueueConfigPtr>& list) {
    std::set<std::string> out;
    for (const auto& cfg : list) out.insert(cfg->Name);
    return out;
  };
  // A label absent from a queue does not rule it out, but a differing one does, and at least one
  // must agree: only_a passes on "a" alone, a_b3 fails on its "b" of "3", only_c and unlabelled
  // share nothing with the filter. The integer 1 matches the text "1" here, though the same pair
  // counts as a change in GetOrInitReplacesChangedLabelsOnly.
  lang::Map filter{{"a", lang::Value("1")}, {"b", lang::Value("2")}};
  EXPECT_EQ(names(GetConfigByLabels(filter)), (std::set<std::string>{"only_a", "numeric"}));

  QueueSelector selector;
  selector.Ids = {util::cert::MD5digest("only_c"), "missing"};
  selector.Keys = {"only_c", "missing"};
  auto list = GetConfigBySelector(&selector);
  ASSERT_EQ(list.size(), 2u) << "a queue found by identifier and by name is listed twice";
  EXPECT_EQ(list[0], list[1]);
  EXPECT_TRUE(GetConfigBySelector(nullptr).empty());
}

TEST_F(QueueConfigTest, RemoveConfigKeepsTheStoredCopy) {
  QueueConfigPtr cfg = GetOrInitConfig("gone");
  EXPECT_TRUE(RemoveConfig(cfg));
  EXPECT_EQ(GetConfigByKey("gone"), nullptr);
  QueueConfigPtr again = GetConfigByUUID(cfg->ID);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Name, "gone");
}

// The text "shared" is the identifier of one queue and the name of the other, so the order of the
// two lookups decides.
TEST_F(QueueConfigTest, SmartGetPrefersTheName) {
  auto by_id = std::make_shared<QueueConfig>();
  by_id->ID = "shared";
  by_id->Name = "first";
  RegisterConfig(by_id);
  auto by_name = std::make_shared<QueueConfig>();
  by_name->ID = "second-id";
  by_name->Name = "shared";
  RegisterConfig(by_name);
  EXPECT_EQ(SmartGetConfig("shared"), by_name);
}

TEST_F(QueueConfigTest, AllConfigBytesIsKeyedByName) {
  GetOrInitConfig("x");
  auto parsed = lang::json::Parse(GetAllConfigBytes());
  ASSERT_TRUE(parsed);
  lang::Map top = parsed->AsMap();
  ASSERT_TRUE(top.contains("x"));
  EXPECT_EQ(lang::ToText(top["x"].AsMap().at("id")), util::cert::MD5digest("x"));
}

}  // namespace
}  // namespace framework::core::queue

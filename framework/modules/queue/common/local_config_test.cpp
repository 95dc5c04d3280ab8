/*
 * Checks what ends up in the queue configuration file after loading, repeated writes, failures and
 * a killed writer. The fixture resets the process-wide state (key-value store, queue registry,
 * data directory, loaded configuration) around each test, because the code under test works on
 * globals. Registrations reach the file through tasks, so tests that depend on the listener poll
 * for the result. The kill test runs this same binary again as a child, with the data directory
 * passed in an environment variable.
 */
#include "framework/modules/queue/common/local_config.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "framework/core/config/config.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/task/task.h"
#include "framework/core/util/files.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/modules/queue/common/data_dir.h"

namespace framework::modules::queue::common {
namespace {

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace lang = framework::core::lang;
namespace queue = framework::core::queue;
namespace task = framework::core::task;
namespace testing_util = framework::core::util::testing;
namespace util = framework::core::util;

// Set by KilledWriterLeavesValidJSON for its child; without it the writer test skips itself in a
// normal run.
constexpr const char* kChildDirVariable = "RUVO_QUEUE_CONFIG_WRITER_DIR";

// Installs `yaml` as the loaded configuration.
void LoadConfig(const std::string& yaml, bool panic_on_config_error = false) {
  auto tree = config::NewConfigWithYAML(yaml, "test.yml");
  ASSERT_TRUE(tree.has_value());
  config::SystemConfig cfg;
  cfg.Configs.PanicOnConfigError = panic_on_config_error;
  env::internal::SetLoadedConfig(*tree, cfg);
  // InitQueueMetadata reads the flag through Env()->GetSystemConfig(), so it has to be set there
  // as well. A changed copy is installed, which keeps the other settings.
  auto system = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
  system->Configs.PanicOnConfigError = panic_on_config_error;
  global::Env()->SetSystemConfig(system);
}

// The file's JSON, or a null value when it is missing or does not parse.
lang::Value ReadJSON(const std::string& path) {
  auto text = util::FileGetContent(path);
  if (!text) return lang::Value();
  auto v = lang::json::Parse(*text);
  return v ? *v : lang::Value();
}

class LocalQueueConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    queue::internal::ResetConfigsForTest();
    SetDataDir(dir_.path());
    // Spelled out rather than taken from GetLocalQueueConfigPath, which would create the "queue"
    // directory; one test needs that name free for a plain file.
    path_ = dir_.path() + "/queue/configs";
  }
  void TearDown() override {
    // A registration tells the listeners on a task of its own: one still
    // running after the test would write the next test's file.
    WaitForConfigCallbacks();
    LoadConfig("{}");
    queue::internal::ResetConfigsForTest();
    // Dropped only after the wait above: a listener still running would otherwise resolve its path
    // outside this test's directory.
    SetDataDir("");
    kv::internal::ResetForTest();
  }
  static void WaitForConfigCallbacks() {
    ASSERT_TRUE(testing_util::WaitFor(
        [] {
          bool pending = false;
          // Tasks are recognised by their description, so this text has to match the one given to
          // the callback tasks. The scan stops at the first match, which keeps `pending` from
          // being overwritten by a later task.
          task::RangeTasks([&](const std::string&, const task::ScheduleTask& t) {
            pending = t.Description == "queue_config_changed_callback";
            return !pending;
          });
          return !pending;
        },
        std::chrono::seconds(60)));
  }
  static queue::QueueConfigPtr Register(const std::string& name) {
    auto cfg = std::make_shared<queue::QueueConfig>();
    cfg->Name = name;
    cfg->Type = "disk";
    queue::RegisterConfig(cfg);
    return cfg;
  }

  testing_util::TempDir dir_{"local_queue_config_test"};
  std::string path_;
};

TEST_F(LocalQueueConfigTest, ConfiguredQueueIsRegisteredAndWritten) {
  LoadConfig("queue:\n  - name: orders\n  - name: mails\n    id: m-1\n    type: kafka\n    label:\n      team: ops\n");
  InitQueueMetadata();
  // Each of the two registrations triggers its own write, so the file may exist with only one
  // queue in it for a while. Waiting for two members avoids reading it too early.
  ASSERT_TRUE(testing_util::WaitFor([&] {
    lang::Value v = ReadJSON(path_);
    return v.IsMapLike() && v.AsMap().size() == 2;
  })) << util::FileGetContent(path_).value_or("<no file>");

  queue::QueueConfigPtr orders = queue::GetConfigByKey("orders");
  ASSERT_NE(orders, nullptr);
  EXPECT_EQ(orders->ID, "orders");
  EXPECT_EQ(orders->Source, "file");

  const lang::Value file = ReadJSON(path_);
  lang::Map member = file.AsMap().at("orders").AsMap();
  EXPECT_EQ(lang::ToText(member["id"]), "orders");
  EXPECT_EQ(lang::ToText(member["name"]), "orders");
  EXPECT_EQ(lang::ToText(member["source"]), "file");
  // The YAML gives no creation time, so a value here was filled in between loading and writing.
  EXPECT_FALSE(lang::ToText(member["created"]).empty());
  EXPECT_FALSE(member.contains("type")) << "empty members are left out";
  lang::Map mails = file.AsMap().at("mails").AsMap();
  EXPECT_EQ(lang::ToText(mails["id"]), "m-1");
  EXPECT_EQ(lang::ToText(mails["type"]), "kafka");
  EXPECT_EQ(lang::ToText(mails["label"].AsMap().at("team")), "ops");

  const std::string text = util::FileGetContent(path_).value();
  EXPECT_EQ(text.find('\n'), std::string::npos) << "compact JSON";
}

// Relies on no change listener being installed: one would write the file after Register and could
// produce a backup before the test's own second write.
TEST_F(LocalQueueConfigTest, BackupHoldsWhatThePreviousWriteWrote) {
  Register("a");
  PersistQueueMetadata();
  const std::string first = util::FileGetContent(path_).value();
  EXPECT_FALSE(util::FileExists(path_ + ".bak")) << "no backup before there is a file";

  Register("b");
  PersistQueueMetadata();
  EXPECT_EQ(util::FileGetContent(path_ + ".bak").value(), first);
  lang::Value second = ReadJSON(path_);
  ASSERT_TRUE(second.IsMapLike());
  EXPECT_TRUE(second.AsMap().contains("a"));
  EXPECT_TRUE(second.AsMap().contains("b"));
}

TEST_F(LocalQueueConfigTest, UnreadableSectionIsRaisedOnlyWhenConfigured) {
  struct {
    const char* name;
    bool panic_on_config_error;
    bool want_panic;
  } rows[] = {{"tolerated", false, false}, {"raised", true, true}};
  for (const auto& row : rows) {
    // A plain string where a list is expected makes reading the section fail; only the flag
    // differs between the rows.
    LoadConfig("queue: not-a-list\n", row.panic_on_config_error);
    std::string text = testing_util::PanicText([] { InitQueueMetadata(); });
    EXPECT_EQ(text != "<no panic>", row.want_panic) << row.name << ": " << text;
  }
}

TEST_F(LocalQueueConfigTest, DirectoryThatCannotBeMadeIsRaised) {
  // With a plain file at this name mkdir answers EEXIST, which MakeDirs tolerates, so this
  // exercises its closing check that the path is a directory.
  ASSERT_FALSE(util::FilePutContent(dir_.path() + "/queue", "a file in the way").err);
  EXPECT_NE(testing_util::PanicText([] { GetLocalQueueConfigPath(); }), "<no panic>");
  EXPECT_NE(testing_util::PanicText([] { PersistQueueMetadata(); }), "<no panic>");
}

// Run as a child process by the test below: a hundred writes of the file.
TEST(LocalQueueConfigWriter, HundredWrites) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs as the child of KilledWriterLeavesValidJSON";
  kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
  SetDataDir(dir);
  // 200 queues with 2000 bytes of label each make the file larger than 400,000 bytes, so a write
  // takes long enough for a kill to land inside it. All are registered before the first write, so
  // every complete version holds 200 members.
  for (int i = 0; i < 200; ++i) {
    auto cfg = std::make_shared<queue::QueueConfig>();
    cfg->Name = "queue-" + std::to_string(i);
    cfg->UpdateLabel("payload", lang::Value(std::string(2000, 'x')));
    queue::RegisterConfig(cfg);
  }
  for (int i = 0; i < 100; ++i) PersistQueueMetadata();
}

TEST_F(LocalQueueConfigTest, KilledWriterLeavesValidJSON) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    // A directory for each round, so that a file left by an earlier round cannot end the wait
    // below before this child has written.
    const std::string dir = dir_.path() + "/kill-" + std::to_string(round);
    const std::string file = dir + "/queue/configs";
    testing_util::ScopedEnv child_dir(kChildDirVariable, dir.c_str());
    testing_util::ChildProcess writer(
        {"/proc/self/exe", "--gtest_filter=LocalQueueConfigWriter.HundredWrites"}, false);
    // Also ends when the child exits, so a child that fails early is reported by the check below
    // without waiting out the 60 seconds.
    ASSERT_TRUE(testing_util::WaitFor([&] { return util::FileExists(file) || writer.Exited(); },
                                      std::chrono::seconds(60)));
    // A random delay of 0 to 40 ms moves the kill to a different point of the write cycle in each
    // round.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
    ::kill(writer.pid(), SIGKILL);
    writer.Stop();
    ASSERT_TRUE(util::FileExists(file)) << "round " << round;
    lang::Value v = ReadJSON(file);
    ASSERT_TRUE(v.IsMapLike()) << "round " << round;
    EXPECT_EQ(v.AsMap().size(), 200u) << "round " << round;
  }
}

}  // namespace
}  // namespace framework::modules::queue::common

/*
 * Takes the module through Setup and Start on a temporary data directory and checks which queues
 * open, how early events are held, and when a start is refused. The registries, the event list,
 * the disk-full flag and the loaded config belong to the process, so the fixture resets them
 * around each test. A test loads its config and writes its files before Setup, which reads them.
 */
#include "framework/modules/queue/disk_queue/disk_queue_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "framework/core/config/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/modules/queue/disk_queue/capacity.h"
#include "framework/modules/queue/disk_queue/events.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {
namespace {

namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace testing_util = framework::core::util::testing;

class DiskQueueModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    internal::ResetEventsForTest();
    SetDataDir(dir_.path());
  }
  // The module stops first, while the data directory and the registries it uses are still in
  // place.
  void TearDown() override {
    (void)module_.Stop();
    // A failed capacity check leaves this flag set, and a later test's Put would then be refused
    // as "readonly".
    internal::SetDiskFullForTest(false);
    internal::ResetEventsForTest();
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
    SetDataDir("");
    LoadConfig("{}");
  }
  static void LoadConfig(const std::string& yaml) {
    auto tree = config::NewConfigWithYAML(yaml, "test.yml");
    ASSERT_TRUE(tree.has_value());
    env::internal::SetLoadedConfig(*tree, config::SystemConfig{});
  }
  void StoreDefinitions(const std::string& json) {
    std::filesystem::create_directories(dir_.path() + "/queue");
    std::ofstream(dir_.path() + "/queue/configs") << json;
  }
  // Without limits, Start does not depend on how full the disk of the test machine is.
  static constexpr const char* kNoLimits =
      "disk_queue:\n  max_used_bytes: 0\n  warning_free_bytes: 0\n  reserved_free_bytes: 0\n";

  testing_util::TempDir dir_{"disk_queue_module_test"};
  DiskQueueModule module_;
};

TEST_F(DiskQueueModuleTest, StartOpensTheStoredDefinitionsOfThisBackend) {
  LoadConfig(kNoLimits);
  // "a" has no type and falls to the default backend, with its name as ID. "k" belongs to another
  // backend and must stay closed. "d" opens under its ID, not its name.
  StoreDefinitions(R"({"a":{"name":"a"},"k":{"name":"k","type":"kafka"},"d":{"id":"D1","name":"d","type":"disk"}})");
  module_.Setup();
  ASSERT_FALSE(module_.Start());
  std::vector<std::string> open = module_.Backend()->GetQueues();
  // Sorted so that the order of GetQueues does not matter; "D1" comes before "a" because capitals
  // sort first.
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<std::string>{"D1", "a"}));
  // The directory name is the ID in lower case.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/queue/d1"));
  EXPECT_EQ(queue::GetHandlerByType("")->Name(), "disk_queue") << "the default handler";
}

TEST_F(DiskQueueModuleTest, EventsRaisedBeforeStartWaitForTheEventThread) {
  LoadConfig(kNoLimits);
  module_.Setup();
  Notify("q1", WriteComplete, 0);
  Notify("q1", ReadComplete, 0);
  EXPECT_EQ(internal::HeldEventsForTest(), 2u);
  ASSERT_FALSE(module_.Start());
  EXPECT_EQ(internal::HeldEventsForTest(), 0u);
}

TEST_F(DiskQueueModuleTest, ACrossedCapacityLimitFailsTheStart) {
  LoadConfig("disk_queue:\n  max_used_bytes: 1\n");
  // Two bytes in the data directory exceed the limit of one.
  std::ofstream(dir_.path() + "/some_file") << "xy";
  module_.Setup();
  lang::error err = module_.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("disk usage [", 0), 0u) << err.Error();
}

TEST_F(DiskQueueModuleTest, ADisabledModuleIsNoBackend) {
  LoadConfig("disk_queue:\n  enabled: false\n");
  module_.Setup();
  // Being disabled is no error: Start returns an empty one.
  EXPECT_FALSE(module_.Start());
  EXPECT_EQ(module_.Backend(), nullptr);
  EXPECT_EQ(testing_util::PanicText([] { (void)queue::GetHandlerByType("disk"); }), "no queue handler was found");
}

}  // namespace
}  // namespace framework::modules::queue::disk_queue

/*
 * Registers recording modules, runs Start and Stop, and compares the whole sequence of calls with
 * the expected one. The event list, the registry, the environment and the loaded configuration are
 * global, so the fixture resets them around each test.
 */
#include "framework/core/module/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/panic.h"

namespace framework::core::module {
namespace {

// One list for all the modules, so it shows the order between them and not just which calls each
// received.
std::vector<std::string> events;

class Recorder : public Module {
 public:
  explicit Recorder(std::string name, lang::error start_err = nullptr)
      : name_(std::move(name)), start_err_(std::move(start_err)) {}
  std::string Name() const override { return name_; }
  void Setup() override { events.push_back("setup " + name_); }
  lang::error Start() override {
    // Recorded before the error is returned, so a failed start still appears among the events.
    events.push_back("start " + name_);
    return start_err_;
  }
  lang::error Stop() override {
    events.push_back("stop " + name_);
    // An error on each stop: any test that calls Stop also checks that such errors don't end the
    // loop.
    return lang::NewError("ignored");
  }

 private:
  std::string name_;
  lang::error start_err_;
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    internal::ResetForTest();
    // Start reads the environment first, so one must be registered before any test calls it.
    global::RegisterEnv(env::EmptyEnv());
    LoadModules("");
  }
  void TearDown() override {
    internal::ResetForTest();
    LoadModules("");
    global::internal::ResetEnvForTest();
  }
  // Installs a configuration whose `modules`/`plugins` come from YAML.
  static void LoadModules(const std::string& yaml) {
    // An empty text becomes an empty mapping: no entries, so modules count as enabled by default.
    auto tree = config::NewConfigWithYAML(yaml.empty() ? "{}" : yaml, "test.yml");
    ASSERT_TRUE(tree.has_value());
    config::SystemConfig cfg;
    ASSERT_FALSE(tree->Unpack(&cfg));
    env::internal::SetLoadedConfig(*tree, cfg);
  }
};

// Registered as b, a, x, but run as x, a, b: the priority of -100 puts x first, and the names
// decide between the other two.
TEST_F(ModuleTest, PriorityThenNameAndReverseStop) {
  RegisterSystemModule(std::make_shared<Recorder>("b"));
  RegisterSystemModule(std::make_shared<Recorder>("a"));
  RegisterModuleWithPriority(std::make_shared<Recorder>("x"), -100);
  Start();
  Stop();
  EXPECT_EQ(events, (std::vector<std::string>{"setup x", "setup a", "setup b", "start x", "start a", "start b",
                                              "stop b", "stop a", "stop x"}));
}

TEST_F(ModuleTest, DisabledEntrySkipsModule) {
  LoadModules("modules:\n  - name: web\n    enabled: false\nplugins:\n  - name: api\n    enabled: false\n");
  RegisterSystemModule(std::make_shared<Recorder>("web"));
  RegisterSystemModule(std::make_shared<Recorder>("api"));  // a plugins entry does not touch it
  Start();
  Stop();
  EXPECT_EQ(events, (std::vector<std::string>{"setup api", "start api", "stop api"}));
}

// Equal names are neither merged nor rejected across the two lists. The events read the same for
// both modules, so this checks the number of calls, not which of the two came first.
TEST_F(ModuleTest, SameKindAsModuleAndPlugin) {
  RegisterUserPlugin(std::make_shared<Recorder>("sec"));
  RegisterSystemModule(std::make_shared<Recorder>("sec"));
  Start();
  Stop();
  EXPECT_EQ(events, (std::vector<std::string>{"setup sec", "setup sec", "start sec", "start sec", "stop sec",
                                              "stop sec"}));
}

TEST_F(ModuleTest, StartErrorIsFatal) {
  RegisterSystemModule(std::make_shared<Recorder>("a"));
  RegisterSystemModule(std::make_shared<Recorder>("b", lang::NewError("port in use")));
  RegisterSystemModule(std::make_shared<Recorder>("c"));
  try {
    Start();
    FAIL() << "Start returned";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "port in use");
  }
  // "setup c" is present because all set-ups precede the first start. "start c" is missing, and so
  // is "stop a": the failure doesn't undo what has already started.
  EXPECT_EQ(events, (std::vector<std::string>{"setup a", "setup b", "setup c", "start a", "start b"}));
}

TEST_F(ModuleTest, ServiceModeStartsNothing) {
  // Set on the environment registered for this test; TearDown resets it, so later tests aren't
  // affected.
  global::Env()->ISServiceMode = true;
  RegisterSystemModule(std::make_shared<Recorder>("a"));
  Start();
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace framework::core::module

/*
 * Exercises the task module directly: Setup, Start and Stop are called on a local object, and the
 * routes are run by fetching their handlers from the API tables, with no server in between. A test
 * first installs a YAML tree as the process's configuration, then sets a module up on it. The
 * listing route serves as the observer: after a start, stop or delete, the task's state is read
 * back from its JSON.
 */
#include "framework/modules/task/task_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/core/api/registration.h"
#include "framework/core/config/config.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/pool.h"
#include "framework/core/task/task.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::modules::task {
namespace {

namespace api = framework::core::api;
namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace httpserver = framework::lib::httpserver;
namespace router = framework::core::api::router;
namespace sched = framework::core::task;

class TaskModuleTest : public ::testing::Test {
 protected:
  // The scheduler is shared by the whole process, so it is reset on both sides: tasks of an
  // earlier test must not appear in a listing here, nor tasks of this test in a later one.
  void SetUp() override { sched::internal::ResetForTesting(); }
  void TearDown() override { sched::internal::ResetForTesting(); }

  // Must stay void, because ASSERT_TRUE leaves the function with a plain return. On a parse
  // failure the test is marked as failed, but the caller still goes on after the call.
  static void Load(const std::string& yaml, bool panic_on_config_error) {
    auto tree = config::NewConfigWithYAML(yaml, "test.yml");
    ASSERT_TRUE(tree.has_value());
    config::SystemConfig cfg;
    cfg.Configs.PanicOnConfigError = panic_on_config_error;
    env::internal::SetLoadedConfig(*tree, cfg);
    // The flag is set on a copy of the system configuration in force and the copy is then
    // installed, so a holder of the earlier object does not see it change.
    auto system = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
    system->Configs.PanicOnConfigError = panic_on_config_error;
    global::Env()->SetSystemConfig(system);
  }

  // The routed handler registered for method and path.
  static router::Handle Route(const std::string& method, const std::string& path) {
    // Stays empty when the method or the path is not registered; Call tests for that before
    // invoking it.
    router::Handle found;
    api::internal::WithAPITables([&](api::internal::APITables& t) {
      auto m = t.routes.find(method);
      if (m == t.routes.end()) return;
      auto it = m->second.find(path);
      if (it != m->second.end()) found = it->second;
    });
    return found;
  }

  // The text at key `state` of the task `id` in a listing; "" when absent.
  static std::string Field(const lang::Value& list, const std::string& id, const std::string& key) {
    // An unknown task and a missing key both end as "", so a comparison with a state fails instead
    // of following a null pointer.
    const lang::Value* t = list.Find(id);
    if (!t) return "";
    const lang::Value* f = t->Find(key);
    return f ? f->AsString() : "";
  }

  static httpserver::ResponseRecorder Call(const std::string& method, const std::string& path, const std::string& id) {
    router::Handle h = Route(method, path);
    httpserver::ResponseRecorder w;
    if (!h) return w;
    // The handler is called directly, so the URL plays no part in the routing and the id travels
    // in `ps`.
    auto r = httpserver::NewRequest(method, "/");
    router::Params ps;
    if (!id.empty()) ps.push_back({"id", id});
    h(w, r, ps);
    return w;
  }
};

TEST_F(TaskModuleTest, SettingsFromTheSection) {
  struct Case {
    std::string name, yaml;
    std::string zone;
    int capacity;
  } cases[] = {
      {"no section", "other: 1\n", "UTC", 100},
      {"both set", "task:\n  time_zone: Asia/Tokyo\n  max_concurrent_tasks: 7\n", "Asia/Tokyo", 7},
      {"unknown zone is kept", "task:\n  time_zone: Nowhere/City\n", "Nowhere/City", 100},
      {"bad section, errors tolerated", "task:\n  time_zone: [1, 2]\n  max_concurrent_tasks: 3\n", "UTC", -1},
  };
  for (const auto& c : cases) {
    Load(c.yaml, false);
    TaskModule m;
    m.Setup();
    EXPECT_EQ(m.Config().TimeZone, c.zone) << c.name;
    ASSERT_TRUE(m.pool()) << c.name;
    // A capacity of -1 leaves the size unchecked: the tolerated bad section is only expected to
    // keep the preset zone and still produce a pool.
    if (c.capacity > 0) {
      EXPECT_EQ(m.pool()->Cap(), c.capacity) << c.name;
    }
    EXPECT_TRUE(framework::core::pipeline::GetPoolStats().contains("tasks")) << c.name;
  }
}

TEST_F(TaskModuleTest, BadSectionRaisesWhenConfigErrorsAreFatal) {
  Load("task:\n  time_zone: [1, 2]\n", true);
  TaskModule m;
  EXPECT_THROW(m.Setup(), lang::Panic);
  // The flag alone raises nothing: a configuration without the section is no error, even when
  // configuration errors are fatal.
  Load("other: 1\n", true);
  TaskModule fine;
  EXPECT_NO_THROW(fine.Setup());
}

TEST_F(TaskModuleTest, RoutesListStopAndDeleteTasks) {
  Load("other: 1\n", false);
  TaskModule m;
  m.Setup();
  sched::ScheduleTask t;
  t.ID = "watch";
  t.Description = "detect highly memory usage";
  t.Interval = "10s";
  t.Task = [](const lang::Context&) {};
  // Registered before Start, which is what lets the first listing show "PENDING".
  sched::RegisterScheduleTask(t);

  auto list = [] {
    auto w = Call("GET", "/tasks/", "");
    EXPECT_EQ(w.Code, 200);
    auto v = lang::json::Parse(w.Body);
    EXPECT_TRUE(v.has_value()) << w.Body;
    return v ? *v : lang::Value();
  };
  lang::Value before = list();
  EXPECT_EQ(Field(before, "watch", "state"), "PENDING");
  EXPECT_EQ(Field(before, "watch", "type"), "interval");
  EXPECT_EQ(Field(before, "watch", "description"), "detect highly memory usage");

  // A scheduled task is "STARTED", or "FINISHED" once a run has ended.
  auto scheduled = [](const std::string& state) { return state == "STARTED" || state == "FINISHED"; };
  ASSERT_EQ(m.Start(), nullptr);
  EXPECT_TRUE(scheduled(Field(list(), "watch", "state")));
  // The first run starts at once and its end writes "FINISHED", also after
  // a stop: let it end before stopping (generous bound, the machine is shared).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Field(list(), "watch", "state") != "FINISHED" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop above also ends when its time runs out, so the state is asserted again before the
  // cases rely on it.
  ASSERT_EQ(Field(list(), "watch", "state"), "FINISHED");

  // The rows run in order on the same task and each builds on the state left by the row before:
  // canceled, started again, untouched by two calls for an unknown id, then removed. An empty
  // state means that the task must no longer be listed.
  struct Case {
    std::string method, path, id, state;
  } cases[] = {
      {"POST", "/task/:id/_stop", "watch", "CANCELED"},
      {"POST", "/task/:id/_start", "watch", "STARTED"},
      {"POST", "/task/:id/_stop", "no-such-task", "STARTED"},
      {"DELETE", "/task/:id", "no-such-task", "STARTED"},
      {"DELETE", "/task/:id", "watch", ""},
  };
  for (const auto& c : cases) {
    auto w = Call(c.method, c.path, c.id);
    EXPECT_EQ(w.Code, 200) << c.method << " " << c.id;
    // Calls for an unknown id are answered with 200 and this key as well; only the key's presence
    // is checked, not its value.
    EXPECT_NE(w.Body.find("\"acknowledged\""), std::string::npos) << c.method << " " << c.id << ": " << w.Body;
    lang::Value now = list();
    if (c.state.empty()) {
      EXPECT_EQ(now.Find("watch"), nullptr) << c.method << " " << c.id;
    } else if (c.state == "STARTED") {
      // A run may end between the call and the listing, so both states of a scheduled task are
      // accepted.
      EXPECT_TRUE(scheduled(Field(now, "watch", "state"))) << c.method << " " << c.id;
    } else {
      EXPECT_EQ(Field(now, "watch", "state"), c.state) << c.method << " " << c.id;
    }
  }
  EXPECT_EQ(m.Stop(), nullptr);
}

}  // namespace
}  // namespace framework::modules::task

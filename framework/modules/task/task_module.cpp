/*
 * Connects the task scheduler to the module life cycle and the API. Setup reads the section
 * `task`, makes the "tasks" pool and registers the routes; Start and Stop then run and halt the
 * scheduler. The handlers keep no state of their own and pass the id from the path on to the
 * scheduler.
 */
#include "framework/modules/task/task_module.h"

#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/pool.h"
#include "framework/core/task/cronsched/location.h"
#include "framework/core/task/task.h"

namespace framework::modules::task {

DESCRIBE_RECORD(TaskConfig, NO_BASES,
                (TimeZone, R"(config:"time_zone" json:"time_zone,omitempty")"),
                (MaxConcurrentNumOfTasks, R"(config:"max_concurrent_tasks" json:"max_concurrent_tasks,omitempty")"));

namespace {

namespace api = framework::core::api;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace httpserver = framework::lib::httpserver;
namespace pipeline = framework::core::pipeline;
namespace router = framework::core::api::router;
namespace sched = framework::core::task;
namespace cronsched = framework::core::task::cronsched;

// Copies the tasks into a map sorted by id, so the response is written after the walk has ended.
// Returning true from the callback continues the walk.
void GetTaskList(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  std::map<std::string, sched::ScheduleTask> tasks;
  sched::RangeTasks([&](const std::string& id, const sched::ScheduleTask& t) {
    tasks.emplace(id, t);
    return true;
  });
  api::WriteJSON(w, tasks, 200);
}

void StartTask(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  sched::StartTask(ps.ByName("id"));
  api::WriteAckOKJSON(w);
}

void StopTask(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  sched::StopTask(ps.ByName("id"));
  api::WriteAckOKJSON(w);
}

void DeleteTask(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  sched::DeleteTask(ps.ByName("id"));
  api::WriteAckOKJSON(w);
}

}  // namespace

void TaskModule::Setup() {
  // Back to the defaults first, so keys absent from the section do not keep values of an earlier
  // set-up.
  cfg_ = TaskConfig{};
  lang::Result<bool> found = env::ParseConfig("task", &cfg_);
  // A configuration error ends set-up only when PanicOnConfigError is set; otherwise it goes on
  // with what cfg_ holds.
  if (!found && global::Env()->GetSystemConfig()->Configs.PanicOnConfigError) throw lang::Panic(found.error());
  // Only resolved: the crontab schedules run on the scheduler's own clock.
  (void)cronsched::LoadLocation(cfg_.TimeZone);
  lang::Result<std::shared_ptr<pipeline::Pool>> pool = pipeline::NewPoolWithTag("tasks", cfg_.MaxConcurrentNumOfTasks);
  // Without its pool the module cannot go on, so this failure panics whatever the configuration
  // says.
  if (!pool) throw lang::Panic(pool.error());
  pool_ = *pool;
  // The pools are released by the shutdown callback; Stop below only halts the scheduler.
  global::RegisterShutdownCallback([] { pipeline::Release(); });
  api::HandleAPIMethod(api::GET, "/tasks/", GetTaskList);
  api::HandleAPIMethod(api::POST, "/task/:id/_start", StartTask);
  api::HandleAPIMethod(api::POST, "/task/:id/_stop", StopTask);
  api::HandleAPIMethod(api::DELETE, "/task/:id", DeleteTask);
}

lang::error TaskModule::Start() {
  sched::RunTasks();
  return nullptr;
}

lang::error TaskModule::Stop() {
  sched::StopTasks();
  return nullptr;
}

void Register() { module::RegisterUserPlugin(std::make_shared<TaskModule>()); }

}  // namespace framework::modules::task

// File: task_module.h
// The module "task": the user plugin that switches the process's task
// scheduler on with the module's start and off with its stop, and offers
// the API routes that list, start, stop and delete registered tasks.
//
//   modules::task::Register();   // the entry point, before module::Start()
//
// Tasks registered before Start wait in the registry ("PENDING"); transient
// tasks run at once whatever the module's state. Setup, Start and Stop run on
// the start-up and shutdown threads; the routes on request threads.
#pragma once

#include <memory>
#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/module/module.h"

namespace framework::core::pipeline {
class Pool;
}

namespace framework::modules::task {

namespace lang = framework::core::lang;
namespace module = framework::core::module;

// The section `task`.
struct TaskConfig {
  std::string TimeZone = "UTC";
  int MaxConcurrentNumOfTasks = 100;
};
DECLARE_RECORD(TaskConfig);

class TaskModule final : public module::Module {
 public:
  std::string Name() const override { return "task"; }
  // Reads `task` over the presets (an unpacking error is raised only with
  // configs.panic_on_config_error), creates the pool "tasks", registers the
  // shutdown callback that releases the default pool, and the routes.
  void Setup() override;
  // Starts the task scheduler.
  lang::error Start() override;
  // Stops the task scheduler for good.
  lang::error Stop() override;

  // The settings in force after Setup.
  const TaskConfig& Config() const { return cfg_; }
  // The pool "tasks" made by Setup (null before).
  std::shared_ptr<framework::core::pipeline::Pool> pool() const { return pool_; }

 private:
  TaskConfig cfg_;
  std::shared_ptr<framework::core::pipeline::Pool> pool_;
};

// Registers the module as a user plugin.
void Register();

}  // namespace framework::modules::task

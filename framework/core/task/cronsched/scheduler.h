// File: scheduler.h
// The scheduler facade of the cron engine and its cron-driven tasks.
//
//   auto sched = cronsched::NewDefaultTaskScheduler();
//   auto h = sched->ScheduleWithCron(work, "0 */5 * * * *");   // or a parse error
//   auto r = sched->ScheduleAtFixedRate(work, lang::Duration::Seconds(10));
//   (*h)->Cancel();
//   sched->Shutdown()->Receive();
//
// All operations are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/task/cronsched/cron_trigger.h"
#include "framework/core/task/cronsched/executor.h"
#include "framework/core/task/cronsched/location.h"

namespace framework::core::task::cronsched {

// What the scheduling options shape: the work, an optional start time and
// the zone of the cron trigger (the local zone by default).
struct SchedulerTask {
  Task task;
  std::optional<lang::Time> startTime;
  Location location = Location::Local();

  // 0 without a start time. Otherwise the start time's wall-clock reading in
  // the local zone minus the present wall-clock reading in `location`;
  // never negative.
  lang::Duration GetInitialDelay() const;
};

// An option edits the scheduler task before it is scheduled; its error
// stops the scheduling.
using SchedulerOption = std::function<lang::error(SchedulerTask&)>;
using SchedulerOptions = std::vector<SchedulerOption>;

// Applies `options` in order; the first error is returned.
lang::Result<SchedulerTask> CreateSchedulerTask(Task task, const SchedulerOptions& options);

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  virtual bool IsShutdown() const = 0;
  // One run after the initial delay.
  virtual lang::Result<std::shared_ptr<ScheduledTask>> Schedule(Task task, const SchedulerOptions& options = {}) = 0;
  // Runs after the initial delay, then every `period` from the previous due time.
  virtual lang::Result<std::shared_ptr<ScheduledTask>> ScheduleAtFixedRate(Task task, lang::Duration period,
                                                                           const SchedulerOptions& options = {}) = 0;
  // Runs at the times of the cron expression.
  virtual lang::Result<std::shared_ptr<ScheduledTask>> ScheduleWithCron(Task task, std::string_view expression,
                                                                        const SchedulerOptions& options = {}) = 0;
  // Runs after the initial delay, then `delay` after each run ends.
  virtual lang::Result<std::shared_ptr<ScheduledTask>> ScheduleWithFixedDelay(Task task, lang::Duration delay,
                                                                              const SchedulerOptions& options = {}) = 0;
  // See TaskExecutor::Shutdown.
  virtual ShutdownReply Shutdown() = 0;
};

class SimpleTaskScheduler : public TaskScheduler {
 public:
  // An absent executor means NewDefaultTaskExecutor().
  explicit SimpleTaskScheduler(std::shared_ptr<TaskExecutor> executor = nullptr);

  bool IsShutdown() const override;
  lang::Result<std::shared_ptr<ScheduledTask>> Schedule(Task task, const SchedulerOptions& options = {}) override;
  lang::Result<std::shared_ptr<ScheduledTask>> ScheduleAtFixedRate(Task task, lang::Duration period,
                                                                   const SchedulerOptions& options = {}) override;
  lang::Result<std::shared_ptr<ScheduledTask>> ScheduleWithCron(Task task, std::string_view expression,
                                                                const SchedulerOptions& options = {}) override;
  lang::Result<std::shared_ptr<ScheduledTask>> ScheduleWithFixedDelay(Task task, lang::Duration delay,
                                                                      const SchedulerOptions& options = {}) override;
  ShutdownReply Shutdown() override;

 private:
  std::shared_ptr<TaskExecutor> taskExecutor_;
};

std::shared_ptr<TaskScheduler> NewDefaultTaskScheduler();
std::shared_ptr<TaskScheduler> NewSimpleTaskScheduler(std::shared_ptr<TaskExecutor> executor);

// A cron-driven task: one single-run executor entry at a time; each run
// schedules the next one when it ends (also when the work aborts), until the
// trigger has no further time or the task is cancelled. The lock over the
// run history is held across each run, so Cancel and IsCancelled wait for a
// run under way, and a cancel that waited ends the chain. Cancel from inside
// the work itself does not wait.
class TriggerTask : public ScheduledTask, public std::enable_shared_from_this<TriggerTask> {
 public:
  TriggerTask(Task task, std::shared_ptr<TaskExecutor> executor, std::shared_ptr<Trigger> trigger);

  // Hands the next run to the executor. Errors: "could not schedule task
  // because of the fact that schedule time is zero" when the trigger has no
  // further time, or the executor's error.
  lang::Result<std::shared_ptr<ScheduledTask>> Schedule();
  // One run (what the executor calls).
  void Run(const lang::Context& ctx);

  void Cancel() override;
  bool IsCancelled() const override;

 private:
  lang::Result<std::shared_ptr<ScheduledTask>> ScheduleLocked();

  Task task_;
  std::shared_ptr<ScheduledTask> currentScheduledTask_;
  std::shared_ptr<TaskExecutor> executor_;
  SimpleTriggerContext triggerContext_;
  mutable std::recursive_mutex triggerContextMu_;
  std::shared_ptr<Trigger> trigger_;
  std::optional<lang::Time> nextTriggerTime_;
};

// Errors: "task cannot be nil", "executor cannot be nil", "trigger cannot be nil".
lang::Result<std::shared_ptr<TriggerTask>> CreateTriggerTask(Task task, std::shared_ptr<TaskExecutor> executor,
                                                             std::shared_ptr<Trigger> trigger);

}  // namespace framework::core::task::cronsched

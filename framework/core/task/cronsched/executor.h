// File: executor.h
// The executor of the cron engine: one loop thread keeps the entries ordered
// by due time and hands each due entry to a runner, which runs it on a
// thread of its own. Entries run once after a delay, at a fixed rate (each
// run due one period after the previous due time) or with a fixed delay (due
// one delay after the previous run ended). Runs of one entry never overlap:
// a fixed-rate run that comes due while the one before it is still going is
// skipped with a warning, and the next one is due at the first period after
// it ends.
//
//   auto exec = cronsched::NewDefaultTaskExecutor();
//   auto entry = exec->ScheduleAtFixedRate(work, lang::Duration(0), lang::Duration::Seconds(1));
//   ...
//   (*entry)->Cancel();                  // a run under way completes
//   exec->Shutdown()->Receive();         // returns once every run has ended
//
// All operations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "framework/core/lang/channel.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/worker_pool.h"

namespace framework::core::task::cronsched {

// The work of an entry.
using Task = std::function<void(const lang::Context&)>;

// The handle of a scheduled entry.
class ScheduledTask {
 public:
  virtual ~ScheduledTask() = default;
  // Stops further runs; a run under way completes.
  virtual void Cancel() = 0;
  virtual bool IsCancelled() const = 0;
};

// One executor entry. Its due time is kept on the steady clock.
class ScheduledRunnableTask : public ScheduledTask {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  ScheduledRunnableTask(int64_t id, Task task, SteadyTime trigger_time, lang::Duration period, bool fixed_rate);

  void Cancel() override;
  bool IsCancelled() const override;

  int64_t ID() const { return id_; }
  // 0 for a single run.
  lang::Duration Period() const { return period_; }
  bool IsPeriodic() const { return period_ > lang::Duration(0); }
  bool IsFixedRate() const { return fixedRate_; }
  SteadyTime TriggerTime() const;
  void SetTriggerTime(SteadyTime t);
  // Marks a run of a fixed-rate entry as under way; false when one already
  // is. EndRun clears the mark (for every entry at the end of its run).
  bool TryStartRun();
  void EndRun();
  // The work, or null once the entry was dropped.
  Task GetTask() const;
  // Cancels the entry for good and lets go of its work (and what the work
  // holds on to).
  void Drop();

 private:
  const int64_t id_;
  mutable std::mutex taskMu_;  // guards task_, triggerTime_, cancelled_, running_
  Task task_;
  SteadyTime triggerTime_;
  const lang::Duration period_;
  const bool fixedRate_;
  bool cancelled_ = false;
  bool running_ = false;
};

// Checks its arguments: an absent task gives "task cannot be nil". A negative
// period counts as 0.
lang::Result<std::shared_ptr<ScheduledRunnableTask>> CreateScheduledRunnableTask(
    int64_t id, Task task, ScheduledRunnableTask::SteadyTime trigger_time, lang::Duration period, bool fixed_rate);

// Gives each run its thread.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs `fn` on a thread of its own with a background context. When it
  // cannot be started (lang::ErrWorkerPoolStopped() once its pool is shut
  // down, or the system refusing a thread) `fn` is dropped unrun and the
  // reason is returned.
  virtual lang::error Run(std::function<void(const lang::Context&)> fn) = 0;
};

// The process-wide pool of the runs of every task: it grows while runs of
// different tasks overlap, so no run waits for a thread, and its threads end
// after 60 idle seconds. Never destroyed; the task package's Shutdown ends it.
lang::WorkerPool& DefaultWorkerPool();

// Runs on the threads of a worker pool (the process-wide one by default).
// Outside debug mode an abort in the function is caught and its text logged
// at error level; in debug mode it ends the process.
class SimpleTaskRunner : public TaskRunner {
 public:
  explicit SimpleTaskRunner(lang::WorkerPool* pool = nullptr) : pool_(pool ? pool : &DefaultWorkerPool()) {}
  lang::error Run(std::function<void(const lang::Context&)> fn) override;

 private:
  lang::WorkerPool* pool_;
};

std::shared_ptr<TaskRunner> NewDefaultTaskRunner();
std::shared_ptr<TaskRunner> NewSimpleTaskRunner();

using ShutdownReply = std::shared_ptr<lang::Channel<bool>>;

class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  virtual bool IsShutdown() const = 0;
  // One run after `delay`.
  virtual lang::Result<std::shared_ptr<ScheduledTask>> Schedule(Task task, lang::Duration delay) = 0;
  // Runs after `initial_delay`, then `delay` after each run ends.
  virtual lang::Result<std::shared_ptr<ScheduledTask>> ScheduleWithFixedDelay(Task task, lang::Duration initial_delay,
                                                                              lang::Duration delay) = 0;
  // Runs after `initial_delay`, then every `period` from the previous due
  // time; a due time that finds the previous run still going is skipped.
  virtual lang::Result<std::shared_ptr<ScheduledTask>> ScheduleAtFixedRate(Task task, lang::Duration initial_delay,
                                                                           lang::Duration period) = 0;
  // Refuses new entries and returns the queue on which the loop sends true
  // once every run under way has ended. A second call aborts (lang::Panic
  // "executor is already shut down").
  virtual ShutdownReply Shutdown() = 0;
};

namespace internal {
struct ExecutorCore;
}

// Negative delays and periods count as 0; a period of 0 is a single run.
// Once shut down every scheduling call fails with "no new task won't be
// accepted because executor is already shut down"; entries still queued
// are dropped. A run the runner cannot start (no thread) is logged as a
// failed run; a periodic entry stays scheduled as after a run that ended.
// Destroying an executor that was not shut down shuts it down and waits for
// its runs.
class SimpleTaskExecutor : public TaskExecutor {
 public:
  // An absent runner means NewDefaultTaskRunner(). Starts the loop thread.
  explicit SimpleTaskExecutor(std::shared_ptr<TaskRunner> runner = nullptr);
  ~SimpleTaskExecutor() override;
  SimpleTaskExecutor(const SimpleTaskExecutor&) = delete;
  SimpleTaskExecutor& operator=(const SimpleTaskExecutor&) = delete;

  bool IsShutdown() const override;
  lang::Result<std::shared_ptr<ScheduledTask>> Schedule(Task task, lang::Duration delay) override;
  lang::Result<std::shared_ptr<ScheduledTask>> ScheduleWithFixedDelay(Task task, lang::Duration initial_delay,
                                                                      lang::Duration delay) override;
  lang::Result<std::shared_ptr<ScheduledTask>> ScheduleAtFixedRate(Task task, lang::Duration initial_delay,
                                                                   lang::Duration period) override;
  ShutdownReply Shutdown() override;

 private:
  lang::Result<std::shared_ptr<ScheduledTask>> Add(Task task, lang::Duration delay, lang::Duration period,
                                                   bool fixed_rate);

  std::shared_ptr<internal::ExecutorCore> core_;
  std::jthread loop_;
};

std::shared_ptr<TaskExecutor> NewDefaultTaskExecutor();
std::shared_ptr<TaskExecutor> NewSimpleTaskExecutor(std::shared_ptr<TaskRunner> runner);

namespace internal {
// The text logged for an abort: the error's message, the text when a text
// was thrown, otherwise empty.
std::string AbortText(const lang::Panic& p);
// "no new task won't be accepted because executor is already shut down".
lang::error ShutDownError();
}  // namespace internal

}  // namespace framework::core::task::cronsched

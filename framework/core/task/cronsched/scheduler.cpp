// The scheduler facade and cron-driven tasks.
#include "framework/core/task/cronsched/scheduler.h"

#include <chrono>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"

namespace framework::core::task::cronsched {

namespace {

// Seconds of the wall-clock reading of `t` in `loc`.
int64_t WallSeconds(lang::Time t, const Location& loc) {
  // Floors to the whole second before adding the offset, so instants before 1970 round down as
  // well.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count() + loc.OffsetAt(t);
}

}  // namespace

// Works on whole wall-clock seconds: with equal offsets, a start at 10.2 s and a current time of
// 8.9 s give 10 - 8 = 2 s. A start that is missing or already past gives zero.
lang::Duration SchedulerTask::GetInitialDelay() const {
  if (!startTime) return lang::Duration(0);
  const int64_t diff = WallSeconds(*startTime, Location::Local()) - WallSeconds(lang::Now(), location);
  return diff > 0 ? lang::Duration::Seconds(diff) : lang::Duration(0);
}

// Applies the options in order, skips empty ones and stops at the first error. The task is not
// checked here, so a null one travels on to the executor or to CreateTriggerTask, which reject it.
lang::Result<SchedulerTask> CreateSchedulerTask(Task task, const SchedulerOptions& options) {
  SchedulerTask st;
  st.task = std::move(task);
  for (const SchedulerOption& option : options) {
    if (!option) continue;
    if (lang::error err = option(st)) return lang::Fail(err);
  }
  return st;
}

// ---- scheduler ----------------------------------------------------------------

SimpleTaskScheduler::SimpleTaskScheduler(std::shared_ptr<TaskExecutor> executor)
    : taskExecutor_(executor ? std::move(executor) : NewDefaultTaskExecutor()) {}

bool SimpleTaskScheduler::IsShutdown() const { return taskExecutor_->IsShutdown(); }

lang::Result<std::shared_ptr<ScheduledTask>> SimpleTaskScheduler::Schedule(Task task, const SchedulerOptions& options) {
  auto st = CreateSchedulerTask(std::move(task), options);
  if (!st) return lang::Fail(st.error());
  // The order in which the two arguments are evaluated does not matter: GetInitialDelay reads only
  // the start time and the location, not the task being moved.
  return taskExecutor_->Schedule(std::move(st->task), st->GetInitialDelay());
}

lang::Result<std::shared_ptr<ScheduledTask>> SimpleTaskScheduler::ScheduleAtFixedRate(Task task, lang::Duration period,
                                                                                      const SchedulerOptions& options) {
  auto st = CreateSchedulerTask(std::move(task), options);
  if (!st) return lang::Fail(st.error());
  return taskExecutor_->ScheduleAtFixedRate(std::move(st->task), st->GetInitialDelay(), period);
}

lang::Result<std::shared_ptr<ScheduledTask>> SimpleTaskScheduler::ScheduleWithFixedDelay(
    Task task, lang::Duration delay, const SchedulerOptions& options) {
  auto st = CreateSchedulerTask(std::move(task), options);
  if (!st) return lang::Fail(st.error());
  return taskExecutor_->ScheduleWithFixedDelay(std::move(st->task), st->GetInitialDelay(), delay);
}

lang::Result<std::shared_ptr<ScheduledTask>> SimpleTaskScheduler::ScheduleWithCron(Task task,
                                                                                   std::string_view expression,
                                                                                   const SchedulerOptions& options) {
  auto st = CreateSchedulerTask(std::move(task), options);
  if (!st) return lang::Fail(st.error());
  // The trigger gets the location chosen through the options. The start time plays no part here,
  // since the first run comes from the expression.
  auto trigger = CreateCronTrigger(expression, st->location);
  if (!trigger) return lang::Fail(trigger.error());
  auto tt = CreateTriggerTask(std::move(st->task), taskExecutor_, *trigger);
  if (!tt) return lang::Fail(tt.error());
  // The local pointer may go away after this: the queued entry and the returned handle both share
  // ownership of the trigger task.
  return (*tt)->Schedule();
}

// Shuts down the executor itself, so other users of an executor passed to the constructor can no
// longer schedule on it either.
ShutdownReply SimpleTaskScheduler::Shutdown() { return taskExecutor_->Shutdown(); }

std::shared_ptr<TaskScheduler> NewDefaultTaskScheduler() { return std::make_shared<SimpleTaskScheduler>(); }

std::shared_ptr<TaskScheduler> NewSimpleTaskScheduler(std::shared_ptr<TaskExecutor> executor) {
  return std::make_shared<SimpleTaskScheduler>(std::move(executor));
}

// ---- cron-driven tasks ----------------------------------------------------------

TriggerTask::TriggerTask(Task task, std::shared_ptr<TaskExecutor> executor, std::shared_ptr<Trigger> trigger)
    : task_(std::move(task)), executor_(std::move(executor)), trigger_(std::move(trigger)) {}

lang::Result<std::shared_ptr<TriggerTask>> CreateTriggerTask(Task task, std::shared_ptr<TaskExecutor> executor,
                                                             std::shared_ptr<Trigger> trigger) {
  if (!task) return lang::Fail(errors::New("task cannot be nil"));
  if (!executor) return lang::Fail(errors::New("executor cannot be nil"));
  if (!trigger) return lang::Fail(errors::New("trigger cannot be nil"));
  // Shared ownership is required, because scheduling calls shared_from_this.
  return std::make_shared<TriggerTask>(std::move(task), std::move(executor), std::move(trigger));
}

lang::Result<std::shared_ptr<ScheduledTask>> TriggerTask::Schedule() {
  std::lock_guard lock(triggerContextMu_);
  return ScheduleLocked();
}

// The caller must hold triggerContextMu_. Schedule uses this for the first run and Run for each
// later one, so only one upcoming run is queued at a time.
lang::Result<std::shared_ptr<ScheduledTask>> TriggerTask::ScheduleLocked() {
  nextTriggerTime_ = trigger_->NextExecutionTime(triggerContext_);
  if (!nextTriggerTime_) {
    return lang::Fail(errors::New("could not schedule task because of the fact that schedule time is zero"));
  }
  // Negative if the trigger time has passed in the meantime.
  const lang::Duration delay = *nextTriggerTime_ - lang::Now();
  // The entry's work keeps this task alive until the entry is done with.
  auto entry = executor_->Schedule([self = shared_from_this()](const lang::Context& ctx) { self->Run(ctx); }, delay);
  if (!entry) return lang::Fail(entry.error());
  // The entry may start on another thread before this assignment, but Run waits for the lock and
  // so sees the new value.
  currentScheduledTask_ = *entry;
  // Hands out this task rather than the entry, since each run gets a new entry and Cancel must
  // reach whichever is current.
  return std::shared_ptr<ScheduledTask>(shared_from_this());
}

void TriggerTask::Run(const lang::Context& ctx) {
  // Held for the body and the rescheduling alike. A Cancel from another thread therefore waits for
  // the run to end and then cancels the entry queued after it.
  std::lock_guard lock(triggerContextMu_);
  const lang::Time started = lang::Now();
  // Read before finish runs, because ScheduleLocked overwrites nextTriggerTime_ with the next
  // time.
  const lang::Time due = nextTriggerTime_.value_or(started);
  // An aborted run still records its history and schedules the next one;
  // the abort then goes on to the runner, which logs it.
  auto finish = [&] {
    // The history must be updated first, as the trigger works out the next time from this context.
    triggerContext_.Update(lang::Now(), started, due);
    // At this point the current entry is still the one running, so a Cancel made inside the body
    // is seen here and ends the chain. The result is dropped: with no next time or a closed
    // executor the chain simply stops.
    if (!currentScheduledTask_ || !currentScheduledTask_->IsCancelled()) (void)ScheduleLocked();
  };
  try {
    task_(ctx);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TriggerTask::Cancel() {
  std::lock_guard lock(triggerContextMu_);
  if (currentScheduledTask_) currentScheduledTask_->Cancel();
}

bool TriggerTask::IsCancelled() const {
  std::lock_guard lock(triggerContextMu_);
  // False before the first successful Schedule, when there is no entry yet. Taking the lock means
  // that a call from another thread waits for a run under way.
  return currentScheduledTask_ && currentScheduledTask_->IsCancelled();
}

}  // namespace framework::core::task::cronsched

// The executor's loop, its entries and the runner.
#include "framework/core/task/cronsched/executor.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <utility>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/log.h"

namespace framework::core::task::cronsched {

namespace internal {

std::string AbortText(const lang::Panic& p) {
  if (p.Error()) return p.Error().Error();
  if (p.Recovered().IsString()) return p.Recovered().AsString();
  return {};
}

// What reaches the loop: a new entry, a fixed-delay entry handed back after
// its run, or a shutdown request with its reply queue.
struct LoopMessage {
  enum Kind { kNew, kReschedule, kShutdown } kind = kNew;
  std::shared_ptr<ScheduledRunnableTask> entry;
  ShutdownReply reply;
};

// The state shared by the executor, its loop and its runs, so that runs
// ending after the executor object is gone still find it.
struct ExecutorCore {
  explicit ExecutorCore(std::shared_ptr<TaskRunner> runner) : taskRunner(std::move(runner)) {}

  bool IsShutdown() const {
    std::shared_lock lock(executorMu);
    return isShutdown;
  }

  // Dispatched runs not yet finished.
  void RunStarted() {
    std::lock_guard lock(waitMu);
    ++running;
  }
  void RunFinished() {
    std::lock_guard lock(waitMu);
    if (--running == 0) waitCv.notify_all();
  }
  void WaitRuns() {
    std::unique_lock lock(waitMu);
    waitCv.wait(lock, [&] { return running == 0; });
  }

  mutable std::shared_mutex executorMu;  // guards nextSequence and isShutdown
  int64_t nextSequence = 0;
  bool isShutdown = false;
  // The one hand-off to the loop. Closed when the loop accepts a shutdown,
  // so no hand-off can wait for a loop that has ended.
  lang::Channel<LoopMessage> inbox{0};
  std::shared_ptr<TaskRunner> taskRunner;

  std::mutex waitMu;
  std::condition_variable waitCv;
  int64_t running = 0;
};

lang::error ShutDownError() {
  return errors::New("no new task won't be accepted because executor is already shut down");
}

namespace {

// The end of one run, also when the work aborts.
class RunEnd {
 public:
  RunEnd(std::shared_ptr<ExecutorCore> core, std::shared_ptr<ScheduledRunnableTask> entry)
      : core_(std::move(core)), entry_(std::move(entry)) {}
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;
  ~RunEnd() {
    entry_->EndRun();
    if (core_->IsShutdown()) {
      entry_->Drop();
      core_->RunFinished();
      return;
    }
    core_->RunFinished();
    if (!entry_->IsPeriodic()) {
      entry_->Drop();
    } else if (!entry_->IsFixedRate()) {
      if (entry_->IsCancelled()) {
        entry_->Drop();
        return;
      }
      entry_->SetTriggerTime(std::chrono::steady_clock::now() + entry_->Period().ToChrono());
      if (!core_->inbox.Send(LoopMessage{LoopMessage::kReschedule, entry_, nullptr})) entry_->Drop();
    }
    // A fixed-rate entry stayed queued on the loop.
  }

 private:
  std::shared_ptr<ExecutorCore> core_;
  std::shared_ptr<ScheduledRunnableTask> entry_;
};

enum class Dispatched {
  kStarted,     // a run is under way
  kNotStarted,  // no thread: a periodic entry stays scheduled as after a run
  kDropped,     // the entry is done with
};

// Hands a due entry to the runner. The entry is marked running first; a
// fixed-delay entry that could not start is due again one delay later.
Dispatched startTask(const std::shared_ptr<ExecutorCore>& core, const std::shared_ptr<ScheduledRunnableTask>& entry) {
  Task work = entry->GetTask();
  if (!work) return Dispatched::kDropped;
  core->RunStarted();
  lang::error err = core->taskRunner->Run([core, entry, work = std::move(work)](const lang::Context& ctx) {
    RunEnd end(core, entry);
    work(ctx);
  });
  if (!err) return Dispatched::kStarted;
  entry->EndRun();
  core->RunFinished();
  if (err != lang::ErrWorkerPoolStopped()) LOG_ERRORF("failed to run task: %v", err);
  if (err == lang::ErrWorkerPoolStopped() || !entry->IsPeriodic() || entry->IsCancelled()) {
    entry->Drop();
    return Dispatched::kDropped;
  }
  if (!entry->IsFixedRate()) entry->SetTriggerTime(std::chrono::steady_clock::now() + entry->Period().ToChrono());
  return Dispatched::kNotStarted;
}

// The first time after `fired` on the grid of a fixed-rate entry (its due
// time plus whole periods): due times the loop missed (a suspended machine)
// are not made up one after the other.
ScheduledRunnableTask::SteadyTime NextRateTime(ScheduledRunnableTask::SteadyTime due, lang::Duration period,
                                              ScheduledRunnableTask::SteadyTime fired) {
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period.ToChrono());
  auto next = due + step;
  if (next <= fired) next += step * ((fired - next) / step + 1);
  return next;
}

void DropAll(std::multimap<ScheduledRunnableTask::SteadyTime, std::shared_ptr<ScheduledRunnableTask>>& queue) {
  for (auto& [due, entry] : queue) entry->Drop();
  queue.clear();
}

void RunLoop(std::shared_ptr<ExecutorCore> core) {
  // The queue, ordered by due time (entries due together in no fixed order).
  std::multimap<ScheduledRunnableTask::SteadyTime, std::shared_ptr<ScheduledRunnableTask>> queue;
  while (true) {
    const auto fired = std::chrono::steady_clock::now();
    while (!queue.empty() && queue.begin()->first <= fired) {
      std::shared_ptr<ScheduledRunnableTask> entry = std::move(queue.begin()->second);
      queue.erase(queue.begin());
      if (entry->IsCancelled()) {
        entry->Drop();
        continue;
      }
      if (!entry->IsPeriodic() || !entry->IsFixedRate()) {
        if (startTask(core, entry) == Dispatched::kNotStarted) {
          const auto due = entry->TriggerTime();
          queue.emplace(due, std::move(entry));
        }
        continue;
      }
      // A fixed-rate entry stays queued, due a period on; a run never starts
      // while the one before it is still going (a hung run would otherwise
      // take a new thread every period).
      entry->SetTriggerTime(NextRateTime(entry->TriggerTime(), entry->Period(), fired));
      if (!entry->TryStartRun()) {
        LOG_WARNF("skipped a run of scheduled task %v: its previous run is still going", entry->ID());
      } else if (startTask(core, entry) == Dispatched::kDropped) {
        continue;
      }
      const auto due = entry->TriggerTime();
      queue.emplace(due, std::move(entry));
    }

    LoopMessage msg;
    lang::RecvStatus status;
    if (queue.empty()) {
      std::optional<LoopMessage> m = core->inbox.Receive();
      status = m ? lang::RecvStatus::kOk : lang::RecvStatus::kClosed;
      if (m) msg = std::move(*m);
    } else {
      status = core->inbox.ReceiveUntil(queue.begin()->first, msg);
    }
    if (status == lang::RecvStatus::kTimeout) continue;
    if (status == lang::RecvStatus::kClosed) {  // the executor went away without a shutdown request
      DropAll(queue);
      return;
    }
    if (msg.kind == LoopMessage::kShutdown) {
      core->inbox.Close();
      DropAll(queue);
      core->WaitRuns();
      msg.reply->Send(true);
      return;
    }
    const auto due = msg.entry->TriggerTime();
    queue.emplace(due, std::move(msg.entry));
  }
}

}  // namespace
}  // namespace internal

// ---- entries ----------------------------------------------------------------

ScheduledRunnableTask::ScheduledRunnableTask(int64_t id, Task task, SteadyTime trigger_time, lang::Duration period,
                                             bool fixed_rate)
    : id_(id),
      task_(std::move(task)),
      triggerTime_(trigger_time),
      period_(std::max(period, lang::Duration(0))),
      fixedRate_(fixed_rate) {}

void ScheduledRunnableTask::Cancel() {
  std::lock_guard lock(taskMu_);
  cancelled_ = true;
}

bool ScheduledRunnableTask::IsCancelled() const {
  std::lock_guard lock(taskMu_);
  return cancelled_;
}

ScheduledRunnableTask::SteadyTime ScheduledRunnableTask::TriggerTime() const {
  std::lock_guard lock(taskMu_);
  return triggerTime_;
}

void ScheduledRunnableTask::SetTriggerTime(SteadyTime t) {
  std::lock_guard lock(taskMu_);
  triggerTime_ = t;
}

bool ScheduledRunnableTask::TryStartRun() {
  std::lock_guard lock(taskMu_);
  if (running_) return false;
  running_ = true;
  return true;
}

void ScheduledRunnableTask::EndRun() {
  std::lock_guard lock(taskMu_);
  running_ = false;
}

Task ScheduledRunnableTask::GetTask() const {
  std::lock_guard lock(taskMu_);
  return task_;
}

void ScheduledRunnableTask::Drop() {
  Task released;
  {
    std::lock_guard lock(taskMu_);
    cancelled_ = true;
    released = std::move(task_);
    task_ = nullptr;
  }
  // `released` goes out of scope here, outside the lock: what it holds may
  // reach back into this entry.
}

lang::Result<std::shared_ptr<ScheduledRunnableTask>> CreateScheduledRunnableTask(
    int64_t id, Task task, ScheduledRunnableTask::SteadyTime trigger_time, lang::Duration period, bool fixed_rate) {
  if (!task) return lang::Fail(errors::New("task cannot be nil"));
  return std::make_shared<ScheduledRunnableTask>(id, std::move(task), trigger_time, period, fixed_rate);
}

// ---- runner -------------------------------------------------------------------

lang::WorkerPool& DefaultWorkerPool() {
  static auto* pool = new lang::WorkerPool({.MaxThreads = 0, .IdleTimeout = lang::Duration::Seconds(60)});
  return *pool;
}

lang::error SimpleTaskRunner::Run(std::function<void(const lang::Context&)> fn) {
  return pool_->Submit([fn = std::move(fn)] {
    lang::RunGuarded([&] { fn(lang::Background()); },
                     [](const lang::Panic& p) { LOG_ERROR(internal::AbortText(p)); });
  });
}

std::shared_ptr<TaskRunner> NewDefaultTaskRunner() { return std::make_shared<SimpleTaskRunner>(); }
std::shared_ptr<TaskRunner> NewSimpleTaskRunner() { return std::make_shared<SimpleTaskRunner>(); }

// ---- executor -----------------------------------------------------------------

SimpleTaskExecutor::SimpleTaskExecutor(std::shared_ptr<TaskRunner> runner)
    : core_(std::make_shared<internal::ExecutorCore>(runner ? std::move(runner) : NewDefaultTaskRunner())) {
  loop_ = std::jthread([core = core_] { internal::RunLoop(core); });
}

SimpleTaskExecutor::~SimpleTaskExecutor() {
  if (std::this_thread::get_id() == loop_.get_id()) {
    // The loop let go of the last owner (a dropped entry held it). It cannot
    // wait for itself: stop taking hand-offs and let the loop end on its own.
    {
      std::unique_lock lock(core_->executorMu);
      core_->isShutdown = true;
    }
    core_->inbox.Close();
    loop_.detach();
    return;
  }
  if (!IsShutdown()) Shutdown()->Receive();
}

bool SimpleTaskExecutor::IsShutdown() const { return core_->IsShutdown(); }

lang::Result<std::shared_ptr<ScheduledTask>> SimpleTaskExecutor::Add(Task task, lang::Duration delay,
                                                                     lang::Duration period, bool fixed_rate) {
  if (!task) return lang::Fail(errors::New("task cannot be nil"));
  lang::Result<std::shared_ptr<ScheduledRunnableTask>> entry;
  {
    std::unique_lock lock(core_->executorMu);
    if (core_->isShutdown) return lang::Fail(internal::ShutDownError());
    ++core_->nextSequence;
    const auto due = std::chrono::steady_clock::now() + std::max(delay, lang::Duration(0)).ToChrono();
    entry = CreateScheduledRunnableTask(core_->nextSequence, std::move(task), due, period, fixed_rate);
  }
  if (!entry) return lang::Fail(entry.error());
  // Fails at once when the loop has accepted a shutdown meanwhile.
  if (!core_->inbox.Send(internal::LoopMessage{internal::LoopMessage::kNew, *entry, nullptr})) {
    (*entry)->Drop();
    return lang::Fail(internal::ShutDownError());
  }
  return std::shared_ptr<ScheduledTask>(*entry);
}

lang::Result<std::shared_ptr<ScheduledTask>> SimpleTaskExecutor::Schedule(Task task, lang::Duration delay) {
  return Add(std::move(task), delay, lang::Duration(0), false);
}

lang::Result<std::shared_ptr<ScheduledTask>> SimpleTaskExecutor::ScheduleWithFixedDelay(Task task,
                                                                                        lang::Duration initial_delay,
                                                                                        lang::Duration delay) {
  return Add(std::move(task), initial_delay, delay, false);
}

lang::Result<std::shared_ptr<ScheduledTask>> SimpleTaskExecutor::ScheduleAtFixedRate(Task task,
                                                                                     lang::Duration initial_delay,
                                                                                     lang::Duration period) {
  return Add(std::move(task), initial_delay, period, true);
}

ShutdownReply SimpleTaskExecutor::Shutdown() {
  std::unique_lock lock(core_->executorMu);
  if (core_->isShutdown) throw lang::Panic("executor is already shut down");
  core_->isShutdown = true;
  auto reply = std::make_shared<lang::Channel<bool>>(1);
  if (!core_->inbox.Send(internal::LoopMessage{internal::LoopMessage::kShutdown, nullptr, reply})) {
    reply->Send(true);  // the loop has already ended
  }
  return reply;
}

std::shared_ptr<TaskExecutor> NewDefaultTaskExecutor() { return std::make_shared<SimpleTaskExecutor>(); }

std::shared_ptr<TaskExecutor> NewSimpleTaskExecutor(std::shared_ptr<TaskRunner> runner) {
  return std::make_shared<SimpleTaskExecutor>(std::move(runner));
}

}  // namespace framework::core::task::cronsched

// The task registry and its operations.
#include "framework/core/task/task.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/task/cronsched/scheduler.h"
#include "framework/core/util/time_format.h"
#include "framework/core/util/uuid.h"

namespace framework::core::task {

namespace {

constexpr std::string_view kTypeInterval = "interval";
constexpr std::string_view kTypeCrontab = "crontab";
constexpr std::string_view kTypeTransient = "transient";
constexpr lang::Duration kDefaultInterval = lang::Duration::Seconds(10);

// One registered record; `mu` guards it, since runs on other threads write
// its state and times while listings read them.
// Lock order: scheduleMu, then the scheduler's own locks, then mu. Runs take
// the scheduler's locks and then mu, so nothing holds mu while it calls the
// scheduler or a scheduler handle.
struct Entry {
  std::mutex scheduleMu;  // one scheduling decision at a time
  mutable std::mutex mu;  // guards rec
  ScheduleTask rec;
};

// What the package schedules with once Shutdown has ended the real
// scheduler (whose loop thread is then joined): it refuses everything.
class ClosedScheduler : public cronsched::TaskScheduler {
 public:
  using Handle = lang::Result<std::shared_ptr<cronsched::ScheduledTask>>;
  bool IsShutdown() const override { return true; }
  Handle Schedule(cronsched::Task, const cronsched::SchedulerOptions&) override { return Refuse(); }
  Handle ScheduleAtFixedRate(cronsched::Task, lang::Duration, const cronsched::SchedulerOptions&) override {
    return Refuse();
  }
  Handle ScheduleWithCron(cronsched::Task, std::string_view, const cronsched::SchedulerOptions&) override {
    return Refuse();
  }
  Handle ScheduleWithFixedDelay(cronsched::Task, lang::Duration, const cronsched::SchedulerOptions&) override {
    return Refuse();
  }
  // Callers that may come after the process shutdown check IsShutdown first; StopTasks does not,
  // and so aborts here.
  cronsched::ShutdownReply Shutdown() override { throw lang::Panic("executor is already shut down"); }

 private:
  // runTask logs this error and stores a null handle, so a task started after Shutdown gets no
  // scheduler entry.
  static Handle Refuse() { return lang::Fail(cronsched::internal::ShutDownError()); }
};

// mu guards the map alone and schedulerMu the scheduler pointer alone; a record's contents are
// under its Entry's own lock. The transparent comparator lets Find look up a string_view without
// building a string.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> tasks;
  std::atomic<bool> started{false};
  std::mutex schedulerMu;
  std::shared_ptr<cronsched::TaskScheduler> scheduler;
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

// Creates the scheduler on first use. The returned pointer is a share of its own, so a caller can
// go on using the scheduler after Shutdown has swapped it out.
std::shared_ptr<cronsched::TaskScheduler> SharedScheduler() {
  Registry& r = Reg();
  std::lock_guard lock(r.schedulerMu);
  if (!r.scheduler) r.scheduler = cronsched::NewDefaultTaskScheduler();
  return r.scheduler;
}

std::shared_ptr<Entry> Find(std::string_view id) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.tasks.find(id);
  return it == r.tasks.end() ? nullptr : it->second;
}

// A snapshot taken under the registry lock. Callers loop over it unlocked, so they can call
// StopTask or a visitor that locks the registry again; entries stay alive even when removed
// meanwhile.
std::vector<std::pair<std::string, std::shared_ptr<Entry>>> AllEntries() {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  return {r.tasks.begin(), r.tasks.end()};
}

// Compares the entry as well as the id, so a run that ends late cannot remove a newer record
// registered under the same id.
void RemoveIfSame(const std::string& id, const std::shared_ptr<Entry>& entry) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.tasks.find(id);
  if (it != r.tasks.end() && it->second == entry) r.tasks.erase(it);
}

// started_state is true for transient tasks only. A periodic task became "STARTED" when it was
// scheduled, and its later runs leave the state as it is. Does nothing when the entry is gone.
void MarkStart(const std::weak_ptr<Entry>& weak, bool started_state) {
  if (auto e = weak.lock()) {
    std::lock_guard lock(e->mu);
    e->rec.StartTime = lang::Now();
    e->rec.EndTime.reset();
    if (started_state) e->rec.State = kStarted;
  }
}

// A periodic task is "FINISHED" after its first run although more will follow, which is why
// runTask also asks HasLiveEntry before it schedules.
void MarkEnd(const std::weak_ptr<Entry>& weak) {
  if (auto e = weak.lock()) {
    std::lock_guard lock(e->mu);
    e->rec.EndTime = lang::Now();
    e->rec.State = kFinished;
  }
}

// The run wrapper of a periodic task.
PeriodicFunc MakeWrapper(std::weak_ptr<Entry> weak, PeriodicFunc fn, std::string id, std::string description,
                         bool singleton, std::shared_ptr<std::atomic<bool>> running) {
  // The wrapper is stored in the entry's own record, so it holds the entry weakly; a shared
  // pointer would form a cycle and keep the entry alive for good. id and description are copied in
  // so that the skip message needs no lock.
  return [weak = std::move(weak), fn = std::move(fn), id = std::move(id), description = std::move(description),
          singleton, running = std::move(running)](const lang::Context& ctx) {
    auto body = [&] {
      MarkStart(weak, false);
      if (fn) fn(ctx);
      MarkEnd(weak);
    };
    if (!singleton) {
      body();  // an abort goes on to the scheduler's runner
      return;
    }
    bool idle = false;
    // Test and set in one step: of two overlapping runs, one turns false into true and goes on,
    // the other finds true and skips. A skipped run leaves the record's times untouched.
    if (!running->compare_exchange_strong(idle, true)) {
      LOG_DEBUGF("task [%v][%v] should be running in single instance, skipping", id, description);
      return;
    }
    // Clears the guard on every way out, including an abort; a flag left true would make all later
    // runs skip.
    lang::Cleanup clear([&flag = *running] { flag.store(false); });
    lang::RunGuarded(body, [](const lang::Panic& p) { LOG_ERROR(cronsched::internal::AbortText(p)); });
  };
}

// Whether the record still has a scheduler entry that will run again.
bool HasLiveEntry(const ScheduleTask& rec) {
  return rec.taskHandle && !rec.taskHandle->IsCancelled() && !SharedScheduler()->IsShutdown();
}

// Schedules a periodic record unless it already has an entry. It works from a snapshot because the
// scheduler must not be called with the record's lock held, then checks again under scheduleMu
// before it commits.
void runTask(const std::shared_ptr<Entry>& entry) {
  ScheduleTask snap;
  {
    std::lock_guard lock(entry->mu);
    snap = entry->rec;
  }
  if (snap.State == kStarted) return;
  // May wait for a cron run under way, so no lock is held here.
  if (HasLiveEntry(snap)) return;  // never a second entry for one task

  std::lock_guard scheduling(entry->scheduleMu);
  {
    // Example: two callers both snapshot "PENDING" with a null handle. The first schedules and its
    // first run may already have set "FINISHED" when the second gets scheduleMu. The state alone
    // would let the second through, but the handle now differs from its snapshot, so it returns.
    std::lock_guard lock(entry->mu);
    // Scheduled by another caller meanwhile.
    if (entry->rec.State == kStarted || entry->rec.taskHandle != snap.taskHandle) return;
  }
  if (lang::DebugMode()) {
    LOG_DEBUG("scheduled task:", snap.ID, ",", snap.Type, ",", snap.Interval, ",", snap.Crontab, ",",
              snap.Description);
  }
  if (snap.Type == kTypeInterval || snap.Type == kTypeCrontab) {
    {
      // Before the entry exists, so that the first run's "FINISHED" comes after.
      std::lock_guard lock(entry->mu);
      entry->rec.State = kStarted;
    }
    std::shared_ptr<cronsched::TaskScheduler> scheduler = SharedScheduler();
    lang::Result<std::shared_ptr<cronsched::ScheduledTask>> handle;
    if (snap.Type == kTypeInterval) {
      // The fallback passed for the interval is 10 seconds.
      const lang::Duration period = util::GetDurationOrDefault(snap.Interval, kDefaultInterval);
      handle = scheduler->ScheduleAtFixedRate(snap.Task, period);
      if (!handle) LOG_ERROR("failed to scheduled interval task:", snap.Type, ",", snap.Interval, ",", snap.Description);
    } else {
      handle = scheduler->ScheduleWithCron(snap.Task, snap.Crontab);
      if (!handle) LOG_ERROR("failed to scheduled crontab task:", snap.Type, ",", snap.Interval, ",", snap.Description);
    }
    std::lock_guard lock(entry->mu);
    entry->rec.taskHandle = handle ? *handle : nullptr;
    return;
  }
  if (snap.Type == kTypeTransient) return;  // runs from its registration
  LOG_ERROR("unknown task type:", snap);
}

lang::error Submit(std::function<void()> fn) { return cronsched::DefaultWorkerPool().Submit(std::move(fn)); }

}  // namespace

std::string RegisterScheduleTask(const ScheduleTask& task) {
  ScheduleTask rec = task;
  if (rec.ID.empty()) rec.ID = util::GetUUID();
  rec.CreateTime = lang::Now();
  rec.State = kPending;
  // With both fields set, Interval wins: "30s" plus a cron expression gives an interval task. With
  // neither, Type stays empty and runTask logs it as unknown instead of scheduling it.
  if (rec.Type.empty()) {
    if (!rec.Interval.empty()) {
      rec.Type = kTypeInterval;
    } else if (!rec.Crontab.empty()) {
      rec.Type = kTypeCrontab;
    }
  }
  if (!rec.running) rec.running = std::make_shared<std::atomic<bool>>(false);
  // The caller's record may be a copy from GetTask that still carries another entry's handle;
  // kept, it would make this task look scheduled and let StopTask cancel the wrong entry.
  rec.taskHandle = nullptr;

  auto entry = std::make_shared<Entry>();
  rec.Task = MakeWrapper(entry, std::move(rec.Task), rec.ID, rec.Description, rec.Singleton, rec.running);
  // Taken before rec is moved into the entry, which leaves its strings unspecified.
  const std::string id = rec.ID;
  entry->rec = std::move(rec);

  // Must come before the new entry goes into the map, since StopTask looks up by id and would
  // otherwise stop the new task and leave the old one running.
  if (Find(id)) StopTask(id);
  {
    Registry& r = Reg();
    std::lock_guard lock(r.mu);
    r.tasks[id] = entry;
  }
  // Read after the insert, while RunTasks sets the flag before it lists the entries. A
  // registration racing with RunTasks is thus seen by at least one side, and if both call runTask,
  // its checks keep the task to one entry.
  if (Reg().started.load()) runTask(entry);
  return id;
}

std::string RegisterTransientTask(std::string_view group, std::string_view description, TransientFunc fn,
                                  const lang::Context& parent) {
  auto entry = std::make_shared<Entry>();
  auto [ctx, cancel] = lang::WithCancel(parent);
  ScheduleTask& rec = entry->rec;
  rec.ID = util::GetUUID();
  rec.Group = std::string(group);
  rec.Description = std::string(description);
  rec.Type = kTypeTransient;
  rec.CreateTime = lang::Now();
  rec.State = kPending;
  rec.running = std::make_shared<std::atomic<bool>>(false);
  rec.Ctx = ctx;
  rec.Cancel = cancel;
  const std::string id = rec.ID;
  {
    Registry& r = Reg();
    std::lock_guard lock(r.mu);
    r.tasks[id] = entry;
  }

  // The closure owns the entry, so the record outlives its removal from the registry until the run
  // is over. No cycle arises, because the record does not hold the closure.
  auto run = [entry, id, fn = std::move(fn), ctx, cancel] {
    const std::weak_ptr<Entry> weak = entry;
    // Runs also when the function aborts, in debug mode too.
    lang::Cleanup finish([&entry, &id, &cancel] {
      {
        std::lock_guard lock(entry->mu);
        entry->rec.State = kFinished;
        entry->rec.EndTime = lang::Now();
      }
      // The record is already marked finished here, so whoever still holds the entry reads a final
      // state.
      RemoveIfSame(id, entry);
      cancel();  // lets go of the context's link to its parent
    });
    lang::RunGuarded(
        [&] {
          MarkStart(weak, true);
          if (fn) {
            if (lang::error err = fn(ctx)) LOG_ERROR(err);
          }
          MarkEnd(weak);
        },
        [](const lang::Panic& p) {
          LOG_ERROR(lang::Sprint(p.Recovered()) + cronsched::internal::AbortText(p));
        });
  };
  if (lang::error err = Submit(std::move(run))) {
    const std::string why = err == lang::ErrWorkerPoolStopped() ? "the process is shutting down" : err.Error();
    LOG_ERRORF("transient task [%v][%v] was not started: %v", id, description, why);
    RemoveIfSame(id, entry);
    cancel();
  }
  return id;
}

std::string RunWithinGroup(std::string_view group, TransientFunc fn) {
  return RegisterTransientTask(group, "", std::move(fn), lang::Background());
}

std::string RunWithinGroupWithContext(std::string_view group, const lang::Context& ctx, TransientFunc fn) {
  return RegisterTransientTask(group, "", std::move(fn), ctx);
}

std::string RunWithContext(std::string_view description, TransientFunc fn, const lang::Context& ctx) {
  return RegisterTransientTask("default", description, std::move(fn), ctx);
}

void RunTasks() {
  Reg().started.store(true);
  for (auto& [id, entry] : AllEntries()) runTask(entry);
}

void StartTask(std::string_view id) {
  if (auto entry = Find(id)) runTask(entry);
}

// Copies what it needs under the record's lock and cancels without it. A transient task only has
// its context cancelled, so its function has to watch the context to end early.
void StopTask(std::string_view id) {
  std::shared_ptr<Entry> entry = Find(id);
  LOG_TRACEF("stopping task:%v, found:%v", id, entry != nullptr);
  if (!entry) return;
  lang::CancelFunc cancel;
  std::shared_ptr<cronsched::ScheduledTask> handle;
  bool periodic = false;
  {
    std::lock_guard lock(entry->mu);
    cancel = entry->rec.Cancel;
    handle = entry->rec.taskHandle;
    periodic = entry->rec.Type == kTypeInterval || entry->rec.Type == kTypeCrontab;
  }
  // Outside the record's lock: cancelling a cron entry waits for a run under
  // way, which writes the record when it ends.
  if (cancel) {
    LOG_DEBUGF("task:%v, calling cancel func", id);
    cancel();
  }
  if (periodic && handle) handle->Cancel();
  std::lock_guard lock(entry->mu);
  // Set after the cancel: a cron run that Cancel waited for has written "FINISHED" by now, and
  // "CANCELED" must be the later write.
  entry->rec.State = kCanceled;
}

void StopAllTasks() {
  for (auto& [id, entry] : AllEntries()) {
    // The job owns a copy of the id, because it may run after this loop's snapshot is gone.
    if (Submit([id = id] { StopTask(id); })) StopTask(id);
  }
}

void DeleteTask(std::string_view id) {
  // Runs before the registry lock is taken, since StopTask's lookup takes the same non-recursive
  // mutex.
  StopTask(id);
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.tasks.find(id);
  if (it != r.tasks.end()) r.tasks.erase(it);
}

void StopTasks() {
  // Cleared first, so that registrations arriving during the stop are stored without being
  // scheduled.
  Reg().started.store(false);
  StopAllTasks();
  cronsched::ShutdownReply reply = SharedScheduler()->Shutdown();
  reply->Receive();
}

void Shutdown() {
  static std::mutex mu;
  // Held to the end, so a concurrent second call returns only when the first has finished.
  std::lock_guard lock(mu);
  Reg().started.store(false);
  StopAllTasks();
  std::shared_ptr<cronsched::TaskScheduler> scheduler;
  {
    Registry& r = Reg();
    std::lock_guard scheduler_lock(r.schedulerMu);
    scheduler = std::move(r.scheduler);
    // A null pointer here would make SharedScheduler build a fresh scheduler on its next use; the
    // closed one prevents that. On a repeated call it is also what was swapped out, and its
    // IsShutdown skips the block below.
    r.scheduler = std::make_shared<ClosedScheduler>();
  }
  // Null when nothing ever asked for the scheduler.
  if (scheduler && !scheduler->IsShutdown()) {
    try {
      scheduler->Shutdown()->Receive();
    } catch (const lang::Panic&) {
      // Shut down by a concurrent StopTasks meanwhile.
    }
  }
  // Cron handles keep the executor alive; with them gone the executor is
  // destroyed here and its loop thread joined.
  for (auto& [id, entry] : AllEntries()) {
    std::lock_guard entry_lock(entry->mu);
    entry->rec.taskHandle = nullptr;
  }
  scheduler.reset();
  // Comes last, because the stop jobs queued above and the runs under way are on this pool.
  cronsched::DefaultWorkerPool().Shutdown();
}

std::optional<ScheduleTask> GetTask(std::string_view id) {
  std::shared_ptr<Entry> entry = Find(id);
  if (!entry) return std::nullopt;
  std::lock_guard lock(entry->mu);
  // The copy is made before the lock is released, so its state and times belong together. It still
  // shares the guard flag and the scheduler handle with the registered record.
  return entry->rec;
}

void RangeTasks(const std::function<bool(const std::string& id, const ScheduleTask& task)>& fn) {
  for (auto& [id, entry] : AllEntries()) {
    ScheduleTask copy;
    {
      std::lock_guard lock(entry->mu);
      copy = entry->rec;
    }
    // Called with no lock held, on a copy. A record deleted since the snapshot is still visited,
    // and one added since is not.
    if (!fn(id, copy)) return;
  }
}

std::string MustGetString(const lang::Context& ctx, const lang::ContextKey<lang::Value>& key) {
  const lang::Value* v = ctx.Value(key);
  if (v && v->IsString()) return v->AsString();
  throw lang::Panic(errors::Errorf("invalid key: %v", key.name));
}

namespace internal {

void ResetForTesting() {
  Reg().started.store(false);
  // Stops each task on this thread instead of through the pool, so all stops are done before the
  // registry is emptied.
  for (auto& [id, entry] : AllEntries()) StopTask(id);
  std::shared_ptr<cronsched::TaskScheduler> old;
  {
    Registry& r = Reg();
    std::lock_guard lock(r.schedulerMu);
    old = std::move(r.scheduler);
    // Replaced whatever its state, so a test can schedule again after StopTasks or Shutdown has
    // closed the previous scheduler. The old one is shut down outside schedulerMu.
    r.scheduler = cronsched::NewDefaultTaskScheduler();
  }
  if (old && !old->IsShutdown()) old->Shutdown()->Receive();
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  r.tasks.clear();
}

}  // namespace internal

}  // namespace framework::core::task

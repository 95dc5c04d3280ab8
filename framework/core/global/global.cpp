/*
 * Process-wide state lives in function-local statics built on first use, so code that runs before
 * main can already register. Callback lists are handed out as copies, which the caller can run
 * without holding a lock. RunBackgroundCallbacks drives the jobs: it repeats RunBackgroundPass,
 * which picks the due jobs by the clock and hands each to FuncWithTimeout, until the run state
 * goes above 0. Jobs share the loop's thread, so a slow one delays those after it.
 */
#include "framework/core/global/global.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::global {

namespace {

struct Registrar {
  std::shared_mutex mu;
  std::map<RegisterKey, lang::Value> values;
};
Registrar& registrar() {
  static Registrar r;  // created once, even when first uses race
  return r;
}

struct Callbacks {
  std::mutex mu;
  std::vector<Callback> init, before, after, shutdown;
};
Callbacks& callbacks() {
  static Callbacks c;
  return c;
}

struct Jobs {
  std::mutex mu;
  std::map<std::string, BackgroundTask> tasks;
  std::condition_variable wake;
};
Jobs& jobs() {
  static Jobs j;
  return j;
}

env::EnvPtr& envSlot() {
  static env::EnvPtr e;
  return e;
}

// `list` must be one of the vectors inside callbacks(), because that struct's mutex is the one
// taken here.
void Append(std::vector<Callback>& list, Callback f) {
  std::lock_guard lock(callbacks().mu);
  list.push_back(std::move(f));
}
std::vector<Callback> Copy(const std::vector<Callback>& list) {
  std::lock_guard lock(callbacks().mu);
  return list;
}

}  // namespace

void Register(const RegisterKey& key, lang::Value value) {
  std::unique_lock lock(registrar().mu);
  registrar().values[key] = std::move(value);
}

// A key stored with a null value looks the same as an absent one here; MustLookup returns that
// null without throwing.
lang::Value Lookup(const RegisterKey& key) {
  std::shared_lock lock(registrar().mu);
  auto it = registrar().values.find(key);
  return it == registrar().values.end() ? lang::Value() : it->second;
}

lang::Value MustLookup(const RegisterKey& key) {
  {
    std::shared_lock lock(registrar().mu);
    auto it = registrar().values.find(key);
    if (it != registrar().values.end()) return it->second;
  }
  throw lang::Panic(lang::Errorf("invalid key: %v", key));
}

std::string MustLookupString(const RegisterKey& key) {
  lang::Value v = MustLookup(key);
  if (!v.IsString()) {
    throw lang::Panic(lang::Errorf("interface conversion: interface {} is %s, not string", lang::KindName(v.kind())));
  }
  if (v.AsString().empty()) throw lang::Panic(lang::Errorf("invalid key: %v", key));
  return v.AsString();
}

void RegisterEnv(env::EnvPtr e) { envSlot() = std::move(e); }

env::EnvPtr Env() {
  if (!envSlot()) {
    env::EnvPtr e = env::EmptyEnv();
    e->Init();
    envSlot() = e;
  }
  return envSlot();
}

bool ShuttingDown() { return Env()->GetState() > 0; }

void RegisterInitCallback(Callback f) { Append(callbacks().init, std::move(f)); }
std::vector<Callback> GetInitCallback() { return Copy(callbacks().init); }
void RegisterFuncBeforeSetup(Callback f) { Append(callbacks().before, std::move(f)); }
std::vector<Callback> GetFuncBeforeSetup() { return Copy(callbacks().before); }
void RegisterFuncAfterSetup(Callback f) { Append(callbacks().after, std::move(f)); }
std::vector<Callback> GetFuncAfterSetup() { return Copy(callbacks().after); }
void RegisterShutdownCallback(Callback f) { Append(callbacks().shutdown, std::move(f)); }
std::vector<Callback> GetShutdownCallback() { return Copy(callbacks().shutdown); }

void RegisterBackgroundCallback(BackgroundTask task) {
  std::lock_guard lock(jobs().mu);
  std::string tag = task.Tag;
  jobs().tasks[tag] = std::move(task);
}

lang::error FuncWithTimeout(const lang::Context& ctx, const Callback& fn) {
  auto [derived, cancel] = lang::WithTimeout(ctx, lang::Duration::Seconds(1));
  lang::Cleanup release(cancel);
  // The limit is tested only here, before `fn` starts. `fn` receives no context, so a run of 5 s
  // is not cut short and still returns null.
  if (derived.Done()) return derived.Err();
  // A panic that is logged here also ends in a null result, so the caller does not see it as an
  // error.
  lang::RunGuarded(fn, [](const lang::Panic& p) { LOG_ERROR("error: ", p.Text()); });
  return nullptr;
}

namespace internal {

void RunBackgroundPass(lang::Time now) {
  // Jobs run one at a time on this thread, outside the map lock, so a job may
  // register jobs itself.
  std::vector<std::string> tags;
  {
    // Only the tags are copied; each job is looked up again when its turn comes, since an earlier
    // job may have replaced it. A tag added during the pass waits for the next one.
    std::lock_guard lock(jobs().mu);
    for (const auto& [tag, _] : jobs().tasks) tags.push_back(tag);
  }
  for (const std::string& tag : tags) {
    BackgroundTask task;
    {
      std::lock_guard lock(jobs().mu);
      auto it = jobs().tasks.find(tag);
      if (it == jobs().tasks.end()) continue;
      if (it->second.InitialDelay.Nanoseconds() == 0) it->second.InitialDelay = it->second.Interval;
      task = it->second;
    }
    const bool never = task.lastRunning == lang::Time{};
    if (never && now - env::GetStartTime() < task.InitialDelay.ToChrono()) continue;
    // `now` stays fixed for the whole pass. With an interval of 30 s and a last run that ended at
    // 35 s, a pass at 60 s skips the job and one at 65 s runs it.
    if (!never && now - task.lastRunning < task.Interval.ToChrono()) continue;
    LOG_TRACEF("start run background job:%v, interval:%v", task.Tag, task.Interval);
    auto [ctx, cancel] = lang::WithTimeout(lang::Background(), task.Interval);
    if (lang::error err = FuncWithTimeout(ctx, task.Func)) {
      LOG_ERROR(lang::Sprintf("error on running background job: %v, %v", task.Tag, err));
    }
    {
      std::lock_guard lock(jobs().mu);
      auto it = jobs().tasks.find(tag);
      // A job registered again meanwhile keeps its own (fresh) state.
      if (it != jobs().tasks.end() && it->second.lastRunning == task.lastRunning) {
        // Reads the clock again instead of using `now`, so the interval counts from the end of the
        // run. This is reached after an error too, so a failing job also waits a full interval.
        it->second.lastRunning = lang::Now();
      }
    }
    LOG_TRACEF("end run background job:%v, interval:%v", task.Tag, task.Interval);
    cancel();
  }
}

void WakeBackgroundLoop() { jobs().wake.notify_all(); }

void ResetEnvForTest() { envSlot().reset(); }

}  // namespace internal

void RunBackgroundCallbacks() {
  while (!ShuttingDown()) {
    const auto started = std::chrono::steady_clock::now();
    internal::RunBackgroundPass(lang::Now());
    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
      std::unique_lock lock(jobs().mu);
      // The predicate is tested before sleeping as well, so a shutdown begun during the pass does
      // not cost 10 s. The wait releases jobs().mu, so registration is not blocked meanwhile, but
      // a new job does not end the sleep.
      jobs().wake.wait_for(lock, std::chrono::seconds(10), [] { return ShuttingDown(); });
    }
  }
  LOG_DEBUG("exit background tasks");
}

}  // namespace framework::core::global

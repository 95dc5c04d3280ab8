// File: pool.h
// Pool: a bounded, optionally tagged pool of reusable worker threads that
// runs submitted tasks. Idle workers wait on a stack (or a fixed ring with
// PreAlloc) and end once idle longer than the expiry time; a submitter that
// finds every worker busy at the capacity waits until one returns, or fails
// at once in non-blocking mode. Tagged pools are kept in a registry whose
// statistics GetPoolStats publishes.
//
//   auto pool = pipeline::NewPoolWithTag("tasks", 16, {});
//   if (!pool) return pool.error();
//   lang::error err = (*pool)->SubmitSimpleTask([] { Work(); });
//   ...
//   (*pool)->Release();
//
// The threads come from a lang::WorkerPool owned by the pool; destroying
// the pool releases it and waits for tasks under way. An unlimited pool
// (and the default pool) runs at most kMaxPoolWorkers workers at once;
// beyond it submitters wait as at capacity. A task that panics is logged
// (or given to PanicHandler) outside debug mode; in debug mode it ends the
// process. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/value.h"
#include "framework/core/lang/worker_pool.h"
#include "framework/core/pipeline/pool_workers.h"

namespace framework::core::pipeline {

namespace lang = framework::core::lang;

class Context;

// Workers of one pool at most, whatever its capacity: well under the
// process's thread limit.
inline constexpr int32_t kMaxPoolWorkers = 10000;

using TaskHandler = std::function<void(Context* ctx, const std::vector<lang::Value>& params)>;

// A worker calls Handler with Context and Params.
struct Task {
  TaskHandler Handler;
  std::vector<lang::Value> Params;
  std::shared_ptr<pipeline::Context> Context;
};

// Where a pool writes its panic lines.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(std::string_view format, const lang::Value* args, size_t count) = 0;
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    const lang::Value values[] = {lang::Value(args)..., lang::Value()};
    Printf(format, values, sizeof...(A));
  }
};

// Standard error, each line after the local date and time ("2006/01/02 15:04:05 ").
std::shared_ptr<Logger> DefaultPoolLogger();

struct Options {
  // 0: one second; negative: invalid.
  lang::Duration ExpiryDuration;
  // A fixed ring of worker slots sized to the capacity.
  bool PreAlloc = false;
  // Most submitters blocked at once; 0: no limit.
  int MaxBlockingTasks = 0;
  // Never block a submitter.
  bool Nonblocking = false;
  // Receives a task's panic instead of the logger.
  std::function<void(const lang::Panic&)> PanicHandler;
  // Null: DefaultPoolLogger().
  std::shared_ptr<pipeline::Logger> Logger;
};
using Option = std::function<void(Options&)>;

class Pool {
 public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // "this pool has been closed", or the overload error (ErrPoolOverload)
  // when no worker can be had: non-blocking mode, the blocked-submitter
  // limit, the pool closed while waiting, or a thread the system refused.
  // Returns once the task is handed over; its outcome is not reported.
  lang::error Submit(Task task);
  lang::error SubmitWithTag(Task task) { return Submit(std::move(task)); }
  // Submits a task whose handler calls `fn`.
  lang::error SubmitSimpleTask(std::function<void()> fn);

  int32_t Running() const { return running_.load(); }
  // −1 when unlimited.
  int32_t Cap() const { return capacity_.load(); }
  // −1 when unlimited, else Cap() − Running() (negative after a reduction).
  int32_t Free() const;
  // Submitters blocked now.
  int32_t Blocking() const { return blockingNum_.load(); }

  // New capacity; nothing for an unlimited or PreAlloc pool, a size of 0 or
  // less or the same size. A reduction takes effect as workers return.
  void Tune(int size);
  bool IsClosed() const { return state_.load() == kClosed; }

  // Closes: idle workers end now, busy ones after their task; blocked
  // submitters are woken. Does not wait. Nothing when closed already.
  void Release();
  // Release, then waits for every worker to end: "operation timed out", or
  // "pool is already closed" on a closed pool.
  lang::error ReleaseTimeout(lang::Duration timeout);
  // Release, then joins the pool's threads once their tasks are done (a pool
  // kept in the registry is never destroyed, so nothing else would). Not
  // from one of the pool's own tasks.
  void Shutdown();
  // Reopens a closed pool.
  void Reboot();

 private:
  friend lang::Result<std::shared_ptr<Pool>> NewPool(int size, const std::vector<Option>& options);
  static constexpr int32_t kOpen = 0;
  static constexpr int32_t kClosed = 1;

  Pool(int32_t capacity, Options options);
  // The worker limit for a capacity read once.
  static int32_t Limit(int32_t capacity);
  internal::WorkerPtr RetrieveWorker();
  // running + 1 and a thread for a worker; null (running as before) when
  // the system refuses the thread.
  internal::WorkerPtr Spawn();
  void RunWorker(const internal::WorkerPtr& w);
  // Back to the idle container; false when the worker must end.
  bool RevertWorker(const internal::WorkerPtr& w);
  void Purge(std::stop_token stop);
  void StartPurge();
  void LogPanic(const lang::Panic& p);

  const Options options_;
  std::atomic<int32_t> capacity_;
  std::atomic<int32_t> running_{0};
  std::atomic<int32_t> state_{kOpen};
  std::atomic<int32_t> blockingNum_{0};

  std::mutex lock_;  // guards workers_ and the waits on cond_
  std::condition_variable cond_;
  std::unique_ptr<internal::WorkerArray> workers_;

  std::mutex cacheLock_;
  std::vector<internal::WorkerPtr> workerCache_;

  std::mutex purgeLock_;  // guards purge_
  std::jthread purge_;

  lang::WorkerPool threads_;
};

// Make a pool of `size` workers (0 or less: unlimited). Errors: "invalid
// expiry for pool", "can not set up a negative capacity under PreAlloc mode".
lang::Result<std::shared_ptr<Pool>> NewPool(int size, const std::vector<Option>& options = {});
// NewPool, stored in the registry under `tag` (replacing an earlier pool).
lang::Result<std::shared_ptr<Pool>> NewPoolWithTag(const std::string& tag, int size,
                                                   const std::vector<Option>& options = {});

// "too many goroutines blocked on submit or Nonblocking is set".
const lang::error& ErrPoolOverload();

// The untagged pool of capacity 2147483647, made on first use.
Pool& DefaultPool();
// Release of the default pool.
void Release();

// Tag -> {"running", "capacity", "blocking"} of every tagged pool.
std::map<std::string, std::map<std::string, int32_t>> GetPoolStats();

// A lock word that yields between attempts (1, 2, 4, 8, 16, 16, … times).
// Usable with std::lock_guard.
class SpinLock {
 public:
  void Lock();
  void Unlock();
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::atomic<uint32_t> word_{0};
};
std::unique_ptr<SpinLock> NewSpinLock();

}  // namespace framework::core::pipeline

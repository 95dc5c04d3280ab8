// File: worker_pool.h
// The pool of threads that every run of a scheduled or one-off task goes
// through. It never makes work wait for a thread: when no worker is idle, a
// new one starts, so runs overlap exactly as if each had a thread of its
// own. Workers idle for a while end; Shutdown runs what was submitted and
// joins every worker.
//
//   cronsched::DefaultWorkerPool().Submit([] { work(); });
//
// All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/core/lang/duration.h"

namespace framework::core::task::cronsched {

class WorkerPool {
 public:
  explicit WorkerPool(lang::Duration idle_timeout = lang::Duration::Seconds(60));
  // Shuts the pool down (see Shutdown).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `fn` on a worker, starting one when none is idle. False (and `fn`
  // is dropped) once Shutdown has begun. `fn` must not throw; an exception
  // that leaves it ends the process.
  bool Submit(std::function<void()> fn);

  // Refuses further work, waits until everything submitted has run and joins
  // every worker. Idempotent. Must not be called from a worker of this pool.
  void Shutdown();

  // Workers alive now (busy or idle).
  size_t Threads() const;

 private:
  void WorkerLoop(std::list<std::thread>::iterator self);
  // Joins workers that ended by idling; called without mu_ held.
  void JoinRetired(std::vector<std::thread> retired);

  const lang::Duration idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // work queued or shutdown
  std::condition_variable empty_cv_;  // the last worker ended
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> workers_;
  std::vector<std::thread> retired_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pool. Never destroyed; the task package's Shutdown ends it.
WorkerPool& DefaultWorkerPool();

}  // namespace framework::core::task::cronsched

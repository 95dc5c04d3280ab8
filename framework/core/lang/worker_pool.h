// File: worker_pool.h
// WorkerPool: the one pool of reusable threads under every pool of worker
// threads in the framework (the HTTP server's connection workers and its
// hijack threads, the runs of the cron engine and the task scheduler, the
// workers of stackless functions). Work goes to the thread that became idle
// last (last in, first out, so the threads idle longest age out), or to a
// new thread while fewer than MaxThreads run; a thread idle for longer than
// IdleTimeout ends. Every thread is a std::jthread that the pool joins.
//
//   lang::WorkerPool pool({.MaxThreads = 64, .IdleTimeout = lang::Duration::Seconds(10)});
//   if (lang::error err = pool.Submit([] { Work(); })) Refuse(err);  // busy, stopped, or no thread
//   ...
//   pool.Shutdown();  // refuses new work, waits for what runs, joins every thread
//
// When the system refuses a new thread (EAGAIN under a thread or memory
// limit), Submit returns the failure and the pool is as it was before the
// call: no thread is counted or waited for that never started. Work must
// not throw; an exception that leaves it ends the process.
//
// All operations are thread-safe. Shutdown must not run on a thread of the
// same pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::core::lang {

struct WorkerPoolOptions {
  // Most threads at once; 0: no limit, so work never waits for a thread.
  size_t MaxThreads = 0;
  // How long a thread may stay idle before it ends; zero or less: 10 s.
  Duration IdleTimeout = Duration();
  // Submit returns only once the thread has taken the work (on a single
  // processor this lets the worker run before the submitter goes on).
  bool HandOff = false;
};

class WorkerPool {
 public:
  using Work = std::function<void()>;

  explicit WorkerPool(WorkerPoolOptions options = {});
  // Shutdown.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on the most recently idle thread, or on a new one while
  // fewer than MaxThreads run. Errors (then `work` is dropped unrun):
  // ErrWorkerPoolBusy() when MaxThreads threads are busy,
  // ErrWorkerPoolStopped() once Stop has run, or the system's refusal of a
  // new thread ("cannot start a thread: Resource temporarily unavailable").
  error Submit(Work work);

  // Refuses further work, ends the idle threads at once and signals
  // StopToken(); busy threads end after their work. Does not wait.
  // Idempotent.
  void Stop();
  // Stop, then waits until every thread has ended and joins them all.
  // Idempotent.
  void Shutdown();

  // Requested by Stop: long-running work (a loop on a pool thread) watches
  // it to end in time.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Threads alive (busy or idle), counting those being started.
  size_t Threads() const;
  // Threads idle now.
  size_t Idle() const;

 private:
  struct Worker;

  void Run(Worker* w);
  // The last step of a worker's thread.
  void End(Worker* w);
  // Starts a thread for `w`; the failure's text when the system refuses.
  error StartThread(Worker* w);
  // Joins the threads that ended on their own (idle too long).
  void JoinFinished();

  const size_t maxThreads_;
  const std::chrono::nanoseconds idleTimeout_;
  const bool handOff_;
  std::stop_source stop_;

  mutable std::mutex mu_;        // guards ready_, threads_, stopping_
  std::vector<Worker*> ready_;  // idle workers, the longest idle first
  size_t threads_ = 0;
  bool stopping_ = false;
  std::condition_variable noThreads_;  // threads_ fell to 0

  // The thread objects: a thread moves its own into finished_ as its last
  // step, under threadsMu_, which its starter holds until it stored it.
  std::mutex threadsMu_;
  std::condition_variable ended_;  // running_ became empty
  std::list<std::jthread> running_;
  std::vector<std::jthread> finished_;
  std::atomic<size_t> finishedCount_{0};
};

// "every worker is busy".
const error& ErrWorkerPoolBusy();
// "worker pool is stopped".
const error& ErrWorkerPoolStopped();

}  // namespace framework::core::lang

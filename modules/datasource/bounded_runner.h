// File: bounded_runner.h
// BoundedRunner: at most `workers` jobs at once on a lang::WorkerPool, with
// a queue of bounded length in front of it. TrySubmit refuses a job at once
// when the queue is full, so a caller can answer "busy" instead of piling up
// work.
//
//   BoundedRunner runner(4, 64);
//   if (!runner.TrySubmit([] { Work(); })) Reply503();
//
// Every member may be called from any thread except a job of the same
// runner (Stop waits for the jobs). Stop (also run by the destructor) drops
// what is still queued, lets running jobs finish and joins the threads;
// later submissions are refused.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "framework/core/lang/worker_pool.h"

namespace modules::datasource {

class BoundedRunner {
 public:
  BoundedRunner(size_t workers, size_t queueLength);
  ~BoundedRunner();
  BoundedRunner(const BoundedRunner&) = delete;
  BoundedRunner& operator=(const BoundedRunner&) = delete;

  // Queues the job; false when the queue holds queueLength jobs already, the
  // runner has stopped, or no thread could be started for it (then what
  // waits is dropped too). A job runs through lang::RunGuarded: what it
  // throws is logged, and rethrown in debug mode.
  bool TrySubmit(std::function<void()> job);
  void Stop();

 private:
  // A pool thread's work: runs queued jobs until the queue is empty.
  void Drain();

  const size_t workers_;
  const size_t queueLength_;
  std::mutex mu_;  // guards jobs_, draining_, stopped_
  std::deque<std::function<void()>> jobs_;
  size_t draining_ = 0;  // Drain calls submitted and not yet ended
  bool stopped_ = false;
  // Unbounded: draining_ bounds the jobs at once, and a Drain that has just
  // ended may still hold its thread for a moment, which a pool capped at
  // `workers` would report as busy.
  framework::core::lang::WorkerPool pool_;
};

}  // namespace modules::datasource

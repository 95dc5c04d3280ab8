// File: bounded_runner.h
// BoundedRunner: a fixed number of worker threads taking jobs from a queue
// of bounded length. TrySubmit refuses a job at once when the queue is
// full, so a caller can answer "busy" instead of piling up work.
//
//   BoundedRunner runner(4, 64);
//   if (!runner.TrySubmit([] { Work(); })) Reply503();
//
// Every member may be called from any thread. Stop (also run by the
// destructor) drops what is still queued, lets running jobs finish and
// joins the threads; later submissions are refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace modules::datasource {

class BoundedRunner {
 public:
  BoundedRunner(size_t workers, size_t queueLength);
  ~BoundedRunner();
  BoundedRunner(const BoundedRunner&) = delete;
  BoundedRunner& operator=(const BoundedRunner&) = delete;

  // Queues the job; false when the queue holds queueLength jobs already or
  // the runner has stopped. A job that throws is caught and logged.
  bool TrySubmit(std::function<void()> job);
  void Stop();

 private:
  void Loop(std::stop_token stop);

  const size_t queueLength_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace modules::datasource

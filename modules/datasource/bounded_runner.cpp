/*
 * TrySubmit queues a job and starts another Drain on the pool while fewer than workers_ are
 * counted; a Drain takes jobs from the front until none is left. The queue and the count change
 * under one mutex, so a job cannot slip in behind a Drain that has just decided to end.
 */
#include "modules/datasource/bounded_runner.h"

#include <utility>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace modules::datasource {

namespace lang = framework::core::lang;

BoundedRunner::BoundedRunner(size_t workers, size_t queueLength)
    : workers_(workers == 0 ? 1 : workers), queueLength_(queueLength) {}

BoundedRunner::~BoundedRunner() { Stop(); }

bool BoundedRunner::TrySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || jobs_.size() >= queueLength_) return false;
    jobs_.push_back(std::move(job));
    // A running Drain takes the job: it ends only once the queue is empty.
    if (draining_ >= workers_) return true;
    ++draining_;
  }
  lang::error err = pool_.Submit([this] { Drain(); });
  if (!err) return true;
  std::lock_guard lock(mu_);
  --draining_;
  if (draining_ > 0) return true;
  // No thread will come for what waits.
  LOG_ERRORF("webhook job dropped: %v", err.Error());
  jobs_.clear();
  return false;
}

void BoundedRunner::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
  }
  // Called without the lock: a running Drain needs mu_ once more to end, and Shutdown waits for
  // it.
  pool_.Shutdown();
}

void BoundedRunner::Drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) {
        --draining_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    lang::RunGuarded(job, [](const lang::Panic& p) { LOG_ERRORF("webhook job failed: %v", p.Text()); });
  }
}

}  // namespace modules::datasource

#include "modules/datasource/bounded_runner.h"

#include <exception>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace modules::datasource {

BoundedRunner::BoundedRunner(size_t workers, size_t queueLength) : queueLength_(queueLength) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
}

BoundedRunner::~BoundedRunner() { Stop(); }

bool BoundedRunner::TrySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || jobs_.size() >= queueLength_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void BoundedRunner::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void BoundedRunner::Loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      LOG_ERROR("webhook job failed:", e.what());
    } catch (...) {
      LOG_ERROR("webhook job failed");
    }
  }
}

}  // namespace modules::datasource

// A growing thread pool, joined at shutdown.
#include "framework/core/task/cronsched/worker_pool.h"

#include <utility>

namespace framework::core::task::cronsched {

WorkerPool::WorkerPool(lang::Duration idle_timeout) : idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> fn) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
    // Idle workers may already be promised to items queued before this one.
    if (queue_.size() > idle_) {
      // The list slot comes first so that the thread can be given an iterator to it, which list
      // inserts and erases elsewhere leave valid. WorkerLoop takes mu_ before anything else, so it
      // cannot touch the slot until the assignment is done.
      workers_.emplace_front();
      auto self = workers_.begin();
      *self = std::thread([this, self] { WorkerLoop(self); });
    } else {
      work_cv_.notify_one();
    }
    retired.swap(retired_);
  }
  JoinRetired(std::move(retired));
  return true;
}

void WorkerPool::WorkerLoop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // release captures before taking the lock again
      lock.lock();
      continue;
    }
    // Checked only once the queue is empty, so work accepted before the shutdown still runs.
    if (stopping_) break;
    ++idle_;
    const bool woken = work_cv_.wait_for(lock, idle_timeout_.ToChrono(), [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    // wait_for returns the predicate's value, so an item queued just as the timeout fires still
    // counts as woken and is run.
    if (!woken) break;  // idle too long
  }
  // A thread cannot join itself, so the handle is left for the next Submit or Shutdown to join.
  retired_.push_back(std::move(*self));
  workers_.erase(self);
  if (workers_.empty()) empty_cv_.notify_all();
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> retired;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    // The wait releases mu_, which the workers need to drain the queue and retire.
    empty_cv_.wait(lock, [&] { return workers_.empty(); });
    retired.swap(retired_);
  }
  JoinRetired(std::move(retired));
}

void WorkerPool::JoinRetired(std::vector<std::thread> retired) {
  for (std::thread& t : retired) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

WorkerPool& DefaultWorkerPool() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

}  // namespace framework::core::task::cronsched

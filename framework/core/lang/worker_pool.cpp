// The shared worker pool: idle threads wait on a slot of their own, so that
// work goes to one chosen thread (the most recently idle) without waking the
// others.
#include "framework/core/lang/worker_pool.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace framework::core::lang {

namespace {

constexpr Duration kDefaultIdleTimeout = Duration::Seconds(10);

// A submitter waiting until the worker took its work (HandOff). It lives on
// the submitter's stack and is signalled under its own lock, so the worker
// is done with it before the submitter can return.
struct HandOver {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;

  void Signal() {
    std::lock_guard lock(mu);
    taken = true;
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return taken; });
  }
};

}  // namespace

// One thread's slot. Work is put in under mu (with has set) by Submit or
// Stop, after they took the worker out of ready_; null work means "end".
struct WorkerPool::Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool has = false;
  Work work;
  HandOver* handOver = nullptr;
  std::list<std::jthread>::iterator self;  // guarded by the pool's threadsMu_

  // Wakes the worker after letting go of its lock: woken under it, the
  // worker would only sleep again on the lock (three more futex calls per
  // hand-over). `giving` keeps the worker from being freed before the
  // notify is done.
  void Give(Work w, HandOver* h) {
    {
      std::lock_guard lock(mu);
      work = std::move(w);
      handOver = h;
      has = true;
      giving.fetch_add(1, std::memory_order_relaxed);
    }
    cv.notify_one();
    giving.fetch_sub(1, std::memory_order_release);
  }
  // The last step before the worker is freed: no Give may still touch it.
  void AwaitGivers() {
    while (giving.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  std::atomic<int> giving{0};
};

const error& ErrWorkerPoolBusy() {
  static const error& err = *new error(NewError("every worker is busy"));
  return err;
}

const error& ErrWorkerPoolStopped() {
  static const error& err = *new error(NewError("worker pool is stopped"));
  return err;
}

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : maxThreads_(options.MaxThreads),
      idleTimeout_((options.IdleTimeout.Nanoseconds() > 0 ? options.IdleTimeout : kDefaultIdleTimeout).ToChrono()),
      handOff_(options.HandOff) {}

WorkerPool::~WorkerPool() { Shutdown(); }

error WorkerPool::Submit(Work work) {
  if (finishedCount_.load(std::memory_order_relaxed) > 0) JoinFinished();
  Worker* idle = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return ErrWorkerPoolStopped();
    if (!ready_.empty()) {
      idle = ready_.back();
      ready_.pop_back();
    } else if (maxThreads_ != 0 && threads_ >= maxThreads_) {
      return ErrWorkerPoolBusy();
    } else {
      ++threads_;  // a reservation, undone when the thread does not start
    }
  }
  std::optional<HandOver> handOver;
  if (handOff_) handOver.emplace();
  HandOver* wait = handOver ? &*handOver : nullptr;
  if (idle != nullptr) {
    idle->Give(std::move(work), wait);
  } else {
    auto fresh = std::make_unique<Worker>();
    fresh->Give(std::move(work), wait);
    if (error err = StartThread(fresh.get())) {
      std::lock_guard lock(mu_);
      if (--threads_ == 0) noThreads_.notify_all();
      return err;
    }
    fresh.release();  // the thread owns it now
  }
  if (wait != nullptr) wait->Wait();
  return nullptr;
}

error WorkerPool::StartThread(Worker* w) {
  // The list node exists before the thread does, so nothing can fail
  // between the two; the thread's last step takes threadsMu_, so it cannot
  // end before `self` is set.
  std::list<std::jthread> node(1);
  std::lock_guard lock(threadsMu_);
  try {
    node.front() = std::jthread([this, w] { Run(w); });
  } catch (const std::system_error& e) {
    return NewError("cannot start a thread: " + e.code().message());
  }
  w->self = node.begin();
  running_.splice(running_.end(), node);
  return nullptr;
}

void WorkerPool::Run(Worker* w) {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(w->mu);
      if (!w->has) {
        // Idle: in ready_ until work comes or the idle time is over.
        if (!w->cv.wait_for(lock, idleTimeout_, [&] { return w->has; })) {
          lock.unlock();
          bool expired = false;
          {
            std::lock_guard pool(mu_);
            auto it = std::find(ready_.begin(), ready_.end(), w);
            if (it != ready_.end()) {
              ready_.erase(it);
              expired = true;
            }
          }
          if (expired) break;
          // Taken out of ready_ just now: its work is on the way.
          lock.lock();
          w->cv.wait(lock, [&] { return w->has; });
        }
      }
      w->has = false;
      work = std::move(w->work);
      w->work = nullptr;
      if (w->handOver != nullptr) std::exchange(w->handOver, nullptr)->Signal();
    }
    if (!work) break;  // stopped
    work();
    work = nullptr;  // let go of what the work holds before going idle
    std::lock_guard pool(mu_);
    if (stopping_) break;
    ready_.push_back(w);
  }
  End(w);
}

void WorkerPool::End(Worker* w) {
  {
    std::lock_guard lock(mu_);
    if (--threads_ == 0) noThreads_.notify_all();
  }
  {
    std::lock_guard lock(threadsMu_);
    finished_.push_back(std::move(*w->self));
    running_.erase(w->self);
    finishedCount_.fetch_add(1, std::memory_order_relaxed);
    if (running_.empty()) ended_.notify_all();
  }
  w->AwaitGivers();
  delete w;
}

void WorkerPool::JoinFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(threadsMu_);
    done.swap(finished_);
    finishedCount_.store(0, std::memory_order_relaxed);
  }
  // `done` joins them as it goes: each has passed its last step.
}

void WorkerPool::Stop() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    idle.swap(ready_);
  }
  stop_.request_stop();
  // Idle workers wait on their slots: they end at once.
  for (Worker* w : idle) w->Give(nullptr, nullptr);
}

void WorkerPool::Shutdown() {
  Stop();
  {
    std::unique_lock lock(mu_);
    noThreads_.wait(lock, [&] { return threads_ == 0; });
  }
  std::vector<std::jthread> done;
  {
    std::unique_lock lock(threadsMu_);
    ended_.wait(lock, [&] { return running_.empty(); });
    done.swap(finished_);
    finishedCount_.store(0, std::memory_order_relaxed);
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t WorkerPool::Idle() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

}  // namespace framework::core::lang

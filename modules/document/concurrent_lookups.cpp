#include "modules/document/concurrent_lookups.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace modules::document {

namespace {

// One function handed to the pool: taken exactly once, by a worker or back
// by the caller.
struct job {
  const std::function<void()>* fn = nullptr;
  std::atomic<int> state{0};  // 0 waiting, 1 taken, 2 done
  std::exception_ptr err;

  bool take() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 1);
  }
  void run() {
    try {
      (*fn)();
    } catch (...) {
      err = std::current_exception();
    }
    state.store(2);
    state.notify_all();
  }
};

// The lookups' workers. The threads start with the first call and are
// stopped and joined when the process ends.
class workers {
 public:
  static constexpr int kThreads = 8;

  void Post(std::shared_ptr<job> j) {
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) {
        for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this](std::stop_token st) { loop(st); });
      }
      queue_.push_back(std::move(j));
    }
    cv_.notify_one();
  }

  ~workers() {
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
    threads_.clear();  // joins
  }

 private:
  void loop(std::stop_token st) {
    for (;;) {
      std::shared_ptr<job> j;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [this] { return !queue_.empty(); })) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      // Taken back by its caller meanwhile: nothing left to do.
      if (j->take()) j->run();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<job>> queue_;
  std::vector<std::jthread> threads_;  // last: joined before the queue goes
};

workers& pool() {
  static workers w;
  return w;
}

}  // namespace

void RunConcurrently(std::initializer_list<std::function<void()>> fns) {
  if (fns.size() == 0) return;
  const std::function<void()>* first = fns.begin();
  std::vector<std::shared_ptr<job>> posted;
  posted.reserve(fns.size() - 1);
  for (const std::function<void()>* fn = first + 1; fn != fns.end(); ++fn) {
    auto j = std::make_shared<job>();
    j->fn = fn;
    pool().Post(j);
    posted.push_back(std::move(j));
  }
  std::exception_ptr err;
  try {
    (*first)();
  } catch (...) {
    err = std::current_exception();
  }
  for (auto& j : posted) {
    if (j->take()) {
      j->run();
    } else {
      for (int s = j->state.load(); s != 2; s = j->state.load()) j->state.wait(s);
    }
    if (!err && j->err) err = j->err;
  }
  if (err) std::rethrow_exception(err);
}

}  // namespace modules::document

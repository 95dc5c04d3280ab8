#include "modules/document/concurrent_lookups.h"

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include "framework/core/lang/worker_pool.h"

namespace modules::document {

namespace lang = framework::core::lang;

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

// The lookups' workers, started as work comes and ended when idle. Every
// search posts up to three lookups and each worker only waits on the engine,
// so the cap is far above the searches a server runs at once: a full pool
// puts a search's lookups back in sequence. It also counts a worker as busy
// from the moment its function returns until it is idle again, so with a cap
// near the number of lookups in flight, a caller that comes right after
// others finished can find the pool full with every thread about to be idle.
constexpr size_t kMostWorkers = 256;

lang::WorkerPool& pool() {
  static lang::WorkerPool p(lang::WorkerPoolOptions{.MaxThreads = kMostWorkers});
  return p;
}

}  // namespace

void RunConcurrently(std::initializer_list<std::function<void()>> fns) {
  // Empty functions are lookups a search does not need: no worker is woken for them.
  std::vector<const std::function<void()>*> work;
  work.reserve(fns.size());
  for (const std::function<void()>& fn : fns) {
    if (fn) work.push_back(&fn);
  }
  if (work.empty()) return;
  std::vector<std::shared_ptr<job>> posted;
  posted.reserve(work.size() - 1);
  for (size_t i = 1; i < work.size(); i++) {
    auto j = std::make_shared<job>();
    j->fn = work[i];
    // A job the pool refuses (full, or stopping) is taken back below.
    (void)pool().Submit([j] {
      if (j->take()) j->run();
    });
    posted.push_back(std::move(j));
  }
  std::exception_ptr err;
  try {
    (*work.front())();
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

#include "framework/lib/briskhttp/stackless/func.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stop_token>
#include <thread>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/lang/worker_pool.h"

namespace framework::lib::briskhttp::stackless {

namespace {

constexpr size_t kQueuePlacesPerProcessor = 2048;

std::atomic<size_t> gRunningWorkers{0};

// One unit of work. A caller waits on its own unit until the worker has run
// it, so one unit per calling thread serves every stackless function.
struct funcWork {
  void* ctx = nullptr;
  std::exception_ptr panic;
  std::binary_semaphore done{0};
};

funcWork& threadWork() {
  thread_local funcWork w;
  return w;
}

// The queue and the workers of one stackless function. States are never
// freed: the function may be called until the process ends. The workers
// are loops on a pool of their own, made when they start and shut down when
// they stop.
class funcState {
 public:
  funcState(std::function<void(void*)> f, size_t workers, size_t capacity)
      : f_(std::move(f)), workerCount_(workers == 0 ? 1 : workers), ring_(capacity == 0 ? 1 : capacity) {}

  bool call(void* ctx) {
    funcWork& w = threadWork();
    w.ctx = ctx;
    {
      std::lock_guard lock(mu_);
      // No worker could start (no thread for any): nothing can run.
      if (!pool_ && !startLocked()) {
        w.ctx = nullptr;
        return false;
      }
      if (count_ == ring_.size()) {
        w.ctx = nullptr;
        return false;
      }
      ring_[(head_ + count_) % ring_.size()] = &w;
      ++count_;
    }
    cv_.notify_one();
    w.done.acquire();
    w.ctx = nullptr;
    if (w.panic) {
      std::exception_ptr p = std::move(w.panic);
      w.panic = nullptr;
      std::rethrow_exception(p);
    }
    return true;
  }

  void stop() {
    std::unique_ptr<lang::WorkerPool> pool;
    {
      std::lock_guard lock(mu_);
      pool = std::move(pool_);
    }
    // Its loops finish the queued work, then end; their threads are joined.
    if (pool) pool->Shutdown();
  }

 private:
  // Starts the workers; false when not one thread could start.
  bool startLocked() {
    auto pool = std::make_unique<lang::WorkerPool>(lang::WorkerPoolOptions{.MaxThreads = workerCount_});
    size_t started = 0;
    for (size_t i = 0; i < workerCount_; ++i) {
      if (pool->Submit([this, st = pool->StopToken()] { run(st); })) break;
      ++started;
    }
    if (started == 0) return false;
    pool_ = std::move(pool);
    return true;
  }

  // Takes units until its pool stops and the queue is drained.
  void run(std::stop_token stop) {
    gRunningWorkers.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      funcWork* w = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [&] { return count_ > 0; });
        if (count_ == 0) break;
        w = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --count_;
      }
      try {
        f_(w->ctx);
      } catch (...) {
        w->panic = std::current_exception();
      }
      w->done.release();
    }
    gRunningWorkers.fetch_sub(1, std::memory_order_relaxed);
  }

  const std::function<void(void*)> f_;
  const size_t workerCount_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<funcWork*> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::unique_ptr<lang::WorkerPool> pool_;  // while the workers run
};

std::mutex gStatesMu;
std::vector<funcState*>& states() {
  static auto* v = new std::vector<funcState*>();
  return *v;
}

Func makeFunc(std::function<void(void*)> f, size_t workers, size_t capacity) {
  if (!f) throw lang::Panic("BUG: f cannot be nil");
  auto* state = new funcState(std::move(f), workers, capacity);
  {
    std::lock_guard lock(gStatesMu);
    states().push_back(state);
  }
  return [state](void* ctx) { return state->call(ctx); };
}

}  // namespace

size_t ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Func NewFunc(std::function<void(void* ctx)> f) {
  const size_t procs = ProcessorCount();
  return makeFunc(std::move(f), procs, kQueuePlacesPerProcessor * procs);
}

void StopWorkers() {
  std::vector<funcState*> all;
  {
    std::lock_guard lock(gStatesMu);
    all = states();
  }
  for (funcState* s : all) s->stop();
}

const lang::error& ErrHighLoad() {
  static const lang::error& err = *new lang::error(lang::NewError("cannot compress data due to high load"));
  return err;
}

namespace internal {

Func NewFuncWithLimits(std::function<void(void* ctx)> f, size_t workers, size_t queueCapacity) {
  return makeFunc(std::move(f), workers, queueCapacity);
}

size_t RunningWorkersForTest() { return gRunningWorkers.load(std::memory_order_relaxed); }

}  // namespace internal

}  // namespace framework::lib::briskhttp::stackless

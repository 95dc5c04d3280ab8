/*
 * Runs submitted tasks on reusable workers. Submit takes an idle worker from workers_, spawns one
 * below the limit or waits on cond_, then sends the task to that worker's own queue. RunWorker
 * loops over the tasks it receives and goes back to workers_ through RevertWorker after each one.
 * A null task tells a worker to end: Purge sends it to workers idle too long, Release to those
 * idle at closing. lock_ guards workers_ and the waits, while the counters and the open or closed
 * state are atomics that are also read without it.
 */
#include "framework/core/pipeline/pool.h"

#include <unistd.h>

#include <ctime>
#include <limits>

#include "framework/core/lang/fd_write.h"

namespace framework::core::pipeline {

namespace {

constexpr size_t kMaxCachedWorkers = 1024;
constexpr size_t kMaxPanicStack = 4096;

class StderrLogger final : public Logger {
 public:
  using Logger::Printf;
  // The line is built before mu_ is taken, so the lock covers just the write and keeps lines from
  // different threads whole. localtime_r fills a local buffer, where localtime would share one
  // between threads.
  void Printf(std::string_view format, const lang::Value* args, size_t count) override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(prefix, n);
    line += lang::SprintfValues(format, args, count);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(mu_);
    lang::WriteAll(STDERR_FILENO, line);
  }

 private:
  std::mutex mu_;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Pool>> pools;
};
Registry& Tagged() {
  static Registry* r = new Registry();  // outlives every pool's users
  return *r;
}

}  // namespace

std::shared_ptr<Logger> DefaultPoolLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<StderrLogger>();
  return logger;
}

const lang::error& ErrPoolOverload() {
  static const lang::error err = lang::NewError("too many goroutines blocked on submit or Nonblocking is set");
  return err;
}

// options_ is declared first and threads_ last, so the expiry read for threads_ comes from the
// moved-in options_, not from the emptied parameter. StartPurge comes last because its thread uses
// workers_.
Pool::Pool(int32_t capacity, Options options)
    : options_(std::move(options)),
      capacity_(capacity),
      threads_({.MaxThreads = 0, .IdleTimeout = options_.ExpiryDuration}) {
  if (options_.PreAlloc) {
    workers_ = std::make_unique<internal::LoopQueue>(static_cast<size_t>(capacity));
  } else {
    workers_ = std::make_unique<internal::WorkerStack>();
  }
  StartPurge();
}

Pool::~Pool() {
  Release();
  // Running() reaching 0 is not enough to destroy the members: a worker lowers the count first and
  // then still uses cacheLock_, lock_ and cond_. Its thread must be finished before they go.
  threads_.Shutdown();
}

// Examples: 16 gives 16, while -1 (unlimited) and 2147483647 both give 10000.
int32_t Pool::Limit(int32_t capacity) {
  return capacity < 0 || capacity > kMaxPoolWorkers ? kMaxPoolWorkers : capacity;
}

int32_t Pool::Free() const {
  int32_t c = Cap();
  return c < 0 ? -1 : c - Running();
}

lang::error Pool::Submit(Task task) {
  if (IsClosed()) return lang::NewError("this pool has been closed");
  internal::WorkerPtr w = RetrieveWorker();
  if (!w) return ErrPoolOverload();
  w->task.Send(std::make_shared<Task>(std::move(task)));
  return nullptr;
}

lang::error Pool::SubmitSimpleTask(std::function<void()> fn) {
  Task t;
  t.Handler = [fn = std::move(fn)](Context*, const std::vector<lang::Value>&) { fn(); };
  return Submit(std::move(t));
}

// Call without lock_ held. The count goes up before the thread starts, so the worker's own
// decrement at its end can never come first; a refused thread takes it back.
internal::WorkerPtr Pool::Spawn() {
  internal::WorkerPtr w;
  {
    std::lock_guard lock(cacheLock_);
    if (!workerCache_.empty()) {
      w = std::move(workerCache_.back());
      workerCache_.pop_back();
    }
  }
  if (!w) w = std::make_shared<internal::PoolWorker>();
  running_.fetch_add(1);
  if (lang::error err = threads_.Submit([this, w] { RunWorker(w); })) {
    running_.fetch_sub(1);
    return nullptr;
  }
  return w;
}

// Checks and waits happen under lock_, so a return, Tune or Release that notifies under the same
// lock cannot slip in between a check and the wait.
internal::WorkerPtr Pool::RetrieveWorker() {
  std::unique_lock lock(lock_);
  if (internal::WorkerPtr w = workers_->detach()) return w;
  if (Running() < Limit(Cap())) {
    lock.unlock();
    return Spawn();
  }
  if (options_.Nonblocking) return nullptr;
  for (;;) {
    // A woken submitter that finds nothing comes back here with its own count already taken off,
    // all under lock_. With a limit of 1 it sees 0 and waits again rather than being refused.
    if (options_.MaxBlockingTasks != 0 && blockingNum_.load() >= options_.MaxBlockingTasks) return nullptr;
    blockingNum_.fetch_add(1);
    cond_.wait(lock);
    blockingNum_.fetch_sub(1);
    // A closed pool yields no worker: its workers end as they return.
    if (IsClosed()) return nullptr;
    // Purge wakes the waiters when no worker is left; with nobody to return, the submitter must
    // start one itself.
    if (Running() == 0) {
      lock.unlock();
      return Spawn();
    }
    if (internal::WorkerPtr w = workers_->detach()) return w;
    // Read again: a Tune upwards that woke us must let us spawn.
    if (Running() < Limit(Cap())) {
      lock.unlock();
      return Spawn();
    }
  }
}

void Pool::LogPanic(const lang::Panic& p) {
  if (options_.PanicHandler) {
    options_.PanicHandler(p);
    return;
  }
  std::string stack = p.Stack();
  if (stack.size() > kMaxPanicStack) stack.resize(kMaxPanicStack);
  const std::shared_ptr<Logger>& logger = options_.Logger ? options_.Logger : DefaultPoolLogger();
  logger->Printf("worker exits from a panic: %v\n", p.Recovered());
  logger->Printf("worker exits from panic: %s\n", stack);
}

// A worker's whole life on its thread. A panic leaves the loop as an ordinary end does, so the
// steps after RunGuarded run in both cases and the capacity is given back.
void Pool::RunWorker(const internal::WorkerPtr& w) {
  lang::RunGuarded(
      [&] {
        for (;;) {
          std::optional<std::shared_ptr<Task>> t = w->task.Receive();
          if (!t || !*t) return;
          (*t)->Handler((*t)->Context.get(), (*t)->Params);
          // Drops the task and what its handler holds before the worker turns idle; otherwise they
          // could stay alive until the next task.
          t.reset();
          if (!RevertWorker(w)) return;
        }
      },
      [&](const lang::Panic& p) { LogPanic(p); });
  running_.fetch_sub(1);
  {
    std::lock_guard lock(cacheLock_);
    if (workerCache_.size() < kMaxCachedWorkers) workerCache_.push_back(w);
  }
  // Notifying under lock_ comes after the count is lowered, so a waiter either reads the new count
  // or is already waiting and gets the wake-up.
  std::lock_guard lock(lock_);
  cond_.notify_one();
}

bool Pool::RevertWorker(const internal::WorkerPtr& w) {
  const int32_t capacity = Cap();
  // After a Tune from 3 to 1 with three busy workers, the first to return sees 3 > 1 and ends.
  if ((capacity > 0 && Running() > capacity) || IsClosed()) {
    std::lock_guard lock(lock_);
    cond_.notify_all();
    return false;
  }
  w->recycleTime = std::chrono::steady_clock::now();
  std::lock_guard lock(lock_);
  // Release sets the state before it empties workers_ under lock_. Without this second look, a
  // worker that passed the first check could be inserted after that and wait for a task with
  // nobody to send it the null one.
  if (IsClosed()) return false;
  if (workers_->insert(w)) return false;
  cond_.notify_one();
  return true;
}

// Ticks at fixed multiples of the period, so a worker ends after one to about two periods of
// idling. With 1 s, one idle since 0.1 s has waited 0.9 s at the first tick and is taken at the
// second.
void Pool::Purge(std::stop_token stop) {
  const auto period = options_.ExpiryDuration.ToChrono();
  std::mutex mu;
  std::condition_variable_any tick;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is always false, so the wait ends by timeout or by a stop request, and
      // Release need not sit out the period.
      tick.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
    next += period;
    if (IsClosed()) return;
    std::vector<internal::WorkerPtr> expired;
    {
      std::lock_guard lock(lock_);
      expired = workers_->retrieveExpiry(options_.ExpiryDuration, std::chrono::steady_clock::now());
    }
    for (auto& w : expired) w->task.Send(nullptr);
    expired.clear();
    if (Running() == 0) {
      std::lock_guard lock(lock_);
      cond_.notify_all();
    }
  }
}

void Pool::StartPurge() {
  std::lock_guard lock(purgeLock_);
  purge_ = std::jthread([this](std::stop_token stop) { Purge(std::move(stop)); });
}

void Pool::Tune(int size) {
  const int32_t capacity = Cap();
  if (capacity == -1 || size <= 0 || size == capacity || options_.PreAlloc) return;
  capacity_.store(size);
  // The capacity is stored before the lock is taken: a submitter that read the old value is
  // waiting by the time the notify comes. One extra place wakes one submitter, several wake all.
  std::lock_guard lock(lock_);
  if (size == capacity + 1) {
    cond_.notify_one();
  } else if (size > capacity) {
    cond_.notify_all();
  }
}

void Pool::Release() {
  int32_t open = kOpen;
  // The exchange lets one caller do the closing; later calls return at once.
  if (!state_.compare_exchange_strong(open, kClosed)) return;
  std::jthread purge;
  {
    std::lock_guard lock(purgeLock_);
    // The thread is moved out so that the join runs without purgeLock_. It also comes before lock_
    // is taken, since Purge needs lock_ to finish its round.
    purge = std::move(purge_);
  }
  if (purge.joinable()) {
    purge.request_stop();
    purge.join();
  }
  std::lock_guard lock(lock_);
  for (auto& w : workers_->reset()) w->task.Send(nullptr);
  cond_.notify_all();
}

// Polls every 10 ms and looks at the count before the deadline, so a pool that drains in time
// succeeds. After a timeout the pool stays closed and its busy workers go on to finish.
lang::error Pool::ReleaseTimeout(lang::Duration timeout) {
  if (IsClosed()) return lang::NewError("pool is already closed");
  Release();
  const auto deadline = std::chrono::steady_clock::now() + timeout.ToChrono();
  for (;;) {
    if (Running() == 0) return nullptr;
    if (std::chrono::steady_clock::now() >= deadline) return lang::NewError("operation timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Pool::Shutdown() {
  Release();
  threads_.Shutdown();
}

void Pool::Reboot() {
  int32_t closed = kClosed;
  if (state_.compare_exchange_strong(closed, kOpen)) StartPurge();
}

// Options apply in order, so a later one overrides an earlier one. The checks follow, and a size
// of 0 or less is stored as -1. The constructor is private, which rules out make_shared.
lang::Result<std::shared_ptr<Pool>> NewPool(int size, const std::vector<Option>& options) {
  Options opts;
  for (const auto& option : options) {
    if (option) option(opts);
  }
  if (opts.ExpiryDuration.Nanoseconds() < 0) return lang::Fail(lang::NewError("invalid expiry for pool"));
  if (opts.ExpiryDuration.Nanoseconds() == 0) opts.ExpiryDuration = lang::Duration::Seconds(1);
  if (!opts.Logger) opts.Logger = DefaultPoolLogger();
  if (opts.PreAlloc && size <= 0) {
    return lang::Fail(lang::NewError("can not set up a negative capacity under PreAlloc mode"));
  }
  const int32_t capacity = size > 0 ? size : -1;
  return std::shared_ptr<Pool>(new Pool(capacity, std::move(opts)));
}

lang::Result<std::shared_ptr<Pool>> NewPoolWithTag(const std::string& tag, int size,
                                                   const std::vector<Option>& options) {
  auto pool = NewPool(size, options);
  if (!pool) return pool;
  Registry& r = Tagged();
  std::lock_guard lock(r.mu);
  r.pools[tag] = *pool;
  return pool;
}

Pool& DefaultPool() {
  // The result is dereferenced unchecked: without options there is no negative expiry and no
  // PreAlloc, the two cases NewPool refuses.
  static const std::shared_ptr<Pool> pool = *NewPool(std::numeric_limits<int32_t>::max());
  return *pool;
}

void Release() { DefaultPool().Release(); }

std::map<std::string, std::map<std::string, int32_t>> GetPoolStats() {
  std::map<std::string, std::map<std::string, int32_t>> stats;
  Registry& r = Tagged();
  std::lock_guard lock(r.mu);
  for (const auto& [tag, pool] : r.pools) {
    if (!pool) continue;
    // The three numbers are read one after another while the pool runs, so they need not belong to
    // the same instant.
    stats[tag] = {{"running", pool->Running()}, {"capacity", pool->Cap()}, {"blocking", pool->Blocking()}};
  }
  return stats;
}

void SpinLock::Lock() {
  int backoff = 1;
  for (;;) {
    // Reset on each turn, because a failed exchange writes the current value into `free`, and the
    // next attempt would then compare against 1.
    uint32_t free = 0;
    if (word_.compare_exchange_weak(free, 1, std::memory_order_acquire)) return;
    for (int i = 0; i < backoff; ++i) std::this_thread::yield();
    if (backoff < 16) backoff <<= 1;
  }
}

void SpinLock::Unlock() { word_.store(0, std::memory_order_release); }

std::unique_ptr<SpinLock> NewSpinLock() { return std::make_unique<SpinLock>(); }

}  // namespace framework::core::pipeline

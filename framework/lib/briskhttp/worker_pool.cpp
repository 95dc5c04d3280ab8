#include "framework/lib/briskhttp/worker_pool.h"

#include <algorithm>
#include <chrono>

#include "framework/core/lang/panic.h"

namespace framework::lib::briskhttp {

namespace internal {

void threadGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
    running_.emplace_back();
    auto it = std::prev(running_.end());
    // The thread's last step takes mu_, so it cannot run before *it is set.
    *it = std::thread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard l(mu_);
      finished_.push_back(std::move(*it));
      running_.erase(it);
      cv_.notify_all();
    });
  }
  for (auto& t : done) t.join();
}

void threadGroup::Wait() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_.empty(); });
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

}  // namespace internal

namespace {

// A hand-over waits for the worker on a single processor; elsewhere the
// accept loop leaves the connection in the queue and goes on.
size_t workerChanCap() {
  static const size_t cap = std::thread::hardware_concurrency() > 1 ? 1 : 0;
  return cap;
}

}  // namespace

workerChan::workerChan() : ch(workerChanCap()) {}

workerPool::~workerPool() {
  bool running;
  {
    std::lock_guard lock(lock_);
    running = started_ && !stopped_;
  }
  if (running) Stop();
  Wait();
}

lang::Duration workerPool::idleDuration() const {
  if (MaxIdleWorkerDuration.Nanoseconds() <= 0) return lang::Duration::Seconds(10);
  return MaxIdleWorkerDuration;
}

void workerPool::Start() {
  {
    std::lock_guard lock(lock_);
    if (started_) throw lang::Panic("BUG: workerPool already started");
    started_ = true;
    stopped_ = false;
  }
  cleaner_ = std::thread([this] {
    const auto idle = std::chrono::nanoseconds(idleDuration().Nanoseconds());
    for (;;) {
      clean();
      std::unique_lock lock(lock_);
      if (stopCv_.wait_for(lock, idle, [&] { return stopped_; })) return;
    }
  });
}

void workerPool::Stop() {
  {
    std::lock_guard lock(lock_);
    if (!started_ || stopped_) throw lang::Panic("BUG: workerPool wasn't started");
    stopped_ = true;
    stopCv_.notify_all();
    // Idle workers wait on their queues, so these sends complete at once.
    for (workerChan* ch : ready_) ch->ch.Send(workerChan::item{});
    ready_.clear();
    mustStop_ = true;
  }
  if (cleaner_.joinable()) cleaner_.join();
}

void workerPool::Wait() {
  if (cleaner_.joinable()) cleaner_.join();
  workers_.Wait();
}

int workerPool::workersCountForTest() {
  std::lock_guard lock(lock_);
  return workersCount_;
}

void workerPool::clean() {
  const lang::Time criticalTime =
      std::chrono::system_clock::now() - std::chrono::nanoseconds(idleDuration().Nanoseconds());
  {
    std::lock_guard lock(lock_);
    // ready_ is ordered by lastUseTime: find the first worker that is still
    // young; all before it are too old.
    auto young = std::partition_point(ready_.begin(), ready_.end(),
                                      [&](const workerChan* ch) { return ch->lastUseTime < criticalTime; });
    if (young == ready_.begin()) return;
    scratch_.assign(ready_.begin(), young);
    ready_.erase(ready_.begin(), young);
  }
  for (workerChan*& ch : scratch_) {
    ch->ch.Send(workerChan::item{});
    ch = nullptr;
  }
  scratch_.clear();
}

bool workerPool::Serve(ConnPtr c) { return handOver(workerChan::item{std::move(c), nullptr}); }

bool workerPool::ServeResume(void* resume) { return handOver(workerChan::item{nullptr, resume}); }

bool workerPool::handOver(workerChan::item it) {
  workerChan* ch = nullptr;
  bool create = false;
  {
    std::lock_guard lock(lock_);
    if (!ready_.empty()) {
      ch = ready_.back();
      ready_.pop_back();
    } else if (workersCount_ < MaxWorkersCount) {
      ++workersCount_;
      create = true;
    }
  }
  if (ch == nullptr) {
    if (!create) return false;
    ch = workerChanPool_.Get();
    workers_.Go([this, ch] {
      workerFunc(ch);
      workerChanPool_.Put(ch);
    });
  }
  ch->ch.Send(std::move(it));
  return true;
}

void workerPool::workerFunc(workerChan* ch) {
  for (;;) {
    std::optional<workerChan::item> it = ch->ch.Receive();
    if (!it || (it->conn == nullptr && it->resume == nullptr)) break;
    for (;;) {
      ConnPtr conn;
      lang::error err;
      if (it->resume != nullptr) {
        err = ResumeFunc(it->resume, conn);
      } else {
        conn = std::move(it->conn);
        err = WorkerFunc(conn);
      }
      if (err == errHijacked()) {
        if (connState) connState(conn.get(), ConnHijacked);
      } else if (err != errParked()) {
        conn->Close();
        if (connState) connState(conn.get(), ConnClosed);
      }
      conn.reset();
      // Go on with a parked connection whose request is there, if any.
      void* next = NextReady ? NextReady() : nullptr;
      if (next == nullptr) break;
      it = workerChan::item{nullptr, next};
    }
    if (!release(ch)) break;
  }
  std::lock_guard lock(lock_);
  --workersCount_;
}

bool workerPool::release(workerChan* ch) {
  ch->lastUseTime = std::chrono::system_clock::now();
  std::lock_guard lock(lock_);
  if (mustStop_) return false;
  ready_.push_back(ch);
  return true;
}

}  // namespace framework::lib::briskhttp

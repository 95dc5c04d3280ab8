#include "framework/lib/briskhttp/server_park.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/core/lang/clock.h"
#include "framework/lib/briskhttp/stackless/func.h"

namespace framework::lib::briskhttp {

namespace {

// Ready connections taken by one look at the set: the first is served by
// the worker that looked, the others by the next workers that ask.
constexpr int kHarvestBatch = 16;
// How often the poller looks while workers are about: connections they
// queued or left in the set are handed to the pool when nobody looked at
// them for that long (every worker is busy in a handler).
constexpr auto kBusyLook = std::chrono::milliseconds(2);
constexpr int kIdleWaitMs = 50;

}  // namespace

connParker::connParker(workerPool& wp)
    : wp_(wp), epfd_(::epoll_create1(EPOLL_CLOEXEC)), cpus_(static_cast<int>(stackless::ProcessorCount())) {
  try {
    poller_ = std::jthread([this](std::stop_token stop) { poll(stop); });
  } catch (const std::system_error& e) {
    startErr_ = lang::NewError("cannot start a thread: " + e.code().message());
  }
}

connParker::~connParker() {
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();
  if (epfd_ >= 0) ::close(epfd_);
}

connParker::parkResult connParker::Park(uint64_t id, void* run, int fd, lang::Time deadline) {
  if (epfd_ < 0) return parkResult::kRefused;
  // Counted before stopping_ is read, as Drain sets stopping_ before it
  // reads the count (both sequentially consistent): either this call sees
  // the stop and refuses, or Drain sees the connection and waits for it.
  // Counted only after the check, a connection parked while Drain looked
  // would stay parked past the end of the pool that could resume it.
  held_.fetch_add(1);
  const parkResult res = park(id, run, fd, deadline);
  if (res != parkResult::kParked) held_.fetch_sub(1);
  return res;
}

connParker::parkResult connParker::park(uint64_t id, void* run, int fd, lang::Time deadline) {
  if (stopping_.load()) return parkResult::kRefused;
  // Parked under the shard's lock: whoever gets its event takes it under
  // the same lock, so it finds it, sees everything written to run before,
  // and cannot resume (and close the descriptor) while this call still
  // uses it.
  shard& sh = shardOf(id);
  std::lock_guard lock(sh.mu);
  auto [it, added] = sh.conns.try_emplace(id);
  entry& e = it->second;
  if (!added && e.missed) {
    e.missed = false;
    return parkResult::kReadAgain;
  }
  if (added) {
    // Edge-triggered, once for the connection's life: bytes that are
    // already there are reported at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      sh.conns.erase(it);
      return parkResult::kRefused;
    }
    e.fd = fd;
  }
  e.run = run;
  e.deadline = deadline;
  e.parked = true;
  return parkResult::kParked;
}

void connParker::Forget(uint64_t id) {
  shard& sh = shardOf(id);
  std::lock_guard lock(sh.mu);
  sh.conns.erase(id);
}

void* connParker::take(uint64_t id) {
  shard& sh = shardOf(id);
  std::lock_guard lock(sh.mu);
  auto it = sh.conns.find(id);
  if (it == sh.conns.end()) return nullptr;  // its serving ended
  entry& e = it->second;
  if (!e.parked) {
    e.missed = true;
    return nullptr;
  }
  e.parked = false;
  return std::exchange(e.run, nullptr);
}

void connParker::pushPending(void* run, bool front) {
  std::lock_guard lock(pendingMu_);
  if (front) {
    pending_.push_front(run);
  } else {
    pending_.push_back(run);
  }
  pendingCount_.store(pending_.size(), std::memory_order_release);
}

void* connParker::popPending() {
  if (pendingCount_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(pendingMu_);
  if (pending_.empty()) return nullptr;
  void* r = pending_.front();
  pending_.pop_front();
  pendingCount_.store(pending_.size(), std::memory_order_release);
  return r;
}

bool connParker::handOver(void* run) {
  if (!wp_.ServeResume(run)) return false;
  held_.fetch_sub(1);
  return true;
}

void connParker::handOverPending() {
  for (;;) {
    void* r = popPending();
    if (r == nullptr) return;
    if (!handOver(r)) {
      pushPending(r, true);
      return;
    }
  }
}

void* connParker::harvest(int timeoutMs) {
  std::array<epoll_event, kHarvestBatch> evs;
  const int n = ::epoll_wait(epfd_, evs.data(), kHarvestBatch, timeoutMs);
  void* first = nullptr;
  bool queued = false;
  for (int i = 0; i < n; ++i) {
    void* r = take(evs[i].data.u64);
    if (r == nullptr) continue;
    if (first == nullptr) {
      first = r;
    } else {
      pushPending(r);
      queued = true;
    }
  }
  if (first != nullptr) held_.fetch_sub(1);
  // More ready than this worker serves at once while processors are left
  // over: one more worker takes from the queue.
  if (queued && busy_.load() < cpus_) {
    if (void* r = popPending(); r != nullptr && !handOver(r)) pushPending(r, true);
  }
  return first;
}

void* connParker::NextReady() {
  looks_.fetch_add(1, std::memory_order_relaxed);
  if (void* r = popPending()) {
    held_.fetch_sub(1);
    return r;
  }
  if (epfd_ < 0) return nullptr;
  return harvest(0);
}

void* connParker::NextReadyOrWait(std::chrono::milliseconds wait) {
  if (void* r = NextReady()) return r;
  if (epfd_ < 0 || stopping_.load() || leader_.exchange(true)) return nullptr;
  void* got = harvest(static_cast<int>(wait.count()));
  leader_.store(false);
  return got;
}

void connParker::WorkerBusy(bool busy) { busy_.fetch_add(busy ? 1 : -1); }

void connParker::wakeDue() {
  // Those past their deadline go to a worker, which answers or ends them
  // (a half-sent request header gets its timeout answer); when stopping
  // every parked one is shut down, so that its worker reads the end of the
  // connection.
  const lang::Time now = lang::Now();
  const bool stopping = stopping_.load();
  std::vector<void*> due;
  for (shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    for (auto& [id, e] : sh.conns) {
      if (!e.parked) continue;
      if (stopping) {
        ::shutdown(e.fd, SHUT_RDWR);
      } else if (e.deadline != lang::Time{} && e.deadline <= now) {
        e.parked = false;
        due.push_back(std::exchange(e.run, nullptr));
      }
    }
  }
  for (void* r : due) {
    if (!handOver(r)) pushPending(r);
  }
}

void connParker::poll(std::stop_token stop) {
  std::array<epoll_event, 64> evs;
  auto lastScan = std::chrono::steady_clock::now();
  uint64_t seenLooks = looks_.load(std::memory_order_relaxed);
  while (!stop.stop_requested()) {
    int n = 0;
    if (epfd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
    } else if (busy_.load() == 0 && !leader_.exchange(true)) {
      // No worker is about: wait for ready connections here.
      n = ::epoll_wait(epfd_, evs.data(), static_cast<int>(evs.size()), kIdleWaitMs);
      leader_.store(false);
    } else {
      // Workers take ready connections themselves after each request;
      // when none looked for a while, they are all in handlers.
      std::this_thread::sleep_for(kBusyLook);
      const uint64_t looks = looks_.load(std::memory_order_relaxed);
      const bool looked = looks != seenLooks;
      seenLooks = looks;
      if (!looked && !leader_.load()) {
        n = ::epoll_wait(epfd_, evs.data(), static_cast<int>(evs.size()), 0);
        handOverPending();
      }
    }
    // As many workers as processors take them; the rest wait in the queue
    // for those workers (or for the next look when they are all held up).
    int handed = 0;
    for (int i = 0; i < n; ++i) {
      void* r = take(evs[i].data.u64);
      if (r == nullptr) continue;
      if (busy_.load() + handed < cpus_ && handOver(r)) {
        ++handed;
      } else {
        pushPending(r);
      }
    }
    if (busy_.load() == 0) handOverPending();  // nobody left to take them
    const auto t = std::chrono::steady_clock::now();
    if (t - lastScan < std::chrono::milliseconds(kIdleWaitMs) && !stopping_.load()) continue;
    lastScan = t;
    wakeDue();
  }
}

void connParker::Drain() {
  stopping_.store(true);
  // Counted, not looked for in the sets: a connection the poller has taken
  // but not yet handed over is in neither, and would be left to a pool that
  // no longer runs it.
  while (held_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace framework::lib::briskhttp

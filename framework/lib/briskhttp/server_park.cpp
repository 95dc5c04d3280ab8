#include "framework/lib/briskhttp/server_park.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <vector>

namespace framework::lib::briskhttp {

connParker::connParker(workerPool& wp) : wp_(wp), epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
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

connParker::shard& connParker::shardOf(void* run) {
  const auto p = reinterpret_cast<uintptr_t>(run);
  return shards_[((p >> 4) ^ (p >> 10)) % kShards];
}

bool connParker::Park(void* run, int fd, lang::Time deadline) {
  if (epfd_ < 0 || stopping_.load()) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = run;
  // Entered and armed under the shard's lock: whoever gets its event takes
  // it under the same lock, so it finds it, sees everything written to run
  // before, and cannot resume (and close the descriptor) while this call
  // still uses it. Sixteen shards keep the lock from being contended.
  shard& sh = shardOf(run);
  std::lock_guard lock(sh.mu);
  sh.runs[run] = parked{fd, deadline};
  held_.fetch_add(1);
  // A descriptor parked before is still in the set (disarmed): re-arm it.
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0 && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    sh.runs.erase(run);
    held_.fetch_sub(1);
    return false;
  }
  return true;
}

bool connParker::take(void* run) {
  shard& sh = shardOf(run);
  std::lock_guard lock(sh.mu);
  return sh.runs.erase(run) > 0;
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

void* connParker::NextReady() {
  if (void* r = popPending()) {
    held_.fetch_sub(1);
    return r;
  }
  if (epfd_ < 0) return nullptr;
  epoll_event ev{};
  for (;;) {
    const int n = ::epoll_wait(epfd_, &ev, 1, 0);
    if (n <= 0) return nullptr;
    if (take(ev.data.ptr)) {
      held_.fetch_sub(1);
      return ev.data.ptr;
    }
  }
}

void* connParker::NextReadyOrWait(std::chrono::milliseconds wait) {
  if (void* r = NextReady()) return r;
  if (epfd_ < 0 || stopping_.load() || leader_.exchange(true)) return nullptr;
  void* got = nullptr;
  epoll_event ev{};
  const int n = ::epoll_wait(epfd_, &ev, 1, static_cast<int>(wait.count()));
  if (n == 1 && take(ev.data.ptr)) {
    got = ev.data.ptr;
    held_.fetch_sub(1);
  }
  leader_.store(false);
  return got;
}

void connParker::poll(std::stop_token stop) {
  std::vector<epoll_event> evs(64);
  auto lastScan = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    const int n = epfd_ >= 0 ? ::epoll_wait(epfd_, evs.data(), static_cast<int>(evs.size()), 50) : 0;
    if (epfd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < n; ++i) {
      void* r = evs[i].data.ptr;
      if (!take(r)) continue;
      if (!handOver(r)) {
        std::lock_guard lock(pendingMu_);
        pending_.push_back(r);
        pendingCount_.store(pending_.size(), std::memory_order_release);
      }
    }
    // Ready connections no worker could take yet.
    for (;;) {
      void* r = popPending();
      if (r == nullptr) break;
      if (!handOver(r)) {
        std::lock_guard lock(pendingMu_);
        pending_.push_front(r);
        pendingCount_.store(pending_.size(), std::memory_order_release);
        break;
      }
    }
    const auto t = std::chrono::steady_clock::now();
    if (t - lastScan < std::chrono::milliseconds(50) && !stopping_.load()) continue;
    lastScan = t;
    const lang::Time now = std::chrono::system_clock::now();
    // Those past their deadline go to a worker, which answers or ends
    // them (a half-sent request header gets its timeout answer); when
    // stopping every parked one is shut down, so that its worker reads
    // the end of the connection.
    std::vector<void*> due;
    for (shard& sh : shards_) {
      std::lock_guard lock(sh.mu);
      for (auto it = sh.runs.begin(); it != sh.runs.end();) {
        const parked& p = it->second;
        if (stopping_.load()) {
          ::shutdown(p.fd, SHUT_RDWR);
        } else if (p.deadline != lang::Time{} && p.deadline <= now) {
          due.push_back(it->first);
          it = sh.runs.erase(it);
          continue;
        }
        ++it;
      }
    }
    for (void* r : due) {
      if (!handOver(r)) {
        std::lock_guard lock(pendingMu_);
        pending_.push_back(r);
        pendingCount_.store(pending_.size(), std::memory_order_release);
      }
    }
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

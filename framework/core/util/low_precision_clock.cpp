#include "framework/core/util/low_precision_clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "framework/core/lang/log.h"

namespace framework::core::util {
namespace {

constexpr auto kRefreshPeriod = std::chrono::milliseconds(500);

// Nanoseconds since the Unix epoch; 0 until the refresher has run once.
std::atomic<int64_t> low_precision_now{0};
std::atomic<bool> refresher_started{false};

struct Refresher {
  std::mutex mu;  // guards starting and stopping
  std::jthread thread;
};

Refresher& TheRefresher() {
  // Destroyed at exit, which stops and joins the thread.
  static Refresher r;
  return r;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Refresh(std::stop_token stop) {
  LOG_DEBUG("refresh low precision time in background");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    low_precision_now.store(NowNanos(), std::memory_order_relaxed);
    cv.wait_for(lock, stop, kRefreshPeriod, [] { return false; });
  }
}

}  // namespace

void SetupTimeNowRefresh() {
  if (refresher_started.load(std::memory_order_acquire)) return;
  Refresher& r = TheRefresher();
  std::lock_guard lock(r.mu);
  if (refresher_started.load(std::memory_order_relaxed)) return;
  r.thread = std::jthread(Refresh);
  refresher_started.store(true, std::memory_order_release);
}

void StopTimeNowRefresh() {
  Refresher& r = TheRefresher();
  std::lock_guard lock(r.mu);
  if (r.thread.joinable()) {
    r.thread.request_stop();
    r.thread.join();
  }
  low_precision_now.store(0, std::memory_order_relaxed);
  refresher_started.store(false, std::memory_order_release);
}

lang::Time GetLowPrecisionCurrentTime() {
  const int64_t ns = low_precision_now.load(std::memory_order_relaxed);
  if (ns > 0) return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::nanoseconds(ns)));
  SetupTimeNowRefresh();
  return std::chrono::system_clock::now();
}

lang::Duration Since(lang::Time t) { return lang::Duration(GetLowPrecisionCurrentTime() - t); }

}  // namespace framework::core::util

#include "framework/lib/briskhttp/server_date.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "framework/core/util/low_precision_clock.h"
#include "framework/lib/briskhttp/bytesconv.h"

namespace framework::lib::briskhttp {

namespace {

constexpr size_t kWords = 4;  // 32 bytes: a 29-byte date and its length

// The date lives in atomic words behind a sequence counter (odd while a
// refresh writes), so a reader never sees a half-written text and no
// operation is a data race.
struct SharedDate {
  std::atomic<uint64_t> seq{0};
  std::atomic<uint64_t> words[kWords]{};
  std::atomic<int64_t> second{INT64_MIN};
  std::mutex refresh;  // one refresher at a time
};

SharedDate& shared() {
  static SharedDate d;
  return d;
}

int64_t CoarseSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             core::util::GetLowPrecisionCurrentTime().time_since_epoch())
      .count();
}

void Publish(SharedDate& d, int64_t second) {
  std::string text;
  text.reserve(32);
  AppendHTTPDate(text, lang::Time(std::chrono::seconds(second)));
  uint64_t words[kWords] = {};
  const size_t n = std::min<size_t>(text.size(), sizeof(words) - 1);
  std::memcpy(words, text.data(), n);
  reinterpret_cast<unsigned char*>(words)[sizeof(words) - 1] = static_cast<unsigned char>(n);
  d.seq.fetch_add(1, std::memory_order_acq_rel);  // odd: writing
  for (size_t i = 0; i < kWords; ++i) d.words[i].store(words[i], std::memory_order_relaxed);
  d.seq.fetch_add(1, std::memory_order_release);  // even: stable
  d.second.store(second, std::memory_order_release);
}

void RefreshIfStale(SharedDate& d) {
  const int64_t now = CoarseSecond();
  if (d.second.load(std::memory_order_acquire) == now) return;
  std::unique_lock<std::mutex> lock(d.refresh, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread refreshes right now; a first-ever caller waits for it.
    if (d.second.load(std::memory_order_acquire) != INT64_MIN) return;
    lock.lock();
  }
  if (d.second.load(std::memory_order_acquire) != now) Publish(d, now);
}

}  // namespace

void refreshServerDate() {
  SharedDate& d = shared();
  std::lock_guard<std::mutex> lock(d.refresh);
  Publish(d, CoarseSecond());
}

std::string& appendServerDate(std::string& dst) {
  SharedDate& d = shared();
  RefreshIfStale(d);
  uint64_t words[kWords];
  for (;;) {
    const uint64_t s1 = d.seq.load(std::memory_order_acquire);
    if (s1 & 1) continue;
    for (size_t i = 0; i < kWords; ++i) words[i] = d.words[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (d.seq.load(std::memory_order_relaxed) == s1) break;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(words);
  dst.append(reinterpret_cast<const char*>(bytes), bytes[sizeof(words) - 1]);
  return dst;
}

}  // namespace framework::lib::briskhttp

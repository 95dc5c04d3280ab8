/*
 * Decides whether the data directory may still be written to and keeps the answer in one
 * process-wide atomic flag. checkCapacity settles the check rate, asks the limiter and then runs
 * Measure under a panic guard; Measure compares the sizes with the thresholds and sets or clears
 * the flag, which IsDiskFull reads without a lock.
 */
#include "framework/modules/queue/disk_queue/capacity.h"

#include <atomic>
#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/rate/rate.h"
#include "framework/core/util/byte_size.h"
#include "framework/core/util/strings.h"
#include "framework/lib/status/status.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {

namespace errors = framework::core::errors;
namespace rate = framework::core::rate;
namespace status = framework::lib::status;
namespace util = framework::core::util;

namespace {

// A function-local static is initialised on first use, so the flag is ready even for code that
// runs during static initialisation.
std::atomic<bool>& DiskFull() {
  static std::atomic<bool> full{false};
  return full;
}

// Guards check_capacity_retry_delay_in_ms, which the check writes back.
std::mutex& RetryDelayMutex() {
  static std::mutex mu;
  return mu;
}

// Tests the thresholds in order of severity and clears the flag only after both hard limits have
// passed. A directory that can't be sized raises a panic, which checkCapacity catches, instead of
// an error that would look like a full disk.
lang::error Measure(const DiskQueueConfig& cfg) {
  const std::string dir = GetDataDir();
  auto total = status::DirSize(dir);
  if (!total) throw lang::Panic(total.error());
  const uint64_t free = status::DiskPartitionUsage(dir).Free;
  // A threshold of 0 switches its test off, here and below. The limit itself counts as full: with
  // 1000 allowed, 1000 used bytes set the flag.
  if (cfg.MaxUsedBytes > 0 && *total >= cfg.MaxUsedBytes) {
    DiskFull().store(true);
    return errors::Errorf("disk usage [%v] > threshold [%v]", util::ByteSize(*total), util::ByteSize(cfg.MaxUsedBytes));
  }
  if (cfg.ReservedFreeBytes > 0 && free <= cfg.ReservedFreeBytes) {
    DiskFull().store(true);
    return errors::Errorf("disk free space [%v] < threshold [%v]", util::ByteSize(free),
                          util::ByteSize(cfg.ReservedFreeBytes));
  }
  // The limiter is asked last, so its allowance is spent only when there is something to warn
  // about.
  if (cfg.WarningFreeBytes > 0 && free <= cfg.WarningFreeBytes &&
      rate::GetRateLimiterPerSecond("queue", "disk_full_warning", 1)->Allow()) {
    LOG_WARNF("disk free space [%v] < threshold [%v]", util::ByteSize(free), util::ByteSize(cfg.WarningFreeBytes));
  }
  DiskFull().store(false);
  return nullptr;
}

}  // namespace

// A null answer means that no limit was found exceeded, which includes a check that was skipped or
// failed; callers that need the current state read IsDiskFull.
lang::error checkCapacity(DiskQueueConfig& cfg) {
  int per_second;
  {
    std::lock_guard lock(RetryDelayMutex());
    if (cfg.CheckDiskCapacityRetryDelayInMs < 1) {
      cfg.CheckDiskCapacityRetryDelayInMs = 10000;
    } else if (cfg.CheckDiskCapacityRetryDelayInMs < 1000) {
      LOG_WARNF("disk_queue capacity checking maybe too frequently: %v", cfg.CheckDiskCapacityRetryDelayInMs);
    }
    // Copied under the lock so that the limiter call below needs neither the lock nor the shared
    // field.
    per_second = cfg.CheckDiskCapacityRetryDelayInMs;
  }
  if (!rate::GetRateLimiter("disk_queue", "check_capacity", per_second, per_second * 2, lang::Duration::Seconds(1))
           ->Allow()) {
    return nullptr;
  }
  if (cfg.MaxUsedBytes == 0 && cfg.WarningFreeBytes == 0 && cfg.ReservedFreeBytes == 0) return nullptr;

  lang::error result;
  // If Measure panics, result keeps its initial null and the flag its former value. A path that is
  // missing is logged only as a warning, other failures as errors.
  lang::RunGuarded([&] { result = Measure(cfg); },
                   [](const lang::Panic& p) {
                     if (util::ContainStr(p.Text(), "no such file or directory")) {
                       LOG_WARNF("error during checking disk capacity [%v]", p.Text());
                     } else {
                       LOG_ERRORF("error during checking disk capacity [%v]", p.Text());
                     }
                   });
  return result;
}

bool IsDiskFull() { return DiskFull().load(); }

namespace internal {
void SetDiskFullForTest(bool full) { DiskFull().store(full); }
}  // namespace internal

}  // namespace framework::modules::queue::disk_queue

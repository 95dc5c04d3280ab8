/*
 * Collects log records in a list guarded by one mutex: Install makes the capture the process's
 * sink, Write appends, and the queries flush the logger and then scan.
 */
#include "framework/core/util/testing/log_capture.h"

#include <algorithm>

namespace framework::core::util::testing {

namespace log = framework::core::lang::log;

std::shared_ptr<LogCapture> LogCapture::Install() {
  auto sink = std::make_shared<LogCapture>();
  log::SetSink(sink);
  return sink;
}

void LogCapture::Write(const log::Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}

bool LogCapture::Contains(log::Level level, std::string_view message) {
  // Flush comes before the lock: records delivered through Write during it need mu_, which is not
  // recursive.
  log::Flush();
  std::lock_guard lock(mu_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const log::Record& r) { return r.level == level && r.message == message; });
}

bool LogCapture::HasPrefix(log::Level level, std::string_view prefix) {
  log::Flush();
  std::lock_guard lock(mu_);
  return std::any_of(records_.begin(), records_.end(), [&](const log::Record& r) {
    return r.level == level && std::string_view(r.message).starts_with(prefix);
  });
}

}  // namespace framework::core::util::testing

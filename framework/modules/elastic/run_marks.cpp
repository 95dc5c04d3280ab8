/*
 * Decides from the age of a job's start mark whether its next run goes ahead. Marks are read and
 * written under one mutex and handed out by value, so the rules work on a copy without holding the
 * lock. A rule turns the copy and the interval into a decision, and ApplyOverrun logs its warning
 * and returns the answer.
 */
#include "framework/modules/elastic/run_marks.h"

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

namespace framework::modules::elastic {

namespace {

constexpr lang::Duration kTolerance = lang::Duration::Seconds(3);
constexpr lang::Duration kFallbackInterval = lang::Duration::Seconds(10);

lang::Duration Elapsed(lang::Time mark) {
  return lang::Duration::Nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(lang::Now() - mark).count());
}

}  // namespace

std::optional<lang::Time> RunMarks::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = marks_.find(key);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

void RunMarks::Set(const std::string& key, lang::Time start) {
  std::lock_guard lock(mu_);
  marks_[key] = start;
}

void RunMarks::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  marks_.erase(key);
}

void RunMarks::Clear() {
  std::lock_guard lock(mu_);
  marks_.clear();
}

Overrun TolerantRule(const std::optional<lang::Time>& mark, lang::Duration interval, const OverrunWarnings& w,
                     const std::string& name) {
  // Without a mark no run is under way, and the default decision is to run without a warning.
  if (!mark) return {};
  const lang::Duration elapsed = Elapsed(*mark);
  const int64_t e = elapsed.Nanoseconds(), i = interval.Nanoseconds();
  if (e > 2 * i) return {true, lang::Sprintf(w.waiting, name, elapsed)};
  // For an interval of 10 s, ages from 7 to 13 s run silently; 5 s or 15 s is skipped, and so is
  // exactly 20 s, because the test above needs more than double.
  if (e - i > kTolerance.Nanoseconds() || i - e > kTolerance.Nanoseconds()) {
    return {false, lang::Sprintf(w.skipping, name, elapsed)};
  }
  return {};
}

Overrun StrictRule(const std::optional<lang::Time>& mark, lang::Duration interval, const OverrunWarnings& w,
                   const std::string& name) {
  if (!mark) return {};
  const lang::Duration elapsed = Elapsed(*mark);
  // Unlike the tolerant rule, an existing mark always brings a warning: with 10 s, an age of 20 s
  // still skips and anything above it runs.
  if (elapsed.Nanoseconds() <= 2 * interval.Nanoseconds()) return {false, lang::Sprintf(w.skipping, name, elapsed)};
  return {true, lang::Sprintf(w.waiting, name, elapsed)};
}

bool ApplyOverrun(const Overrun& o) {
  if (!o.warning.empty()) LOG_WARN(o.warning);
  return o.run;
}

lang::Duration TaskInterval(const std::string& clusterInterval, const std::string& moduleInterval) {
  const std::string& text = clusterInterval.empty() ? moduleInterval : clusterInterval;
  lang::Result<lang::Duration> d = lang::Duration::Parse(text);
  return d ? *d : kFallbackInterval;
}

}  // namespace framework::modules::elastic

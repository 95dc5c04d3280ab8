/*
 * Tracks named progress counters in one process-wide state, with each public call taking the same
 * mutex. SetConfig must enable the feature first, because Register ignores calls while it is
 * disabled and Increment ignores unknown names.
 */
#include "framework/core/progress/progress.h"

#include <map>
#include <mutex>

namespace framework::core::progress {

namespace {
struct Bar {
  int64_t total = 0;
  int64_t recorded_total = 0;
  int64_t current = 0;
  bool finished = false;
};
struct State {
  std::mutex mu;
  ProgressBarConfig cfg;
  std::map<std::string, Bar> bars;
  bool pool_started = false;
};
State& S() {
  static State s;
  return s;
}
}  // namespace

void SetConfig(const ProgressBarConfig& cfg) {
  std::lock_guard lock(S().mu);
  S().cfg = cfg;
}

bool ShowProgress() {
  std::lock_guard lock(S().mu);
  return S().cfg.Enabled;
}

void Register(const std::string& name, int64_t total) {
  std::lock_guard lock(S().mu);
  if (!S().cfg.Enabled) return;
  // Registering a name again replaces its bar and starts it from zero.
  S().bars[name] = Bar{total, total, 0, false};
  S().pool_started = true;
}

void Increment(const std::string& name, int64_t n) {
  std::lock_guard lock(S().mu);
  auto it = S().bars.find(name);
  if (it == S().bars.end() || it->second.finished) return;
  it->second.current += n;
  // The count is not clamped: 8 of 10 plus 5 leaves 13 and finishes the bar, after which further
  // increments are ignored.
  if (it->second.current >= it->second.total) it->second.finished = true;
}

void Stop() {
  std::lock_guard lock(S().mu);
  if (!S().cfg.Enabled) return;
  for (auto& [_, bar] : S().bars) {
    if (!bar.finished && bar.recorded_total == bar.total) {
      bar.current = bar.total;
      bar.finished = true;
    }
  }
  S().pool_started = false;
  S().bars.clear();
}

size_t BarCount() {
  std::lock_guard lock(S().mu);
  return S().bars.size();
}

}  // namespace framework::core::progress

/*
 * Keeps the functions that stop background threads and, on shutdown, runs a copy of the list in
 * reverse without holding the lock, so a stop function may itself call OnShutdown.
 */
#include "framework/lib/briskhttp/runtime.h"

#include "framework/lib/briskhttp/stackless/func.h"

namespace framework::lib::briskhttp {

Runtime& Runtime::Get() {
  // Never deleted, so it stays usable while static objects are destroyed.
  static auto* r = new Runtime();
  return *r;
}

Runtime::Runtime() { stops_.push_back([] { stackless::StopWorkers(); }); }

void Runtime::OnShutdown(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  stops_.push_back(std::move(stop));
}

void Runtime::Shutdown() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    stops = stops_;
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

}  // namespace framework::lib::briskhttp

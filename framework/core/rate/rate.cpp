/*
 * Hands out shared limiters from one mutex-guarded map of maps, building a limiter the first time
 * its category and key are seen. Both public functions only supply a factory to GetOrCreate, which
 * looks up, creates and returns under the same lock. Entries are not erased here, so each new key
 * costs memory for good.
 */
#include "framework/core/rate/rate.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace framework::core::rate {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::unique_ptr<Limiter>, std::less<>>, std::less<>> limiters;
};

Registry& TheRegistry() {
  // Never destroyed: limiters handed out stay valid during static destruction.
  static Registry* registry = new Registry;
  return *registry;
}

// `make` runs only for a new key and with the registry lock held, so it must not call back into
// this registry.
template <class Make>
Limiter* GetOrCreate(std::string_view category, std::string_view key, Make make) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto cat = r.limiters.find(category);
  if (cat == r.limiters.end()) cat = r.limiters.emplace(std::string(category), decltype(cat->second){}).first;
  auto it = cat->second.find(key);
  if (it == cat->second.end()) it = cat->second.emplace(std::string(key), make()).first;
  return it->second.get();
}

}  // namespace

Limiter* GetRateLimiter(std::string_view category, std::string_view key, int max_count, int burst,
                        lang::Duration interval) {
  return GetOrCreate(category, key, [&] {
    // A count of 0 would divide by zero; such a limiter admits nothing.
    if (max_count == 0) return std::make_unique<Limiter>(0.0, 0);
    // Ten per minute: 60,000,000,000 ns / 10 gives one token every 6 s.
    const lang::Duration spacing(interval.Nanoseconds() / max_count);
    return std::make_unique<Limiter>(Limiter::Every(spacing), std::max(burst, max_count));
  });
}

Limiter* GetRateLimiterPerSecond(std::string_view category, std::string_view key, int per_second) {
  return GetOrCreate(category, key,
                     [&] { return std::make_unique<Limiter>(static_cast<double>(per_second), per_second); });
}

}  // namespace framework::core::rate

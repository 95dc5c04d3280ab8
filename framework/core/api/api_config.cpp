/*
 * Keeps the latest API section as an immutable shared copy that is swapped atomically, with its
 * TLS switch in a separate flag that readers check without touching the shared pointer.
 */
#include "framework/core/api/api_config.h"

#include <atomic>

#include "framework/core/config/system_config.h"

namespace framework::core::api {

namespace {

struct Published {
  std::shared_ptr<const config::APIConfig> cfg;
  std::atomic<bool> hsts{false};
};

Published& PublishedState() {
  static Published* p = new Published();  // read by request threads until the process ends
  return *p;
}

}  // namespace

void PublishAPIConfig(const config::APIConfig& cfg) {
  auto copy = std::make_shared<const config::APIConfig>(cfg);
  Published& p = PublishedState();
  std::atomic_store(&p.cfg, copy);
  // Stored second and on its own, so a reader may briefly see the new section with the old flag.
  p.hsts.store(copy->TLSConfig.TLSEnabled);
}

std::shared_ptr<const config::APIConfig> PublishedAPIConfig() { return std::atomic_load(&PublishedState().cfg); }

bool HSTSEnabled() { return PublishedState().hsts.load(std::memory_order_relaxed); }

}  // namespace framework::core::api

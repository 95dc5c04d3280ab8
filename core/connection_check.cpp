/*
 * Keeps a process-wide map from processor name to connection check, with one mutex around both
 * registering and finding.
 */
#include "core/connection_check.h"

#include <map>
#include <mutex>

namespace core {

namespace {

struct CheckRegistry {
  std::mutex mu;
  std::map<std::string, ConnectionCheck, std::less<>> checks;  // entries are never removed
};

CheckRegistry& Checks() {
  static CheckRegistry registry;
  return registry;
}

}  // namespace

void RegisterConnectionCheck(std::string processorName, ConnectionCheck check) {
  CheckRegistry& registry = Checks();
  std::lock_guard lock(registry.mu);
  registry.checks[std::move(processorName)] = std::move(check);
}

const ConnectionCheck* FindConnectionCheck(std::string_view processorName) {
  CheckRegistry& registry = Checks();
  std::lock_guard lock(registry.mu);
  auto it = registry.checks.find(processorName);
  // The pointer is used after the lock is gone; std::map nodes stay put, so adding other names
  // does not move it.
  return it == registry.checks.end() ? nullptr : &it->second;
}

}  // namespace core

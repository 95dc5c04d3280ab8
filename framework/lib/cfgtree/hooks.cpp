#include "framework/lib/cfgtree/hooks.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace framework::lib::cfgtree {

namespace {

struct hookRegistry {
  std::shared_mutex mu;
  std::unordered_map<const lang::TypeInfo*, typeHooks> byType;
};

hookRegistry& hookTable() {
  static hookRegistry* r = new hookRegistry();  // lives as long as the process
  return *r;
}

}  // namespace

const typeHooks* hooksOf(const lang::TypeInfo& type) {
  hookRegistry& r = hookTable();
  std::shared_lock lock(r.mu);
  auto it = r.byType.find(&type);
  // Entries are never removed and unordered_map keeps element addresses stable.
  return it == r.byType.end() ? nullptr : &it->second;
}

void registerHooks(const lang::TypeInfo& type, const typeHooks& hooks) {
  hookRegistry& r = hookTable();
  std::unique_lock lock(r.mu);
  auto [it, inserted] = r.byType.try_emplace(&type, hooks);
  // A registered entry stays unchanged: readers may hold its address.
  (void)it;
  (void)inserted;
}

}  // namespace framework::lib::cfgtree

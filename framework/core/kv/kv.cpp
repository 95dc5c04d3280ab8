/*
 * Holds the registered stores in one process-wide registry and passes facade calls on to the
 * active one. Register must run first, because Active throws while there is no store to forward
 * to.
 */
#include "framework/core/kv/kv.h"

#include <map>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::kv {

namespace {

struct Registry {
  std::map<std::string, KVStorePtr> stores;
  // Shares ownership with the entry in `stores`, so a call needs no lookup by name.
  KVStorePtr active;
};

Registry& registry() {
  // Built on the first call, so it exists even when a store registers during static
  // initialization.
  static Registry r;
  return r;
}

KVStore& Active() {
  const KVStorePtr& s = registry().active;
  if (!s) throw lang::Panic(lang::NewError("kv store handler is not registered"));
  return *s;
}

}  // namespace

void Register(const std::string& name, KVStorePtr store) {
  LOG_DEBUGF("register kv store with type [%s]", name);
  Registry& r = registry();
  // Checked before anything is changed, so a duplicate name leaves both the map and the active
  // store as they were.
  if (r.stores.contains(name)) {
    throw lang::Panic(lang::Errorf("KV handler with same name: %v already exists", name));
  }
  r.stores[name] = store;
  // The map took its copy on the line before; moving first would have stored a null pointer there.
  r.active = std::move(store);
  LOG_DEBUG("register kv store: ", name);
}

lang::Result<OptionalBytes> GetValue(std::string_view bucket, std::string_view key) {
  return Active().GetValue(bucket, key);
}
lang::Result<OptionalBytes> GetCompressedValue(std::string_view bucket, std::string_view key) {
  return Active().GetCompressedValue(bucket, key);
}
lang::error AddValue(std::string_view bucket, std::string_view key, std::string_view value) {
  return Active().AddValue(bucket, key, value);
}
lang::error AddValueCompress(std::string_view bucket, std::string_view key, std::string_view value) {
  return Active().AddValueCompress(bucket, key, value);
}
lang::Result<bool> ExistsKey(std::string_view bucket, std::string_view key) {
  return Active().ExistsKey(bucket, key);
}
lang::error DeleteKey(std::string_view bucket, std::string_view key) { return Active().DeleteKey(bucket, key); }
lang::Result<bool> CompareAndSwap(std::string_view bucket, std::string_view key, const OptionalBytes& expected,
                                  std::string_view value) {
  return Active().CompareAndSwap(bucket, key, expected, value);
}

namespace internal {
void ResetForTest() {
  registry().stores.clear();
  // Has to be dropped as well, since it alone would keep the last store alive and reachable.
  registry().active.reset();
}
}  // namespace internal

}  // namespace framework::core::kv

/*
 * Keeps both directions of the name table in one map: a registration writes type key to base name
 * and base name to type key, so a single find answers either question. Lookups share the lock and
 * fall back to the type's own name when its key has no entry, while a registration holds the lock
 * alone from its check to its second write.
 */
#include "framework/modules/elastic/orm/schema_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/dynamic_value.h"

namespace framework::modules::elastic::orm {

namespace {

namespace errors = ::framework::core::errors;
namespace util = ::framework::core::util;

struct Registry {
  std::shared_mutex mu;
  // The transparent comparator lets find take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> names;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // lives for the whole process, used until exit
  return *r;
}

util::TypeAndPackageName TypeOf(const lang::RecordInfo* record) {
  if (record == nullptr) return {};
  return util::GetTypeAndPackageName(*record, true);
}

}  // namespace

std::string typeKey(const lang::RecordInfo* record) {
  util::TypeAndPackageName t = TypeOf(record);
  return t.Package + "-" + t.Name;
}

std::string getIndexName(const lang::RecordInfo* record) {
  const std::string key = typeKey(record);
  Registry& r = TheRegistry();
  {
    std::shared_lock lock(r.mu);
    if (auto it = r.names.find(key); it != r.names.end()) return it->second;
  }
  return TypeOf(record).Name;
}

std::string initIndexName(const lang::RecordInfo* record, std::string_view name) {
  const std::string key = typeKey(record);
  Registry& r = TheRegistry();
  // Check and writes share this exclusive lock; otherwise two types registering the same new name
  // at once could both pass the check.
  std::unique_lock lock(r.mu);
  if (!name.empty()) {
    if (auto it = r.names.find(name); it != r.names.end()) {
      if (it->second == key) {
        LOG_WARNF("duplicated schema %v, %s", name, key);
        return std::string(name);
      }
      throw lang::Panic(errors::Errorf("index name [%s][%s] already registered!", name, key));
    }
  }
  std::string base = name.empty() ? TypeOf(record).Name : std::string(name);
  r.names[key] = base;
  r.names[base] = key;
  return base;
}

}  // namespace framework::modules::elastic::orm

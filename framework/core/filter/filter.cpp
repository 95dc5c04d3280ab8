/*
 * Keeps named filters in one process-wide map, plus a pointer to the latest one that Active hands
 * out as a shared reference.
 */
#include "framework/core/filter/filter.h"

#include <map>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::filter {

namespace {
struct Registry {
  std::map<std::string, FilterPtr> filters;
  FilterPtr active;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void Register(const std::string& name, FilterPtr filter) {
  Registry& r = registry();
  if (r.filters.contains(name)) throw lang::Panic(lang::Errorf("filter with same name: %v already exists", name));
  // Copied here and moved on the next line: the other order would store a null pointer under the
  // name.
  r.filters[name] = filter;
  r.active = std::move(filter);
  LOG_DEBUG("register filter: ", name);
}

FilterPtr Active() { return registry().active; }

namespace internal {
void ResetForTest() {
  registry().filters.clear();
  registry().active.reset();
}
}  // namespace internal

}  // namespace framework::core::filter

/*
 * Answers from the shared cache when it holds a count, and otherwise asks the engine for the
 * assistants whose `enabled` is true, keeping only a successful result.
 */
#include "modules/common/assistant_count.h"

#include <any>
#include <memory>

#include "core/assistant.h"
#include "framework/core/orm/facade.h"
#include "modules/common/lookups.h"

namespace modules::common {

lang::Result<int64_t> CountEnabledAssistants() {
  if (std::optional<std::any> cached = SharedCache().Get(kAssistantPrimary, kTotalAssistantsKey)) {
    // The pointer form of any_cast gives null on another type, so an entry of a different type
    // counts as a miss.
    if (auto* count = std::any_cast<std::shared_ptr<const int64_t>>(&*cached)) return **count;
  }
  if (!orm::HasHandler()) return lang::Fail(lang::NewError("ORM handler is not registered"));
  core::Assistant probe;
  auto count = orm::Count(&probe, R"({"query":{"term":{"enabled":true}}})");
  if (!count) return lang::Fail(count.error());
  SharedCache().Set(kAssistantPrimary, kTotalAssistantsKey, std::any(std::make_shared<const int64_t>(*count)),
                    kRecordCacheLifetime);
  return *count;
}

}  // namespace modules::common

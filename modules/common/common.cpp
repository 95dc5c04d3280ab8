/*
 * Keeps the assistant service's callbacks in one process-wide table and forwards calls to them,
 * falling back to zero, the engine's own count or an error when the callback wanted is not set.
 */
#include "modules/common/common.h"

#include <mutex>

#include "framework/core/errors/errors.h"
#include "modules/common/assistant_count.h"

namespace modules::common {

namespace {

namespace errors = framework::core::errors;

std::mutex& ServicesMutex() {
  static std::mutex mu;
  return mu;
}
AssistantServices& Services() {
  static AssistantServices services;
  return services;
}
// Callers invoke a callback on this copy after the lock is released, so a slow callback does not
// hold up others, and one that registers services does not deadlock.
AssistantServices Snapshot() {
  std::lock_guard lock(ServicesMutex());
  return Services();
}

}  // namespace

std::string GetSchemaSuffix() { return "-v2"; }

void RegisterAssistantServices(AssistantServices services) {
  std::lock_guard lock(ServicesMutex());
  Services() = std::move(services);
}

int StopAllMessageReplyTasks() {
  AssistantServices s = Snapshot();
  return s.StopAllMessageReplyTasks ? s.StopAllMessageReplyTasks() : 0;
}

lang::Result<int64_t> CountAssistants() {
  AssistantServices s = Snapshot();
  if (!s.CountAssistants) return CountEnabledAssistants();
  return s.CountAssistants();
}

lang::Result<std::shared_ptr<core::Assistant>> InternalGetAssistant(const std::string& id) {
  AssistantServices s = Snapshot();
  if (!s.InternalGetAssistant) return lang::Fail(errors::New("assistant service is not registered"));
  return s.InternalGetAssistant(id);
}

}  // namespace modules::common

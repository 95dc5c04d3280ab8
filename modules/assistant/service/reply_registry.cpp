// The registry of running replies: a map under one mutex. Cancel handles
// are called outside the lock, since a handle may run callbacks (the
// model's transfer abort) of its own.
#include <mutex>
#include <unordered_map>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "modules/assistant/service/reply_task.h"

namespace modules::assistant::service {

namespace {

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
// Every access is made with RegistryMutex held, as the map has no locking of its own.
std::unordered_map<std::string, MessageTask>& Registry() {
  static std::unordered_map<std::string, MessageTask> tasks;
  return tasks;
}

}  // namespace

// Session "s1" with message "m1" gives "s1_m1". Registering, stopping and removing a reply must
// all build the key from the same two identifiers.
std::string GetReplyMessageTaskID(std::string_view sessionID, std::string_view messageID) {
  if (messageID.empty()) return std::string(sessionID);
  return lang::Sprintf("%s_%s", sessionID, messageID);
}

void RegisterMessageTask(const std::string& key, MessageTask task) {
  std::lock_guard lock(RegistryMutex());
  Registry()[key] = std::move(task);
}

void StopMessageReplyTask(const std::string& key) {
  lang::CancelFunc cancel;
  {
    std::lock_guard lock(RegistryMutex());
    auto it = Registry().find(key);
    if (it == Registry().end()) {
      LOG_WARNF("task id [%s] was not found", key);
      return;
    }
    // The handle is copied because the finaliser may erase the entry as soon as the lock is
    // released.
    cancel = it->second.CancelFunc;
  }
  LOG_DEBUG("stop task:", key);
  if (cancel) cancel();
}

int StopAllMessageReplyTasks() {
  std::vector<std::pair<std::string, lang::CancelFunc>> handles;
  {
    std::lock_guard lock(RegistryMutex());
    for (const auto& [key, task] : Registry()) {
      // Entries without a handle are passed over, so they do not count in the result either.
      if (task.CancelFunc) handles.emplace_back(key, task.CancelFunc);
    }
  }
  for (const auto& [key, cancel] : handles) {
    LOG_DEBUG("stop inflight task:", key);
    cancel();
  }
  // Counts the handles called, not the replies that have ended: those finish later on their own
  // threads, and some may have been over already.
  return static_cast<int>(handles.size());
}

namespace internal {

void RemoveMessageTask(const std::string& key) {
  std::lock_guard lock(RegistryMutex());
  // Erasing a key that is absent does nothing, so a reply that was not registered can be finalised
  // too.
  Registry().erase(key);
}

bool HasMessageTask(const std::string& key) {
  std::lock_guard lock(RegistryMutex());
  return Registry().contains(key);
}

}  // namespace internal

}  // namespace modules::assistant::service

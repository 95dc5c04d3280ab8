// File: backend.h
// The queue backend interfaces and the backend registry. Every backend
// offers QueueAPI; plain queues add SimpleQueueAPI (depth, pop), positioned
// reading adds AdvancedQueueAPI (consumers, producers, offsets; see
// consumer.h). A backend offering several derives from each (they share
// QueueAPI virtually).
//
//   queue::Register("disk", backend);          // module set-up
//   queue::RegisterDefaultHandler(backend);
//
// Backends are registered during module set-up, before queues are used;
// registry calls may nevertheless run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/queue/queue_config.h"

namespace framework::core::queue {

class QueueAPI {
 public:
  virtual ~QueueAPI() = default;
  virtual std::string Name() = 0;
  virtual lang::error Init(const std::string& id) = 0;
  virtual lang::error Push(const std::string& id, std::string_view data) = 0;
  virtual std::vector<std::string> GetQueues() = 0;
  virtual uint64_t GetStorageSize(const std::string& id) = 0;
  virtual lang::error Destroy(const std::string& id) = 0;
  virtual lang::error Close() = 0;
};

// One popped message; TimedOut with no data when none came in time.
struct PopResult {
  std::string Data;
  bool TimedOut = false;
};

class SimpleQueueAPI : public virtual QueueAPI {
 public:
  virtual int64_t Depth(const std::string& id) = 0;
  virtual PopResult Pop(const std::string& id, lang::Duration timeout) = 0;
};

using QueueAPIPtr = std::shared_ptr<QueueAPI>;

// Adds a backend under a type name; a taken name panics with
// "queue adapter with same name: %v already exists".
void Register(const std::string& name, QueueAPIPtr backend);
// Makes the backend the default (replacing an earlier default).
void RegisterDefaultHandler(QueueAPIPtr backend);
// The backend registered under `type`, else the default, else panic
// "no queue handler was found".
QueueAPIPtr GetHandlerByType(const std::string& type);

namespace internal {
// The stats group of queue operations.
inline constexpr const char* kQueueStats = "queue";
// The backend of the configuration's type (GetHandlerByType).
QueueAPIPtr GetHandler(const QueueConfig& cfg);
// Panics "queue name can't be nil" for a null configuration or empty id.
void CheckQueueConfig(const QueueConfigPtr& cfg);
// Empties the backend table and the default (tests only).
void ResetBackendsForTest();
}  // namespace internal

// Facade operations; each panics with "queue name can't be nil" for a null
// configuration or one without identifier.
lang::error Push(const QueueConfigPtr& cfg, std::string_view data);
// A limit <= 0 becomes 5 nanoseconds. The error is always absent.
struct PopTimeoutResult {
  std::string Data;
  bool TimedOut = false;
  lang::error Err;
};
PopTimeoutResult PopTimeout(const QueueConfigPtr& cfg, lang::Duration timeout);
int64_t Depth(const QueueConfigPtr& cfg);
// A backend error panics.
void IniQueue(const QueueConfigPtr& cfg);
lang::error Destroy(const QueueConfigPtr& cfg);
// Backend type name to the queue identifiers it reports.
std::map<std::string, std::vector<std::string>> GetQueues();

}  // namespace framework::core::queue

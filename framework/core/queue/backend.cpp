/*
 * Keeps the table of queue backends and routes queue operations to the one chosen by a
 * configuration's type. An operation first checks the configuration, then looks up the backend,
 * falling back to the default, and calls it with the queue's id. Pop and depth also need the
 * backend to implement SimpleQueueAPI. Backend calls are made after the table lock is released, so
 * a slow backend does not hold up registration.
 */
#include "framework/core/queue/backend.h"

#include <mutex>
#include <shared_mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"

namespace framework::core::queue {

namespace {

struct Backends {
  std::shared_mutex mu;
  std::map<std::string, QueueAPIPtr> by_type;
  QueueAPIPtr default_backend;
};
Backends& Table() {
  static Backends table;
  return table;
}

// The cast finds out at run time whether the backend offers depth and pop; one that offers only
// QueueAPI panics here. With no backend at all, GetHandler panics earlier with its own message.
std::shared_ptr<SimpleQueueAPI> SimpleHandler(const QueueConfigPtr& cfg) {
  auto simple = std::dynamic_pointer_cast<SimpleQueueAPI>(internal::GetHandler(*cfg));
  if (!simple) throw lang::Panic(errors::Errorf("no handler registered for queue [%v][%v]", cfg->Name, cfg->Type));
  return simple;
}

}  // namespace

void Register(const std::string& name, QueueAPIPtr backend) {
  auto& table = Table();
  {
    // Checking and inserting share one exclusive lock, so two threads cannot both claim a name.
    // The lock ends before the log call.
    std::unique_lock lock(table.mu);
    if (table.by_type.contains(name)) {
      throw lang::Panic(errors::Errorf("queue adapter with same name: %v already exists", name));
    }
    table.by_type[name] = std::move(backend);
  }
  LOG_DEBUG("register queue adapter: ", name);
}

void RegisterDefaultHandler(QueueAPIPtr backend) {
  auto& table = Table();
  std::unique_lock lock(table.mu);
  table.default_backend = std::move(backend);
}

// Returns a shared pointer by value, so the backend stays alive for the caller even if the table
// is emptied meanwhile.
QueueAPIPtr GetHandlerByType(const std::string& type) {
  auto& table = Table();
  std::shared_lock lock(table.mu);
  auto it = table.by_type.find(type);
  if (it != table.by_type.end()) return it->second;
  if (table.default_backend) return table.default_backend;
  throw lang::Panic(errors::New("no queue handler was found"));
}

namespace internal {
QueueAPIPtr GetHandler(const QueueConfig& cfg) { return GetHandlerByType(cfg.Type); }

void CheckQueueConfig(const QueueConfigPtr& cfg) {
  if (!cfg || cfg->ID.empty()) throw lang::Panic(errors::New("queue name can't be nil"));
}

void ResetBackendsForTest() {
  auto& table = Table();
  std::unique_lock lock(table.mu);
  table.by_type.clear();
  table.default_backend = nullptr;
}
}  // namespace internal

lang::error Push(const QueueConfigPtr& cfg, std::string_view data) {
  internal::CheckQueueConfig(cfg);
  lang::error err = internal::GetHandler(*cfg)->Push(cfg->ID, data);
  // Failed pushes are counted too, under their own name, and the error still goes back to the
  // caller.
  stats::Increment(internal::kQueueStats, {cfg->ID, err ? "push_error" : "push"});
  return err;
}

PopTimeoutResult PopTimeout(const QueueConfigPtr& cfg, lang::Duration timeout) {
  internal::CheckQueueConfig(cfg);
  auto simple = SimpleHandler(cfg);
  // The backend is thus given a positive limit: 0 and -1 both become 5 ns, while 1 ns stays as it
  // is.
  if (timeout.Nanoseconds() <= 0) timeout = lang::Duration::Nanoseconds(5);
  PopResult popped = simple->Pop(cfg->ID, timeout);
  if (!popped.TimedOut) stats::Increment(internal::kQueueStats, {cfg->ID, "pop"});
  if (lang::DebugMode()) stats::Increment(internal::kQueueStats, {cfg->ID, "pop_timeout"});
  return PopTimeoutResult{std::move(popped.Data), popped.TimedOut, nullptr};
}

int64_t Depth(const QueueConfigPtr& cfg) {
  internal::CheckQueueConfig(cfg);
  int64_t depth = SimpleHandler(cfg)->Depth(cfg->ID);
  if (lang::DebugMode()) stats::Increment(internal::kQueueStats, {cfg->ID, "call_depth"});
  return depth;
}

void IniQueue(const QueueConfigPtr& cfg) {
  internal::CheckQueueConfig(cfg);
  if (lang::error err = internal::GetHandler(*cfg)->Init(cfg->ID)) throw lang::Panic(err);
}

lang::error Destroy(const QueueConfigPtr& cfg) {
  internal::CheckQueueConfig(cfg);
  return internal::GetHandler(*cfg)->Destroy(cfg->ID);
}

std::map<std::string, std::vector<std::string>> GetQueues() {
  std::map<std::string, QueueAPIPtr> backends;
  {
    auto& table = Table();
    std::shared_lock lock(table.mu);
    // Copies the table so that the backends are asked without holding the lock.
    backends = table.by_type;
  }
  std::map<std::string, std::vector<std::string>> result;
  for (const auto& [type, backend] : backends) {
    result[type] = backend->GetQueues();
    if (lang::DebugMode()) stats::Increment(internal::kQueueStats, {type, "get_queues"});
  }
  return result;
}

}  // namespace framework::core::queue

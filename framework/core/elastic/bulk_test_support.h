// Test-only: a queue backend that records every push in order (the queue's
// name and the bytes), with pushes to chosen queues refused, installed as
// the default backend over an in-memory key-value store for the queue
// configurations. Used by the package's tests and by bulk_probe.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"

namespace framework::core::elastic::testing {

struct RecordedPush {
  std::string queue;
  std::string body;
};

class RecordingQueues : public queue::QueueAPI {
 public:
  std::string Name() override { return "recording"; }
  lang::error Init(const std::string&) override { return nullptr; }
  lang::error Push(const std::string& id, std::string_view data) override {
    queue::QueueConfigPtr cfg = queue::SmartGetConfig(id);
    const std::string name = cfg ? cfg->Name : id;
    std::lock_guard lock(mu_);
    if (refused_.contains(name)) return lang::NewError("queue [" + name + "] refused the push");
    pushes_.push_back({name, std::string(data)});
    return nullptr;
  }
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }

  void Refuse(const std::string& name) {
    std::lock_guard lock(mu_);
    refused_.insert(name);
  }
  std::vector<RecordedPush> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  std::vector<RecordedPush> PushesTo(const std::string& name) {
    std::vector<RecordedPush> out;
    for (RecordedPush& p : Pushes()) {
      if (p.queue == name) out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::set<std::string> refused_;
  std::vector<RecordedPush> pushes_;
};

// Makes the recording backend the default one (and an in-memory store the
// key-value store) for the rest of the process or until the next call.
inline std::shared_ptr<RecordingQueues> InstallRecordingQueues() {
  kv::internal::ResetForTest();
  queue::internal::ResetConfigsForTest();
  queue::internal::ResetBackendsForTest();
  kv::Register("memory", std::make_shared<locker::testing::MemoryStore>());
  auto queues = std::make_shared<RecordingQueues>();
  queue::RegisterDefaultHandler(queues);
  return queues;
}

}  // namespace framework::core::elastic::testing

// File: test_support.h
// Test doubles for the merging processors' tests: MemoryQueues, a queue
// backend in memory whose Pop waits for a message up to its timeout, with a
// producer and a switch that refuses pushes to one queue; and BulkAPI, a
// cluster client that records every Bulk body and can be told to fail.
// Test-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/elastic/registry.h"
#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/lang/error.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"

namespace framework::plugins::elastic::testing {

namespace lang = framework::core::lang;
namespace queue = framework::core::queue;
namespace core_elastic = framework::core::elastic;

class MemoryQueues : public queue::SimpleQueueAPI, public queue::AdvancedQueueAPI {
 public:
  std::string Name() override { return "memory"; }
  lang::error Init(const std::string&) override { return nullptr; }
  lang::error Push(const std::string& id, std::string_view data) override {
    std::lock_guard lock(mu_);
    if (id == refused_) return lang::NewError("push refused");
    queues_[id].emplace_back(data);
    cv_.notify_all();
    return nullptr;
  }
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }
  int64_t Depth(const std::string& id) override {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(queues_[id].size());
  }
  queue::PopResult Pop(const std::string& id, lang::Duration timeout) override {
    std::unique_lock lock(mu_);
    auto& q = queues_[id];
    if (!cv_.wait_for(lock, std::chrono::nanoseconds(timeout.Nanoseconds()), [&] { return !q.empty(); })) {
      return {"", true};
    }
    queue::PopResult r{q.front(), false};
    q.pop_front();
    return r;
  }
  lang::Result<queue::ConsumerAPIPtr> AcquireConsumer(const queue::QueueConfigPtr&,
                                                      const queue::ConsumerConfigPtr&) override {
    return lang::Fail(lang::NewError("no consumers here"));
  }
  lang::error ReleaseConsumer(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&,
                              const queue::ConsumerAPIPtr&) override {
    return nullptr;
  }
  lang::Result<queue::ProducerAPIPtr> AcquireProducer(const queue::QueueConfigPtr&) override {
    return queue::ProducerAPIPtr(std::make_shared<Producer>(this));
  }
  lang::error ReleaseProducer(const queue::QueueConfigPtr&, const queue::ProducerAPIPtr&) override { return nullptr; }
  lang::Result<queue::Offset> GetOffset(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&) override {
    return queue::Offset{};
  }
  lang::Result<bool> CommitOffset(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&,
                                  const queue::Offset&) override {
    return true;
  }
  lang::error DeleteOffset(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&) override { return nullptr; }
  queue::Offset LatestOffset(const queue::QueueConfigPtr&) override { return {}; }

  // Every message of the queue, in order (left in place).
  std::vector<std::string> Messages(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& q = queues_[id];
    return {q.begin(), q.end()};
  }
  // Pushes to this queue identifier fail from now on ("" for none).
  void Refuse(const std::string& id) {
    std::lock_guard lock(mu_);
    refused_ = id;
  }

 private:
  class Producer : public queue::ProducerAPI {
   public:
    explicit Producer(MemoryQueues* q) : q_(q) {}
    lang::error Produce(std::vector<queue::ProduceRequest>& requests,
                        std::vector<queue::ProduceResponse>& responses) override {
      for (const auto& r : requests) {
        if (lang::error err = q_->Push(r.Topic, r.Data)) return err;
        responses.push_back({r.Topic, 0, {}, 0});
      }
      return nullptr;
    }
    lang::error Close() override { return nullptr; }

   private:
    MemoryQueues* q_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<std::string>> queues_;
  std::string refused_;
};

// A cluster client answering the version probe and recording Bulk bodies.
class BulkAPI : public core_elastic::testing::UnimplementedAPI {
 public:
  explicit BulkAPI(int major) : major_(major) {}
  core_elastic::Version GetVersion() override { return {std::to_string(major_) + ".0.0", major_, ""}; }
  int GetMajorVersion() override { return major_; }
  core_elastic::Answer<std::shared_ptr<framework::core::util::http::Result>> Bulk(const std::string& body) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(body);
    auto result = std::make_shared<framework::core::util::http::Result>();
    if (fail_) {
      result->StatusCode = 500;
      result->Body = "{\"error\":\"injected\"}";
      return {result, lang::NewError("bulk partial failure")};
    }
    if (refuse_) {
      // A refused request whose filtered answer looks like a success.
      result->StatusCode = 500;
      result->Body = "{}";
      return {result, nullptr};
    }
    result->StatusCode = 200;
    return {result, nullptr};
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // Bulk answers with an error from now on.
  void Fail(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }
  // Bulk answers status 500 without an error from now on.
  void Refuse(bool on) {
    std::lock_guard lock(mu_);
    refuse_ = on;
  }

 private:
  int major_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  bool fail_ = false;
  bool refuse_ = false;
};

// Registers a cluster with that client and available metadata.
inline void RegisterCluster(const std::string& id, std::shared_ptr<core_elastic::API> api, bool available = true) {
  core_elastic::ElasticsearchConfig cfg;
  cfg.ID = id;
  cfg.Name = id;
  cfg.Enabled = true;
  cfg.Hosts = {id + ":9200"};
  core_elastic::RegisterInstance(cfg, api);
  core_elastic::InitMetadata(core_elastic::GetConfig(id), available);
}

// Each test gets a fresh key-value store, fresh queue registrations and an
// empty MemoryQueues as the default queue backend. Cluster registrations are
// process-wide: tests name their own clusters.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::core::kv::internal::ResetForTest();
    queue::internal::ResetConfigsForTest();
    queue::internal::ResetBackendsForTest();
    framework::core::kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    queue::RegisterDefaultHandler(queues);
  }
  void TearDown() override {
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    framework::core::kv::internal::ResetForTest();
  }
  // The messages of the named queue.
  std::vector<std::string> Messages(const std::string& name) {
    return queues->Messages(queue::GetOrInitConfig(name)->ID);
  }
  void PushTo(const std::string& name, const std::string& data) {
    ASSERT_EQ(queue::Push(queue::GetOrInitConfig(name), data), nullptr);
  }
  // A name unique to this test: "<prefix>-<test name>".
  static std::string Unique(const std::string& prefix) {
    return prefix + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::shared_ptr<MemoryQueues> queues = std::make_shared<MemoryQueues>();
};

}  // namespace framework::plugins::elastic::testing

// File: enrich_test_support.h
// Stand-ins for the enrichment processors' tests and probe: a queue backend
// that records every push in order (and can refuse some), a key-value store
// in memory that can mirror the blobs it is given into a directory, and
// Stage, which installs them with an in-memory object store and a running
// environment, and takes them down again.
//
//   processors::testing::Stage stage;
//   stage.PutDatasource("ds1", "s3");
//   auto ctx = processors::testing::RunContext({doc_json, "not json"});
//   processor->Process(ctx.get());
//   EXPECT_EQ(stage.queue->Bodies("out").size(), 2u);
//
// Test-only and header-only: include it from tests and probes.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/datasource.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"
#include "framework/plugins/queue/consumer/consumer.h"
#include "modules/common/app_config.h"
#include "modules/common/lookups.h"

namespace plugins::processors::testing {

namespace lang = framework::core::lang;
namespace queue = framework::core::queue;
namespace kv = framework::core::kv;
namespace orm = framework::core::orm;
namespace pipeline = framework::core::pipeline;

// Pushes in arrival order as (queue identifier, bytes).
class RecordingQueue final : public queue::QueueAPI {
 public:
  std::string Name() override { return "memory"; }
  lang::error Init(const std::string&) override { return nullptr; }
  lang::error Push(const std::string& id, std::string_view data) override {
    std::lock_guard lock(mu_);
    if (refuse_ > 0) {
      --refuse_;
      return lang::NewError("push refused");
    }
    pushes_.emplace_back(id, std::string(data));
    return nullptr;
  }
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }

  // The next n pushes fail.
  void Refuse(int n) {
    std::lock_guard lock(mu_);
    refuse_ = n;
  }
  std::vector<std::pair<std::string, std::string>> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  // The bodies pushed to the queue of that name, in order.
  std::vector<std::string> Bodies(const std::string& name) {
    queue::QueueConfigPtr q = queue::GetConfigByKey(name);
    std::vector<std::string> out;
    for (const auto& [id, body] : Pushes()) {
      if (q && id == q->ID) out.push_back(body);
    }
    return out;
  }

 private:
  std::mutex mu_;
  int refuse_ = 0;
  std::vector<std::pair<std::string, std::string>> pushes_;
};

// A key-value store in memory; with a blob directory, every value written to
// the bucket "file_attachments" is also written to <dir>/<key> (keys that
// could leave the directory are not mirrored).
class MemoryKV final : public framework::core::locker::testing::MemoryStore {
 public:
  explicit MemoryKV(std::string blobDir = {}) : blobDir_(std::move(blobDir)) {}

  lang::error AddValue(std::string_view b, std::string_view k, std::string_view v) override {
    if (lang::error err = MemoryStore::AddValue(b, k, v)) return err;
    if (!blobDir_.empty() && b == "file_attachments" && SafeName(k)) {
      std::ofstream out(blobDir_ + "/" + std::string(k), std::ios::binary | std::ios::trunc);
      out.write(v.data(), static_cast<std::streamsize>(v.size()));
    }
    return nullptr;
  }

 private:
  static bool SafeName(std::string_view k) {
    return !k.empty() && k != "." && k != ".." && k.find('/') == std::string_view::npos &&
           k.find('\0') == std::string_view::npos;
  }

  std::string blobDir_;
};

// The process-wide stand-ins of one test; the destructor removes them.
class Stage {
 public:
  explicit Stage(std::string blobDir = {})
      : store(std::make_shared<orm::testing::MemoryORM>()),
        kvStore(std::make_shared<MemoryKV>(std::move(blobDir))),
        queue(std::make_shared<RecordingQueue>()),
        env(framework::core::env::EmptyEnv()) {
    Reset();
    framework::core::global::RegisterEnv(env);
    orm::Register("memory", store);
    kv::Register("memory", kvStore);
    queue::RegisterDefaultHandler(queue);
  }
  ~Stage() { Reset(); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  void PutDatasource(const core::DataSource& ds) {
    store->Put("datasource", ds.ID, *lang::json::Encode(ds));
  }
  void PutDatasource(const std::string& id, const std::string& connector, const std::string& pipeline = {}) {
    core::DataSource ds;
    ds.ID = id;
    ds.Name = "name-" + id;
    ds.Connector.ConnectorID = connector;
    ds.DocumentProcessingConfig.Enabled = !pipeline.empty();
    ds.DocumentProcessingConfig.Pipeline = pipeline;
    PutDatasource(ds);
  }
  // Stores a pipeline definition under `id` from its JSON (a "processor" list).
  lang::error PutPipeline(const std::string& id, std::string_view json) {
    pipeline::PipelineConfigV2 def;
    if (lang::error err = lang::json::Decode(json, def)) return err;
    def.ID = id;
    store->Put("pipelineconfigv2", id, *lang::json::Encode(def));
    return nullptr;
  }
  void ShutDown() { env->UpdateState(1); }

  std::shared_ptr<orm::testing::MemoryORM> store;
  std::shared_ptr<MemoryKV> kvStore;
  std::shared_ptr<RecordingQueue> queue;
  framework::core::env::EnvPtr env;

 private:
  static void Reset() {
    modules::common::internal::ResetAppConfigForTest();
    modules::common::SharedCache().Clear();
    queue::internal::ResetConfigsForTest();
    queue::internal::ResetBackendsForTest();
    kv::internal::ResetForTest();
    orm::internal::ResetRegistriesForTest();
    framework::core::global::internal::ResetEnvForTest();
  }
};

// The queue messages of the texts, in order.
inline std::vector<queue::Message> Messages(const std::vector<std::string>& data) {
  std::vector<queue::Message> out;
  for (size_t i = 0; i < data.size(); ++i) {
    queue::Message m;
    m.Offset.Position = static_cast<int64_t>(i);
    m.NextOffset.Position = static_cast<int64_t>(i + 1);
    m.Size = static_cast<int64_t>(data[i].size());
    m.Data = data[i];
    out.push_back(std::move(m));
  }
  return out;
}

// A started run context holding the messages under `key`.
inline std::shared_ptr<pipeline::Context> RunContext(const std::vector<std::string>& data,
                                                     const std::string& key = "messages") {
  auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
  ctx->Set(key, framework::plugins::queue::consumer::MessagesValue(
                    std::make_shared<const std::vector<queue::Message>>(Messages(data))));
  ctx->Started();
  return ctx;
}

// The data of the messages under `key` now; empty when there are none.
inline std::vector<std::string> DataOf(pipeline::Context* ctx, const std::string& key = "messages") {
  std::vector<std::string> out;
  auto messages = framework::plugins::queue::consumer::GetMessages(ctx, key);
  if (!messages) return out;
  for (const queue::Message& m : *messages) out.push_back(m.Data);
  return out;
}

}  // namespace plugins::processors::testing

// File: badger.h
// The module "badger": the process's local key-value data on disk, one
// store per bucket in the directory named after the bucket under `path`
// (store.h). It is the KVStore and the key Filter registered as "badger",
// runs the "badger_gc" background job, and answers GET "/badger/stats" on
// the API server with the largest keys (stats.h).
//
//   badger::Register();      // the module, at priority -100 (before the others)
//   module::Start();         // Setup registers the stores, Start opens them
//   kv::AddValue("queue_offset", "q1", "42");
//
// In single-bucket mode (the default) a key is stored as "bucket,key". Any
// thread may call the store operations once the module is set up; Setup,
// Start and Stop run on the module registry's thread. After Stop, AddValue
// and GetValue (and their compressing forms) answer "module closed" and the
// other operations the closed stores' errors; a later Start reopens the
// stores as they are used.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/filter/filter.h"
#include "framework/core/kv/kv.h"
#include "framework/core/module/module.h"
#include "framework/plugins/badger/config.h"

namespace framework::plugins::badger {

namespace filter = framework::core::filter;
namespace kv = framework::core::kv;
namespace lang = framework::core::lang;
namespace module = framework::core::module;

inline constexpr const char* kModuleName = "badger";
inline constexpr int kModulePriority = -100;

class Module final : public module::Module,
                     public kv::KVStore,
                     public filter::Filter,
                     public std::enable_shared_from_this<Module> {
 public:
  Module();
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // ---- module ----
  std::string Name() const override { return kModuleName; }
  // Reads the `badger` section; when enabled, registers the module as the
  // filter and the key-value store "badger" and the stats route.
  void Setup() override;
  lang::error Start() override;
  lang::error Stop() override;

  // Setup with a given configuration instead of the `badger` section.
  void SetupWith(Config cfg);
  // The configuration in force (after Setup, `Path` filled in).
  Config GetConfig() const;

  // ---- KVStore ----
  lang::error AddValue(std::string_view bucket, std::string_view key, std::string_view value) override;
  lang::error AddValueCompress(std::string_view bucket, std::string_view key, std::string_view value) override;
  // Closes every open store once; the first failure is answered.
  lang::error Close() override;
  lang::error DeleteKey(std::string_view bucket, std::string_view key) override;
  lang::Result<bool> ExistsKey(std::string_view bucket, std::string_view key) override;
  lang::Result<kv::OptionalBytes> GetCompressedValue(std::string_view bucket, std::string_view key) override;
  lang::Result<kv::OptionalBytes> GetValue(std::string_view bucket, std::string_view key) override;
  // Opens the store of "default" in single-bucket mode and schedules the
  // garbage collection job.
  lang::error Open() override;
  // Atomic against every write of the bucket.
  lang::Result<bool> CompareAndSwap(std::string_view bucket, std::string_view key, const kv::OptionalBytes& expected,
                                    std::string_view value) override;

  // ---- Filter ----
  lang::error Add(std::string_view bucket, std::string_view key) override;
  // Test-and-add under one lock of the module (atomic against other
  // CheckThenAdd calls of any bucket, not against plain Add).
  lang::Result<bool> CheckThenAdd(std::string_view bucket, std::string_view key) override;
  lang::error Delete(std::string_view bucket, std::string_view key) override;
  // False for a missing key and on any failure.
  bool Exists(std::string_view bucket, std::string_view key) override;

  // The JSON body of GET "/badger/stats": {"total": distinct keys of every
  // store, "top_hits": the first `size` keys by "sort" ("size", else by
  // count), null when none}. A negative size counts as 0.
  std::string KeyStatsJSON(int size, std::string_view sort);

  // One pass of the "badger_gc" job: each store whose share of garbage in
  // its blob files reaches `value_log_gc_discard_ratio` is compacted with
  // blob garbage collection.
  void RunValueLogGC();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Registers the module at priority -100.
void Register();

}  // namespace framework::plugins::badger

// File: simple_stats.h
// The module "simple_stats": the in-process store behind the stats facade.
// It keeps counters by category and key, optionally takes additions through
// a ring drained by one thread, saves the counters to "<data>/stats/simple"
// at stop and loads them at set-up, and serves them on the API server as
// JSON and Prometheus text beside the diagnostic routes.
//
//   modules::stats::Register();   // the entry point, before module::Start()
//
// Store operations may be called from any thread; Setup, Start and Stop run
// on the start-up and shutdown threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/module/module.h"
#include "framework/core/stats/stats.h"
#include "framework/modules/stats/stat_ring.h"

namespace framework::modules::stats {

namespace lang = framework::core::lang;
namespace module = framework::core::module;

// The section `stats`.
struct SimpleStatsConfig {
  bool Enabled = true;
  bool Persist = true;
  bool NoBuffer = true;
  bool IncludeStorageStatsInAPI = true;
  int BufferSize = 1000;
  int FlushIntervalMS = 1000;
};
DECLARE_RECORD(SimpleStatsConfig);

using CounterMap = std::map<std::string, std::map<std::string, int64_t>>;

// The counter store. `data_path` is the snapshot directory ("" when the
// store is not persisted).
class Stats final : public framework::core::stats::StatsInterface {
 public:
  Stats(SimpleStatsConfig cfg, std::string data_path);
  ~Stats() override;
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Names the store and loads its snapshot (file: the name in lower case).
  void initStats(const std::string& id);

  void Absolute(const std::string& category, const std::string& key, int64_t value) override;
  void Decrement(const std::string& category, const std::string& key) override;
  void DecrementBy(const std::string& category, const std::string& key, int64_t value) override;
  void Gauge(const std::string& category, const std::string& key, int64_t value) override;
  lang::Result<lang::Time> GetTimestamp(const std::string& category, const std::string& key) override;
  void Increment(const std::string& category, const std::string& key) override;
  void IncrementBy(const std::string& category, const std::string& key, int64_t value) override;
  void RecordTimestamp(const std::string& category, const std::string& key, lang::Time t) override;
  int64_t Stat(const std::string& category, const std::string& key) override;
  std::string StatsAll() override;
  void Timing(const std::string& category, const std::string& key, int64_t value) override;

  // Starts the drain thread (buffered mode only).
  void StartDrain();
  // Sets closed, ends the drain thread after applying what waits in the
  // ring, and writes the snapshot when persisted.
  void Stop();

  // A copy of the counters.
  CounterMap Data() const;
  // The settings as the drain thread has left them.
  SimpleStatsConfig Config() const;
  const std::string& ID() const { return id_; }

  // Replaces the idle pause of the drain thread (tests); it gets the pause
  // in milliseconds and returns early when `stop` is requested.
  using IdleSleep = std::function<void(std::stop_token stop, int ms)>;
  void SetIdleSleepForTest(IdleSleep sleep) { idle_sleep_ = std::move(sleep); }

 private:
  void initData(const std::string& category, const std::string& key);
  void add(const std::string& category, const std::string& key, int64_t delta);
  void update(const char* op, const std::string& category, const std::string& key, int64_t value);
  void apply(const StatItem& item);
  void drainLoop(std::stop_token stop);
  void save();

  mutable std::shared_mutex mu_;
  std::string id_;
  CounterMap data_;
  std::map<std::string, lang::Time> timestamps_;
  std::atomic<bool> closed_{false};
  bool raw_;
  std::unique_ptr<StatRing> buffer_;
  std::atomic<int> flush_interval_ms_;
  SimpleStatsConfig cfg_;
  std::string data_path_;
  IdleSleep idle_sleep_;
  std::jthread drain_;
};

class SimpleStatsModule final : public module::Module {
 public:
  std::string Name() const override { return "simple_stats"; }
  // Reads `stats`; when enabled, makes the store, loads the snapshot,
  // registers the store with the stats facade and the routes.
  void Setup() override;
  lang::error Start() override;
  lang::error Stop() override;

  // The store made by Setup (null when disabled or before).
  std::shared_ptr<Stats> store() const { return store_; }
  const SimpleStatsConfig& Config() const { return cfg_; }

 private:
  SimpleStatsConfig cfg_;
  bool configured_ = false;
  std::string data_path_;
  std::shared_ptr<Stats> store_;
};

// Registers the module as a system module.
void Register();

}  // namespace framework::modules::stats

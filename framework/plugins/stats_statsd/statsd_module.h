// File: statsd_module.h
// The module "statsd" (off by default): when enabled it connects to a
// StatsD server at start and registers a stats handler that turns every
// counter, gauge, timing and absolute value into StatsD lines, sent in
// batches by a buffered sender.
//
//   plugins::stats_statsd::Register();   // the entry point, before module::Start()
#pragma once

#include <memory>
#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/module/module.h"
#include "framework/core/stats/stats.h"
#include "framework/plugins/stats_statsd/statsd_sender.h"

namespace framework::plugins::stats_statsd {

namespace module = framework::core::module;

// The section `statsd`.
struct StatsDConfig {
  bool Enabled = false;
  std::string Host = "localhost";
  int Port = 8125;
  std::string Namespace = "app.";
  std::string Protocol = "udp";
  int IntervalInSeconds = 1;
  int BufferSize = 0;
};
DECLARE_RECORD(StatsDConfig);

// The stats handler: queues one value per call on the sender. Any thread.
class StatsDHandler final : public framework::core::stats::StatsInterface {
 public:
  explicit StatsDHandler(std::shared_ptr<StatsDSender> sender) : sender_(std::move(sender)) {}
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

 private:
  std::shared_ptr<StatsDSender> sender_;
};

class StatsDModule final : public module::Module {
 public:
  std::string Name() const override { return "statsd"; }
  void Setup() override {}
  // Reads `statsd`; when enabled, connects (TCP with protocol "tcp", else
  // UDP; 5 s limit), starts the sender and registers the handler. A failed
  // connection is logged and returned.
  lang::error Start() override;
  // Closes the start-up connection and ends the sender thread.
  lang::error Stop() override;

  bool statsdInited() const { return statsdInited_; }
  const StatsDConfig& Config() const { return cfg_; }
  std::shared_ptr<StatsDSender> sender() const { return sender_; }

 private:
  StatsDConfig cfg_;
  bool statsdInited_ = false;
  int conn_ = -1;  // the start-up connection
  std::shared_ptr<StatsDSender> sender_;
};

// Registers the module as a user plugin.
void Register();

}  // namespace framework::plugins::stats_statsd

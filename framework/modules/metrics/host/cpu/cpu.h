// File: cpu.h
// The CPU collector: every run after the first saves one "cpu" event with
// the chosen shares ("user", "iowait", "system", "idle": CPU seconds over
// the 10-second interval as a percentage of one CPU, KeepZero numbers), the
// load averages ("load") and the busy percentage of all CPUs
// ("used_percent").
//
//   auto m = cpu::New(subtree);       // throws lang::Panic on an unpack error
//   m->Collect();                     // from one task; logs its failures
//
// A Metric is driven by one task; Collect is not run by two threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/modules/metrics/host/cpu/keep_zero.h"
#include "framework/modules/metrics/host/collector.h"

namespace framework::modules::metrics::host::cpu {

// The sub-section `metrics.cpu`.
struct Config {
  bool Enabled = true;
  // "idle", "load", "user", "iowait", "system", exactly as written.
  std::vector<std::string> Metrics;
};
DECLARE_RECORD(Config);

struct Load {
  KeepZero Load1, Load5, Load15;
};
DECLARE_RECORD(Load);

// The fields of one "cpu" event; absent shares are left out.
struct Fields {
  std::optional<KeepZero> Idle;
  std::optional<KeepZero> Iowait;
  std::optional<cpu::Load> Load;
  std::optional<KeepZero> System;
  double UsedPercent = 0;
  std::optional<KeepZero> User;
};
DECLARE_RECORD(Fields);

class Metric : public Collector<Config> {
 public:
  using Collector::Collector;
  lang::error Collect();

 private:
  // cpuCounter: the previous run's times; all zero before the first run.
  double preIOWait_ = 0, preSystem_ = 0, preIdle_ = 0, preUser_ = 0;
};

// NewWithSink with the event store's queue sink and this machine.
std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg);
// `cfg` may be null (the defaults). Throws lang::Panic with the unpack error.
std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility = &LocalFacility());

}  // namespace framework::modules::metrics::host::cpu

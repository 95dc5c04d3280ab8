// File: memory.h
// The memory collector: "memory" saves the virtual-memory figures and
// "swap" the swap figures with the paging counters, each as one event per
// run.
//
//   auto m = memory::New(subtree);    // throws lang::Panic on an unpack error
//   m->Collect();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/modules/metrics/host/collector.h"

namespace framework::modules::metrics::host::memory {

// The sub-section `metrics.memory`.
struct Config {
  bool Enabled = true;
  // "swap", "memory", compared in lower case.
  std::vector<std::string> Metrics;
};
DECLARE_RECORD(Config);

class Metric : public Collector<Config> {
 public:
  using Collector::Collector;
  lang::error Collect();
};

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg);
std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility = &LocalFacility());

}  // namespace framework::modules::metrics::host::memory

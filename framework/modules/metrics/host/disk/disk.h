// File: disk.h
// The disk collector: "usage" saves one "filesystem" event per physical
// file system and a "filesystem_summary"; "iops" saves "diskio_summary"
// (running sums over all disks) every run and "diskio" (the growth since
// the previous run) from the second run on.
//
//   auto m = disk::New(subtree);      // throws lang::Panic on an unpack error
//   m->Collect();
//
// A Metric is driven by one task; Collect is not run by two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/modules/metrics/host/collector.h"

namespace framework::modules::metrics::host::disk {

// The sub-section `metrics.disk`.
struct Config {
  bool Enabled = true;
  // "iops", "usage", compared in lower case.
  std::vector<std::string> Metrics;
};
DECLARE_RECORD(Config);

class Metric : public Collector<Config> {
 public:
  using Collector::Collector;
  lang::error Collect();

  // The usage of one mount point; "get disk usage, target path: %s, result
  // path: %s" when the answer is for another path.
  lang::Result<DiskUsage> diskUsage(const std::string& mountPoint);

 private:
  lang::error collectUsage();
  lang::error collectIO();

  // ioCounter: the previous run's sums; all zero before the first run.
  uint64_t prevReadBytes_ = 0, prevWriteBytes_ = 0, prevReadTimeCost_ = 0, prevWriteTimeCost_ = 0;
};

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg);
// `cfg` may be null (the defaults). Throws lang::Panic with the unpack error.
std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility = &LocalFacility());

}  // namespace framework::modules::metrics::host::disk

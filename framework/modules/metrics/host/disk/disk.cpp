/*
 * Collects disk figures in two independent steps, chosen by name from the metric list. The usage
 * step emits an event for each file system as it goes and adds up a summary. The I/O step sums the
 * counters of the disks, emits the sums, and then emits their growth against the sums kept from
 * the run before. Step errors are logged in Collect, which itself returns null, so one failing
 * step does not keep the other from running.
 */
#include "framework/modules/metrics/host/disk/disk.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/mapstr.h"
#include "framework/modules/metrics/host/host_event.h"

namespace framework::modules::metrics::host::disk {

namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Metrics, R"(config:"metrics")"));

namespace {

// The dots are part of flat keys such as "total.bytes"; no nested maps are built. The file system
// events and their summary share this layout.
util::MapStr UsageFields(const std::string& mountPoint, uint64_t total, uint64_t free, uint64_t used, double pct) {
  util::MapStr m;
  m["mount_point"] = lang::Value(mountPoint);
  m["total.bytes"] = lang::Value::Uint64(total);
  m["free.bytes"] = lang::Value::Uint64(free);
  m["used.bytes"] = lang::Value::Uint64(used);
  m["used.percent"] = lang::Value(pct);
  return m;
}

util::MapStr IOFields(uint64_t readBytes, uint64_t writeBytes, uint64_t readTime, uint64_t writeTime) {
  util::MapStr m;
  m["read.bytes"] = lang::Value::Uint64(readBytes);
  m["write.bytes"] = lang::Value::Uint64(writeBytes);
  m["read.time_in_ms"] = lang::Value::Uint64(readTime);
  m["write.time_in_ms"] = lang::Value::Uint64(writeTime);
  return m;
}

}  // namespace

lang::error Metric::Collect() {
  if (!cfg_.Enabled) return nullptr;
  for (const std::string& name : cfg_.Metrics) {
    std::string m = lang::ToLowerASCII(name);
    if (m == "iops") {
      if (lang::error err = collectIO()) {
        // The switch takes effect from the next run: the loop goes on, so a "usage" entry later in
        // the list is still collected this time.
        if (lang::Is(err, ErrNotImplemented())) cfg_.Enabled = false;
        LOG_ERROR(err);
      }
    } else if (m == "usage") {
      if (lang::error err = collectUsage()) LOG_ERROR(err);
    }
  }
  return nullptr;
}

lang::Result<DiskUsage> Metric::diskUsage(const std::string& mountPoint) {
  auto usage = facility_->Usage(mountPoint);
  if (!usage) return usage;
  // A result for a different path would put another file system's numbers under this mount point,
  // so it is treated as a failure.
  if (usage->Path != mountPoint) {
    return lang::Fail(
        lang::NewError(lang::Sprintf("get disk usage, target path: %s, result path: %s", mountPoint, usage->Path)));
  }
  return usage;
}

lang::error Metric::collectUsage() {
  auto parts = facility_->Partitions();
  // An unreadable or empty list ends the step without a summary event.
  if (!parts || parts->empty()) return nullptr;
  uint64_t used = 0, total = 0, free = 0;
  for (const Partition& p : *parts) {
    if (p.Device.empty()) {
      LOG_ERRORF("Could not get device info %v", lang::Sprintf("{%v %v %v}", p.Device, p.Mountpoint, p.Fstype));
      continue;
    }
    auto usage = diskUsage(p.Mountpoint);
    // Events of earlier partitions are already saved at this point, but the summary is not, so no
    // partial total is reported.
    if (!usage) return usage.error();
    event::Event e = NewHostEvent(
        "filesystem", "gauge", UsageFields(p.Mountpoint, usage->Total, usage->Free, usage->Used, usage->UsedPercent),
        false);
    sink_->Save(&e);
    used += usage->Used, total += usage->Total, free += usage->Free;
  }
  // The percentage comes from the sums and is not an average of the partitions: 600 of 1000 and
  // 400 of 3000 bytes give 1000 / 4000, or 25. If each partition was skipped, total is 0 and the
  // check avoids a division by zero.
  double pct = total > 0 ? static_cast<double>(used) / static_cast<double>(total) * 100 : 0;
  event::Event e = NewHostEvent("filesystem_summary", "accumulate", UsageFields("/", total, free, used, pct), false);
  sink_->Save(&e);
  return nullptr;
}

lang::error Metric::collectIO() {
  auto disks = facility_->DiskIO();
  if (!disks) return disks.error();
  uint64_t readBytes = 0, writeBytes = 0, readTime = 0, writeTime = 0;
  for (const DiskIOCounters& d : *disks) {
    if (d.Name.empty() && d.AllZero()) continue;
    readBytes += d.ReadBytes, writeBytes += d.WriteBytes, readTime += d.ReadTime, writeTime += d.WriteTime;
  }
  event::Event summary = NewHostEvent("diskio_summary", "accumulate", IOFields(readBytes, writeBytes, readTime, writeTime), false);
  sink_->Save(&summary);
  // All four sums at zero mean that there is no baseline yet. The sums themselves would otherwise
  // be reported as growth since the previous run.
  bool first = prevReadBytes_ == 0 && prevWriteBytes_ == 0 && prevReadTimeCost_ == 0 && prevWriteTimeCost_ == 0;
  if (!first) {
    event::Event e = NewHostEvent("diskio", "gauge",
                                  IOFields(CounterDelta(readBytes, prevReadBytes_), CounterDelta(writeBytes, prevWriteBytes_),
                                           CounterDelta(readTime, prevReadTimeCost_),
                                           CounterDelta(writeTime, prevWriteTimeCost_)),
                                  true);
    sink_->Save(&e);
  }
  // This must follow the deltas above, which need the old sums.
  prevReadBytes_ = readBytes, prevWriteBytes_ = writeBytes, prevReadTimeCost_ = readTime, prevWriteTimeCost_ = writeTime;
  return nullptr;
}

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg) {
  return NewWithSink(cfg, DefaultSink());
}

std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility) {
  return NewCollector<Metric>(cfg, std::move(sink), facility, "disk");
}

}  // namespace framework::modules::metrics::host::disk

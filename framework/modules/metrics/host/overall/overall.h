// File: overall.h
// The overall collector: one "overall" event per run that condenses CPU,
// memory and disk-space use, per-device disk busy time, per-interface link
// utilisation and TCP retransmissions into a traffic-light status ("green",
// "yellow", "red") naming the bottleneck.
//
//   auto m = overall::New(subtree);   // throws lang::Panic on an unpack error
//   m->Collect();                     // from one task
//
// Collect takes the collector's mutex for the steps that read and replace
// the previous run's snapshots; link speeds are read once in New.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/modules/metrics/host/collector.h"

namespace framework::modules::metrics::host::overall {

// The sub-section `metrics.overall`.
struct Config {
  bool Enabled = true;
  double IntervalSeconds = 10.0;
  double YellowThreshold = 70.0;
  double RedThreshold = 90.0;
};
DECLARE_RECORD(Config);

struct deviceUtilization {
  std::string name;
  double usedPercent = 0;
  double queueDepth = 0;
};

struct subsystem {
  std::string name;
  double percent = 0;
  std::string device;
};

struct Status {
  std::string status;
  std::string bottleneck;
};

// The status of the candidates "cpu", "memory", "disk", "disk_io" (when
// `diskIODevice` is set) and "network" (when `netName` is set): the first
// highest one decides, against the thresholds of `cfg`.
Status calculateStatus(const Config& cfg, const std::string& diskIODevice, const std::string& netName, double cpu,
                       double mem, double disk, double diskIO, double net);

// Whether the interface name begins with one of the virtual prefixes
// (case-sensitive).
bool isVirtualInterface(std::string_view name);

// A Windows link speed text ("1 Gbps", "866.7 Mbps", "100 Kbps") in Mbps; 0
// when not recognised.
double parseWindowsLinkSpeed(std::string_view text);
// "name|speed" lines as the PowerShell adapter listing prints them.
std::map<std::string, double> parsePowerShellLinkSpeeds(std::string_view output);
// "Name Speed" lines as WMIC prints them (speed in bits per second).
std::map<std::string, double> parseWMICLinkSpeeds(std::string_view output);

// Runs a program with arguments and gives its standard output; an error
// when it cannot start or ends with a non-zero status.
using CommandRunner = std::function<lang::Result<std::string>(const std::string& program,
                                                              const std::vector<std::string>& args)>;
// Windows: PowerShell, else WMIC, through `run`.
std::map<std::string, double> detectWindowsBandwidth(const CommandRunner& run);
// Interface name to link speed in Mbps on this system (Linux: the speed
// the kernel reports, where positive).
std::map<std::string, double> detectNetworkBandwidthPerInterface(Facility& facility);

class Metric : public Collector<Config> {
 public:
  using Collector::Collector;

  // One run; the sink's error, none when disabled.
  lang::error Collect();
  Status calculateStatus(const std::string& diskIODevice, const std::string& netName, double cpu, double mem,
                         double disk, double diskIO, double net) const;

  // The readings, each as Collect takes it.
  struct CPUReading {
    double used = 0, steal = 0;
  };
  CPUReading collectCPU();
  double collectMemory();
  struct DiskReading {
    double space = 0, inodes = 0;
  };
  DiskReading collectDiskUsage();
  std::vector<deviceUtilization> collectDiskIO();
  struct TCPReading {
    double perSecond = 0, percent = 0;
  };
  std::optional<TCPReading> collectTCPRetrans();
  std::vector<deviceUtilization> collectNetwork();

  void initNetworkBandwidth();

 private:
  struct diskIOSnapshot {
    uint64_t readTime = 0, writeTime = 0, weightedIO = 0;
  };
  struct netIOSnapshot {
    uint64_t bytesRecv = 0, bytesSent = 0;
  };

  std::mutex mu_;
  std::map<std::string, diskIOSnapshot> prevDiskIO_;
  std::map<std::string, netIOSnapshot> prevNetIO_;
  std::map<std::string, double> netBandwidth_;
  std::optional<CPUTimes> prevCPUTimes_;
  int64_t prevTCPRetrans_ = 0, prevTCPOutSegs_ = 0;
  bool hasPrevTCPRetrans_ = false;
};

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg);
// `cfg` may be null (the defaults). Throws lang::Panic with the unpack error.
std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility = &LocalFacility());

}  // namespace framework::modules::metrics::host::overall

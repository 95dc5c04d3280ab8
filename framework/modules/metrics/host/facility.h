// File: facility.h
// Facility: the host statistics source the metric collectors read (CPU
// times and busy share, load, memory and swap, partitions and their usage,
// disk IO and network counters, sockets, protocol counters, link speeds).
// LocalFacility reads this Linux machine through procfs.h; tests give the
// collectors a facility of their own.
//
//   auto& f = host::LocalFacility();
//   auto parts = f.Partitions();
//   for (auto& p : *parts) auto usage = f.Usage(p.Mountpoint);
//
// LocalFacility may be used from any thread; CPUPercent keeps its previous
// reading under a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/modules/metrics/host/procfs.h"

namespace framework::modules::metrics::host {

// The usage of one mounted file system (statvfs).
struct DiskUsage {
  std::string Path;
  uint64_t Total = 0, Free = 0, Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0, InodesUsed = 0, InodesFree = 0;
};

class Facility {
 public:
  virtual ~Facility() = default;
  virtual lang::Result<CPUTimes> Times() = 0;
  // The busy share of all CPUs since the previous call, without waiting:
  // one value, 0 on the first call.
  virtual lang::Result<std::vector<double>> CPUPercent() = 0;
  virtual lang::Result<LoadAvg> Load() = 0;
  virtual lang::Result<VirtualMemory> Memory() = 0;
  virtual lang::Result<SwapMemory> Swap() = 0;
  // Physical file systems only.
  virtual lang::Result<std::vector<Partition>> Partitions() = 0;
  virtual lang::Result<DiskUsage> Usage(const std::string& path) = 0;
  virtual lang::Result<std::vector<DiskIOCounters>> DiskIO() = 0;
  virtual lang::Result<std::vector<NetIOCounters>> NetIO() = 0;
  // `kind` "inet": TCP and UDP over IPv4 and IPv6.
  virtual lang::Result<std::vector<Connection>> Connections(const std::string& kind) = 0;
  // The counters of one protocol in lower case ("tcp"), keyed as the
  // system reports them ("RetransSegs", "OutSegs").
  virtual lang::Result<std::map<std::string, int64_t>> ProtoCounters(const std::string& protocol) = 0;
  // Interface name to link speed in Mbps, for the interfaces that report one.
  virtual std::map<std::string, double> LinkSpeeds() = 0;
};

// What a facility answers (wrapped or alone) for a statistic this platform
// does not provide; the collector of that statistic switches itself off.
const lang::error& ErrNotImplemented();

// The process's reader of this machine (lives as long as the process).
Facility& LocalFacility();

// The text of a file; the open or read error as "open <path>: <reason>".
lang::Result<std::string> ReadTextFile(const std::string& path);

// Busy percentage from two readings of the CPU times; 0 when the total did
// not grow. `before` absent: 0.
double BusyPercent(const CPUTimes* before, const CPUTimes& now);

}  // namespace framework::modules::metrics::host

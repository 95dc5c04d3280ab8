// File: procfs.h
// Parsers of the Linux host statistics files (/proc/stat, loadavg, meminfo,
// vmstat, diskstats, net/dev, net/tcp and friends, net/snmp, mounts and
// filesystems, /sys/class/net/<if>/speed) into plain readings. Each takes
// the file's text, so tests feed recorded files; facility.h reads the live
// ones.
//
//   auto times = host::ParseCPUTimes(text, 100);   // ticks per second
//   if (times) LOG_DEBUG(times->User);
//
// Every function is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::modules::metrics::host {

namespace lang = framework::core::lang;

// CPU times in seconds, summed over all CPUs (the "cpu" line of /proc/stat).
struct CPUTimes {
  double User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0, Guest = 0,
         GuestNice = 0;
  // Every field added up.
  double Total() const;
  // Total less idle and iowait.
  double Busy() const;
};
// `ticks_per_second` is the kernel's USER_HZ. "could not get CPUs" when the
// text has no "cpu" line.
lang::Result<CPUTimes> ParseCPUTimes(std::string_view stat, double ticks_per_second);

struct LoadAvg {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};
lang::Result<LoadAvg> ParseLoadAvg(std::string_view loadavg);

// Bytes, as the facility reports them; Used is Total - Free - Buffers - Cached.
struct VirtualMemory {
  uint64_t Total = 0, Available = 0, Used = 0, Free = 0, Buffers = 0, Cached = 0;
  double UsedPercent = 0;
};
// "memory statistics are empty" without a MemTotal line.
lang::Result<VirtualMemory> ParseVirtualMemory(std::string_view meminfo);

struct SwapMemory {
  uint64_t Total = 0, Used = 0, Free = 0;
  double UsedPercent = 0;
  // Counters of /proc/vmstat.
  uint64_t PageIn = 0, PageOut = 0, SwapIn = 0, SwapOut = 0, PageFault = 0, MajorPageFault = 0;
};
// "swap statistics are empty" without a SwapTotal line. `vmstat` may be empty.
lang::Result<SwapMemory> ParseSwapMemory(std::string_view meminfo, std::string_view vmstat);

// One block device of /proc/diskstats; bytes are sectors x 512, times in ms.
struct DiskIOCounters {
  std::string Name;
  uint64_t ReadCount = 0, WriteCount = 0, ReadBytes = 0, WriteBytes = 0, ReadTime = 0, WriteTime = 0,
           IoTime = 0, WeightedIO = 0;
  // Every counter zero.
  bool AllZero() const;
};
std::vector<DiskIOCounters> ParseDiskStats(std::string_view diskstats);

// One interface of /proc/net/dev, in file order.
struct NetIOCounters {
  std::string Name;
  uint64_t BytesSent = 0, BytesRecv = 0, PacketsSent = 0, PacketsRecv = 0, Errin = 0, Errout = 0, Dropin = 0,
           Dropout = 0;
};
std::vector<NetIOCounters> ParseNetDev(std::string_view netdev);

// One socket: its local address (empty when unspecified), socket type (1
// stream, 2 datagram) and state ("ESTABLISHED", "LISTEN", ...; "NONE" for
// datagram sockets).
struct Connection {
  std::string Laddr;
  uint32_t Port = 0;
  uint32_t Type = 0;
  std::string Status;
};
// A /proc/net/{tcp,tcp6,udp,udp6} table; `ipv6` says which address form,
// `type` is 1 for the TCP tables and 2 for the UDP ones.
std::vector<Connection> ParseNetConnections(std::string_view table, bool ipv6, uint32_t type);

// The counters of one protocol ("Tcp", "Udp", ...) of /proc/net/snmp, keyed
// by their header names ("RetransSegs", "OutSegs"). Empty when absent.
std::map<std::string, int64_t> ParseSnmp(std::string_view snmp, std::string_view protocol);

struct Partition {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
};
// The mounts whose file system type /proc/filesystems does not mark "nodev".
std::vector<Partition> ParsePhysicalPartitions(std::string_view mounts, std::string_view filesystems);

// The link speed in Mbps of /sys/class/net/<if>/speed: none unless positive.
std::optional<double> ParseLinkSpeed(std::string_view speed);

// now - before, or 0 when the reading fell (a replaced device, a counter
// that restarted): an unsigned difference would wrap to a huge number.
inline uint64_t CounterDelta(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace framework::modules::metrics::host

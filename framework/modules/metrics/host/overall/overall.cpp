/*
 * Samples the host's resources once per run and boils them down to a single status. Collect
 * gathers the readings, folds the per-device lists into their highest entry, lets calculateStatus
 * choose the bottleneck and saves one event. Disk, network, TCP and CPU steal figures come from
 * cumulative counters, so they need the snapshot left by an earlier run, which mu_ guards while it
 * is swapped. The link speed table is filled before the first Collect and only read afterwards.
 * The Windows parsers work on plain command output and build the same kind of table, from name to
 * Mbps.
 */
#include "framework/modules/metrics/host/overall/overall.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/mapstr.h"
#include "framework/modules/metrics/host/host_event.h"

namespace framework::modules::metrics::host::overall {

namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES,
  (Enabled,         R"(config:"enabled")"),
  (IntervalSeconds, R"(config:"interval_seconds")"),
  (YellowThreshold, R"(config:"yellow_threshold")"),
  (RedThreshold,    R"(config:"red_threshold")"));

namespace {

// Stands in for interfaces without a known positive speed, both in the utilisation sum and in the
// reported "bandwidth_mbps", so the two agree.
constexpr double kDefaultBandwidthMbps = 1000;

// The pieces are views into `text`, which must outlive them. There is at least one piece, a
// closing newline adds an empty last one, and a '\r' stays on its line, so callers trim.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The whole text has to be a number: "100x", an empty text or a leading space gives nullopt.
// from_chars ignores the locale, so the decimal point is '.' everywhere.
std::optional<double> ParseNumber(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Status calculateStatus(const Config& cfg, const std::string& diskIODevice, const std::string& netName, double cpu,
                       double mem, double disk, double diskIO, double net) {
  std::vector<subsystem> candidates = {{"cpu", cpu, ""}, {"memory", mem, ""}, {"disk", disk, ""}};
  if (!diskIODevice.empty()) candidates.push_back({"disk_io", diskIO, diskIODevice});
  if (!netName.empty()) candidates.push_back({"network", net, netName});
  // Points into `candidates`, so nothing may be added to the vector from here on.
  const subsystem* top = nullptr;
  double max = 0;
  for (const subsystem& s : candidates) {
    // Strictly greater, so the earlier candidate wins a tie, and with `max` starting at 0 an idle
    // host leaves `top` null.
    if (s.percent > max) {
      max = s.percent;
      top = &s;
    }
  }
  Status st;
  // The null check matters when a threshold is 0 or less, as `max` would then reach it without any
  // candidate. Red goes first because a value past red normally passes yellow too.
  if (top != nullptr && max >= cfg.RedThreshold) {
    st.status = "red";
  } else if (top != nullptr && max >= cfg.YellowThreshold) {
    st.status = "yellow";
  } else {
    // Below the yellow threshold no bottleneck is named, even though a highest candidate may
    // exist.
    return Status{"green", ""};
  }
  st.bottleneck = top->device.empty() ? top->name : top->name + ":" + top->device;
  return st;
}

bool isVirtualInterface(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"lo",     "lo0",  "veth", "docker", "br-",
                                                   "virbr",  "vnet", "utun", "awdl",   "bridge",
                                                   "llw",    "ap",   "XHC",  "vmnet",  "Loopback"};
  // A bare prefix test, so short entries reach far: "ap" also takes in "apple0".
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// Units are tried from Gbps down, and the number may sit anywhere in the text. A number without a
// unit, such as "1000", matches none of them and ends as 0.
double parseWindowsLinkSpeed(std::string_view text) {
  static const RE2 kGbps(R"((\d+(?:\.\d+)?)\s*[Gg]bps)");
  static const RE2 kMbps(R"((\d+(?:\.\d+)?)\s*[Mm]bps)");
  static const RE2 kKbps(R"((\d+(?:\.\d+)?)\s*[Kk]bps)");
  struct Unit {
    const RE2* re;
    double factor;
  };
  const Unit units[] = {{&kGbps, 1000}, {&kMbps, 1}, {&kKbps, 0.001}};
  std::string_view s = lang::TrimSpaceASCII(text);
  for (const Unit& u : units) {
    std::string number;
    if (!RE2::PartialMatch(s, *u.re, &number)) continue;
    // Kbps is divided by 1000 because 0.001 has no exact binary form, while 1000 has; "100 Kbps"
    // becomes 0.1.
    if (auto v = ParseNumber(number)) return u.factor == 0.001 ? *v / 1000 : *v * u.factor;
  }
  return 0;
}

std::map<std::string, double> parsePowerShellLinkSpeeds(std::string_view output) {
  std::map<std::string, double> out;
  for (std::string_view raw : SplitLines(output)) {
    std::string_view line = lang::TrimSpaceASCII(raw);
    if (line.empty()) continue;
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    // The first bar ends the name; anything after it, further bars included, is read as the speed.
    std::string name(lang::TrimSpaceASCII(line.substr(0, bar)));
    double speed = parseWindowsLinkSpeed(lang::TrimSpaceASCII(line.substr(bar + 1)));
    // An unrecognised speed is left out instead of stored as 0. A repeated name keeps its last
    // usable speed.
    if (speed > 0) {
      out[name] = speed;
      LOG_DEBUGF("overall: detected interface %s speed: %.0f Mbps", name, speed);
    }
  }
  return out;
}

std::map<std::string, double> parseWMICLinkSpeeds(std::string_view output) {
  std::map<std::string, double> out;
  for (std::string_view raw : SplitLines(output)) {
    std::string_view line = lang::TrimSpaceASCII(raw);
    if (line.empty() || line.starts_with("Name")) continue;
    // Adapter names contain spaces, so the line is cut into words and the last word is taken as
    // the speed. Rejoining the rest with single spaces collapses longer gaps inside a name.
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    auto bits = ParseNumber(fields.back());
    // Drops rows without a speed: in "WAN Miniport (IP)" the last word is "(IP)", which is no
    // number.
    if (!bits || *bits <= 0) continue;
    std::string name;
    for (size_t k = 0; k + 1 < fields.size(); ++k) {
      if (k > 0) name += ' ';
      name += fields[k];
    }
    // Bits per second to megabits: 1000000000 becomes 1000.
    double mbps = *bits / 1000000;
    out[name] = mbps;
    LOG_DEBUGF("overall: detected interface %s speed: %.0f Mbps", name, mbps);
  }
  return out;
}

std::map<std::string, double> detectWindowsBandwidth(const CommandRunner& run) {
  auto ps = run("powershell", {"-Command",
                               "Get-NetAdapter | Where-Object {$_.Status -eq 'Up'} | Select-Object Name,LinkSpeed | "
                               "ForEach-Object { $_.Name + '|' + $_.LinkSpeed }"});
  // Only a failed command leads on to wmic. A successful run with no usable lines gives an empty
  // table and ends here.
  if (ps) return parsePowerShellLinkSpeeds(*ps);
  LOG_DEBUGF("overall: failed to get network adapter speed via PowerShell: %v", ps.error());
  auto wmic = run("wmic", {"nic", "where", "NetEnabled=true", "get", "Name,Speed"});
  if (!wmic) {
    LOG_DEBUGF("overall: failed to get network adapter speed via wmic: %v", wmic.error());
    return {};
  }
  return parseWMICLinkSpeeds(*wmic);
}

std::map<std::string, double> detectNetworkBandwidthPerInterface(Facility& facility) {
  return facility.LinkSpeeds();
}

Status Metric::calculateStatus(const std::string& diskIODevice, const std::string& netName, double cpu, double mem,
                               double disk, double diskIO, double net) const {
  // The qualifier is needed: inside the class the member's name hides the free function.
  return overall::calculateStatus(cfg_, diskIODevice, netName, cpu, mem, disk, diskIO, net);
}

// Writes netBandwidth_ without taking mu_, so it has to finish before Collect can run; NewWithSink
// calls it before handing the collector out.
void Metric::initNetworkBandwidth() {
  for (const auto& [name, speed] : detectNetworkBandwidthPerInterface(*facility_)) {
    netBandwidth_[name] = speed;
    LOG_DEBUGF("overall: interface %s bandwidth: %.0f Mbps", name, speed);
  }
}

// The used and steal figures are read independently, and one that cannot be read stays 0 without
// stopping the run.
Metric::CPUReading Metric::collectCPU() {
  CPUReading r;
  auto pct = facility_->CPUPercent();
  if (!pct) {
    LOG_ERRORF("overall: failed to get cpu percent: %v", pct.error());
  } else if (!pct->empty()) {
    r.used = pct->front();
  }
  auto times = facility_->Times();
  if (!times) {
    LOG_DEBUGF("overall: failed to get cpu times: %v", times.error());
    return r;
  }
  std::optional<CPUTimes> prev;
  {
    std::lock_guard lock(mu_);
    prev = prevCPUTimes_;
    // Replaced in the same locked step that copies the old value, so each reading serves as the
    // baseline just once; the arithmetic needs no lock.
    prevCPUTimes_ = *times;
  }
  if (prev) {
    double total = times->Total() - prev->Total();
    // Two equal readings would divide by zero, and a total that went backwards has no meaningful
    // share. Both leave steal at 0.
    if (total > 0) {
      double steal = times->Steal - prev->Steal;
      // With the total up by 200 and steal up by 100 the share is 50. Steal that went backwards
      // counts as 0.
      r.steal = steal < 0 ? 0 : std::min(steal / total * 100, 100.0);
    }
  }
  return r;
}

double Metric::collectMemory() {
  auto v = facility_->Memory();
  if (!v) {
    LOG_ERRORF("overall: failed to get memory info: %v", v.error());
    // A failed reading counts as 0, which can never become the bottleneck.
    return 0;
  }
  return v->UsedPercent;
}

Metric::DiskReading Metric::collectDiskUsage() {
  auto parts = facility_->Partitions();
  if (!parts || parts->empty()) {
    // An empty list is treated like a failure but carries no error of its own, hence the empty one
    // for the log.
    LOG_ERRORF("overall: failed to get disk partitions: %v", parts ? lang::error() : parts.error());
    return {};
  }
  uint64_t used = 0, total = 0, inodesUsed = 0, inodesTotal = 0;
  for (const Partition& p : *parts) {
    if (p.Device.empty()) continue;
    auto u = facility_->Usage(p.Mountpoint);
    if (!u) continue;
    // Sums over the file systems weight each by its size: 950 of 1000 used on one and 0 of 1000 on
    // another gives 47.5, not 95.
    used += u->Used, total += u->Total, inodesUsed += u->InodesUsed, inodesTotal += u->InodesTotal;
  }
  DiskReading r;
  if (total > 0) r.space = static_cast<double>(used) / static_cast<double>(total) * 100;
  // The total stays 0 when no file system reports inodes, and the share is then left at 0.
  if (inodesTotal > 0) r.inodes = static_cast<double>(inodesUsed) / static_cast<double>(inodesTotal) * 100;
  return r;
}

std::vector<deviceUtilization> Metric::collectDiskIO() {
  auto disks = facility_->DiskIO();
  if (!disks) {
    LOG_DEBUGF("overall: failed to get disk io counters: %v", disks.error());
    return {};
  }
  std::vector<deviceUtilization> out;
  std::lock_guard lock(mu_);
  // The interval in milliseconds, the unit the busy times are compared in. It is the configured
  // interval, not the measured time between runs.
  double span = cfg_.IntervalSeconds * 1000;
  for (const DiskIOCounters& d : *disks) {
    if (d.Name.starts_with("loop") || d.Name.starts_with("ram")) continue;
    diskIOSnapshot now{d.ReadTime, d.WriteTime, d.WeightedIO};
    auto it = prevDiskIO_.find(d.Name);
    // A device seen for the first time only leaves its snapshot and is listed from the next run
    // on.
    if (it == prevDiskIO_.end()) {
      prevDiskIO_.emplace(d.Name, now);
      continue;
    }
    // A copy, because the next line overwrites the stored snapshot.
    diskIOSnapshot before = it->second;
    it->second = now;
    deviceUtilization u;
    u.name = d.Name;
    if (cfg_.IntervalSeconds > 0) {
      uint64_t busy = CounterDelta(now.readTime + now.writeTime, before.readTime + before.writeTime);
      // Read and write time can overlap and add up to more than the interval, hence the cap. 5000
      // ms busy in 10 s gives 50.
      u.usedPercent = std::clamp(static_cast<double>(busy) / span * 100, 0.0, 100.0);
      // Weighted time over elapsed time is the average number of requests in flight: 10000 over
      // 10000 ms is a depth of 1.
      u.queueDepth = std::max(static_cast<double>(CounterDelta(now.weightedIO, before.weightedIO)) / span, 0.0);
    }
    out.push_back(std::move(u));
  }
  return out;
}

// No value means "not known in this run", and Collect then omits the TCP fields instead of
// reporting 0.
std::optional<Metric::TCPReading> Metric::collectTCPRetrans() {
  if (cfg_.IntervalSeconds <= 0) return std::nullopt;
  auto counters = facility_->ProtoCounters("tcp");
  if (!counters) {
    LOG_DEBUGF("overall: failed to get tcp proto counters: %v", counters.error());
    return std::nullopt;
  }
  auto retrans = counters->find("RetransSegs");
  auto out = counters->find("OutSegs");
  if (retrans == counters->end() || out == counters->end()) return std::nullopt;
  int64_t prevRetrans = 0, prevOut = 0;
  bool hadPrev = false;
  {
    std::lock_guard lock(mu_);
    prevRetrans = prevTCPRetrans_, prevOut = prevTCPOutSegs_, hadPrev = hasPrevTCPRetrans_;
    // Stored before the check for falling counters, so after a reset the next run already compares
    // with the new, lower values.
    prevTCPRetrans_ = retrans->second, prevTCPOutSegs_ = out->second, hasPrevTCPRetrans_ = true;
  }
  if (!hadPrev || retrans->second < prevRetrans || out->second < prevOut) return std::nullopt;
  double dRetrans = static_cast<double>(retrans->second - prevRetrans);
  double dOut = static_cast<double>(out->second - prevOut);
  TCPReading r;
  r.perSecond = dRetrans / cfg_.IntervalSeconds;
  // Growth of 900 retransmitted against 1000 sent segments gives 90. With nothing sent the share
  // is 0, which also avoids dividing by zero.
  r.percent = dOut > 0 ? std::min(dRetrans / dOut * 100, 100.0) : 0;
  return r;
}

std::vector<deviceUtilization> Metric::collectNetwork() {
  auto counters = facility_->NetIO();
  if (!counters) {
    LOG_DEBUGF("overall: failed to get network io counters: %v", counters.error());
    return {};
  }
  std::vector<deviceUtilization> out;
  std::lock_guard lock(mu_);
  for (const NetIOCounters& c : *counters) {
    if (isVirtualInterface(c.Name)) continue;
    netIOSnapshot now{c.BytesRecv, c.BytesSent};
    auto it = prevNetIO_.find(c.Name);
    if (it == prevNetIO_.end()) {
      prevNetIO_.emplace(c.Name, now);
      continue;
    }
    netIOSnapshot before = it->second;
    it->second = now;
    deviceUtilization u;
    u.name = c.Name;
    if (cfg_.IntervalSeconds > 0) {
      auto bw = netBandwidth_.find(c.Name);
      double mbps = bw != netBandwidth_.end() && bw->second > 0 ? bw->second : kDefaultBandwidthMbps;
      // The busier direction counts, not the sum, as a full-duplex link offers its full rate each
      // way: 80 MB in and 50 MB out is taken as 80 MB.
      double moved = static_cast<double>(
          std::max(CounterDelta(now.bytesRecv, before.bytesRecv), CounterDelta(now.bytesSent, before.bytesSent)));
      // Megabits to bytes a second: x 1,000,000 x 0.125.
      u.usedPercent = std::clamp(moved / cfg_.IntervalSeconds / (mbps * 1000000 * 0.125) * 100, 0.0, 100.0);
    }
    out.push_back(std::move(u));
  }
  return out;
}

// A reading that fails becomes 0 or is left out, and the event is still saved; the returned error
// comes from the sink alone.
lang::error Metric::Collect() {
  if (!cfg_.Enabled) return nullptr;
  CPUReading cpu = collectCPU();
  double mem = collectMemory();
  DiskReading disk = collectDiskUsage();
  std::vector<deviceUtilization> disks = collectDiskIO();
  std::vector<deviceUtilization> nets = collectNetwork();
  std::optional<TCPReading> tcp = collectTCPRetrans();

  util::MapStr f;
  f["cpu.used_percent"] = lang::Value(cpu.used);
  f["cpu.steal_percent"] = lang::Value(cpu.steal);
  f["memory.used_percent"] = lang::Value(mem);
  f["disk.used_percent"] = lang::Value(disk.space);
  f["disk.inodes_used_percent"] = lang::Value(disk.inodes);

  std::string diskDevice;
  double diskMax = 0, diskQueue = 0;
  // With no entries, as in the first run, the whole "disk_io" group is missing from the event.
  if (!disks.empty()) {
    util::MapStr devices;
    for (const deviceUtilization& d : disks) {
      util::MapStr entry;
      entry["used_percent"] = lang::Value(d.usedPercent);
      entry["queue_depth"] = lang::Value(d.queueDepth);
      devices[d.name] = entry.ToValue();
      // Idle devices never pass the starting 0, so `diskDevice` stays empty and disk_io is no
      // candidate for the status. The queue depth is that of the busiest device, not the largest
      // one.
      if (d.usedPercent > diskMax) {
        diskMax = d.usedPercent, diskQueue = d.queueDepth, diskDevice = d.name;
      }
    }
    f["disk_io.devices"] = devices.ToValue();
    f["disk_io.used_percent"] = lang::Value(diskMax);
    f["disk_io.queue_depth"] = lang::Value(diskQueue);
    f["disk_io.bottleneck_device"] = lang::Value(diskDevice);
  }

  std::string netName;
  double netMax = 0;
  if (!nets.empty()) {
    util::MapStr devices;
    for (const deviceUtilization& n : nets) {
      auto bw = netBandwidth_.find(n.name);
      util::MapStr entry;
      entry["used_percent"] = lang::Value(n.usedPercent);
      entry["bandwidth_mbps"] =
          lang::Value(bw != netBandwidth_.end() && bw->second > 0 ? bw->second : kDefaultBandwidthMbps);
      devices[n.name] = entry.ToValue();
      if (n.usedPercent > netMax) netMax = n.usedPercent, netName = n.name;
    }
    f["network.devices"] = devices.ToValue();
    f["network.used_percent"] = lang::Value(netMax);
    f["network.bottleneck_device"] = lang::Value(netName);
  }
  // Kept apart from `netName`, so retransmissions can take over the status while
  // "network.bottleneck_device" still names the interface.
  std::string netCandidate = netName;
  double netPercent = netMax;
  if (tcp) {
    f["network.tcp_retrans_per_sec"] = lang::Value(tcp->perSecond);
    f["network.tcp_retrans_percent"] = lang::Value(tcp->percent);
    // Retransmissions must exceed the busiest interface: at 90 against 1 the bottleneck reads
    // "network:tcp_retrans".
    if (tcp->percent > netMax) netCandidate = "tcp_retrans", netPercent = tcp->percent;
  }
  // Steal is judged as part of "cpu" and inodes as part of "disk", so running out of inodes is
  // reported as a "disk" bottleneck.
  Status st = calculateStatus(diskDevice, netCandidate, std::max(cpu.used, cpu.steal), mem,
                              std::max(disk.space, disk.inodes), diskMax, netPercent);
  f["status"] = lang::Value(st.status);
  f["bottleneck"] = lang::Value(st.bottleneck);
  event::Event e = NewHostEvent("overall", "gauge", f, false);
  return sink_->Save(&e);
}

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg) {
  return NewWithSink(cfg, DefaultSink());
}

std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility) {
  auto m = std::make_unique<Metric>(UnpackSection<Config>(cfg), std::move(sink), facility);
  m->initNetworkBandwidth();
  LOG_DEBUG("overall utilization metric enabled");
  return m;
}

}  // namespace framework::modules::metrics::host::overall

/*
 * Turns the text of Linux statistics files into plain structs, working only on the text it is
 * handed. The text is cut into lines, then into blank-separated fields, and the parsers pick
 * fields by position or by key name. The views made on the way point into the caller's text, while
 * names and addresses in the results are copied into strings. The CPU, load, memory and swap
 * parsers fail when the data they need is absent; the table parsers skip rows they cannot use and
 * may return an empty list.
 */
#include "framework/modules/metrics/host/procfs.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

namespace framework::modules::metrics::host {

namespace {

// A final newline adds no empty line: "a\nb\n" gives "a" and "b". Blank lines in the middle are
// kept as empty views.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    // The last line had no newline and was taken whole above. Going on would add 1 to npos, wrap
    // to 0, remove nothing and loop forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the line, so they add no empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// from_chars stops at the first non-digit and leaves v alone when it fails: "12x" reads as 12,
// while "abc", an empty field or a number too big for 64 bits reads as 0.
uint64_t U64(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Accepts a leading minus, which U64 would turn into 0.
int64_t I64(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// strtod needs a terminated string, which a view does not promise, hence the copy.
double F64(std::string_view s) { return std::strtod(std::string(s).c_str(), nullptr); }

// Takes bare digits only: with a "0x" prefix the parse would stop at the x and give 0.
uint64_t Hex(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

// "Key:   123 kB" lines of /proc/meminfo, in bytes.
std::map<std::string, uint64_t, std::less<>> MemInfo(std::string_view meminfo) {
  std::map<std::string, uint64_t, std::less<>> out;
  for (std::string_view line : Lines(meminfo)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = Fields(line.substr(colon + 1));
    if (f.empty()) continue;
    uint64_t v = U64(f[0]);
    // A line without a unit keeps its plain number; "16000 kB" becomes 16384000.
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    // emplace keeps the first value when a key is repeated.
    out.emplace(std::string(line.substr(0, colon)), v);
  }
  return out;
}

// A missing key and a real 0 look the same here, so callers that must tell them apart ask
// contains() first.
uint64_t Get(const std::map<std::string, uint64_t, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

const char* TCPState(uint64_t code) {
  switch (code) {
    case 0x01: return "ESTABLISHED";
    case 0x02: return "SYN_SENT";
    case 0x03: return "SYN_RECV";
    case 0x04: return "FIN_WAIT1";
    case 0x05: return "FIN_WAIT2";
    case 0x06: return "TIME_WAIT";
    case 0x07: return "CLOSE";
    case 0x08: return "CLOSE_WAIT";
    case 0x09: return "LAST_ACK";
    case 0x0A: return "LISTEN";
    case 0x0B: return "CLOSING";
    default: return "NONE";
  }
}

// The kernel prints each 32-bit word of the address in host byte order.
std::string LocalIP(std::string_view hex, bool ipv6) {
  size_t words = ipv6 ? 4 : 1;
  // IPv4 takes 8 digits and IPv6 takes 32. Any other length gives an empty address, and the caller
  // still keeps the row.
  if (hex.size() != words * 8) return "";
  unsigned char raw[16] = {};
  bool any = false;
  for (size_t w = 0; w < words; ++w) {
    auto word = static_cast<uint32_t>(Hex(hex.substr(w * 8, 8)));
    for (int b = 0; b < 4; ++b) {
      // The lowest byte goes first: "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
      raw[w * 4 + b] = static_cast<unsigned char>(word >> (8 * b));
      any = any || raw[w * 4 + b] != 0;
    }
  }
  if (!any) return ipv6 ? "::" : "0.0.0.0";
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(ipv6 ? AF_INET6 : AF_INET, raw, text, sizeof text)) return "";
  return text;
}

// Mount fields escape blanks and backslashes as "\\ooo".
std::string UnescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow, and the first may be at most 3, so the value stays within
    // one byte (3*64 + 7*8 + 7 = 255). A backslash that does not fit is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

double CPUTimes::Total() const {
  return User + System + Idle + Nice + Iowait + Irq + Softirq + Steal + Guest + GuestNice;
}

double CPUTimes::Busy() const { return Total() - Idle - Iowait; }

lang::Result<CPUTimes> ParseCPUTimes(std::string_view stat, double ticks_per_second) {
  // A rate that is not positive falls back to 100, which also keeps the division below away from
  // zero.
  if (ticks_per_second <= 0) ticks_per_second = 100;
  for (std::string_view line : Lines(stat)) {
    auto f = Fields(line);
    // The match is exact, so the per-CPU lines "cpu0", "cpu1" and so on are passed over.
    if (f.empty() || f[0] != "cpu") continue;
    double v[10] = {};
    // Missing columns stay 0 and those past the tenth are ignored. 1000 ticks at 100 per second
    // are 10 seconds.
    for (size_t i = 1; i < f.size() && i <= 10; ++i) v[i - 1] = static_cast<double>(U64(f[i])) / ticks_per_second;
    CPUTimes t;
    t.User = v[0], t.Nice = v[1], t.System = v[2], t.Idle = v[3], t.Iowait = v[4], t.Irq = v[5];
    t.Softirq = v[6], t.Steal = v[7], t.Guest = v[8], t.GuestNice = v[9];
    return t;
  }
  return lang::Fail(lang::NewError("could not get CPUs"));
}

lang::Result<LoadAvg> ParseLoadAvg(std::string_view loadavg) {
  // Empty text has no first line to index, so an empty view stands in for it and fails the field
  // count below.
  auto f = Fields(Lines(loadavg).empty() ? std::string_view() : Lines(loadavg)[0]);
  if (f.size() < 3) return lang::Fail(lang::NewError("could not read the load averages"));
  return LoadAvg{F64(f[0]), F64(f[1]), F64(f[2])};
}

lang::Result<VirtualMemory> ParseVirtualMemory(std::string_view meminfo) {
  auto m = MemInfo(meminfo);
  if (!m.contains("MemTotal")) return lang::Fail(lang::NewError("memory statistics are empty"));
  VirtualMemory v;
  v.Total = Get(m, "MemTotal");
  v.Free = Get(m, "MemFree");
  v.Buffers = Get(m, "Buffers");
  // Reclaimable slab counts as cache: 2500 kB cached plus 500 kB reclaimable give 3000 kB.
  v.Cached = Get(m, "Cached") + Get(m, "SReclaimable");
  // Without a MemAvailable line the value is estimated from free, buffers and cache.
  v.Available = m.contains("MemAvailable") ? Get(m, "MemAvailable") : v.Free + v.Buffers + v.Cached;
  uint64_t taken = v.Free + v.Buffers + v.Cached;
  // The values are unsigned, so a sum above Total would wrap; it gives 0 instead.
  v.Used = v.Total > taken ? v.Total - taken : 0;
  v.UsedPercent = v.Total > 0 ? static_cast<double>(v.Used) / static_cast<double>(v.Total) * 100 : 0;
  return v;
}

lang::Result<SwapMemory> ParseSwapMemory(std::string_view meminfo, std::string_view vmstat) {
  auto m = MemInfo(meminfo);
  if (!m.contains("SwapTotal")) return lang::Fail(lang::NewError("swap statistics are empty"));
  SwapMemory s;
  s.Total = Get(m, "SwapTotal");
  s.Free = Get(m, "SwapFree");
  s.Used = s.Total > s.Free ? s.Total - s.Free : 0;
  // A host without swap has Total 0, and the percentage stays 0 rather than dividing by zero.
  s.UsedPercent = s.Total > 0 ? static_cast<double>(s.Used) / static_cast<double>(s.Total) * 100 : 0;
  for (std::string_view line : Lines(vmstat)) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    uint64_t v = U64(f[1]);
    if (f[0] == "pgpgin") s.PageIn = v;
    else if (f[0] == "pgpgout") s.PageOut = v;
    else if (f[0] == "pswpin") s.SwapIn = v;
    else if (f[0] == "pswpout") s.SwapOut = v;
    else if (f[0] == "pgfault") s.PageFault = v;
    else if (f[0] == "pgmajfault") s.MajorPageFault = v;
  }
  return s;
}

bool DiskIOCounters::AllZero() const {
  return ReadCount == 0 && WriteCount == 0 && ReadBytes == 0 && WriteBytes == 0 && ReadTime == 0 && WriteTime == 0 &&
         IoTime == 0 && WeightedIO == 0;
}

std::vector<DiskIOCounters> ParseDiskStats(std::string_view diskstats) {
  std::vector<DiskIOCounters> out;
  for (std::string_view line : Lines(diskstats)) {
    auto f = Fields(line);
    // major minor name, then at least the eleven classic counters.
    if (f.size() < 14) continue;
    DiskIOCounters d;
    d.Name = std::string(f[2]);
    d.ReadCount = U64(f[3]);
    // A sector in this table is 512 bytes whatever the device's block size, so 2000 sectors are
    // 1024000 bytes. Fields 4, 8 and 11 (merged reads, merged writes and requests in flight) are
    // not read.
    d.ReadBytes = U64(f[5]) * 512;
    d.ReadTime = U64(f[6]);
    d.WriteCount = U64(f[7]);
    d.WriteBytes = U64(f[9]) * 512;
    d.WriteTime = U64(f[10]);
    d.IoTime = U64(f[12]);
    d.WeightedIO = U64(f[13]);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<NetIOCounters> ParseNetDev(std::string_view netdev) {
  std::vector<NetIOCounters> out;
  for (std::string_view line : Lines(netdev)) {
    // Splitting at the colon rather than at blanks also handles a counter printed right after it,
    // as in "eth0:125". The two heading lines have no colon and drop out.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = Fields(line.substr(0, colon));
    auto f = Fields(line.substr(colon + 1));
    if (name.size() != 1 || f.size() < 16) continue;
    NetIOCounters n;
    n.Name = std::string(name[0]);
    n.BytesRecv = U64(f[0]);
    n.PacketsRecv = U64(f[1]);
    n.Errin = U64(f[2]);
    n.Dropin = U64(f[3]);
    // Eight receive columns come first, so the transmit counters start at index 8.
    n.BytesSent = U64(f[8]);
    n.PacketsSent = U64(f[9]);
    n.Errout = U64(f[10]);
    n.Dropout = U64(f[11]);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<Connection> ParseNetConnections(std::string_view table, bool ipv6, uint32_t type) {
  std::vector<Connection> out;
  for (std::string_view line : Lines(table)) {
    auto f = Fields(line);
    // sl local_address rem_address st ...; the header has no ':' in field 1.
    if (f.size() < 4 || f[0].empty() || f[0].back() != ':') continue;
    size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    Connection c;
    c.Laddr = LocalIP(f[1].substr(0, colon), ipv6);
    // The port is a plain hex number whose bytes are not swapped, unlike the address: 0CEA is
    // 3306.
    c.Port = static_cast<uint32_t>(Hex(f[1].substr(colon + 1)));
    c.Type = type;
    // UDP rows carry a state code too, but it is not translated: 07 would otherwise read as
    // "CLOSE".
    c.Status = type == 1 ? TCPState(Hex(f[3])) : "NONE";
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, int64_t> ParseSnmp(std::string_view snmp, std::string_view protocol) {
  std::map<std::string, int64_t> out;
  std::vector<std::string_view> header;
  // The colon is part of the match, so "Udp" does not pick up the "UdpLite:" lines.
  std::string prefix = std::string(protocol) + ":";
  for (std::string_view line : Lines(snmp)) {
    auto f = Fields(line);
    if (f.empty() || f[0] != prefix) continue;
    // The first matching line holds the names and the second the values.
    if (header.empty()) {
      header = f;
      continue;
    }
    // Names and values pair up by column, starting after the prefix. If one line is shorter, the
    // surplus of the other is dropped.
    for (size_t i = 1; i < f.size() && i < header.size(); ++i) out[std::string(header[i])] = I64(f[i]);
    break;
  }
  return out;
}

std::vector<Partition> ParsePhysicalPartitions(std::string_view mounts, std::string_view filesystems) {
  std::vector<std::string_view> physical;
  for (std::string_view line : Lines(filesystems)) {
    auto f = Fields(line);
    // "nodev\tproc" has two fields, while "\text4" has one because the leading tab is skipped. A
    // single field thus marks a type that needs a device.
    if (f.size() == 1) physical.push_back(f[0]);
  }
  std::vector<Partition> out;
  for (std::string_view line : Lines(mounts)) {
    auto f = Fields(line);
    if (f.size() < 3) continue;
    bool known = false;
    for (std::string_view p : physical) known = known || p == f[2];
    if (!known) continue;
    // Blanks in a path arrive escaped, so the line can be split first and unescaped after. A
    // device mounted twice is listed twice.
    out.push_back(Partition{UnescapeMount(f[0]), UnescapeMount(f[1]), std::string(f[2])});
  }
  return out;
}

std::optional<double> ParseLinkSpeed(std::string_view speed) {
  auto f = Fields(Lines(speed).empty() ? std::string_view() : Lines(speed)[0]);
  if (f.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
  // The whole field must be a number, so "1000x" is refused. So are 0 and the -1 the kernel gives
  // when the speed is unknown, which keeps callers from dividing by them.
  if (ec != std::errc() || p != f[0].data() + f[0].size() || v <= 0) return std::nullopt;
  return static_cast<double>(v);
}

}  // namespace framework::modules::metrics::host

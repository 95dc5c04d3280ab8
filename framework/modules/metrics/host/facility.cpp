/*
 * Reads host statistics from procfs, sysfs and statvfs. Most methods of the local reader load a
 * whole pseudo-file through ReadTextFile, hand its text to a Parse function and pass a read error
 * on unchanged; disk usage asks statvfs directly. CPU percentage is the one stateful reading: it
 * compares the current times with those stored by the previous call. All users of LocalFacility
 * share one instance, and so share that stored reading.
 */
#include "framework/modules/metrics/host/facility.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "framework/core/lang/format.h"

namespace framework::modules::metrics::host {

// Initialised once, even when threads race for the first call, and never deleted, so the reference
// stays valid while static objects are destroyed at exit.
const lang::error& ErrNotImplemented() {
  static const lang::error& err = *new lang::error(lang::Immortal(lang::NewError("not implemented yet")));
  return err;
}

lang::Result<std::string> ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lang::Fail(lang::NewError("open " + path + ": " + std::strerror(errno)));
  // Streams until end of file instead of asking for the size first, since procfs files commonly
  // report size 0.
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Units cancel out, so only growth matters: going from total 1000, busy 200 to total 1100, busy
// 250 gives 50 / 100 * 100 = 50.
double BusyPercent(const CPUTimes* before, const CPUTimes& now) {
  if (before == nullptr) return 0;
  double total = now.Total() - before->Total();
  if (total <= 0) return 0;
  double busy = now.Busy() - before->Busy();
  // Busy time may shrink between readings or grow by more than the total; the clamp keeps the
  // result within 0 to 100.
  return std::clamp(busy / total * 100, 0.0, 100.0);
}

namespace {

class Local final : public Facility {
 public:
  lang::Result<CPUTimes> Times() override {
    auto text = ReadTextFile("/proc/stat");
    if (!text) return lang::Fail(text.error());
    // The tick rate goes to the parser with the text; sysconf returns -1 on failure, in which case
    // 100 is used.
    long hz = sysconf(_SC_CLK_TCK);
    return ParseCPUTimes(*text, hz > 0 ? static_cast<double>(hz) : 100);
  }

  // Measures since the last successful call by any caller, as last_ is shared. A failed reading
  // returns before last_ is touched, so the next success covers the longer interval.
  lang::Result<std::vector<double>> CPUPercent() override {
    auto now = Times();
    if (!now) return lang::Fail(now.error());
    // Comparing and replacing last_ happen under one lock, while the file is read before it, so
    // the lock is not held during IO.
    std::lock_guard lock(mu_);
    double pct = BusyPercent(last_ ? &*last_ : nullptr, *now);
    last_ = *now;
    return std::vector<double>{pct};
  }

  lang::Result<LoadAvg> Load() override {
    auto text = ReadTextFile("/proc/loadavg");
    if (!text) return lang::Fail(text.error());
    return ParseLoadAvg(*text);
  }

  lang::Result<VirtualMemory> Memory() override {
    auto text = ReadTextFile("/proc/meminfo");
    if (!text) return lang::Fail(text.error());
    return ParseVirtualMemory(*text);
  }

  lang::Result<SwapMemory> Swap() override {
    auto text = ReadTextFile("/proc/meminfo");
    if (!text) return lang::Fail(text.error());
    auto vmstat = ReadTextFile("/proc/vmstat");
    // Only meminfo is required; when vmstat can't be read the parser gets empty text in its place.
    return ParseSwapMemory(*text, vmstat ? *vmstat : std::string());
  }

  lang::Result<std::vector<Partition>> Partitions() override {
    auto mounts = ReadTextFile("/proc/self/mounts");
    if (!mounts) return lang::Fail(mounts.error());
    auto fs = ReadTextFile("/proc/filesystems");
    if (!fs) return lang::Fail(fs.error());
    return ParsePhysicalPartitions(*mounts, *fs);
  }

  lang::Result<DiskUsage> Usage(const std::string& path) override {
    // The struct keyword is needed because the function statvfs hides the type of the same name.
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) return lang::Fail(lang::NewError("statvfs " + path + ": " + std::strerror(errno)));
    DiskUsage u;
    u.Path = path;
    // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    u.Total = static_cast<uint64_t>(st.f_blocks) * unit;
    // Free is what unprivileged users may still take (f_bavail), while Used counts from f_bfree.
    // With blocks 1000, bfree 300 and bavail 250, Used is 700 and Free 250 units, so reserved
    // blocks make their sum less than Total.
    u.Free = static_cast<uint64_t>(st.f_bavail) * unit;
    u.Used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * unit;
    // Share of the space ordinary users can reach: 700 / (700 + 250) is about 73.7 percent. File
    // systems without blocks get 0 instead of a division by zero.
    u.UsedPercent = u.Used + u.Free > 0 ? static_cast<double>(u.Used) / static_cast<double>(u.Used + u.Free) * 100 : 0;
    u.InodesTotal = st.f_files;
    u.InodesFree = st.f_ffree;
    // The counts are unsigned, so a free count above the total would wrap without this check.
    u.InodesUsed = st.f_files >= st.f_ffree ? st.f_files - st.f_ffree : 0;
    return u;
  }

  lang::Result<std::vector<DiskIOCounters>> DiskIO() override {
    auto text = ReadTextFile("/proc/diskstats");
    if (!text) return lang::Fail(text.error());
    return ParseDiskStats(*text);
  }

  lang::Result<std::vector<NetIOCounters>> NetIO() override {
    auto text = ReadTextFile("/proc/net/dev");
    if (!text) return lang::Fail(text.error());
    return ParseNetDev(*text);
  }

  lang::Result<std::vector<Connection>> Connections(const std::string& kind) override {
    if (kind != "inet") return lang::Fail(lang::NewError(lang::Sprintf("invalid kind, %s", kind)));
    struct Table {
      const char* path;
      bool ipv6;
      uint32_t type;
    };
    static constexpr Table kTables[] = {{"/proc/net/tcp", false, 1},
                                        {"/proc/net/tcp6", true, 1},
                                        {"/proc/net/udp", false, 2},
                                        {"/proc/net/udp6", true, 2}};
    std::vector<Connection> out;
    // Results keep the table order. An unreadable IPv4 table fails the whole call, dropping what
    // was gathered so far.
    for (const Table& t : kTables) {
      auto text = ReadTextFile(t.path);
      if (!text) {
        // A host without IPv6 has no such tables.
        if (t.ipv6) continue;
        return lang::Fail(text.error());
      }
      auto part = ParseNetConnections(*text, t.ipv6, t.type);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

  lang::Result<std::map<std::string, int64_t>> ProtoCounters(const std::string& protocol) override {
    auto text = ReadTextFile("/proc/net/snmp");
    if (!text) return lang::Fail(text.error());
    std::string name = protocol;
    // The parser is given the name with a capital first letter, "tcp" becoming "Tcp". The cast
    // matters because toupper is undefined for negative char values.
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return ParseSnmp(*text, name);
  }

  std::map<std::string, double> LinkSpeeds() override {
    std::map<std::string, double> out;
    std::error_code ec;
    // With the error code overload a missing directory yields an empty loop, hence an empty map,
    // rather than an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
      auto text = ReadTextFile((entry.path() / "speed").string());
      if (!text) continue;
      if (auto speed = ParseLinkSpeed(*text)) out[entry.path().filename().string()] = *speed;
    }
    return out;
  }

 private:
  // Guards last_.
  std::mutex mu_;
  // Empty until the first successful CPUPercent, which therefore answers 0.
  std::optional<CPUTimes> last_;
};

}  // namespace

Facility& LocalFacility() {
  static Local* local = new Local();
  return *local;
}

}  // namespace framework::modules::metrics::host

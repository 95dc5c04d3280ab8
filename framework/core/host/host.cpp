// File: host.cpp
#include "framework/core/host/host.h"

#include <sys/utsname.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/util/strings.h"

namespace framework::core::host {

namespace {

lang::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return lang::Fail(lang::Errorf("open %s: no such file or directory", path));
  std::ostringstream out;
  // An empty file gives an empty string, not an error: inserting nothing only sets a fail state on
  // `out`, which is not consulted.
  out << in.rdbuf();
  return out.str();
}

// The "key : value" lines of /proc/cpuinfo, one map per processor block.
std::vector<std::map<std::string, std::string>> CPUInfoBlocks() {
  std::vector<std::map<std::string, std::string>> blocks;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::map<std::string, std::string> cur;
  while (std::getline(in, line)) {
    if (util::TrimSpaces(line).empty()) {
      // The emptiness test keeps consecutive blank lines from adding empty blocks.
      if (!cur.empty()) blocks.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Splits at the first colon, so a value that contains colons stays whole. A key repeated
    // within a block keeps its last value.
    cur[util::TrimSpaces(line.substr(0, colon))] = util::TrimSpaces(line.substr(colon + 1));
  }
  // Stores the last block when no blank line follows it.
  if (!cur.empty()) blocks.push_back(std::move(cur));
  return blocks;
}

// Busy and total jiffies of the "cpu " line of /proc/stat.
lang::Result<std::pair<uint64_t, uint64_t>> CPUTimes() {
  std::ifstream in("/proc/stat");
  std::string name;
  // Extraction stops at the space after the name, so the getline below takes the rest of this same
  // row, the one for all processors together.
  if (!(in >> name) || name != "cpu") return lang::Fail(lang::NewError("could not read /proc/stat"));
  std::vector<uint64_t> f;
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  for (uint64_t v; fields >> v;) f.push_back(v);
  if (f.size() < 4) return lang::Fail(lang::NewError("could not read /proc/stat"));
  // user nice system idle iowait irq softirq steal (guest time is in user).
  uint64_t total = 0;
  for (size_t i = 0; i < f.size() && i < 8; ++i) total += f[i];
  // Waiting for I/O counts as idle. The row `100 0 50 800 50` gives total 1000 and idle 850, hence
  // busy 150.
  uint64_t idle = f[3] + (f.size() > 4 ? f[4] : 0);
  return std::pair{total - idle, total};
}

std::map<std::string, std::string> OSRelease() {
  std::map<std::string, std::string> out;
  std::ifstream in("/etc/os-release");
  // A successful open clears the fail state of the first attempt, so the same stream can be used.
  // If both fail, the map stays empty.
  if (!in) in.open("/usr/lib/os-release");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = util::TrimSpaces(line.substr(eq + 1));
    // Strips one matching pair of quotes: `"22.04"` becomes 22.04. The size test leaves a lone
    // quote, which is both front and back, as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    out[util::TrimSpaces(line.substr(0, eq))] = v;
  }
  return out;
}

class Local final : public HostFacts {
 public:
  // Counts distinct pairs of physical id and core id, because core ids repeat between sockets and
  // hardware threads share a pair. Two sockets with 4 cores of 2 threads give 16 blocks but 8
  // pairs. Without such ids the processor blocks are counted, and without those the logical count
  // is used.
  lang::Result<int> PhysicalCores() const override {
    std::set<std::pair<std::string, std::string>> cores;
    int processors = 0;
    for (const auto& b : CPUInfoBlocks()) {
      if (b.contains("processor")) ++processors;
      auto p = b.find("physical id");
      auto c = b.find("core id");
      if (p != b.end() && c != b.end()) cores.insert({p->second, c->second});
    }
    if (!cores.empty()) return static_cast<int>(cores.size());
    if (processors > 0) return processors;
    return LogicalCores();
  }
  lang::Result<int> LogicalCores() const override {
    unsigned n = std::thread::hardware_concurrency();
    // The standard library returns 0 when the count cannot be determined.
    if (n == 0) return lang::Fail(lang::NewError("could not count the logical processors"));
    return static_cast<int>(n);
  }
  // The counters run since boot, so only the difference of two readings describes the interval.
  // Busy going from 150 to 200 while total goes from 1000 to 1200 gives 50 / 200 = 25 percent. The
  // calling thread sleeps in between, and the result is one overall figure, not one per processor.
  lang::Result<std::vector<double>> Usage(int interval_ms) const override {
    auto a = CPUTimes();
    if (!a) return lang::Fail(a.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    auto b = CPUTimes();
    if (!b) return lang::Fail(b.error());
    uint64_t busy = b->first - a->first, total = b->second - a->second;
    // No tick was counted between the readings, as can happen with a very short interval; dividing
    // would give 0 / 0.
    if (total == 0) return std::vector<double>{0.0};
    double pct = 100.0 * static_cast<double>(busy) / static_cast<double>(total);
    return std::vector<double>{pct < 0 ? 0 : (pct > 100 ? 100 : pct)};
  }
  lang::Result<std::vector<std::string>> ModelNames() const override {
    std::vector<std::string> names;
    for (const auto& b : CPUInfoBlocks()) {
      if (!b.contains("processor")) continue;
      auto m = b.find("model name");
      // A missing model name still adds an empty entry, so the list keeps one entry per processor
      // block.
      names.push_back(m == b.end() ? std::string() : m->second);
    }
    return names;
  }
  lang::Result<HostStat> Host() const override {
    struct utsname u {};
    if (uname(&u) != 0) return lang::Fail(lang::NewError("uname failed"));
    HostStat s;
    s.Hostname = u.nodename;
    s.KernelVersion = u.release;
    s.KernelArch = u.machine;
    auto stat = ReadWhole("/proc/stat");
    if (!stat) return lang::Fail(stat.error());
    std::istringstream lines(*stat);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("btime ")) s.BootTime = std::stoull(line.substr(6));
    std::error_code ec;
    // Directories named by digits alone are processes. With the error code, a /proc that cannot be
    // opened gives an empty loop instead of an exception; Procs then stays 0, which GetOSInfo
    // turns into an error.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      // The emptiness test is needed because all_of is true for an empty range; the unsigned char
      // parameter keeps isdigit from receiving a negative value.
      if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
        ++s.Procs;
    }
    auto rel = OSRelease();
    // A key missing from the release file yields an empty string, so an unknown platform is not an
    // error here.
    s.Platform = rel["ID"];
    s.PlatformVersion = rel["VERSION_ID"];
    return s;
  }
};

}  // namespace

const HostFacts& LocalHostFacts() {
  static const Local local;
  return local;
}

// The first required reading that fails returns a record holding only its error, with no partial
// figures. The core counts come before the usage sample, so their failure does not cost the 200 ms
// wait.
CPUInfo GetCPUInfo(const HostFacts& facts) {
  CPUInfo out;
  auto fail = [](lang::error err) { CPUInfo r; r.err = std::move(err); return r; };
  auto physical = facts.PhysicalCores();
  if (!physical) return fail(physical.error());
  auto logical = facts.LogicalCores();
  if (!logical) return fail(logical.error());
  auto usage = facts.Usage(200);
  if (!usage) return fail(usage.error());
  out.PhysicalCores = *physical;
  out.LogicalCores = *logical;
  out.Usage = usage->empty() ? 0 : usage->front();
  // The model name is optional: an error or an empty list leaves it empty. With several processors
  // the last one listed is taken.
  if (auto names = facts.ModelNames(); names && !names->empty()) out.ModelName = names->back();
  return out;
}

OSFacts GetOSInfo(const HostFacts& facts) {
  OSFacts out;
  auto h = facts.Host();
  if (!h) { out.err = h.error(); return out; }
  // At least the calling process runs on a live host, so 0 means the processes could not be
  // listed. The other facts are then withheld.
  if (h->Procs == 0) {
    out.err = lang::NewError("Could not determine the number of host processes");
    return out;
  }
  out.Hostname = h->Hostname;
  out.BootTime = h->BootTime;
  out.Platform = h->Platform;
  out.PlatformVersion = h->PlatformVersion;
  out.KernelVersion = h->KernelVersion;
  out.KernelArch = h->KernelArch;
  return out;
}

// The tags hold the JSON and config key of each field as plain text, so the compiler will not
// notice a mistyped key.
DESCRIBE_RECORD(BasicAuth, NO_BASES,
  (Username, R"(json:"username,omitempty" config:"username")"),
  (Password, R"(json:"password,omitempty" config:"password")"));

DESCRIBE_RECORD(OSInfo, NO_BASES,
  (Name, R"(json:"name,omitempty")"),
  (Architecture, R"(json:"architecture,omitempty")"),
  (Version, R"(json:"version,omitempty")"));

DESCRIBE_RECORD(HardwareInfo, NO_BASES,
  (Memory, R"(json:"memory,omitempty")"),
  (Processor, R"(json:"processor,omitempty")"),
  (Disk, R"(json:"disk,omitempty")"));

DESCRIBE_RECORD(HostInfo, NO_BASES,
  (Name, R"(json:"name,omitempty")"),
  (OS, R"(json:"os")"),
  (Hardware, R"(json:"hardware,omitempty")"));

DESCRIBE_RECORD(NetworkInfo, NO_BASES,
  (IP, R"(json:"ip,omitempty")"),
  (MajorIP, R"(json:"major_ip,omitempty")"));

DESCRIBE_RECORD(ServiceInfo, NO_BASES,
  (Name, R"(json:"name,omitempty")"),
  (Endpoint, R"(json:"endpoint,omitempty")"));

// In this list `application` and `network` lack omitempty, and only `basic_auth` and `description`
// also carry a config key.
DESCRIBE_RECORD(Instance, BASES(orm::ORMObjectBase),
  (Name, R"(json:"name,omitempty")"),
  (Application, R"(json:"application")"),
  (BasicAuth, R"(json:"basic_auth,omitempty" config:"basic_auth")"),
  (Labels, R"(json:"labels,omitempty")"),
  (Tags, R"(json:"tags,omitempty")"),
  (Description, R"(json:"description,omitempty" config:"description")"),
  (Endpoint, R"(json:"endpoint,omitempty")"),
  (Host, R"(json:"host,omitempty")"),
  (Network, R"(json:"network")"),
  (Services, R"(json:"services,omitempty")"),
  (Status, R"(json:"status,omitempty")"));

}  // namespace framework::core::host

/*
 * Measures this process through /proc/self and getrusage: resident memory, CPU use, and its
 * threads with their states. TaskIDs supplies the thread list for both the count and the dump.
 * ReadCPU alone keeps state between calls, the last sample under cpu_mu, so its percentage depends
 * on when any caller last asked.
 */
#include "framework/modules/stats/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"

namespace framework::modules::stats {

namespace {

namespace errors = framework::core::errors;
namespace util = framework::core::util;

// Thread ids are the numeric entries of the directory; the digit test skips "." and "..". If the
// directory cannot be opened the list is empty, so CountThreads gives 0 and ThreadDump an empty
// text.
std::vector<std::string> TaskIDs() {
  std::vector<std::string> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return ids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.emplace_back(e->d_name);
  }
  ::closedir(d);
  return ids;
}

// The text of a state letter of /proc/<pid>/stat, as /proc/<pid>/status
// spells it.
std::string StateText(char c) {
  switch (c) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return "unknown";
  }
}

std::mutex cpu_mu;
std::chrono::steady_clock::time_point last_wall;
// Negative means no sample yet; 0 would not do, as it is a possible CPU time.
int64_t last_cpu_us = -1;

}  // namespace

lang::Result<int64_t> ReadResidentBytes() {
  lang::Result<std::string> statm = util::FileGetContent("/proc/self/statm");
  if (!statm) return lang::Fail(statm.error());
  long long size = 0, resident = 0;
  // The first two fields are total and resident size, counted in pages. With 4096-byte pages, 2560
  // resident pages give 10485760 bytes.
  if (std::sscanf(statm->c_str(), "%lld %lld", &size, &resident) != 2) {
    return lang::Fail(errors::New("could not parse /proc/self/statm"));
  }
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

lang::error ReadCPU(ProcessFigures& out) {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return errors::Errorf("getrusage: %v", std::string(std::strerror(errno)));
  int64_t user_us = int64_t(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
  int64_t sys_us = int64_t(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec;
  out.UserMS = user_us / 1000;
  out.SysMS = sys_us / 1000;
  auto now = std::chrono::steady_clock::now();
  // Held until the sample is stored, so concurrent callers cannot mix one call's wall time with
  // another's CPU time.
  std::lock_guard lock(cpu_mu);
  int64_t wall_us = 0;
  int64_t cpu_us = user_us + sys_us;
  int64_t used_us = cpu_us;
  if (last_cpu_us < 0) {
    // The first call has no earlier steady-clock sample, so it divides all CPU time by the time
    // since the recorded start.
    wall_us = std::chrono::duration_cast<std::chrono::microseconds>(lang::Now() -
                                                                    framework::core::env::GetStartTime())
                  .count();
  } else {
    wall_us = std::chrono::duration_cast<std::chrono::microseconds>(now - last_wall).count();
    used_us = cpu_us - last_cpu_us;
  }
  // 250000 us of CPU over 1000000 us of wall time gives 25. Two fully busy cores give about 200,
  // as the value is not divided by the core count. A zero or negative interval yields 0 instead of
  // a division.
  out.CPUPercent = wall_us > 0 ? static_cast<int64_t>(double(used_us) * 100.0 / double(wall_us)) : 0;
  last_wall = now;
  last_cpu_us = cpu_us;
  return nullptr;
}

int64_t CountThreads() { return static_cast<int64_t>(TaskIDs().size()); }

std::string ThreadDump() {
  std::string out;
  for (const std::string& tid : TaskIDs()) {
    std::string base = "/proc/self/task/" + tid;
    lang::Result<std::string> comm = util::FileGetContent(base + "/comm");
    lang::Result<std::string> stat = util::FileGetContent(base + "/stat");
    if (!comm || !stat) continue;  // the thread ended meanwhile
    char state = '?';
    // The name inside the parentheses may hold anything; the state follows
    // the last ")".
    size_t close = stat->rfind(')');
    // Skips the parenthesis and the blank after it: in "42 (a) b) S 1" the last ")" leads to 'S'.
    // A text too short keeps '?', which StateText turns into "unknown".
    if (close != std::string::npos && close + 2 < stat->size()) state = (*stat)[close + 2];
    std::string name = *comm;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (!out.empty()) out += "\n\n";
    out += "goroutine " + tid + " [" + StateText(state) + "]:\n" + name;
  }
  return out;
}

}  // namespace framework::modules::stats

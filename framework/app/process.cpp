// The process-level helpers of the App: CPU binding, the resident size and
// the stop signals.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "framework/app/app.h"
#include "framework/core/lang/format.h"

namespace framework::app::internal {

bool BindToFirstCPUs(int n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; cpu++) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      taken++;
    }
  }
  if (taken == 0) return false;
  // The affinity belongs to each thread: every thread there is now (later
  // ones inherit it from the thread that starts them).
  bool ok = sched_setaffinity(0, sizeof(chosen), &chosen) == 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
    if (tid > 0 && sched_setaffinity(tid, sizeof(chosen), &chosen) != 0) ok = false;
  }
  return ok;
}

lang::Result<uint64_t> ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return lang::Fail(lang::NewError("failed to read /proc/self/statm"));
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

const std::vector<int>& StopSignals() {
  static const std::vector<int> kSignals{SIGINT, SIGTERM, SIGQUIT};
  return kSignals;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
  }
  return lang::Sprintf("signal %d", sig);
}

}  // namespace framework::app::internal

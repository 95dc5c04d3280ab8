/*
 * Kills a child process together with the group it leads.
 */
#include "pressleaf/internal/process/process.h"

#include <signal.h>

namespace pressleaf::process {

void KillProcessGroup(pid_t pid) {
  // Zero would signal the caller's own group, and -1 every process it may signal.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace pressleaf::process

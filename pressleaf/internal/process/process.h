// File: process.h
// Ending a child's whole process tree: the browser runs in a process group
// of its own, so the group is ended with it.
#pragma once

#include <sys/types.h>

namespace pressleaf::process {

// SIGKILL to the process group `pid` leads (and to `pid` itself).
void KillProcessGroup(pid_t pid);

}  // namespace pressleaf::process

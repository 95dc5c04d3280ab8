// File: taskset.h
// Pins the process to a set of processors (`resource_limit.cpu.affinity_list`)
// through the system's task-set tool; the application calls it once during
// set-up with its own process id when the list is not empty.
#pragma once

#include <string>

namespace framework::core::wrapper::taskset {

// Path whose existence enables pinning.
inline constexpr const char* kTasksetPath = "/usr/bin/taskset";

// When kTasksetPath exists, runs "taskset -a -c -p <cpu_list> <pid>" (found
// through PATH), waits for it and discards its output; a failure to run it
// or a non-zero exit is logged at error level. Otherwise does nothing.
// The list is passed as one argument, never through a shell.
void SetCPUAffinityList(int pid, const std::string& cpu_list);

}  // namespace framework::core::wrapper::taskset

// File: process_figures.h
// What the stats document and the thread summary report about this
// process, read from /proc/self and getrusage.
#pragma once

#include <cstdint>
#include <string>

#include "framework/core/lang/error.h"

namespace framework::modules::stats {

namespace lang = framework::core::lang;

struct ProcessFigures {
  int64_t ResidentBytes = 0;
  // Process CPU in percent since the previous call (the first call: since
  // the process started), truncated.
  int64_t CPUPercent = 0;
  int64_t UserMS = 0;
  int64_t SysMS = 0;
  int64_t Threads = 0;
};

// The resident size. An error when /proc cannot be read.
lang::Result<int64_t> ReadResidentBytes();
// CPU percent and times; advances the sample the next call is measured from.
lang::error ReadCPU(ProcessFigures& out);
// The number of threads of the process.
int64_t CountThreads();

// One block per thread, separated by empty lines:
// "goroutine <tid> [<state>]:\n<thread name>".
std::string ThreadDump();

}  // namespace framework::modules::stats

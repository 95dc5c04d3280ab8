// File: console.h
// The one writer of log lines to the console (standard output): lang's
// console sink, the logging set-up's console receiver and the logger's
// overflow notice all write through it, so their lines never interleave or
// reorder.
//
//   lang::ConsoleWrite w = lang::WriteConsole("[01-02 15:04:05] [INF] ...\n");
//   if (w.err) ...;   // "write /dev/stdout: bad file descriptor"
//
// Each call writes all of its bytes with write(2)/writev(2) (going on after
// short writes and EINTR) under one process-wide lock, with no buffer in
// between. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::lang {

struct ConsoleWrite {
  int64_t n = 0;  // bytes written
  error err;      // "write /dev/stdout: <reason>" when writing stopped early
};

ConsoleWrite WriteConsole(std::string_view p);
// Writes the parts in order, together, as one call.
ConsoleWrite WriteConsole(std::span<const std::string_view> parts);

}  // namespace framework::core::lang

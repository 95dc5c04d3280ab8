// File: console.h
// The one writer of log lines to the console (standard output): lang's
// console sink, the logging set-up's console receiver and the logger's
// overflow notice all write through it, so their lines never interleave or
// reorder.
//
//   lang::IOResult w = lang::WriteConsole("[01-02 15:04:05] [INF] ...\n");
//   if (w.err) ...;   // "write /dev/stdout: bad file descriptor"
//
// Each call writes all of its bytes with write(2)/writev(2) (going on after
// short writes and EINTR) under one process-wide lock, with no buffer in
// between. Thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/io_result.h"

namespace framework::core::lang {

// Gives the bytes written and, when writing stopped early, the error
// "write /dev/stdout: <reason>".
IOResult WriteConsole(std::string_view p);
// Writes the parts in order, together, as one call.
IOResult WriteConsole(std::span<const std::string_view> parts);

}  // namespace framework::core::lang

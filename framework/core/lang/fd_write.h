// File: fd_write.h
// Writing byte runs to a file descriptor in full: the console writer and
// the rotating log files use it, so a batch of log lines costs one system
// call where the kernel takes it whole.
//
//   std::string_view lines[] = {"a\n", "b\n"};
//   lang::FdWrite w = lang::WriteAll(fd, lines);
//   if (w.errnum) ...;   // errno of the failed write; w.n bytes went out
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace framework::core::lang {

struct FdWrite {
  int64_t n = 0;   // bytes written
  int errnum = 0;  // errno of the write that failed, 0 when all went out
};

// Writes `parts` in order with writev(2), runs that lie side by side in
// memory as one, going on after short writes and EINTR; stops at the first
// failure.
FdWrite WriteAll(int fd, std::span<const std::string_view> parts);
inline FdWrite WriteAll(int fd, std::string_view p) { return WriteAll(fd, std::span<const std::string_view>(&p, 1)); }

}  // namespace framework::core::lang

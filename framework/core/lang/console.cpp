#include "framework/core/lang/console.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "framework/core/lang/fd_write.h"

namespace framework::core::lang {

namespace {

std::mutex& ConsoleMutex() {
  static auto* mu = new std::mutex;  // never destroyed: logging goes on during exit
  return *mu;
}

// strerror's text as Go prints it: lower-case first letter.
std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

IOResult WriteConsole(std::string_view p) { return WriteConsole(std::span<const std::string_view>(&p, 1)); }

IOResult WriteConsole(std::span<const std::string_view> parts) {
  std::lock_guard lock(ConsoleMutex());
  const FdWrite w = WriteAll(STDOUT_FILENO, parts);
  IOResult r;
  r.n = static_cast<size_t>(w.n);
  if (w.errnum) r.err = NewError("write /dev/stdout: " + ErrnoText(w.errnum));
  return r;
}

}  // namespace framework::core::lang

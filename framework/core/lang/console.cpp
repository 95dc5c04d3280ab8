#include "framework/core/lang/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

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

ConsoleWrite WriteConsole(std::string_view p) {
  ConsoleWrite r;
  std::lock_guard lock(ConsoleMutex());
  while (!p.empty()) {
    const ssize_t w = ::write(STDOUT_FILENO, p.data(), p.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      r.err = NewError("write /dev/stdout: " + ErrnoText(errno));
      break;
    }
    r.n += w;
    p.remove_prefix(static_cast<size_t>(w));
  }
  return r;
}

}  // namespace framework::core::lang

#include "framework/core/util/testing/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace framework::core::util::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, bool read_port) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  out_ = ::fdopen(fds[0], "r");
  if (out_ == nullptr) {
    ::close(fds[0]);
    return;
  }
  if (read_port && std::fscanf(out_, "%d", &port_) != 1) port_ = 0;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ != nullptr) std::fclose(out_);
}

}  // namespace framework::core::util::testing

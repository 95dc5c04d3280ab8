#include "framework/core/util/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace framework::core::util::testing {
namespace {

// Everything below runs in the watcher, a fork of a test process that may
// have other threads: system calls only, no allocation, no locks.

// Sends SIGKILL to every child of the calling process; false when the list
// of children cannot be read.
bool killChildren() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  pid_t pid = 0;
  bool inNumber = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        inNumber = true;
      } else if (inNumber) {
        ::kill(pid, SIGKILL);
        pid = 0;
        inNumber = false;
      }
    }
  }
  if (inNumber) ::kill(pid, SIGKILL);
  ::close(fd);
  return true;
}

void writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// The watcher: starts the program, tells the test its pid over `control`,
// and waits until the test closes (or loses) its end of `control` or the
// program exits. Then it kills the program's group and every process left
// behind below it, reaps them and exits with the program's status.
[[noreturn]] void watch(int control, int stdoutPipe, char* const* argv) {
  const pid_t self = ::getpid();
  // Fixed descriptors: 0 and 2 /dev/null, 1 the port pipe or /dev/null,
  // 3 the control socket; nothing else of the test's stays open.
  const int devnull = ::fcntl(::open("/dev/null", O_RDWR | O_CLOEXEC), F_DUPFD_CLOEXEC, 10);
  const int ctl = ::fcntl(control, F_DUPFD_CLOEXEC, 10);
  const int out = ::fcntl(stdoutPipe >= 0 ? stdoutPipe : devnull, F_DUPFD_CLOEXEC, 10);
  if (devnull < 0 || ctl < 0 || out < 0) ::_exit(126);
  ::dup2(devnull, 0);
  ::dup2(devnull, 2);
  ::dup2(out, 1);
  ::dup3(ctl, 3, O_CLOEXEC);
  ::close_range(4, ~0U, 0);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);
  const int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC);
  // Processes orphaned below the program come to the watcher, not to init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const pid_t program = ::fork();
  if (program == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(126);  // the watcher died before prctl
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  if (program > 0) ::setpgid(program, program);  // also here: the group exists before any kill
  ::dup2(0, 1);                                   // only the program writes the port pipe
  writeAll(3, &program, sizeof(program));
  if (program < 0) ::_exit(126);

  int status = 0;
  bool reaped = false;
  while (!reaped) {
    pollfd fds[2] = {{3, POLLIN, 0}, {sigfd, POLLIN, 0}};
    const int n = ::poll(fds, sigfd >= 0 ? 2 : 1, sigfd >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents != 0) break;  // Stop, or the test ended
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      (void)!::read(sigfd, &info, sizeof(info));
    }
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == program) {
        status = st;
        reaped = true;
      }
    }
  }

  bool groupAlive = true;
  for (;;) {
    // Once the group is empty its number may be reused: stop sending then.
    if (groupAlive && ::kill(-program, SIGKILL) != 0 && errno == ESRCH) groupAlive = false;
    const bool listed = killChildren();
    int st = 0;
    // Every listed child was just sent SIGKILL, so waiting for any of them
    // ends. Without the list only the program is sure to end.
    pid_t r;
    if (listed) {
      r = ::waitpid(-1, &st, 0);
    } else if (!reaped) {
      r = ::waitpid(program, &st, 0);
    } else {
      r = ::waitpid(-1, &st, WNOHANG);
    }
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // no children left (or, unlisted, none ready)
    if (r == program) {
      status = st;
      reaped = true;
    }
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, bool read_port) {
  if (argv.empty()) return;
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return;
  int out[2] = {-1, -1};
  if (read_port && ::pipe2(out, O_CLOEXEC) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    return;
  }
  watcher_ = ::fork();
  if (watcher_ == 0) watch(control[1], out[1], args.data());
  ::close(control[1]);
  if (out[1] >= 0) ::close(out[1]);
  control_ = control[0];
  if (watcher_ < 0) {
    watcher_ = -1;
    if (out[0] >= 0) ::close(out[0]);
    Stop();
    return;
  }
  pid_t pid = -1;
  size_t got = 0;
  while (got < sizeof(pid)) {
    const ssize_t n = ::read(control_, reinterpret_cast<char*>(&pid) + got, sizeof(pid) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != sizeof(pid) || pid <= 0) {
    if (out[0] >= 0) ::close(out[0]);
    Stop();
    return;
  }
  pid_ = pid;
  if (!read_port) return;
  out_ = ::fdopen(out[0], "r");
  if (out_ == nullptr) {
    ::close(out[0]);
    return;
  }
  // The port alone, or the stand-in peers' "listening on PORT".
  if (std::fscanf(out_, " listening on") < 0 || std::fscanf(out_, "%d", &port_) != 1) port_ = 0;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Exited() {
  if (watcher_ <= 0) return true;
  if (::waitpid(watcher_, nullptr, WNOHANG) != watcher_) return false;
  watcher_ = -1;
  Stop();
  return true;
}

void ChildProcess::Stop() {
  if (control_ >= 0) {
    ::close(control_);  // the watcher kills everything and exits
    control_ = -1;
  }
  if (watcher_ > 0) {
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watcher_ = -1;
  }
  if (out_ != nullptr) {
    std::fclose(out_);
    out_ = nullptr;
  }
}

}  // namespace framework::core::util::testing

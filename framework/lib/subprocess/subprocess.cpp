#include "framework/lib/subprocess/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "framework/core/lang/format.h"

extern char** environ;

namespace framework::lib::subprocess {

namespace {

using SteadyTime = lang::Context::SteadyTime;
using Clock = std::chrono::steady_clock;

// Descriptors handed to a child are first copied above this number, so that
// placing them on 0, 1, 2, 3, … never overwrites one still to be placed.
constexpr int kStagingFdFloor = 64;

int MillisUntil(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose parent end is non-blocking; both ends close on exec.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    CloseFd(fd[0]);
    CloseFd(fd[1]);
  }
};

lang::error OpenPipe(Pipe& p, int parentEnd) {
  if (::pipe2(p.fd, O_CLOEXEC) != 0) return lang::Errorf("pipe: %s", std::strerror(errno));
  int flags = ::fcntl(p.fd[parentEnd], F_GETFL);
  ::fcntl(p.fd[parentEnd], F_SETFL, flags | O_NONBLOCK);
  return nullptr;
}

ExitStatus StatusOf(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exitCode = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

// Runs `fn` with SIGPIPE blocked on this thread and drops a SIGPIPE it
// raised, so writing to a pipe whose reader is gone gives EPIPE only.
template <class Fn>
auto WithoutSigpipe(Fn&& fn) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  auto result = fn();
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

}  // namespace

lang::Result<std::unique_ptr<Child>> Child::Spawn(const Options& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return lang::Fail(lang::NewError("failed to start: no program"));
  const std::string& program = opts.argv[0];
  auto startError = [&](int err) { return lang::Fail(lang::Errorf("failed to start %s: %s", program, std::strerror(err))); };

  Pipe in, out, err;
  if (opts.pipeStdin) {
    if (auto e = OpenPipe(in, 1)) return lang::Fail(e);
  }
  if (opts.pipeStdout) {
    if (auto e = OpenPipe(out, 0)) return lang::Fail(e);
  }
  if (opts.pipeStderr) {
    if (auto e = OpenPipe(err, 0)) return lang::Fail(e);
  }

  // Every descriptor the child gets, as {child fd, staged copy}.
  std::vector<std::pair<int, int>> placements;
  auto stage = [&](int childFd, int parentFd) -> bool {
    int copy = ::fcntl(parentFd, F_DUPFD_CLOEXEC, kStagingFdFloor);
    if (copy < 0) return false;
    placements.emplace_back(childFd, copy);
    return true;
  };
  auto closeStaged = [&] {
    for (auto& [childFd, copy] : placements) ::close(copy);
  };
  bool staged = (!opts.pipeStdin || stage(0, in.fd[0])) && (!opts.pipeStdout || stage(1, out.fd[1])) &&
                (!opts.pipeStderr || stage(2, err.fd[1]));
  for (const auto& [childFd, parentFd] : opts.extraFds) staged = staged && stage(childFd, parentFd);
  if (!staged) {
    int e = errno;
    closeStaged();
    return startError(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!opts.pipeStdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!opts.pipeStdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!opts.pipeStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int highest = 2;
  for (const auto& [childFd, copy] : placements) highest = std::max(highest, childFd);
  // Nothing else of this process leaks into the child: open descriptors
  // below the highest one placed are closed one by one, the rest at once.
  for (int fd = 3; fd <= highest; ++fd) {
    bool placed = std::any_of(placements.begin(), placements.end(), [fd](const auto& p) { return p.first == fd; });
    if (!placed && ::fcntl(fd, F_GETFD) >= 0) posix_spawn_file_actions_addclose(&actions, fd);
  }
  for (const auto& [childFd, copy] : placements) {
    posix_spawn_file_actions_adddup2(&actions, copy, childFd);  // dup2 clears close-on-exec
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  if (!opts.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.workingDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, ended as one
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** childEnv = opts.env ? envp.data() : environ;

  pid_t pid = -1;
  bool onPath = program.find('/') == std::string::npos;
  int rc = onPath ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), childEnv)
                  : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), childEnv);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeStaged();
  if (rc != 0) return startError(rc);

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child->pidfd_ >= 0) ::fcntl(child->pidfd_, F_SETFD, FD_CLOEXEC);
  std::swap(child->stdin_, in.fd[1]);
  std::swap(child->stdout_, out.fd[0]);
  std::swap(child->stderr_, err.fd[0]);
  return child;
}

Child::~Child() {
  Terminate();
  CloseFd(stdin_);
  CloseFd(stdout_);
  CloseFd(stderr_);
  CloseFd(pidfd_);
}

void Child::CloseStdin() {
  std::lock_guard lock(mu_);
  CloseFd(stdin_);
}

lang::error Child::WriteStdin(std::string_view data, SteadyTime deadline) {
  int fd = stdin_;
  if (fd < 0) return lang::NewError("standard input is closed");
  while (!data.empty()) {
    ssize_t n = WithoutSigpipe([&] { return ::write(fd, data.data(), data.size()); });
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return lang::Errorf("write to %d: %s", pid_, std::strerror(errno));
    if (Clock::now() >= deadline) return lang::Errorf("write to %d: timed out", pid_);
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, MillisUntil(deadline));
  }
  return nullptr;
}

bool Child::AwaitExit(SteadyTime deadline) const {
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid_) return true;
    if (rc != 0 && errno == ECHILD) return true;  // reaped by another thread
    int wait = MillisUntil(deadline);
    if (wait == 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, wait);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 10)));
    }
  }
}

void Child::ReapExitedLocked() {
  if (reaped_) return;
  // The exited leader is still a zombie, so its pid, the group id, is not
  // reused yet: the group signal reaches only what it left behind.
  ::kill(-pid_, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  status_ = StatusOf(info);
  reaped_ = true;
}

std::optional<ExitStatus> Child::WaitUntil(SteadyTime deadline) {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  if (!AwaitExit(deadline)) return std::nullopt;
  std::lock_guard lock(mu_);
  ReapExitedLocked();
  return status_;
}

std::optional<ExitStatus> Child::TryWait() { return WaitUntil(Clock::now()); }

void Child::Terminate(lang::Duration grace) {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ < 0) return;
  ::kill(-pid_, SIGTERM);
  AwaitExit(Clock::now() + std::chrono::nanoseconds(grace.Nanoseconds()));
  ::kill(-pid_, SIGKILL);
  ReapExitedLocked();
}

lang::Result<RunResult> Run(const lang::Context& ctx, const Options& opts, lang::Duration timeout,
                            std::string_view input, size_t maxOutput) {
  auto spawned = Child::Spawn(opts);
  if (!spawned) return lang::Fail(spawned.error());
  Child& child = **spawned;
  const SteadyTime deadline = Clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());

  // The context's cancellation wakes the poll below through an eventfd.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t cancelId = ctx.OnCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });

  RunResult result;
  int inFd = child.StdinFd();
  if (inFd >= 0 && input.empty()) {
    child.CloseStdin();
    inFd = -1;
  }
  int outFd = child.StdoutFd();
  int errFd = child.StderrFd();
  auto drain = [&](int& fd, std::string& into) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        size_t keep = std::min(static_cast<size_t>(n), maxOutput - std::min(maxOutput, into.size()));
        into.append(buf, keep);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd = -1;  // end of stream (the Child closes the descriptor)
      return;
    }
  };

  bool exited = false;
  for (;;) {
    if (ctx.Done()) {
      result.cancelled = true;
      break;
    }
    if (exited && outFd < 0 && errFd < 0) break;
    int wait = MillisUntil(deadline);
    if (wait == 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    fds[n++] = {wake, POLLIN, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // Without captured output the child's exit is what ends the wait.
    if (outFd < 0 && errFd < 0 && inFd < 0) {
      if (child.WaitUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)))) exited = true;
      continue;
    }
    if (::poll(fds, static_cast<nfds_t>(n), std::min(wait, 50)) < 0 && errno != EINTR) break;
    if (outFd >= 0) drain(outFd, result.out);
    if (errFd >= 0) drain(errFd, result.err);
    if (inFd >= 0) {
      ssize_t w = WithoutSigpipe([&] { return ::write(inFd, input.data(), input.size()); });
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        child.CloseStdin();
        inFd = -1;
      }
    }
    // Once the leader is gone its group is ended too, so the pipes reach
    // their end even when it left a process behind holding them.
    if (!exited && child.TryWait()) exited = true;
  }
  ctx.RemoveOnCancel(cancelId);
  ::close(wake);

  if (!exited) child.Terminate();
  if (outFd >= 0) drain(outFd, result.out);
  if (errFd >= 0) drain(errFd, result.err);
  result.status = *child.TryWait();
  return result;
}

}  // namespace framework::lib::subprocess

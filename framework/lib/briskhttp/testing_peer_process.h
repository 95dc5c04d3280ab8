// File: testing_peer_process.h
// For tests only: a peer server (nginx, tinyproxy, a Python stand-in) run as
// a child process that cannot outlive the test binary. An orphaned peer that
// kept the test's stdout or stderr open would hold the test runner's output
// pipe and hang the run, so the child
//   - gets /dev/null as stdin, stdout and stderr (stdout may be a pipe to the
//     test instead, for peers that print their port),
//   - runs in its own process group,
//   - is killed by the kernel when the test process dies (PR_SET_PDEATHSIG),
// and its group is killed by Stop, by the destructor, at exit, and from a
// fatal signal (SIGSEGV, SIGABRT, ...) of the test process.
//
//   PeerProcess nginx;
//   if (!nginx.Start({"/usr/sbin/nginx", "-p", dir, "-c", conf})) GTEST_SKIP();
//   ...
//   nginx.Stop();   // or let it go out of scope
//
// Start the peer from the thread that will live longest (the main thread,
// as in SetUpTestSuite): the kernel signal fires when that thread ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace framework::lib::briskhttp::testpeer {

namespace internal {

// Process groups of running peers, readable from a signal handler.
constexpr int kMaxPeers = 32;
inline std::atomic<pid_t> peerGroups[kMaxPeers];

inline void killAllPeers() {
  for (auto& g : peerGroups) {
    const pid_t pg = g.exchange(0);
    if (pg > 0) ::kill(-pg, SIGKILL);
  }
}

inline void onFatalSignal(int sig) {
  killAllPeers();  // kill and an atomic exchange are async-signal-safe
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline void installCleanupOnce() {
  static const bool installed = [] {
    std::atexit(killAllPeers);
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction sa {};
      sa.sa_handler = onFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      ::sigaction(sig, &sa, nullptr);
    }
    return true;
  }();
  (void)installed;
}

}  // namespace internal

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Runs argv (argv[0] looked up in PATH). With pipeStdout the child's stdout
  // is a pipe read through StdoutFd. False when the child could not be made
  // (a failing exec shows as exit status 127 of the child).
  bool Start(std::vector<std::string> argv, bool pipeStdout = false) {
    internal::installCleanupOnce();
    int fds[2] = {-1, -1};
    if (pipeStdout && ::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(126);  // the test died before prctl
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(pipeStdout ? fds[1] : devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      _exit(127);
    }
    ::setpgid(pid, pid);  // also here, so the group exists before any kill
    pid_ = pid;
    for (auto& g : internal::peerGroups) {
      pid_t none = 0;
      if (g.compare_exchange_strong(none, pid)) {
        slot_ = &g;
        break;
      }
    }
    if (pipeStdout) {
      ::close(fds[1]);
      out_ = fds[0];
    }
    return true;
  }

  // Read end of the child's stdout (with pipeStdout), else -1. Owned here.
  int StdoutFd() const { return out_; }
  pid_t Pid() const { return pid_; }
  // Whether the child has ended (then it is reaped).
  bool Exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      forget();
      return true;
    }
    return false;
  }

  // Kills the child's group and reaps the child. Safe to call twice.
  void Stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      forget();
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

 private:
  void forget() {
    if (slot_ != nullptr) {
      pid_t mine = pid_;
      slot_->compare_exchange_strong(mine, 0);
      slot_ = nullptr;
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::atomic<pid_t>* slot_ = nullptr;
};

}  // namespace framework::lib::briskhttp::testpeer

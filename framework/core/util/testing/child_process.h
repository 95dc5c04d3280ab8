// File: child_process.h
// ChildProcess starts a program for the span of a test (a stand-in peer,
// nginx, a proxy, a process that holds a lock) and ends it afterwards. A
// peer that listens prints its port as the first word on standard output
// (or "listening on PORT", as the stand-in peers in tests/peers do).
// Test-only: packages take this library through TEST_DEPS.
//
//   testing::ChildProcess peer({"python3", script});
//   ASSERT_GT(peer.port(), 0) << "peer did not start";
//
// The program can never outlive the test binary, even when the binary is
// killed with SIGKILL: an orphaned peer would keep its port, and one that
// holds the test runner's output pipe would hang the run. So
//   - the program gets /dev/null as stdin and stderr, and as stdout unless
//     its port is read (then stdout is a pipe to the test),
//   - it runs in its own process group, under a small watcher process
//     forked from the test; the watcher holds one end of a socket whose
//     other end only the test holds, so the kernel tells the watcher when
//     the test ends, however it ends,
//   - the watcher then (and on Stop, and when the program exits) kills the
//     program's group and every process that was orphaned below it (it is
//     their subreaper), reaps them all, and exits,
//   - the program itself dies with the watcher (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace framework::core::util::testing {

class ChildProcess {
 public:
  // Runs argv (argv[0] looked up on PATH). With read_port, waits for the
  // program's first word on standard output and keeps it as port() (0 when
  // it printed no number or ended first). A program that cannot be run
  // ends at once with exit status 127.
  explicit ChildProcess(std::vector<std::string> argv, bool read_port = true);
  // Stop.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int port() const { return port_; }
  // The program's process id; -1 when it could not be started.
  pid_t pid() const { return pid_; }

  // Whether the program has ended (then it and everything it left behind
  // are gone).
  bool Exited();
  // Kills the program's process group and every process it left behind,
  // and waits until all are gone. Safe to call twice.
  void Stop();

 private:
  pid_t pid_ = -1;
  pid_t watcher_ = -1;
  int control_ = -1;
  int port_ = 0;
  std::FILE* out_ = nullptr;
};

}  // namespace framework::core::util::testing

// File: child_process.h
// ChildProcess starts a program for the span of a test (a stand-in peer,
// a proxy, a process that holds a lock) and ends it afterwards. A peer
// that listens prints its port as the first word on standard output.
// Test-only: packages take this library through TEST_DEPS.
//
//   testing::ChildProcess peer({"python3", script});
//   ASSERT_GT(peer.port(), 0) << "peer did not start";
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace framework::core::util::testing {

// The destructor sends SIGTERM and reaps the process. The child's standard
// output stays open until then, so a peer that prints more does not fail.
class ChildProcess {
 public:
  // Runs argv (argv[0] looked up on PATH). With read_port, waits for the
  // child's first word on standard output and keeps it as port() (0 when
  // the child printed no number).
  explicit ChildProcess(std::vector<std::string> argv, bool read_port = true);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int port() const { return port_; }
  // -1 when the process could not be started.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::FILE* out_ = nullptr;
};

}  // namespace framework::core::util::testing

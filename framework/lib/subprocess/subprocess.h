// File: subprocess.h
// Child processes: started with posix_spawn in a process group of their own,
// with chosen pipes and environment, and ended as a group (SIGTERM, then
// SIGKILL after a grace time) when they overrun a deadline, their context is
// cancelled or their owner lets go of them.
//
//   // Run to completion, output captured:
//   subprocess::Options opts{.argv = {"pdftoppm", "-png", "-f", "1", "-l", "1", in, out}};
//   auto res = subprocess::Run(ctx, opts, lang::Duration::Seconds(60));
//   if (!res) return res.error();           // could not start
//   if (res->timedOut || res->exitCode != 0) ...
//
//   // Long-lived child talking over its pipes:
//   auto child = subprocess::Child::Spawn({.argv = cmd, .env = env, .pipeStdin = true, .pipeStdout = true});
//   write(child->StdinFd(), ...); read(child->StdoutFd(), ...);
//   child->Terminate();                     // also done by the destructor
//
// Thread-safety: a Child is owned by one thread; Terminate may be called from
// a context's cancel callback while another thread reads its pipes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::lib::subprocess {

namespace lang = framework::core::lang;

struct Options {
  // argv[0] without a '/' is looked up on PATH (of this process).
  std::vector<std::string> argv = {};
  // "NAME=value" entries; nullopt passes this process's environment on.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // Empty keeps this process's working directory.
  std::string workingDir = {};
  // Unpiped standard streams are connected to /dev/null.
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;
  // Further descriptors handed to the child: {child fd, parent fd}. The
  // parent's descriptors stay open in the parent (the caller closes them).
  std::vector<std::pair<int, int>> extraFds = {};
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  bool Success() const { return exitCode == 0; }
};

class Child {
 public:
  // Errors: "failed to start %s: %s" with the program and the system's text.
  static lang::Result<std::unique_ptr<Child>> Spawn(const Options& opts);

  ~Child();  // Terminate() when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // The parent's ends of the pipes; -1 when not piped. Owned by the Child.
  int StdinFd() const { return stdin_; }
  int StdoutFd() const { return stdout_; }
  int StderrFd() const { return stderr_; }
  void CloseStdin();
  // Writes all of `data` to the child's standard input by `deadline`. A child
  // that has closed its end gives an error, never a SIGPIPE.
  lang::error WriteStdin(std::string_view data, lang::Context::SteadyTime deadline);

  // Waits for the child to exit until `deadline`; nullopt when it still runs.
  // Once the child has exited, whatever it left running in its group is
  // killed, so no stray process outlives it.
  std::optional<ExitStatus> WaitUntil(lang::Context::SteadyTime deadline);
  // Non-blocking: the status once the child has exited.
  std::optional<ExitStatus> TryWait();
  // SIGTERM to the group, up to `grace` for the child to exit, then SIGKILL
  // to the group; reaps the child. Idempotent and safe from any thread.
  void Terminate(lang::Duration grace = lang::Duration::Seconds(5));

 private:
  Child() = default;
  // Waits until the leader has exited or `deadline`; leaves it unreaped, so
  // its pid (the group id) cannot be reused meanwhile.
  bool AwaitExit(lang::Context::SteadyTime deadline) const;
  // Kills what is left of the group and reaps the exited leader. Holds mu_.
  void ReapExitedLocked();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 on kernels without pidfd_open: waits poll instead
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  ExitStatus status_;    // guarded by mu_
};

struct RunResult {
  ExitStatus status;
  std::string out;  // standard output (when captured)
  std::string err;  // standard error (when captured)
  // True when the time limit passed or the context ended first; the child's
  // group was then ended.
  bool timedOut = false;
  bool cancelled = false;
};

// Runs the child to completion with `input` on its standard input (when
// pipeStdin) and its standard output and error captured (when piped, each up
// to `maxOutput` bytes; more is read and dropped). Ends the group after
// `timeout` or when `ctx` is cancelled.
lang::Result<RunResult> Run(const lang::Context& ctx, const Options& opts, lang::Duration timeout,
                            std::string_view input = {}, size_t maxOutput = 16 << 20);

}  // namespace framework::lib::subprocess

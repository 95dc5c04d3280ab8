/*
 * Starts real programs (sh, cat, sleep, env, true) and checks what the subprocess module reports
 * about them, so it needs a system with those tools and /proc. The Run tests pass a shell script
 * through Shell or their own Options and look at the captured output, exit status and end flags.
 * The Spawn tests hold a Child and drive its pipes, waits and Terminate by hand. Where a process
 * outside the caller's direct reach must have ended, the script prints its pid and Gone watches
 * that pid.
 */
#include "framework/lib/subprocess/subprocess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace subprocess = framework::lib::subprocess;
namespace lang = framework::core::lang;

namespace {

using namespace std::chrono_literals;

// Standard input stays unpiped, so a script reads /dev/null unless the test sets pipeStdin
// afterwards, as the cat test does.
subprocess::Options Shell(std::string script) {
  return {.argv = {"/bin/sh", "-c", std::move(script)}, .pipeStdout = true, .pipeStderr = true};
}

// Whether `pid` has ended within 5 s (a zombie waiting for init counts).
bool Gone(pid_t pid) {
  // 500 rounds with a 10 ms sleep make the 5 s; polling is needed because a stray is not this
  // process's child and cannot be waited for.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the program name in parentheses. The name may itself hold a ')',
    // hence the search from the end: in "42 (sh) Z 1" the last ')' is at 6 and the state at 8.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Run, CapturesOutputErrorsAndExitCode) {
  auto res = subprocess::Run(lang::Background(), Shell("printf out; printf err >&2; exit 3"), lang::Duration::Seconds(30));
  ASSERT_TRUE(res) << res.error().Error();
  EXPECT_EQ(res->out, "out");
  EXPECT_EQ(res->err, "err");
  EXPECT_EQ(res->status.exitCode, 3);
  EXPECT_FALSE(res->timedOut);
}

TEST(Run, FeedsLargeInputWhileReadingOutput) {
  // More than both pipe buffers together: a writer that did not read at the
  // same time would dead-lock with cat.
  std::string input(3 << 20, 'x');
  // Changes one byte per 4096 to a running letter, so that lost or shifted blocks make the
  // comparison fail, which a run of equal bytes would hide. The 3 MiB stay below the default
  // output limit of 16 MiB.
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto opts = Shell("cat");
  opts.pipeStdin = true;
  auto res = subprocess::Run(lang::Background(), opts, lang::Duration::Seconds(60), input);
  ASSERT_TRUE(res) << res.error().Error();
  EXPECT_TRUE(res->status.Success());
  EXPECT_TRUE(res->out == input);
}

TEST(Run, OutputBeyondTheLimitIsDropped) {
  // 100000 bytes are also more than a usual 64 KiB pipe holds, so head can only exit with 0 if the
  // output past the first 1000 bytes is still read.
  auto res = subprocess::Run(lang::Background(), Shell("head -c 100000 /dev/zero"), lang::Duration::Seconds(30), {},
                             1000);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out.size(), 1000u);
  EXPECT_TRUE(res->status.Success());
}

TEST(Run, TimeLimitEndsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The shell prints its background child's pid, then waits for it.
  auto res = subprocess::Run(lang::Background(), Shell("sleep 60 & echo $!; wait"), lang::Duration::Milliseconds(300));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->timedOut);
  // The bound lies well under the 60 s of the sleep, so waiting for the sleep to finish by itself
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(res->out.empty());
  // stol stops at the newline after the pid. It throws on empty text, which is why the output is
  // checked first.
  EXPECT_TRUE(Gone(static_cast<pid_t>(std::stol(res->out))));
}

TEST(Run, CancelledContextEndsTheChild) {
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto res = subprocess::Run(ctx, Shell("sleep 60"), lang::Duration::Seconds(60));
  // Joined before the assertion, since a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole test program.
  canceller.join();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->cancelled);
  EXPECT_EQ(res->status.signal, SIGTERM);
}

TEST(Run, StraysLeftByAnExitedChildAreEnded) {
  // The sleep gives up standard output but still holds the error pipe that Shell asks for. Waiting
  // for that pipe to close without killing the group would run into the 30 s limit.
  auto res = subprocess::Run(lang::Background(), Shell("sleep 60 >/dev/null & echo $!"), lang::Duration::Seconds(30));
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->timedOut);
  EXPECT_TRUE(res->status.Success());
  EXPECT_TRUE(Gone(static_cast<pid_t>(std::stol(res->out))));
}

TEST(Run, EnvironmentIsOnlyWhatWasGiven) {
  subprocess::Options opts{.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"A=1", "B=two"},
                           .pipeStdout = true};
  auto res = subprocess::Run(lang::Background(), opts, lang::Duration::Seconds(30));
  ASSERT_TRUE(res);
  // The exact comparison also shows that nothing from this process's own environment was added.
  EXPECT_EQ(res->out, "A=1\nB=two\n");
}

TEST(Run, WorkingDirectory) {
  auto opts = Shell("pwd");
  opts.workingDir = "/tmp";
  auto res = subprocess::Run(lang::Background(), opts, lang::Duration::Seconds(30));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "/tmp\n");
}

TEST(Run, ChildSeesOnlyTheDescriptorsItWasGiven) {
  int extra[2];
  // O_CLOEXEC keeps both pipe ends out of the child by default, so descriptor 5 can only come from
  // extraFds.
  ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
  auto opts = Shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; echo x >&5");
  opts.extraFds = {{5, extra[1]}};
  auto res = subprocess::Run(lang::Background(), opts, lang::Duration::Seconds(30));
  ::close(extra[1]);
  ASSERT_TRUE(res);
  // ls's own directory descriptor is 3.
  EXPECT_EQ(res->out, "0 1 2 3 5 ");
  char buf[8] = {};
  // The child has exited by now, so its two bytes are already in the pipe and the read does not
  // block. The zeroed buffer ends the text for the comparison below.
  EXPECT_EQ(::read(extra[0], buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "x\n");
  ::close(extra[0]);
}

TEST(Spawn, StartFailuresNameTheProgram) {
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"/nonexistent/prog", "failed to start /nonexistent/prog: No such file or directory"},
      {"no-such-program-on-path", "failed to start no-such-program-on-path: No such file or directory"},
  };
  // One program is given by path and the other is looked up on PATH; both must fail in Spawn
  // itself, not later as an exit code.
  for (const auto& c : cases) {
    auto child = subprocess::Child::Spawn({.argv = {c.program}});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().Error(), c.error);
  }
}

TEST(Spawn, TalksOverPipesAndTerminates) {
  auto child = subprocess::Child::Spawn({.argv = {"/bin/cat"}, .pipeStdin = true, .pipeStdout = true});
  ASSERT_TRUE(child);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  ASSERT_EQ((*child)->WriteStdin("line\n", deadline), nullptr);
  std::string got;
  // A read may return only part of the five bytes or none yet, so the loop collects until all are
  // there or the deadline passes.
  while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    char buf[16];
    ssize_t n = ::read((*child)->StdoutFd(), buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got, "line\n");
  // cat runs on as long as its input is open, so there is no status yet.
  EXPECT_FALSE((*child)->TryWait());
  pid_t pid = (*child)->Pid();
  (*child)->Terminate();
  auto status = (*child)->TryWait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  // Signal 0 only tests whether the pid exists. A zombie would still accept it, so the failure
  // shows that Terminate has also reaped the child.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Spawn, WritingToAClosedChildIsAnError) {
  auto child = subprocess::Child::Spawn({.argv = {"/bin/true"}, .pipeStdin = true});
  ASSERT_TRUE(child);
  // The exit must come first: while the child still held its end, the one byte would fit into the
  // pipe buffer and the write would succeed.
  ASSERT_TRUE((*child)->WaitUntil(std::chrono::steady_clock::now() + 10s));
  // No SIGPIPE ends the test process here.
  EXPECT_NE((*child)->WriteStdin("x", std::chrono::steady_clock::now() + 1s), nullptr);
}

TEST(Spawn, TerminateFromAnotherThreadWhileWaiting) {
  auto child = subprocess::Child::Spawn({.argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(child);
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    (*child)->Terminate();
  });
  auto status = (*child)->WaitUntil(std::chrono::steady_clock::now() + 30s);
  // The thread uses child by reference, so it must be done before child goes out of scope.
  killer.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

}  // namespace

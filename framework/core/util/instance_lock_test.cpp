/*
 * Tests the instance lock with real processes, since its refusal path ends the process that hits
 * it. Start forks and runs a probe executable with its output on a pipe, and the tests compare
 * that output, the exit code and the ".lock" file left in a temporary directory. Output is read
 * before Wait, which closes the pipe and reaps the child. The last test calls the
 * process-existence functions directly.
 */
#include "framework/core/util/instance_lock.h"
#include "framework/core/util/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace framework::core::util {
namespace {

using framework::core::util::testing::ReadFile;
using framework::core::util::testing::TempDir;

namespace fs = std::filesystem;

// The tests assert that this file exists first, because a failed execl would show up only as exit
// code 127.
const std::string kProbe = std::string(RUVO_BINARY_DIR) + "/tests/probes/instance_lock_probe";

// A started probe process with its standard output on a pipe.
struct Proc {
  pid_t pid = -1;
  // Closed by Wait. Copies of a Proc share the stream, so only one copy may be waited on.
  FILE* out = nullptr;

  // Reads until the line the probe prints once it holds the lock (or EOF).
  std::string ReadUntilLocked() {
    std::string all;
    char line[4096];
    while (std::fgets(line, sizeof(line), out)) {
      all += line;
      // Log lines may come before the JSON line. Reading on to EOF would block, as a holding probe
      // keeps its end of the pipe open.
      if (line[0] == '{') break;
    }
    return all;
  }
  // Returns once the write end is closed, normally when the probe ends. Draining first also keeps
  // a probe from blocking on a full pipe.
  std::string ReadRest() {
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0) all.append(buf, n);
    return all;
  }
  // Waits for the process; its exit code, or -signal.
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) std::fclose(out);
    out = nullptr;
    // A normal exit gives 0 to 255, so a negative result can only be a signal: SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
};

// The parent closes its copy of the write end after the fork; otherwise its reads would never see
// EOF. The child leaves through _exit if execl fails, so it does not run on into the test code.
Proc Start(const std::string& dir, int hold) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string hold_text = std::to_string(hold);
    ::execl(kProbe.c_str(), kProbe.c_str(), dir.c_str(), hold_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return Proc{pid, ::fdopen(fds[0], "r")};
}

// Runs a probe that does not hold the lock; its exit code and output.
std::pair<int, std::string> RunProbe(const std::string& dir) {
  Proc p = Start(dir, 0);
  std::string out = p.ReadRest();
  return {p.Wait(), out};
}

// Mirrors the message in ExitAlreadyRunning; the two must change together.
std::string AlreadyRunning(const std::string& lock, const std::string& content) {
  return "lock file:" + lock + " exists, seems instance [" + content +
         "] is already running, please remove it or set `allow_multi_instance` to `true`";
}

// The id of a process that has ended and been reaped.
pid_t GonePid() {
  // Reaping is what makes the id "gone", as an unreaped child still answers signal 0. The tests
  // rely on the system not reusing the id at once.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(InstanceLockTest, SecondInstanceExitsUntilTheHolderIsKilled) {
  ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
  TempDir dir;

  Proc a = Start(dir.path(), -1);
  const std::string a_out = a.ReadUntilLocked();
  ASSERT_NE(a_out.find("{\"pid\":" + std::to_string(a.pid) + ",\"lock\":\"" + std::to_string(a.pid) + "\"}"),
            std::string::npos)
      << a_out;

  auto [b_code, b_out] = RunProbe(dir.path());
  EXPECT_EQ(b_code, 1) << b_out;
  EXPECT_NE(b_out.find(AlreadyRunning(dir.Path(".lock"), std::to_string(a.pid))), std::string::npos) << b_out;
  // The refused start must leave the holder's file untouched.
  EXPECT_EQ(ReadFile(dir.Path(".lock")), std::to_string(a.pid));

  ::kill(a.pid, SIGKILL);
  // This also reaps the holder; unreaped, it would still count as alive and the next start would
  // be refused.
  EXPECT_EQ(a.Wait(), -SIGKILL);
  EXPECT_EQ(ReadFile(dir.Path(".lock")), std::to_string(a.pid));  // a killed process leaves its lock behind

  Proc b = Start(dir.path(), -1);
  const std::string b2_out = b.ReadUntilLocked();
  EXPECT_NE(b2_out.find("\"lock\":\"" + std::to_string(b.pid) + "\""), std::string::npos) << b2_out;
  EXPECT_EQ(ReadFile(dir.Path(".lock")), std::to_string(b.pid));

  auto [c_code, c_out] = RunProbe(dir.path());
  EXPECT_EQ(c_code, 1) << c_out;
  EXPECT_NE(c_out.find(AlreadyRunning(dir.Path(".lock"), std::to_string(b.pid))), std::string::npos) << c_out;

  ::kill(b.pid, SIGKILL);
  b.Wait();
}

TEST(InstanceLockTest, LockFileContents) {
  ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
  const std::string gone = std::to_string(GonePid());
  // execl keeps the process that fork made, so the probe's getppid() is this id.
  const std::string parent = std::to_string(::getpid());  // the probe's parent
  enum Setup { kNoFile, kFile, kDirectory };
  // Fractions are dropped when the id is parsed: the gone id with ".25" is still gone, while "1.5"
  // is read as the live process 1. A trailing line break is not accepted, so even a gone id is
  // then refused.
  struct Row {
    const char* name;
    std::string content;
    Setup setup;
    int want_code;
    bool want_own_lock;     // the probe placed its own lock
    bool want_kept;         // the file is as it was after the probe ended
  } rows[] = {
      {"no lock file", "", kNoFile, 0, true, false},
      {"empty lock file", "", kFile, 0, true, false},
      {"process gone", gone, kFile, 0, true, false},
      {"process gone, fraction", gone + ".25", kFile, 0, true, false},
      {"lock of the parent", parent, kFile, 0, false, true},
      {"not a number", "abc", kFile, 1, false, true},
      {"negative", "-5", kFile, 1, false, true},
      {"zero", "0", kFile, 1, false, true},
      {"line break after the pid", gone + "\n", kFile, 1, false, true},
      {"live process with a fraction", "1.5", kFile, 1, false, true},
      {"lock is an empty directory", "", kDirectory, 0, true, false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    // The directory cannot be read as a file, so it is treated as a stale lock and, being empty,
    // can be removed.
    if (row.setup == kDirectory) fs::create_directory(dir.Path(".lock"));
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the probe starts.
    if (row.setup == kFile) std::ofstream(dir.Path(".lock")) << row.content;
    auto [code, out] = RunProbe(dir.path());
    EXPECT_EQ(code, row.want_code) << row.name << "\n" << out;
    if (row.want_code == 1) {
      EXPECT_NE(out.find(AlreadyRunning(dir.Path(".lock"), row.content)), std::string::npos) << row.name << "\n" << out;
    }
    if (row.want_own_lock) {
      EXPECT_NE(out.find("\"lock\":\""), std::string::npos) << row.name << "\n" << out;
      const size_t at = out.find("{\"pid\":");
      ASSERT_NE(at, std::string::npos) << row.name << "\n" << out;
      // The 7 skips the characters of {"pid": up to the number. For {"pid":42,"lock":"42"}, at is
      // 0 and the comma is at 9, so 9 - 0 - 7 = 2 characters, "42".
      const std::string pid = out.substr(at + 7, out.find(',', at) - at - 7);
      EXPECT_NE(out.find("\"lock\":\"" + pid + "\""), std::string::npos) << row.name << "\n" << out;
      EXPECT_FALSE(fs::exists(dir.Path(".lock"))) << row.name << ": the lock it placed is removed at shutdown";
    }
    if (row.want_kept) {
      ASSERT_TRUE(fs::exists(dir.Path(".lock"))) << row.name;
      EXPECT_EQ(ReadFile(dir.Path(".lock")), row.content) << row.name;
    }
  }
}

// The directory guard cannot open the directory and stays silent; the error comes from creating
// the file.
TEST(InstanceLockTest, MissingDataDirectoryIsAnError) {
  ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
  auto [code, out] = RunProbe("/tmp/ruvo_lock_no_such_dir/x");
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("failed to create lock file /tmp/ruvo_lock_no_such_dir/x/.lock: No such file or directory"),
            std::string::npos)
      << out;
}

TEST(InstanceLockTest, ConcurrentStartsLeaveExactlyOneHolder) {
  ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
  TempDir dir;
  std::ofstream(dir.Path(".lock")) << GonePid();  // a stale lock that every starter wants to replace
  std::vector<Proc> procs;
  // The expected single holder must outlive the other five starts; if it ended sooner, a later
  // starter could take the lock and also exit with 0.
  for (int i = 0; i < 6; ++i) procs.push_back(Start(dir.path(), 2));
  int holders = 0, refused = 0;
  for (Proc& p : procs) {
    const std::string out = p.ReadRest();
    const int code = p.Wait();
    if (code == 0) ++holders;
    if (code == 1) ++refused;
  }
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(refused, 5);
}

TEST(PidExistsTest, Table) {
  const pid_t gone = GonePid();
  // want_exists counts for PidExists only when want_ok is set. The last row guards the range
  // check: 1 << 40 cut to 32 bits is 0, which kill() would take as the caller's own process group.
  struct Row {
    const char* name;
    int64_t pid;
    bool want_ok;
    bool want_exists;
    const char* want_error;
  } rows[] = {
      {"zero", 0, false, false, "invalid pid 0"},
      {"negative", -5, false, false, "invalid pid -5"},
      {"own process", ::getpid(), true, true, ""},
      {"init", 1, true, true, ""},
      {"gone", gone, true, false, ""},
      {"beyond any pid", int64_t{1} << 40, true, false, ""},
  };
  for (const Row& row : rows) {
    lang::Result<bool> got = PidExists(row.pid);
    ASSERT_EQ(got.has_value(), row.want_ok) << row.name;
    if (got) {
      EXPECT_EQ(*got, row.want_exists) << row.name;
      EXPECT_EQ(CheckProcessExists(row.pid), row.want_exists) << row.name;
    } else {
      EXPECT_EQ(got.error().Error(), row.want_error) << row.name;
      // Where PidExists reports an error, CheckProcessExists answers false.
      EXPECT_FALSE(CheckProcessExists(row.pid)) << row.name;
    }
  }
}

}  // namespace
}  // namespace framework::core::util

/*
 * Tests the helpers of the testing library against the real system: environment variables, files
 * under /tmp, loopback sockets, the log sink, child processes and threads. Several tests run a
 * table of rows through one helper and name the row in the failure message. Two process tests
 * share a shell script that starts two background sleeps and writes their pids to a file; they
 * read that file back and probe the pids with signal 0 to see whether the processes are gone.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"

namespace support = framework::core::util::testing;
namespace lang = framework::core::lang;
namespace fs = std::filesystem;

namespace {

// A function of its own, because the macro is expected to leave the function it is expanded in:
// ranOn then stays false.
void NeedsAMissingPeer(bool* ranOn) {
  RUVO_REQUIRE_PEER(false) << "tinyproxy not installed";
  *ranOn = true;
}

// A missing peer skips the test on a developer's machine and fails it in CI,
// with the reason either way; a present one lets the test run.
TEST(RequirePeer, SkipsOutsideCIAndFailsInCI) {
  struct {
    const char* ci;
    testing::TestPartResult::Type want;
  } cases[] = {
      {nullptr, testing::TestPartResult::kSkip},
      {"false", testing::TestPartResult::kSkip},
      {"1", testing::TestPartResult::kSkip},
      {"true", testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    support::ScopedEnv ci("CI", c.ci);
    testing::TestPartResultArray results;
    bool ranOn = false;
    {
      // Collects the skip or failure into results instead of letting it count for this test. Its
      // scope ends before the checks below, so that those report to the real reporter.
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      NeedsAMissingPeer(&ranOn);
    }
    const std::string name = c.ci ? c.ci : "(unset)";
    EXPECT_FALSE(ranOn) << name;
    ASSERT_EQ(results.size(), 1) << name;
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.want) << name;
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("tinyproxy not installed"), std::string::npos)
        << name << ": " << results.GetTestPartResult(0).message();
  }
  support::ScopedEnv ci("CI", "true");
  bool ran = false;
  // A lambda, so that a return inside the macro would leave just the lambda and ran could still be
  // checked.
  [&] {
    RUVO_REQUIRE_PEER(true) << "never shown";
    ran = true;
  }();
  EXPECT_TRUE(ran);
}

TEST(TempDir, IsFreshAndGoesWithEverythingInIt) {
  // Declared outside the block, since the path is looked up again after dir is gone.
  std::string path;
  {
    support::TempDir dir("ruvo_support");
    path = dir.path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(path.starts_with("/tmp/ruvo_support_")) << path;
    EXPECT_TRUE(fs::is_empty(path));
    fs::create_directories(dir.Path("a/b"));
    support::WriteFile(dir.Path("a/b/c.txt"), "x");
    support::TempDir other("ruvo_support");
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, FilesRoundTripBytesAndReplaceContent) {
  support::TempDir dir;
  const std::string p = dir.Path("f.bin");
  EXPECT_EQ(support::ReadFile(p), "") << "missing file";
  // The explicit length keeps what follows the embedded NUL: the six bytes are a, NUL, b, CR, LF
  // and 0xff.
  const std::string bytes("a\0b\r\n\xff", 6);
  support::WriteFile(p, bytes);
  EXPECT_EQ(support::ReadFile(p), bytes);
  // Five bytes over six: without truncation the old last byte would remain.
  support::WriteFile(p, "short");
  EXPECT_EQ(support::ReadFile(p), "short");
}

TEST(PanicText, GivesThePanicsTextOrTheNoneText) {
  EXPECT_EQ(support::PanicText([] { throw lang::Panic("boom"); }), "boom");
  EXPECT_EQ(support::PanicText([] {}), "<no panic>");
  EXPECT_EQ(support::PanicText([] {}, "no panic"), "no panic");
  // An exception other than lang::Panic passes through instead of becoming text.
  EXPECT_THROW(support::PanicText([] { throw std::runtime_error("other"); }), std::runtime_error);
}

TEST(FreePort, CanBeListenedOnAndRefusesMeanwhile) {
  const int port = support::FreePort();
  ASSERT_GT(port, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "nothing listens yet";
  ::close(c);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
}

TEST(LogCapture, MatchesLevelAndWholeTextOrPrefix) {
  auto logs = support::LogCapture::Install();
  LOG_ERROR("task failed: boom");
  LOG_INFO("started");
  // The whole text must match for contains, its start for prefix: "task failed" finds the logged
  // error as a prefix but not as a whole, and the same text at another level finds nothing.
  struct {
    const char* name;
    lang::log::Level level;
    const char* text;
    bool contains, prefix;
  } rows[] = {
      {"whole", lang::log::Level::Error, "task failed: boom", true, true},
      {"prefix only", lang::log::Level::Error, "task failed", false, true},
      {"other level", lang::log::Level::Info, "task failed: boom", false, false},
      {"info", lang::log::Level::Info, "started", true, true},
      {"absent", lang::log::Level::Error, "nothing", false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(logs->Contains(row.level, row.text), row.contains) << row.name;
    EXPECT_EQ(logs->HasPrefix(row.level, row.text), row.prefix) << row.name;
  }
  // Hands logging back to the console, so that later tests in this process do not log into this
  // capture.
  lang::log::SetSink(lang::log::ConsoleSink());
}

TEST(ChildProcess, ReadsThePortAndEndsTheProcess) {
  // With exec the shell turns into sleep under the same pid, so the pid checked below is that of
  // the sleeping program.
  struct {
    const char* name;
    std::vector<std::string> argv;
    bool read_port;
    int want_port;
  } rows[] = {
      {"port then more output", {"sh", "-c", "echo 4242; echo more; exec sleep 60"}, true, 4242},
      {"no number", {"sh", "-c", "echo none; exec sleep 60"}, true, 0},
      {"port not read", {"sleep", "60"}, false, 0},
  };
  for (auto& row : rows) {
    pid_t pid = -1;
    {
      support::ChildProcess child(row.argv, row.read_port);
      pid = child.pid();
      ASSERT_GT(pid, 0) << row.name;
      EXPECT_EQ(child.port(), row.want_port) << row.name;
      EXPECT_EQ(::kill(pid, 0), 0) << row.name << ": still running";
    }
    // Signal 0 sends nothing and just asks whether the pid exists. A zombie would still answer, so
    // a failing call shows that the destructor also reaped the process.
    EXPECT_NE(::kill(pid, 0), 0) << row.name << ": ended and reaped";
  }
}

TEST(ChildProcess, ExitedSeesTheProgramEnd) {
  struct {
    const char* name;
    std::vector<std::string> argv;
    bool read_port;
  } rows[] = {
      {"ends by itself", {"sh", "-c", "exit 3"}, false},
      {"ends before printing a port", {"sh", "-c", "exit 0"}, true},
      {"cannot be run", {"/nonexistent/program"}, false},
  };
  for (auto& row : rows) {
    support::ChildProcess child(row.argv, row.read_port);
    // Even the program that cannot be run gets a pid; its failure shows as an early exit with port
    // 0.
    ASSERT_GT(child.pid(), 0) << row.name;
    EXPECT_EQ(child.port(), 0) << row.name;
    EXPECT_TRUE(support::WaitFor([&] { return child.Exited(); })) << row.name;
  }
  support::ChildProcess running({"sleep", "60"}, false);
  EXPECT_FALSE(running.Exited());
  running.Stop();
  EXPECT_TRUE(running.Exited());
  running.Stop();  // twice is fine
}

// A program that leaves a background process in its group and one in a
// session of its own, writing their pids to `pids`, then prints a port.
std::vector<std::string> spawner(const std::string& pids) {
  // $! is the pid of the job started last. The list is written under a temporary name and then
  // moved, so a reader finds either no file or both pids. The port is printed after the move, so
  // whoever has read 4242 can read the list at once.
  return {"sh", "-c",
          "sleep 600 & echo $! > " + pids + ".tmp; setsid sleep 600 & echo $! >> " + pids + ".tmp; mv " + pids +
              ".tmp " + pids + "; echo 4242; wait"};
}

// A missing file reads as empty text and gives an empty list, which lets a caller poll until the
// pids appear.
std::vector<pid_t> readPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(support::ReadFile(path));
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// An empty list counts as all gone, so the tests first check that two pids were read. A zombie
// still counts as present.
bool allGone(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) {
    if (::kill(p, 0) == 0) return false;
  }
  return true;
}

// What is left of the processes, for a failure message: each one's
// /proc stat line (state and parent), so a zombie shows as one.
std::string leftOver(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t p : pids) {
    // The process may vanish after this probe, so without a stat file the bare pid is reported; ec
    // keeps exists from throwing.
    if (::kill(p, 0) != 0) continue;
    std::error_code ec;
    const std::string stat = "/proc/" + std::to_string(p) + "/stat";
    text += std::filesystem::exists(stat, ec) ? support::ReadFile(stat) : std::to_string(p) + " (no stat)\n";
  }
  return text;
}

TEST(ChildProcess, LeavesNoProcessBehind) {
  support::TempDir dir("child_process");
  const std::string pids = dir.Path("pids");
  support::ChildProcess child(spawner(pids));
  ASSERT_EQ(child.port(), 4242);
  const std::vector<pid_t> left = readPids(pids);
  ASSERT_EQ(left.size(), 2u);
  // Both processes must be seen alive first, or their absence after Stop would prove nothing.
  ASSERT_FALSE(allGone(left));
  child.Stop();
  // Checked once, without polling: the process in a session of its own must also be gone by now.
  EXPECT_TRUE(allGone(left)) << "gone once Stop returns";
}

TEST(ChildProcess, LeavesNoProcessBehindWhenTheTestIsKilled) {
  support::TempDir dir("child_process");
  const std::string pids = dir.Path("pids");
  // A stand-in for a test binary that is killed mid-test.
  const pid_t test = ::fork();
  if (test == 0) {
    // Started in the forked process, so that SIGKILL ends the owner of child without running its
    // destructor.
    support::ChildProcess child(spawner(pids));
    for (;;) ::pause();
  }
  ASSERT_GT(test, 0);
  // The port reaches the forked process, not this one, so the pid file is the sign that the script
  // is up.
  ASSERT_TRUE(support::WaitFor([&] { return readPids(pids).size() == 2; }, std::chrono::seconds(10)));
  const std::vector<pid_t> left = readPids(pids);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  // Polled, unlike after Stop: nobody is left to wait for the cleanup, so it may take a moment.
  EXPECT_TRUE(support::WaitFor([&] { return allGone(left); }, std::chrono::seconds(10))) << leftOver(left);
}

TEST(WaitFor, SeesAConditionAnotherThreadSetsAndGivesUpAfterTheLimit) {
  std::atomic<bool> set{false};
  std::jthread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    set = true;
  });
  EXPECT_TRUE(support::WaitFor([&] { return set.load(); }));
  EXPECT_FALSE(support::WaitFor([] { return false; }, std::chrono::milliseconds(20)));
}

}  // namespace

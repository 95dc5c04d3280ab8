#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "framework/app/app.h"

namespace framework::app {
namespace {

TEST(ProcessTest, SignalNames) {
  struct Case {
    int sig;
    std::string want;
  } cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}, {SIGUSR1, "signal 10"}};
  for (const auto& c : cases) EXPECT_EQ(internal::SignalName(c.sig), c.want) << c.sig;
}

TEST(ProcessTest, ResidentSizeIsRead) {
  lang::Result<uint64_t> rss = internal::ResidentBytes();
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 0u);
}

// The number of CPUs each thread of this process may run on, or -1.
int CPUsOfEveryThread() {
  int count = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    cpu_set_t set;
    if (sched_getaffinity(std::atoi(entry.path().filename().c_str()), sizeof(set), &set) != 0) return -1;
    if (count >= 0 && CPU_COUNT(&set) != count) return -1;
    count = CPU_COUNT(&set);
  }
  return count;
}

TEST(ProcessTest, BindsEveryThreadToTheFirstAllowedCPUs) {
  // In a child, so the test process keeps its CPUs.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<bool> go{false};
    std::thread other([&] {
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    bool ok = internal::BindToFirstCPUs(1) && CPUsOfEveryThread() == 1;
    // More than there are: every allowed one, which is still that one.
    ok = ok && internal::BindToFirstCPUs(100000) && CPUsOfEveryThread() == 1;
    go = true;
    other.join();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace framework::app

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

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

TEST(ProcessTest, BindsToTheFirstAllowedCPUs) {
  // On a thread of its own, so the test process keeps its CPUs.
  std::thread([] {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) first++;
    ASSERT_TRUE(internal::BindToFirstCPUs(1));
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
    EXPECT_EQ(CPU_COUNT(&after), 1);
    EXPECT_TRUE(CPU_ISSET(first, &after));
    // More than there are: every allowed one, still that one.
    ASSERT_TRUE(internal::BindToFirstCPUs(100000));
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
    EXPECT_EQ(CPU_COUNT(&after), 1);
  }).join();
}

}  // namespace
}  // namespace framework::app

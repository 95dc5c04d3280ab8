/*
 * Pins the test process to one processor, checks the resulting mask, restores it, and then passes
 * a list that the tool cannot parse.
 */
#include "framework/core/wrapper/taskset/taskset.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "framework/core/util/testing/require_peer.h"

namespace taskset = framework::core::wrapper::taskset;

TEST(Taskset, PinsTheProcess) {
  RUVO_REQUIRE_PEER(access(taskset::kTasksetPath, X_OK) == 0) << "no taskset here";
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  // Picks a processor from the current mask, since processor 0 may not be among those allowed.
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &before)) {
      first = i;
      break;
    }
  }
  ASSERT_GE(first, 0);
  taskset::SetCPUAffinityList(getpid(), std::to_string(first));
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_EQ(CPU_COUNT(&after), 1);
  EXPECT_TRUE(CPU_ISSET(first, &after));
  // Restores the saved mask so that later tests in this process do not run pinned.
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  // A list the tool refuses only logs.
  taskset::SetCPUAffinityList(getpid(), "not-a-list; rm -rf /");
}

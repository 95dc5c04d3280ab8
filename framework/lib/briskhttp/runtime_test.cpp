/*
 * Checks that shutting down the runtime ends the compression workers and that later use starts
 * them again, plus a one-byte pass through a pipe connection.
 */
#include "framework/lib/briskhttp/runtime.h"

#include <gtest/gtest.h>

#include <atomic>

#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/pipe_conns.h"
#include "framework/lib/briskhttp/stackless/func.h"

namespace framework::lib::briskhttp {
namespace {

TEST(Runtime, ShutdownJoinsTheWorkersAndUseStartsThemAgain) {
  std::string gz;
  AppendGzipBytesLevel(gz, "start the workers", 1);
  EXPECT_GT(stackless::internal::RunningWorkersForTest(), 0u);
  // Static because the registered function stays in the runtime's list after this test returns;
  // the second Shutdown below calls it again.
  static std::atomic<int> stopped{0};
  Runtime::Get().OnShutdown([] { ++stopped; });
  Runtime::Get().Shutdown();
  EXPECT_EQ(stackless::internal::RunningWorkersForTest(), 0u);
  EXPECT_EQ(stopped.load(), 1);
  gz.clear();
  AppendGzipBytesLevel(gz, "again", 1);
  std::string out;
  // A false value means no error.
  EXPECT_FALSE(AppendGunzipBytes(out, gz));
  EXPECT_EQ(out, "again");
  Runtime::Get().Shutdown();
}

TEST(Runtime, PipePackageName) {
  auto pc = NewPipeConns();
  pc->Conn1().Write("x");
  char b[1];
  EXPECT_EQ(pc->Conn2().Read(b).n, 1u);
}

}  // namespace
}  // namespace framework::lib::briskhttp

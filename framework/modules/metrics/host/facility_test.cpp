/*
 * Runs the real reader against the machine the test is on, so it checks ranges and relations
 * between values instead of exact figures. It needs a Linux host with procfs mounted.
 */
#include "framework/modules/metrics/host/facility.h"

#include <gtest/gtest.h>

namespace framework::modules::metrics::host {
namespace {

// The readers against this very machine: every file parses into something plausible.
TEST(LocalFacilityTest, ReadsThisMachine) {
  Facility& f = LocalFacility();
  auto times = f.Times();
  ASSERT_TRUE(times) << times.error().Error();
  EXPECT_GT(times->Total(), 0);

  auto first = f.CPUPercent();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // The first call made sure a baseline exists; this one compares with it, and may come so soon
  // that the total has not grown, which gives 0.
  auto second = f.CPUPercent();
  ASSERT_TRUE(second);
  EXPECT_GE(second->front(), 0);
  EXPECT_LE(second->front(), 100);

  auto mem = f.Memory();
  ASSERT_TRUE(mem) << mem.error().Error();
  EXPECT_GT(mem->Total, 0u);
  EXPECT_LE(mem->UsedPercent, 100);
  EXPECT_TRUE(f.Swap());
  EXPECT_TRUE(f.Load());

  auto nets = f.NetIO();
  ASSERT_TRUE(nets) << nets.error().Error();
  // The loopback interface is the one name expected on every test machine.
  bool lo = false;
  for (const auto& n : *nets) lo = lo || n.Name == "lo";
  EXPECT_TRUE(lo);

  auto tcp = f.ProtoCounters("tcp");
  ASSERT_TRUE(tcp) << tcp.error().Error();
  EXPECT_TRUE(tcp->contains("RetransSegs"));
  EXPECT_TRUE(tcp->contains("OutSegs"));

  auto conns = f.Connections("inet");
  ASSERT_TRUE(conns) << conns.error().Error();
  for (const auto& c : *conns) EXPECT_TRUE(c.Type == 1 || c.Type == 2);
  // Kinds other than "inet" are refused before any table is read.
  EXPECT_FALSE(f.Connections("unix"));

  EXPECT_TRUE(f.DiskIO());
  auto parts = f.Partitions();
  ASSERT_TRUE(parts) << parts.error().Error();
  for (const auto& p : *parts) {
    auto usage = f.Usage(p.Mountpoint);
    if (!usage) continue;  // a mount this user may not read
    EXPECT_EQ(usage->Path, p.Mountpoint);
    EXPECT_LE(usage->Used, usage->Total);
  }
  EXPECT_FALSE(f.Usage("/no/such/mount/point"));
}

}  // namespace
}  // namespace framework::modules::metrics::host

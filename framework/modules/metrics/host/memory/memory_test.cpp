/*
 * Checks the memory collector with a fake host and a recording sink, running it twice: once with
 * swap failing, once with swap restored.
 */
#include "framework/modules/metrics/host/memory/memory.h"

#include <gtest/gtest.h>

#include "framework/core/config/config.h"
#include "framework/modules/metrics/host/fake_facility_test_support.h"

namespace framework::modules::metrics::host::memory {
namespace {

using host::testing::FakeFacility;
using host::testing::RecordingSink;

TEST(MemoryRunTest, TotalIsUsedPlusAvailableAndAFailureSkipsOnlyItsEntry) {
  auto sink = std::make_shared<RecordingSink>();
  FakeFacility host;
  // Covers an upper-case entry, a plain one and an unknown one, which must produce nothing.
  auto c = core::config::NewConfigWithYAML("metrics: [SWAP, memory, other]\n", "test.yml");
  ASSERT_TRUE(c);
  // The collector reads through this pointer at Collect time, so readings set later take effect
  // and host must outlive m.
  auto m = NewWithSink(c->tree(), sink, &host);
  host.memory = VirtualMemory{16000, 9000, 6000, 4000, 1000, 3000, 37.5};
  host.swap = lang::Fail(lang::NewError("swap statistics are empty"));
  m->Collect();
  ASSERT_EQ(sink->Names(), std::vector<std::string>{"memory"});
  EXPECT_EQ(sink->saved[0].datatype, "accumulate");
  // The total is 6000 + 9000 = 15000, not the reported 16000.
  EXPECT_EQ(sink->saved[0].fields,
            R"({"available.bytes":9000,"cached.bytes":3000,"free.bytes":4000,"total.bytes":15000,)"
            R"("used.bytes":6000,"used.percent":37.5})");
  SwapMemory s;
  s.Total = 100, s.Used = 40, s.Free = 60, s.UsedPercent = 40, s.PageIn = 1, s.PageOut = 2, s.SwapIn = 3,
  s.SwapOut = 4, s.PageFault = 5, s.MajorPageFault = 6;
  host.swap = s;
  m->Collect();
  // The sink still holds the first run's event; the second run adds swap before memory, following
  // the configured order.
  ASSERT_EQ(sink->Names(), (std::vector<std::string>{"memory", "swap", "memory"}));
  EXPECT_EQ(sink->saved[1].fields,
            R"({"free.bytes":60,"major_page_fault":6,"page_fault":5,"page_in":1,"page_out":2,"swap_in":3,)"
            R"("swap_out":4,"total.bytes":100,"used.bytes":40,"used.percent":40})");
}

}  // namespace
}  // namespace framework::modules::metrics::host::memory

/*
 * Runs the disk collector against a fake host whose disks, partitions and usage answers are set by
 * hand, and compares the events a recording sink receives. The I/O tests repeat Collect on one
 * collector because growth depends on the sums it keeps. The usage tests need a single run, as
 * that step keeps nothing between runs. Error cases check which events are held back and whether
 * the collector stays on.
 */
#include "framework/modules/metrics/host/disk/disk.h"

#include <gtest/gtest.h>

#include "framework/core/config/config.h"
#include "framework/core/lang/format.h"
#include "framework/modules/metrics/host/fake_facility_test_support.h"

namespace framework::modules::metrics::host::disk {
namespace {

using host::testing::FakeFacility;
using host::testing::RecordingSink;

cfgtree::ConfigPtr DiskSection(const std::string& yaml) {
  auto c = core::config::NewConfigWithYAML(yaml, "test.yml");
  EXPECT_TRUE(c) << c.error().Error();
  return c->tree();
}

class DiskRunTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FakeFacility host;
};

TEST_F(DiskRunTest, IOSummaryEveryRunAndGrowthFromTheSecond) {
  // The upper-case "IOPS" also shows that names are compared without regard to case.
  auto m = NewWithSink(DiskSection("metrics: [IOPS]\n"), sink, &host);
  // The two disks add up to 1500 bytes read, 2500 written, and 15 and 25 ms.
  host.disks = std::vector<DiskIOCounters>{{"sda", 0, 0, 1000, 2000, 10, 20, 0, 0},
                                           {"sdb", 0, 0, 500, 500, 5, 5, 0, 0}};
  m->Collect();
  ASSERT_EQ(sink->Names(), std::vector<std::string>{"diskio_summary"});
  EXPECT_EQ(sink->saved[0].datatype, "accumulate");
  EXPECT_EQ(sink->saved[0].fields,
            R"({"read.bytes":1500,"read.time_in_ms":15,"write.bytes":2500,"write.time_in_ms":25})");
  // The new sums are 1600 and 2600 bytes and 17 and 35 ms, so the growth is 100, 100, 2 and 10.
  // The summary keeps reporting the full sums and is saved before the growth event.
  host.disks = std::vector<DiskIOCounters>{{"sda", 0, 0, 1100, 2000, 12, 30, 0, 0},
                                           {"sdb", 0, 0, 500, 600, 5, 5, 0, 0}};
  m->Collect();
  ASSERT_EQ(sink->Names(), (std::vector<std::string>{"diskio_summary", "diskio_summary", "diskio"}));
  EXPECT_EQ(sink->saved[2].datatype, "gauge");
  EXPECT_TRUE(sink->saved[2].ipLabel);
  EXPECT_EQ(sink->saved[2].fields,
            R"({"read.bytes":100,"read.time_in_ms":2,"write.bytes":100,"write.time_in_ms":10})");
  // A disk gone: the sums fall, and the growth shows 0 rather than a wrapped number.
  host.disks = std::vector<DiskIOCounters>{{"sda", 0, 0, 1200, 2000, 13, 30, 0, 0}};
  m->Collect();
  // All four sums of the remaining disk lie below the previous ones, for instance 1200 against
  // 1600 bytes read, so each delta is 0.
  EXPECT_EQ(sink->saved.back().fields,
            R"({"read.bytes":0,"read.time_in_ms":0,"write.bytes":0,"write.time_in_ms":0})");
}

TEST_F(DiskRunTest, UsagePerFileSystemAndSummary) {
  auto m = NewWithSink(DiskSection("metrics: [usage]\n"), sink, &host);
  // The middle partition has no device name; it is skipped with a log entry and needs no usage
  // answer from the fake host.
  host.partitions = std::vector<Partition>{{"/dev/sda1", "/", "ext4"}, {"", "/nodev", "ext4"},
                                           {"/dev/sdb1", "/data", "xfs"}};
  host.usage["/"] = DiskUsage{"/", 1000, 400, 600, 60, 0, 0, 0};
  host.usage["/data"] = DiskUsage{"/data", 3000, 2600, 400, 13.3, 0, 0, 0};
  m->Collect();
  ASSERT_EQ(sink->Names(), (std::vector<std::string>{"filesystem", "filesystem", "filesystem_summary"}));
  EXPECT_EQ(sink->saved[0].fields,
            R"({"free.bytes":400,"mount_point":"/","total.bytes":1000,"used.bytes":600,"used.percent":60})");
  EXPECT_EQ(sink->saved[2].datatype, "accumulate");
  // The summary adds the two valid partitions, 600 + 400 used of 1000 + 3000 total, which is 25
  // percent. Its mount point is "/" although it covers both.
  EXPECT_EQ(sink->saved[2].fields,
            R"({"free.bytes":3000,"mount_point":"/","total.bytes":4000,"used.bytes":1000,"used.percent":25})");
}

// Skipping each partition is different from having none: the summary is still saved, with a
// percentage of 0.
TEST_F(DiskRunTest, PartitionsWithoutDeviceGiveAZeroSummary) {
  auto m = NewWithSink(DiskSection("metrics: [usage]\n"), sink, &host);
  host.partitions = std::vector<Partition>{{"", "/a", "ext4"}, {"", "/b", "ext4"}};
  m->Collect();
  ASSERT_EQ(sink->Names(), std::vector<std::string>{"filesystem_summary"});
  EXPECT_EQ(sink->saved[0].fields,
            R"({"free.bytes":0,"mount_point":"/","total.bytes":0,"used.bytes":0,"used.percent":0})");
}

TEST_F(DiskRunTest, AUsageErrorEndsTheStep) {
  auto m = NewWithSink(DiskSection("metrics: [usage]\n"), sink, &host);
  host.partitions = std::vector<Partition>{{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/data", "ext4"}};
  // The answer carries another path than the one asked for, which diskUsage turns into an error.
  host.usage["/"] = DiskUsage{"/elsewhere", 1, 1, 0, 0, 0, 0, 0};
  auto err = m->diskUsage("/");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Error(), "get disk usage, target path: /, result path: /elsewhere");
  // The first partition already fails, so neither a file system event nor a summary is saved, and
  // "/data" is not reached.
  m->Collect();
  EXPECT_TRUE(sink->saved.empty());
}

// Only the sentinel itself, found through the wrapping, turns the collector off. An error that
// merely carries similar text, or a different failure, leaves it on.
TEST_F(DiskRunTest, NotImplementedIOSwitchesTheCollectorOff) {
  const struct {
    const char* name;
    lang::error err;
    bool enabled_after;
  } cases[] = {
      {"the sentinel, wrapped", lang::Errorf("disk io: %w", ErrNotImplemented()), false},
      {"only its text", lang::NewError("disk io: not implemented yet"), true},
      {"another failure", lang::NewError("open /proc/diskstats: denied"), true},
  };
  for (const auto& c : cases) {
    // Each case needs a new collector, since one that was switched off would stay off for the
    // following cases.
    auto m = NewWithSink(DiskSection("metrics: [iops, usage]\n"), sink, &host);
    host.disks = lang::Fail(c.err);
    m->Collect();
    EXPECT_EQ(m->Enabled(), c.enabled_after) << c.name;
  }
}

}  // namespace
}  // namespace framework::modules::metrics::host::disk

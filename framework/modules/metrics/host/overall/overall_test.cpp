/*
 * Tests the overall collector in two layers. The table tests call the free functions for status,
 * link speed texts and interface names with plain values. The fixture tests build a collector over
 * a fake host, move its counters between Collect calls and read the saved event back as JSON.
 * Figures based on growth need two runs, so these tests look at the event with index 1, and their
 * expected numbers rest on the default interval of 10 seconds.
 */
#include "framework/modules/metrics/host/overall/overall.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "framework/modules/metrics/host/fake_facility_test_support.h"

namespace framework::modules::metrics::host::overall {
namespace {

using host::testing::FakeFacility;
using host::testing::RecordingSink;

TEST(OverallStatusTest, Table) {
  struct {
    const char* name;
    double cpu, mem, disk, diskIO;
    std::string diskDev;
    double net;
    std::string netName;
    std::string status, bottleneck;
  } cases[] = {
      {"yellow_at_70", 70, 0, 0, 0, "", 0, "", "yellow", "cpu"},
      {"red_at_90", 0, 90, 0, 0, "", 0, "", "red", "memory"},
      {"green_below", 69.9, 0, 0, 0, "", 0, "", "green", ""},
      {"tie_keeps_the_earlier", 95, 95, 0, 0, "", 0, "", "red", "cpu"},
      {"disk_io_device", 10, 10, 10, 92, "sda", 0, "", "red", "disk_io:sda"},
      {"disk_io_ignored_without_device", 10, 10, 10, 92, "", 0, "", "green", ""},
      {"tcp_retrans", 10, 10, 10, 0, "", 75, "tcp_retrans", "yellow", "network:tcp_retrans"},
      {"network_interface", 0, 0, 71, 0, "", 80, "eth0", "yellow", "network:eth0"},
      {"all_zero", 0, 0, 0, 0, "", 0, "", "green", ""},
  };
  // Config{} supplies the default thresholds 70 and 90, which the rows sit on or just under: 70 is
  // already yellow and 69.9 still green.
  for (const auto& c : cases) {
    Status st = calculateStatus(Config{}, c.diskDev, c.netName, c.cpu, c.mem, c.disk, c.diskIO, c.net);
    EXPECT_EQ(st.status, c.status) << c.name;
    EXPECT_EQ(st.bottleneck, c.bottleneck) << c.name;
  }
  Config low;
  low.YellowThreshold = 10, low.RedThreshold = 20;
  // 15 lies between the lowered thresholds 10 and 20; with the defaults it would be green.
  EXPECT_EQ(calculateStatus(low, "", "", 15, 0, 0, 0, 0).status, "yellow");
}

TEST(OverallLinkSpeedTest, WindowsTexts) {
  struct {
    const char* text;
    double want;
  } cases[] = {{"1 Gbps", 1000}, {"866.7 Mbps", 866.7}, {"100 Kbps", 0.1}, {"1000", 0},
               {"  2.5 gbps ", 2500}, {"", 0}, {"fast", 0}};
  // "1000" gives 0 because it has no unit, while case and outer spaces make no difference.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseWindowsLinkSpeed(c.text), c.want) << c.text;
}

// Recorded answers of the two adapter listings.
constexpr const char* kPowerShellOutput =
    "Ethernet|1 Gbps\r\n"
    "Wi-Fi|866.7 Mbps\r\n"
    "\r\n"
    "Bluetooth|100 Kbps\r\n"
    "Virtual|1000\r\n"
    "broken line\r\n";

// Lines end in "\r\r\n", so splitting at the newline leaves two '\r' for the parser to trim. The
// rows also cover padding after the speed and an adapter that has none.
constexpr const char* kWMICOutput =
    "Name                                    Speed\r\r\n"
    "Intel(R) Ethernet Connection            1000000000\r\r\n"
    "Realtek PCIe GbE Family Controller      100000000  \r\r\n"
    "WAN Miniport (IP)\r\r\n"
    "\r\r\n";

TEST(OverallLinkSpeedTest, RecordedPowerShellOutput) {
  auto speeds = parsePowerShellLinkSpeeds(kPowerShellOutput);
  // "Virtual|1000" has no unit and "broken line" has no bar, so neither appears.
  std::map<std::string, double> want = {{"Ethernet", 1000}, {"Wi-Fi", 866.7}, {"Bluetooth", 0.1}};
  EXPECT_EQ(speeds, want);
}

TEST(OverallLinkSpeedTest, RecordedWMICOutput) {
  auto speeds = parseWMICLinkSpeeds(kWMICOutput);
  std::map<std::string, double> want = {{"Intel(R) Ethernet Connection", 1000},
                                        {"Realtek PCIe GbE Family Controller", 100}};
  EXPECT_EQ(speeds, want);
}

TEST(OverallLinkSpeedTest, WMICIsTheFallbackOfAFailedPowerShell) {
  std::vector<std::string> ran;
  // Both returns spell out the Result type, since a lambda without a declared return type must
  // deduce the same one from each.
  auto speeds = detectWindowsBandwidth([&](const std::string& program, const std::vector<std::string>& args) {
    ran.push_back(program + " " + args.front());
    if (program == "powershell") return lang::Result<std::string>(lang::Fail(lang::NewError("exit status 1")));
    return lang::Result<std::string>(kWMICOutput);
  });
  // Shows the order as well as the fallback: wmic runs once, after PowerShell has failed.
  EXPECT_EQ(ran, (std::vector<std::string>{"powershell -Command", "wmic nic"}));
  EXPECT_EQ(speeds.size(), 2u);
  // An output without usable lines is an empty table; no fallback.
  ran.clear();
  auto none = detectWindowsBandwidth([&](const std::string& program, const std::vector<std::string>&) {
    ran.push_back(program);
    return lang::Result<std::string>("\r\n");
  });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ran, (std::vector<std::string>{"powershell"}));
}

TEST(OverallVirtualTest, Prefixes) {
  struct {
    const char* name;
    bool want;
  } cases[] = {{"lo", true},     {"docker0", true}, {"veth12", true},  {"vmnet8", true},
               {"Loopback Pseudo-Interface 1", true}, {"apple0", true}, {"LO0", false},
               {"eth0", false},  {"br-1a2b", true},  {"XHC20", true},  {"ens3", false}};
  // "LO0" is not virtual because the comparison respects case.
  for (const auto& c : cases) EXPECT_EQ(isVirtualInterface(c.name), c.want) << c.name;
}

// One collector over a fake host, run twice with the counters moved in between.
class OverallRunTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FakeFacility host;

  // The null section selects the defaults, an interval of 10 s and thresholds of 70 and 90. The
  // fake's link speeds are read in this call, so a test has to set them first.
  std::unique_ptr<Metric> Make() { return NewWithSink(nullptr, sink, &host); }

  lang::Value Fields(size_t run) {
    // at() throws when that run saved no event, which fails the test instead of reading out of
    // range.
    auto v = lang::json::Parse(sink->saved.at(run).fields);
    return v ? *v : lang::Value();
  }
  static double Num(const lang::Value& fields, const std::string& key) {
    const lang::Map& m = fields.AsMap();
    auto it = m.find(key);
    // -1 marks a missing key; the collector's own figures are not negative, so the two cannot be
    // confused.
    return it == m.end() ? -1 : it->second.AsFloat();
  }
  static bool Has(const lang::Value& fields, const std::string& key) { return fields.AsMap().contains(key); }
};

TEST_F(OverallRunTest, FirstRunHasNoDeviceEntries) {
  host.disks = std::vector<DiskIOCounters>{{"sda", 0, 0, 0, 0, 100, 100, 0, 10}};
  host.nets = std::vector<NetIOCounters>{{"eth0", 0, 0, 0, 0, 0, 0, 0, 0}};
  host.tcp = std::map<std::string, int64_t>{{"RetransSegs", 1}, {"OutSegs", 10}};
  host.percent = std::vector<double>{42};
  auto m = Make();
  ASSERT_FALSE(m->Collect());
  ASSERT_EQ(sink->Names(), std::vector<std::string>{"overall"});
  lang::Value f = Fields(0);
  EXPECT_EQ(Num(f, "cpu.used_percent"), 42);
  EXPECT_EQ(Num(f, "cpu.steal_percent"), 0);
  // One run gives no growth, so the device groups and TCP fields are absent, not zero, while the
  // CPU percentage needs no baseline.
  EXPECT_FALSE(Has(f, "disk_io.devices"));
  EXPECT_FALSE(Has(f, "network.devices"));
  EXPECT_FALSE(Has(f, "network.tcp_retrans_percent"));
  EXPECT_EQ(f.AsMap().at("status").AsString(), "green");
  EXPECT_EQ(f.AsMap().at("bottleneck").AsString(), "");
}

TEST_F(OverallRunTest, NetworkUtilisationAgainstTheDefaultSpeed) {
  host.nets = std::vector<NetIOCounters>{{"eth0", 0, 0, 0, 0, 0, 0, 0, 0}, {"lo", 0, 0, 0, 0, 0, 0, 0, 0},
                                         {"eth1", 0, 0, 0, 0, 0, 0, 0, 0}};
  // Set before Make, because later changes would not reach the collector's speed table. eth0 is
  // left out on purpose and falls back to 1000 Mbps.
  host.speeds = {{"eth1", 10000}};
  auto m = Make();
  m->Collect();
  // 125,000,000 bytes in 10 s on a 1000 Mbps link: 10%; the same on 10 Gbps: 1%.
  host.nets = std::vector<NetIOCounters>{{"eth0", 0, 125000000, 0, 0, 0, 0, 0, 0},
                                         {"lo", 999999999, 999999999, 0, 0, 0, 0, 0, 0},
                                         {"eth1", 125000000, 0, 0, 0, 0, 0, 0, 0}};
  m->Collect();
  lang::Value f = Fields(1);
  const lang::Map& devices = f.AsMap().at("network.devices").AsMap();
  // "lo" moved the most bytes yet is missing, as virtual interfaces are skipped. eth0 only
  // receives and eth1 only sends, so either direction can set the figure.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_DOUBLE_EQ(devices.at("eth0").AsMap().at("used_percent").AsFloat(), 10);
  EXPECT_DOUBLE_EQ(devices.at("eth0").AsMap().at("bandwidth_mbps").AsFloat(), 1000);
  EXPECT_DOUBLE_EQ(devices.at("eth1").AsMap().at("used_percent").AsFloat(), 1);
  EXPECT_DOUBLE_EQ(devices.at("eth1").AsMap().at("bandwidth_mbps").AsFloat(), 10000);
  EXPECT_EQ(f.AsMap().at("network.bottleneck_device").AsString(), "eth0");
  EXPECT_DOUBLE_EQ(Num(f, "network.used_percent"), 10);
}

TEST_F(OverallRunTest, DiskBusyTimeIsCappedAndAFallGivesZero) {
  struct {
    const char* name;
    uint64_t readGrowth, writeGrowth;
    bool fall;
    double want;
  } cases[] = {{"half", 2000, 3000, false, 50}, {"capped", 15000, 5000, false, 100}, {"fall", 0, 0, true, 0}};
  for (const auto& c : cases) {
    // Emptied so that index 1 is this case's second run. The new collector likewise starts without
    // snapshots from the case before.
    sink->saved.clear();
    auto m = Make();
    host.disks = std::vector<DiskIOCounters>{{"sda", 0, 0, 0, 0, 10000, 10000, 0, 500},
                                             {"loop0", 0, 0, 0, 0, 0, 0, 0, 0}};
    m->Collect();
    // In the "fall" case both times drop from 10000 to 10, as after a counter reset.
    uint64_t read = c.fall ? 10 : 10000 + c.readGrowth;
    uint64_t write = c.fall ? 10 : 10000 + c.writeGrowth;
    host.disks = std::vector<DiskIOCounters>{{"sda", 0, 0, 0, 0, read, write, 0, c.fall ? 0u : 10500u},
                                             {"loop0", 0, 0, 0, 0, 99999, 99999, 0, 0}};
    m->Collect();
    lang::Value f = Fields(1);
    const lang::Map& devices = f.AsMap().at("disk_io.devices").AsMap();
    ASSERT_EQ(devices.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(devices.at("sda").AsMap().at("used_percent").AsFloat(), c.want) << c.name;
    // The weighted time grows from 500 to 10500, and 10000 over 10000 ms is a depth of 1.
    EXPECT_DOUBLE_EQ(devices.at("sda").AsMap().at("queue_depth").AsFloat(), c.fall ? 0 : 1) << c.name;
    // A device at 0% is listed but not named as the bottleneck.
    EXPECT_EQ(f.AsMap().at("disk_io.bottleneck_device").AsString(), c.want > 0 ? "sda" : "") << c.name;
  }
}

TEST_F(OverallRunTest, RetransmissionsAboveEveryInterfaceNameTheBottleneck) {
  host.nets = std::vector<NetIOCounters>{{"eth0", 0, 0, 0, 0, 0, 0, 0, 0}};
  host.tcp = std::map<std::string, int64_t>{{"RetransSegs", 100}, {"OutSegs", 1000}};
  auto m = Make();
  m->Collect();
  host.nets = std::vector<NetIOCounters>{{"eth0", 0, 12500000, 0, 0, 0, 0, 0, 0}};  // 1%
  host.tcp = std::map<std::string, int64_t>{{"RetransSegs", 1000}, {"OutSegs", 2000}};  // 900 of 1000: 90%
  m->Collect();
  lang::Value f = Fields(1);
  EXPECT_DOUBLE_EQ(Num(f, "network.tcp_retrans_percent"), 90);
  // 900 segments in 10 s are 90 per second; that this equals the percentage is a coincidence of
  // the chosen numbers.
  EXPECT_DOUBLE_EQ(Num(f, "network.tcp_retrans_per_sec"), 90);
  // The device field keeps the busiest interface even though the status below blames the
  // retransmissions.
  EXPECT_EQ(f.AsMap().at("network.bottleneck_device").AsString(), "eth0");
  EXPECT_EQ(f.AsMap().at("status").AsString(), "red");
  EXPECT_EQ(f.AsMap().at("bottleneck").AsString(), "network:tcp_retrans");
  // A counter that fell gives no figures.
  host.tcp = std::map<std::string, int64_t>{{"RetransSegs", 5}, {"OutSegs", 3000}};
  m->Collect();
  // One falling counter is enough: RetransSegs drops from 1000 to 5 while OutSegs goes on growing.
  EXPECT_FALSE(Has(Fields(2), "network.tcp_retrans_percent"));
}

TEST_F(OverallRunTest, StealShareSinceThePreviousRun) {
  auto m = Make();
  CPUTimes t;
  t.User = 100, t.Idle = 100, t.Steal = 0;
  host.times = t;
  m->Collect();
  t.User = 150, t.Idle = 150, t.Steal = 100;  // total +200, steal +100
  host.times = t;
  m->Collect();
  lang::Value f = Fields(1);
  EXPECT_DOUBLE_EQ(Num(f, "cpu.steal_percent"), 50);
  // 50 is under the yellow threshold of 70, so nothing is named.
  EXPECT_EQ(f.AsMap().at("bottleneck").AsString(), "");
}

TEST_F(OverallRunTest, DiskSpaceAndInodesOverEveryFileSystem) {
  // Only "/" enters the sums: the second entry has no device, and the third has no usage set in
  // the fake.
  host.partitions = std::vector<Partition>{{"/dev/sda1", "/", "ext4"}, {"", "/x", "ext4"}, {"/dev/sdb", "/gone", "ext4"}};
  DiskUsage root;
  root.Path = "/", root.Total = 1000, root.Used = 950, root.InodesTotal = 100, root.InodesUsed = 10;
  host.usage["/"] = root;
  auto m = Make();
  m->Collect();
  lang::Value f = Fields(0);
  EXPECT_DOUBLE_EQ(Num(f, "disk.used_percent"), 95);
  EXPECT_DOUBLE_EQ(Num(f, "disk.inodes_used_percent"), 10);
  // Space at 95% outweighs inodes at 10%, and the larger one stands for "disk".
  EXPECT_EQ(f.AsMap().at("bottleneck").AsString(), "disk");
}

TEST_F(OverallRunTest, DisabledRunsNothing) {
  // Built directly to pass a Config by position: enabled, interval, yellow, red. Being disabled is
  // no error, so Collect returns none and saves nothing.
  auto m = std::make_unique<Metric>(Config{false, 10, 70, 90}, sink, &host);
  EXPECT_FALSE(m->Collect());
  EXPECT_TRUE(sink->saved.empty());
}

}  // namespace
}  // namespace framework::modules::metrics::host::overall

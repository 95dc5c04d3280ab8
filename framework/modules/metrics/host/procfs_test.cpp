/*
 * Feeds short texts in the layout of the Linux statistics files to the parsers and compares the
 * readings with numbers worked out by hand. No live file is opened, so the results do not depend
 * on the machine. Headings, short rows and unrelated lines are mixed into the inputs to show that
 * they are skipped. Failure cases check for an error, an empty result or a missing value.
 */
#include "framework/modules/metrics/host/procfs.h"

#include <gtest/gtest.h>

namespace framework::modules::metrics::host {
namespace {

TEST(ProcStatTest, SumsTheCPULineInSeconds) {
  // The cpu0 line holds about half of each figure, so reading it by mistake would give a User of 5
  // instead of 10.
  const char* stat =
      "cpu  1000 20 300 40000 500 6 7 80 9 10\n"
      "cpu0 500 10 150 20000 250 3 3 40 4 5\n"
      "intr 123\n";
  auto t = ParseCPUTimes(stat, 100);
  ASSERT_TRUE(t) << t.error().Error();
  EXPECT_DOUBLE_EQ(t->User, 10);
  EXPECT_DOUBLE_EQ(t->Nice, 0.2);
  EXPECT_DOUBLE_EQ(t->System, 3);
  EXPECT_DOUBLE_EQ(t->Idle, 400);
  EXPECT_DOUBLE_EQ(t->Iowait, 5);
  EXPECT_DOUBLE_EQ(t->Steal, 0.8);
  EXPECT_DOUBLE_EQ(t->GuestNice, 0.1);
  // Irq, Softirq and Guest are checked only through this sum: 6, 7 and 9 ticks give 0.06, 0.07 and
  // 0.09 seconds.
  EXPECT_DOUBLE_EQ(t->Total(), 10 + 0.2 + 3 + 400 + 5 + 0.06 + 0.07 + 0.8 + 0.09 + 0.1);
  EXPECT_FALSE(ParseCPUTimes("intr 1\n", 100));
}

TEST(ProcMemTest, MemoryAndSwap) {
  const char* meminfo =
      "MemTotal:       16000 kB\n"
      "MemFree:         4000 kB\n"
      "MemAvailable:    9000 kB\n"
      "Buffers:         1000 kB\n"
      "Cached:          2500 kB\n"
      "SReclaimable:     500 kB\n"
      "SwapTotal:       2000 kB\n"
      "SwapFree:        1500 kB\n";
  auto m = ParseVirtualMemory(meminfo);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, 16000u * 1024);
  // 2500 kB of Cached plus 500 kB of SReclaimable.
  EXPECT_EQ(m->Cached, 3000u * 1024);
  EXPECT_EQ(m->Used, (16000u - 4000 - 1000 - 3000) * 1024);
  // The file's own figure wins over the estimate, which would be 4000 + 1000 + 3000 = 8000 kB.
  EXPECT_EQ(m->Available, 9000u * 1024);
  EXPECT_DOUBLE_EQ(m->UsedPercent, 8000.0 / 16000 * 100);

  auto s = ParseSwapMemory(meminfo, "pgpgin 11\npgpgout 12\npswpin 13\npswpout 14\npgfault 15\npgmajfault 16\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Used, 500u * 1024);
  // 2000 - 1500 leaves 500 kB used, a quarter of the total.
  EXPECT_DOUBLE_EQ(s->UsedPercent, 25);
  EXPECT_EQ(s->PageIn, 11u);
  EXPECT_EQ(s->MajorPageFault, 16u);

  EXPECT_EQ(ParseVirtualMemory("").error().Error(), "memory statistics are empty");
  // A memory line alone is not enough for swap; SwapTotal must be present.
  EXPECT_EQ(ParseSwapMemory("MemTotal: 1 kB\n", "").error().Error(), "swap statistics are empty");
}

TEST(ProcDiskTest, SectorsBecomeBytes) {
  // The sda row has 18 fields, and the last four are ignored. The loop0 row has exactly the 14
  // that are required, and "short line" has too few.
  const char* diskstats =
      "   8       0 sda 100 5 2000 300 50 7 4000 700 0 900 1000 0 0 0 0\n"
      "   7       0 loop0 1 0 8 0 0 0 0 0 0 0 0\n"
      "short line\n";
  auto d = ParseDiskStats(diskstats);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Name, "sda");
  EXPECT_EQ(d[0].ReadBytes, 2000u * 512);
  EXPECT_EQ(d[0].WriteBytes, 4000u * 512);
  EXPECT_EQ(d[0].ReadTime, 300u);
  EXPECT_EQ(d[0].WriteTime, 700u);
  // The 0 just before 900 is the count of requests in flight, so a parser off by one column would
  // fail here.
  EXPECT_EQ(d[0].IoTime, 900u);
  EXPECT_EQ(d[0].WeightedIO, 1000u);
  EXPECT_EQ(d[1].Name, "loop0");
}

TEST(ProcNetTest, InterfaceCounters) {
  // The eth0 row uses a different number for each column that is read, so swapped columns or
  // directions would show. Both heading lines must vanish for the size to be 2.
  const char* dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo:  5000      50    0    0    0     0          0         0     5000      50    0    0    0     0       0          0\n"
      "  eth0: 125000000 900 1 2 0 0 0 0 62500000 800 3 4 0 0 0 0\n";
  auto n = ParseNetDev(dev);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].Name, "eth0");
  EXPECT_EQ(n[1].BytesRecv, 125000000u);
  EXPECT_EQ(n[1].PacketsRecv, 900u);
  EXPECT_EQ(n[1].Errin, 1u);
  EXPECT_EQ(n[1].Dropin, 2u);
  EXPECT_EQ(n[1].BytesSent, 62500000u);
  EXPECT_EQ(n[1].PacketsSent, 800u);
  EXPECT_EQ(n[1].Errout, 3u);
  EXPECT_EQ(n[1].Dropout, 4u);
}

TEST(ProcNetTest, SocketTables) {
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0201A8C0:A1B2 0101A8C0:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 00000000:0050 00000000:0000 06 00000000:00000000 00:00000000 00000000     0        0 3 1\n";
  auto c = ParseNetConnections(tcp, false, 1);
  ASSERT_EQ(c.size(), 3u);
  // 0100007F is read from its last byte back: 7F, 00, 00, 01.
  EXPECT_EQ(c[0].Laddr, "127.0.0.1");
  EXPECT_EQ(c[0].Port, 3306u);
  EXPECT_EQ(c[0].Status, "LISTEN");
  EXPECT_EQ(c[1].Laddr, "192.168.1.2");
  EXPECT_EQ(c[1].Status, "ESTABLISHED");
  // An all-zero address is written out in full and not left empty.
  EXPECT_EQ(c[2].Laddr, "0.0.0.0");
  EXPECT_EQ(c[2].Status, "TIME_WAIT");

  const char* tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 0 0 0\n";
  auto c6 = ParseNetConnections(tcp6, true, 1);
  ASSERT_EQ(c6.size(), 1u);
  // Only the last word, 01000000, is not zero. Its bytes reversed are 00 00 00 01, which gives
  // ::1.
  EXPECT_EQ(c6[0].Laddr, "::1");
  EXPECT_EQ(c6[0].Port, 8080u);

  // State 07 would be "CLOSE" in a TCP table; type 2 must report "NONE" instead.
  auto udp = ParseNetConnections("  sl local\n   0: 0100007F:0035 00000000:0000 07 0 0\n", false, 2);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].Type, 2u);
  EXPECT_EQ(udp[0].Status, "NONE");
}

TEST(ProcNetTest, SnmpCountersOfOneProtocol) {
  const char* snmp =
      "Ip: Forwarding DefaultTTL\n"
      "Ip: 1 64\n"
      "Tcp: RtoAlgorithm RtoMin OutSegs RetransSegs\n"
      "Tcp: 1 200 5000 25\n"
      "Udp: InDatagrams\n"
      "Udp: 9\n";
  // The Ip lines come first and the Udp lines last, so the values must come from the pair with the
  // right prefix.
  auto tcp = ParseSnmp(snmp, "Tcp");
  EXPECT_EQ(tcp["OutSegs"], 5000);
  EXPECT_EQ(tcp["RetransSegs"], 25);
  EXPECT_TRUE(ParseSnmp(snmp, "Icmp").empty());
}

TEST(ProcMountsTest, OnlyPhysicalFileSystems) {
  // ext4 and vfat follow a bare tab and have no "nodev", so only their mounts may remain.
  const char* filesystems = "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\n";
  const char* mounts =
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /mnt/my\\040disk vfat rw 0 0\n";
  auto p = ParsePhysicalPartitions(mounts, filesystems);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Device, "/dev/sda1");
  EXPECT_EQ(p[0].Mountpoint, "/");
  // The file text holds \040, which decodes to the blank in the name.
  EXPECT_EQ(p[1].Mountpoint, "/mnt/my disk");
  EXPECT_EQ(p[1].Fstype, "vfat");
}

TEST(LinkSpeedTest, OnlyPositiveSpeeds) {
  struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"1000\n", 1000}, {"10000", 10000}, {"-1\n", std::nullopt}, {"0", std::nullopt},
               {"", std::nullopt}, {"fast", std::nullopt}};
  // "10000" shows that the newline is optional. "-1" and "0" are numbers but not positive, while
  // "" and "fast" hold no number.
  for (const auto& c : cases) EXPECT_EQ(ParseLinkSpeed(c.text), c.want) << c.text;
}

TEST(CounterDeltaTest, AFallGivesZero) {
  struct {
    uint64_t now, before, want;
  } cases[] = {{10, 4, 6}, {4, 4, 0}, {3, 10, 0}, {UINT64_MAX, 0, UINT64_MAX}};
  // 3 after 10 would wrap to a number near the top of the range, so it must give 0. The step from
  // 0 to UINT64_MAX must come through whole, which shows that only a fall is cut off.
  for (const auto& c : cases) EXPECT_EQ(CounterDelta(c.now, c.before), c.want) << c.now << " " << c.before;
}

}  // namespace
}  // namespace framework::modules::metrics::host

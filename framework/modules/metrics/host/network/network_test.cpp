/*
 * Checks the network collector against a fake host instead of real interfaces. One table test
 * feeds connection lists straight to the counting function and compares the exact JSON, while the
 * fixture tests drive whole runs through Collect. A test swaps the fake host's readings between
 * runs, and the recording sink keeps the saved events in order, so many checks find an event by
 * its position. Since the collector compares each run with the one before, the order of
 * assignments and Collect calls matters.
 */
#include "framework/modules/metrics/host/network/network.h"

#include <gtest/gtest.h>

#include "framework/core/config/config.h"
#include "framework/modules/metrics/host/fake_facility_test_support.h"

namespace framework::modules::metrics::host::network {
namespace {

using host::testing::FakeFacility;
using host::testing::RecordingSink;

// In the "every_state" row ten connections have type 1 and one has type 2, hence 10 under the
// address and 1 as udp. The type 2 entry in LISTEN still raises the overall "listening" to 2. The
// lowercase "established" is counted as a connection but in no state, because state names match by
// exact case.
TEST(ConnStatsTest, Table) {
  struct {
    const char* name;
    std::vector<Connection> conns;
    const char* want;
  } cases[] = {
      {"tcp_and_udp_on_one_address",
       {{"10.0.0.1", 80, 1, "ESTABLISHED"}, {"10.0.0.1", 53, 2, "NONE"}},
       R"({"all":{"connections":2,"established":1,"listening":0,"udp":1},)"
       R"("tcp":{"10.0.0.1":{"connections":1,"established":1}}})"},
      {"udp_only_address_is_listed_empty",
       {{"10.0.0.2", 53, 2, "NONE"}},
       R"({"all":{"connections":1,"established":0,"listening":0,"udp":1},"tcp":{"10.0.0.2":{}}})"},
      {"no_local_address_counts_only_in_all",
       {{"", 0, 1, "ESTABLISHED"}},
       R"({"all":{"connections":1,"established":0,"listening":0,"udp":0},"tcp":{}})"},
      {"every_state",
       {{"::1", 1, 1, "LISTEN"},     {"::1", 2, 1, "CLOSE_WAIT"}, {"::1", 3, 1, "TIME_WAIT"},
        {"::1", 4, 1, "SYN_SENT"},   {"::1", 5, 1, "SYN_RECV"},   {"::1", 6, 1, "FIN_WAIT1"},
        {"::1", 7, 1, "FIN_WAIT2"},  {"::1", 8, 1, "LAST_ACK"},   {"::1", 9, 1, "CLOSING"},
        {"::1", 10, 2, "LISTEN"},    {"::1", 11, 1, "established"}},
       R"({"all":{"connections":11,"established":0,"listening":2,"udp":1},"tcp":{"::1":{"connections":10,)"
       R"("listening":1,"close_wait":1,"time_wait":1,"sync_sent":1,"sync_recv":1,"fin_wait1":1,"fin_wait2":1,)"
       R"("last_ack":1,"closing":1}}})"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Comparing the written text also pins the key order and the rule that zero counts are left
    // out per address but kept under "all".
    lang::json::Write(out, calculateConnStats(c.conns).ToValue());
    EXPECT_EQ(out, c.want) << c.name;
  }
}

cfgtree::ConfigPtr NetSection(const std::string& yaml) {
  auto c = core::config::NewConfigWithYAML(yaml, "test.yml");
  // A function that returns a value cannot use ASSERT_TRUE. The message is built only when the
  // check fails, so error() is not read on a good result.
  EXPECT_TRUE(c) << c.error().Error();
  return c->tree();
}

class NetworkRunTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Collectors get its address, so it has to outlive them; the local `m` of a test is destroyed
  // before the fixture.
  FakeFacility host;
};

TEST_F(NetworkRunTest, DetailsAtOnceSumsFromTheSecondRun) {
  auto m = NewWithSink(NetSection("summary: true\nthroughput: true\nsockets: true\ndetails: true\n"
                                  "interfaces: [ETH0]\n"),
                       sink, &host);
  // Only eth0 shows up in the details: the configured "ETH0" matches it regardless of case and
  // shuts out "lo".
  host.nets = std::vector<NetIOCounters>{{"eth0", 100, 1000, 1, 10, 0, 0, 0, 0}, {"lo", 5, 5, 5, 5, 0, 0, 0, 0}};
  host.conns = std::vector<Connection>{{"10.0.0.1", 80, 1, "ESTABLISHED"}};
  ASSERT_FALSE(m->Collect());
  ASSERT_EQ(sink->Names(), std::vector<std::string>{"network"});
  EXPECT_TRUE(sink->saved[0].ipLabel);
  EXPECT_EQ(sink->saved[0].fields,
            R"({"in.bytes":1000,"in.dropped":0,"in.errors":0,"in.packets":10,"name":"eth0","out.bytes":100,)"
            R"("out.dropped":0,"out.errors":0,"out.packets":1})");
  host.nets = std::vector<NetIOCounters>{{"eth0", 300, 1500, 3, 15, 1, 2, 3, 4}};
  ASSERT_FALSE(m->Collect());
  // Index 0 is the first run's details event; 1 to 4 belong to the second run.
  ASSERT_EQ(sink->Names(), (std::vector<std::string>{"network", "network", "network_summary",
                                                      "network_throughput", "network_sockets"}));
  // Growth since the first run: 1500 - 1000 = 500 bytes in, 300 - 100 = 200 bytes out.
  EXPECT_EQ(sink->saved[3].fields, R"({"in.bytes":500,"in.packets":5,"out.bytes":200,"out.packets":2})");
  EXPECT_EQ(sink->saved[3].datatype, "gauge");
  EXPECT_EQ(sink->saved[2].datatype, "accumulate");
  // Counters that restarted: the growth is 0 for that run.
  host.nets = std::vector<NetIOCounters>{{"eth0", 10, 10, 1, 1, 0, 0, 0, 0}};
  m->Collect();
  // Find still yields the second run's event here, so the third run's throughput is taken by
  // position, just before the closing sockets event.
  EXPECT_EQ(sink->Find("network_throughput")->fields, R"({"in.bytes":500,"in.packets":5,"out.bytes":200,"out.packets":2})");
  EXPECT_EQ(sink->saved[sink->saved.size() - 2].fields, R"({"in.bytes":0,"in.packets":0,"out.bytes":0,"out.packets":0})");
}

TEST_F(NetworkRunTest, FailedReadingsAreReturned) {
  auto m = NewWithSink(NetSection("sockets: true\n"), sink, &host);
  host.nets = lang::Fail(lang::NewError("boom"));
  EXPECT_EQ(m->Collect().Error(), "network io counters: boom");
  host.nets = std::vector<NetIOCounters>{{"eth0", 1, 1, 1, 1, 0, 0, 0, 0}};
  host.conns = lang::Fail(lang::NewError("denied"));
  // With the counters readable again the run gets as far as the connections, and their failure is
  // returned although no earlier run succeeded.
  EXPECT_EQ(m->Collect().Error(), "error getting connections: denied");
  EXPECT_TRUE(sink->saved.empty());
}

}  // namespace
}  // namespace framework::modules::metrics::host::network

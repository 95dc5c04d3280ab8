// File: network.h
// The network collector: per run, one "network" event per included
// interface (`details`), and from the second run on the sums over the
// included interfaces ("network_summary"), their growth since the previous
// run ("network_throughput") and the socket counts ("network_sockets").
//
//   auto m = network::New(subtree);   // throws lang::Panic on an unpack error
//   lang::error err = m->Collect();   // returns its failures
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/modules/metrics/host/collector.h"

namespace framework::modules::metrics::host::network {

namespace util = framework::core::util;

// The sub-section `metrics.network`.
struct Config {
  bool Enabled = true;
  bool Summary = false;
  bool Sockets = false;
  bool Throughput = false;
  bool Details = false;
  // Interface names compared in lower case; empty: every interface.
  std::vector<std::string> Interfaces;
};
DECLARE_RECORD(Config);

// TCP connection counts of one local address; zero counts are left out.
struct SocketStats {
  uint64_t Connections = 0, Listening = 0, CloseWait = 0, Established = 0, TimeWait = 0, SyncSent = 0,
           SyncRecv = 0, FinWait1 = 0, FinWait2 = 0, LastAck = 0, Closing = 0;
};
DECLARE_RECORD(SocketStats);

// The payload of one "network" event.
util::MapStr ioCountersToMapStr(const NetIOCounters& c);
// {"all": {"connections","established","listening","udp"}, "tcp": {local
// address: SocketStats}} over the list.
util::MapStr calculateConnStats(const std::vector<Connection>& conns);
// Room for operating-system specific socket figures; none on this system.
util::MapStr applyEnhancements(util::MapStr stats);

class Metric : public Collector<Config> {
 public:
  Metric(Config cfg, std::shared_ptr<event::EventSink> sink, Facility* facility);
  // "network io counters: ..." or "error getting connections: ..." on a
  // failed reading.
  lang::error Collect();
  // The included interface names in lower case.
  const std::set<std::string>& interfaces() const { return interfaces_; }

 private:
  std::set<std::string> interfaces_;
  // networkCounter: the previous run's sums; all zero before the first run.
  uint64_t prevNetworkInBytes_ = 0, prevNetworkInPackets_ = 0, prevNetworkOutBytes_ = 0, prevNetworkOutPackets_ = 0;
};

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg);
std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility = &LocalFacility());

}  // namespace framework::modules::metrics::host::network

/*
 * Turns interface counters and the socket list into up to four kinds of events. Collect filters
 * the interfaces, saves their details while adding up the sums, then compares the sums with those
 * of the previous run, which the collector keeps as its only changing state. Summary, throughput
 * and socket events wait until such earlier sums exist. Socket figures come from a separate
 * reading, grouped by local address.
 */
#include "framework/modules/metrics/host/network/network.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/modules/metrics/host/host_event.h"

namespace framework::modules::metrics::host::network {

DESCRIBE_RECORD(Config, NO_BASES,
  (Enabled,    R"(config:"enabled")"),
  (Summary,    R"(config:"summary")"),
  (Sockets,    R"(config:"sockets")"),
  (Throughput, R"(config:"throughput")"),
  (Details,    R"(config:"details")"),
  (Interfaces, R"(config:"interfaces")"));

// With omitempty a state no socket is in disappears from the payload, so readers must take a
// missing key as 0.
DESCRIBE_RECORD(SocketStats, NO_BASES,
  (Connections, R"(json:"connections,omitempty")"),
  (Listening,   R"(json:"listening,omitempty")"),
  (CloseWait,   R"(json:"close_wait,omitempty")"),
  (Established, R"(json:"established,omitempty")"),
  (TimeWait,    R"(json:"time_wait,omitempty")"),
  (SyncSent,    R"(json:"sync_sent,omitempty")"),
  (SyncRecv,    R"(json:"sync_recv,omitempty")"),
  (FinWait1,    R"(json:"fin_wait1,omitempty")"),
  (FinWait2,    R"(json:"fin_wait2,omitempty")"),
  (LastAck,     R"(json:"last_ack,omitempty")"),
  (Closing,     R"(json:"closing,omitempty")"));

util::MapStr ioCountersToMapStr(const NetIOCounters& c) {
  util::MapStr m;
  m["name"] = lang::Value(c.Name);
  m["in.bytes"] = lang::Value::Uint64(c.BytesRecv);
  m["in.packets"] = lang::Value::Uint64(c.PacketsRecv);
  m["in.errors"] = lang::Value::Uint64(c.Errin);
  m["in.dropped"] = lang::Value::Uint64(c.Dropin);
  m["out.bytes"] = lang::Value::Uint64(c.BytesSent);
  m["out.packets"] = lang::Value::Uint64(c.PacketsSent);
  m["out.errors"] = lang::Value::Uint64(c.Errout);
  m["out.dropped"] = lang::Value::Uint64(c.Dropout);
  return m;
}

// One pass fills the host-wide counts and the per-address ones together. A listening and an
// established TCP socket on one address plus a UDP socket give "all" connections 3, established 1,
// listening 1, udp 1, and that address connections 2, listening 1, established 1.
util::MapStr calculateConnStats(const std::vector<Connection>& conns) {
  uint64_t established = 0, listening = 0, udp = 0;
  std::map<std::string, SocketStats> tcp;
  for (const Connection& c : conns) {
    // Sockets without a local address can't be grouped; they still count in the overall
    // "connections", which is the length of the list.
    if (c.Laddr.empty()) continue;
    SocketStats& s = tcp[c.Laddr];
    if (c.Status == "LISTEN") ++listening;
    // Type 1 is TCP and 2 is UDP, as the local facility's tables assign them.
    if (c.Type == 1) {
      // Counts every TCP socket, including one whose state matches no branch below, so the states
      // need not add up to it.
      ++s.Connections;
      const std::string& st = c.Status;
      if (st == "ESTABLISHED") {
        ++s.Established;
        ++established;
      } else if (st == "CLOSE_WAIT") {
        ++s.CloseWait;
      } else if (st == "TIME_WAIT") {
        ++s.TimeWait;
      } else if (st == "LISTEN") {
        ++s.Listening;
      } else if (st == "SYN_SENT") {
        ++s.SyncSent;
      } else if (st == "SYN_RECV") {
        ++s.SyncRecv;
      } else if (st == "FIN_WAIT1") {
        ++s.FinWait1;
      } else if (st == "FIN_WAIT2") {
        ++s.FinWait2;
      } else if (st == "LAST_ACK") {
        ++s.LastAck;
      } else if (st == "CLOSING") {
        ++s.Closing;
      }
    } else if (c.Type == 2) {
      ++udp;
    }
  }
  util::MapStr all;
  all["connections"] = lang::Value::Uint64(conns.size());
  all["established"] = lang::Value::Uint64(established);
  all["listening"] = lang::Value::Uint64(listening);
  all["udp"] = lang::Value::Uint64(udp);
  util::MapStr byAddr;
  // The whole address is a single key, dots included.
  for (auto& [addr, s] : tcp) byAddr[addr] = lang::FromRecord(s);
  util::MapStr out;
  out["all"] = all.ToValue();
  out["tcp"] = byAddr.ToValue();
  return out;
}

util::MapStr applyEnhancements(util::MapStr stats) { return stats; }

Metric::Metric(Config cfg, std::shared_ptr<event::EventSink> sink, Facility* facility)
    : Collector(std::move(cfg), std::move(sink), facility) {
  // Lowering the names once here lets Collect do a plain set lookup; names that differ only in
  // case collapse into one.
  for (const std::string& name : cfg_.Interfaces) interfaces_.insert(lang::ToLowerASCII(name));
}

lang::error Metric::Collect() {
  if (!cfg_.Enabled) return nullptr;
  auto counters = facility_->NetIO();
  // Leaves the stored sums alone, so after a failed reading the next throughput covers the longer
  // interval.
  if (!counters) return lang::Errorf("network io counters: %w", counters.error());
  uint64_t inBytes = 0, inPackets = 0, inErrors = 0, inDropped = 0;
  uint64_t outBytes = 0, outPackets = 0, outErrors = 0, outDropped = 0;
  for (const NetIOCounters& c : *counters) {
    // An empty set means no filter. Names are lowered on both sides, so "ETH0" in the
    // configuration matches eth0.
    if (!interfaces_.empty() && !interfaces_.contains(lang::ToLowerASCII(c.Name))) continue;
    if (cfg_.Details) {
      event::Event e = NewHostEvent("network", "accumulate", ioCountersToMapStr(c), true);
      sink_->Save(&e);
    }
    // Errors and drops are summed for the summary only; just bytes and packets are remembered for
    // the next run.
    inBytes += c.BytesRecv, inPackets += c.PacketsRecv, inErrors += c.Errin, inDropped += c.Dropin;
    outBytes += c.BytesSent, outPackets += c.PacketsSent, outErrors += c.Errout, outDropped += c.Dropout;
  }
  // Non-zero stored sums are the sign of an earlier run. While all four are 0, as on an idle or
  // fully filtered host, a run counts as the first.
  bool havePrevious = prevNetworkInBytes_ != 0 || prevNetworkInPackets_ != 0 || prevNetworkOutBytes_ != 0 ||
                      prevNetworkOutPackets_ != 0;
  if (cfg_.Summary && havePrevious) {
    // These are the running totals as the system counts them, not growth, hence "accumulate".
    util::MapStr m;
    m["in.bytes"] = lang::Value::Uint64(inBytes);
    m["in.packets"] = lang::Value::Uint64(inPackets);
    m["in.errors"] = lang::Value::Uint64(inErrors);
    m["in.dropped"] = lang::Value::Uint64(inDropped);
    m["out.bytes"] = lang::Value::Uint64(outBytes);
    m["out.packets"] = lang::Value::Uint64(outPackets);
    m["out.errors"] = lang::Value::Uint64(outErrors);
    m["out.dropped"] = lang::Value::Uint64(outDropped);
    event::Event e = NewHostEvent("network_summary", "accumulate", m, true);
    sink_->Save(&e);
  }
  if (cfg_.Throughput && havePrevious) {
    util::MapStr m;
    // Current value first, previous second. The growth is per run and not divided by elapsed time,
    // so its scale depends on how often Collect is called.
    m["in.bytes"] = lang::Value::Uint64(CounterDelta(inBytes, prevNetworkInBytes_));
    m["in.packets"] = lang::Value::Uint64(CounterDelta(inPackets, prevNetworkInPackets_));
    m["out.bytes"] = lang::Value::Uint64(CounterDelta(outBytes, prevNetworkOutBytes_));
    m["out.packets"] = lang::Value::Uint64(CounterDelta(outPackets, prevNetworkOutPackets_));
    event::Event e = NewHostEvent("network_throughput", "gauge", m, true);
    sink_->Save(&e);
  }
  if (cfg_.Sockets) {
    // Read on the first run too, although nothing is saved then, so a failing socket reading is
    // returned from the start. Events saved earlier in the run stay saved.
    auto conns = facility_->Connections("inet");
    if (!conns) return lang::Errorf("error getting connections: %w", conns.error());
    util::MapStr stats = applyEnhancements(calculateConnStats(*conns));
    if (havePrevious) {
      event::Event e = NewHostEvent("network_sockets", "gauge", stats, true);
      sink_->Save(&e);
    }
  }
  // Must come after havePrevious and the deltas are worked out, since both need the old sums. They
  // are stored whichever events are enabled.
  prevNetworkInBytes_ = inBytes, prevNetworkInPackets_ = inPackets;
  prevNetworkOutBytes_ = outBytes, prevNetworkOutPackets_ = outPackets;
  return nullptr;
}

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg) {
  return NewWithSink(cfg, DefaultSink());
}

std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility) {
  auto m = std::make_unique<Metric>(UnpackSection<Config>(cfg), std::move(sink), facility);
  // Lists the names after lowering, in sorted order; an empty list here means that every interface
  // is included.
  std::vector<std::string> names(m->interfaces().begin(), m->interfaces().end());
  LOG_DEBUGF("network io stats will be included for %v", names);
  return m;
}

}  // namespace framework::modules::metrics::host::network

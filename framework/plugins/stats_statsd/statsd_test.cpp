/*
 * Tests the sender through an in-memory connection and the module through real loopback sockets.
 * The sender tests queue values with a handler, call FlushNow to make the sender thread send, and
 * compare the recorded datagrams; their one-hour period keeps the timer out of the way. The module
 * tests load a YAML configuration, run Start and read what arrives at a UDP receiver, relying
 * there on the default one-second period.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "framework/core/config/config.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"
#include "framework/plugins/stats_statsd/statsd_module.h"

namespace framework::plugins::stats_statsd {
namespace {

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace errors = framework::core::errors;
namespace facade = framework::core::stats;

// Records every datagram; the write numbered `fail_at` (from 1) fails once.
struct Wire {
  // The sender thread writes while the test thread reads, so the fields need the lock once values
  // are flowing.
  std::mutex mu;
  std::vector<std::string> datagrams;
  // Counts failed writes too and runs on across flushes, which is why the chosen write fails a
  // single time. It is raised before the comparison, so a fail_at of 0 matches no write.
  int writes = 0;
  int fail_at = 0;
};

// Each flush dials a new one of these; the shared Wire carries the record and the write count from
// one to the next.
class RecordingConn final : public DatagramConn {
 public:
  explicit RecordingConn(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  lang::error Write(std::string_view d) override {
    std::lock_guard lock(wire_->mu);
    if (++wire_->writes == wire_->fail_at) return errors::New("write udp: connection refused");
    wire_->datagrams.emplace_back(d);
    return nullptr;
  }

 private:
  std::shared_ptr<Wire> wire_;
};

// Gives each test its own sender thread and record. FlushNow must return before Sent is read, or
// the sender may not have written yet.
struct Fixture {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<StatsDSender> sender;
  std::unique_ptr<StatsDHandler> handler;

  explicit Fixture(std::string prefix = "app.", std::string host = "h1") {
    // The dialer captures this copy instead of the fixture, so it keeps the record alive by
    // itself.
    auto w = wire;
    // A period long enough that only FlushNow flushes.
    sender = std::make_shared<StatsDSender>(
        std::move(prefix), std::move(host),
        [w]() -> lang::Result<std::unique_ptr<DatagramConn>> { return std::make_unique<RecordingConn>(w); },
        std::chrono::hours(1), 100);
    handler = std::make_unique<StatsDHandler>(sender);
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(wire->mu);
    return wire->datagrams;
  }
};

// Runs each case on a new fixture. A case's lines fit into one datagram, so the expected text is a
// single string joined by line feeds.
TEST(StatsD, AggregatedLines) {
  struct Case {
    std::string name;
    std::function<void(StatsDHandler&)> calls;
    std::vector<std::string> want;  // datagrams of one flush
  } cases[] = {
      {"increments net out",
       [](StatsDHandler& h) {
         // Both calls reach the same Increment entry: 3 - 1 = 2, sent as one line.
         h.IncrementBy("queue", "push", 3);
         h.Decrement("queue", "push");
       },
       {"app.queue.push:2|c"}},
      {"negative gauge after a zero", [](StatsDHandler& h) { h.Gauge("c", "k", -5); }, {"app.c.k:0|g\napp.c.k:-5|g"}},
      {"newest gauge",
       [](StatsDHandler& h) {
         h.Gauge("c", "k", 1);
         h.Gauge("c", "k", 4);
       },
       {"app.c.k:4|g"}},
      {"timings",
       [](StatsDHandler& h) {
         // One entry yields four lines: count 2, average (10 + 20) / 2 = 15, minimum 10 and
         // maximum 20.
         h.Timing("c", "k", 10);
         h.Timing("c", "k", 20);
       },
       {"app.c.k.count:2|c\napp.c.k.avg:15|ms\napp.c.k.min:10|ms\napp.c.k.max:20|ms"}},
      {"absolute values in order",
       [](StatsDHandler& h) {
         h.Absolute("c", "k", 3);
         h.Absolute("c", "k", 1);
       },
       {"app.c.k:3|a\napp.c.k:1|a"}},
      {"zero sends nothing",
       [](StatsDHandler& h) {
         // Nothing is queued for a zero change, so the flush finds no entries and returns before
         // dialling.
         h.IncrementBy("c", "k", 0);
         h.DecrementBy("c", "k", 0);
       },
       {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.calls(*f.handler);
    f.sender->FlushNow();
    EXPECT_EQ(f.Sent(), c.want) << c.name;
    // A successful flush clears the entries, so a second one must add no datagram.
    f.sender->FlushNow();  // nothing held any more
    EXPECT_EQ(f.Sent(), c.want) << c.name;
  }
}

TEST(StatsD, HandlerQueries) {
  Fixture f;
  EXPECT_EQ(f.handler->Stat("c", "k"), 0);
  EXPECT_EQ(f.handler->StatsAll(), "");
  auto ts = f.handler->GetTimestamp("c", "k");
  ASSERT_FALSE(ts.has_value());
  EXPECT_EQ(ts.error()->Error(), "not support");
}

TEST(StatsD, HostInNamespaceAndLines) {
  EXPECT_EQ(ReplaceHost("%HOST%.app.", "h1"), "h1.app.");
  EXPECT_EQ(ReplaceHost("%HOST%.%HOST%.", "h1"), "h1.%HOST%.");
  // Two different hosts show which step did the replacing: h1 comes from the prefix, which is
  // replaced beforehand, and h2 from the key, replaced when the line is built.
  Fixture f(ReplaceHost("%HOST%.app.", "h1"), "h2");
  f.handler->Increment("c", "%HOST%");
  f.sender->FlushNow();
  EXPECT_EQ(f.Sent(), std::vector<std::string>{"h1.app.c.h2:1|c"});
}

// Each 20-byte line counts 21 with its line feed. 24 lines fill a datagram, so four datagrams take
// 96 of the 100 lines and the fifth takes 4. The text has 24 * 20 bytes and 23 line feeds, which
// makes 503.
TEST(StatsD, PackingInto512Bytes) {
  std::vector<std::string> lines(100, std::string(20, 'x'));
  auto datagrams = PackDatagrams(lines);
  ASSERT_EQ(datagrams.size(), 5u);
  size_t want_lines[] = {24, 24, 24, 24, 4};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(datagrams[i].Lines, want_lines[i]) << i;
    EXPECT_NE(datagrams[i].Text.back(), '\n') << i;
  }
  EXPECT_EQ(datagrams[0].Text.size(), 503u);
  // The long line neither joins "a" nor lets "b" join it, which leaves three datagrams.
  auto alone = PackDatagrams({"a", std::string(600, 'y'), "b"});
  ASSERT_EQ(alone.size(), 3u);
  EXPECT_EQ(alone[1].Text.size(), 600u);
}

// At 17 bytes a line with its line feed, 30 lines fit, so the datagrams hold 30, 30, 30 and 10.
// The third write fails, and the first 60 entries are erased. The second flush sends the other 40
// as 30 and 10.
TEST(StatsD, FailedWriteKeepsOnlyUnsentEntries) {
  Fixture f("", "h");
  f.wire->fail_at = 3;
  // 100 distinct counters of 16-byte lines ("n.0000000042:1|c"): 4 datagrams.
  for (int i = 0; i < 100; ++i) {
    char name[16];
    // Zero padding makes the map's text order the numeric order, and keeps all lines equally long.
    std::snprintf(name, sizeof name, "%010d", i);
    f.handler->IncrementBy("n", name, 1);
  }
  f.sender->FlushNow();
  ASSERT_EQ(f.Sent().size(), 2u);
  f.sender->FlushNow();
  std::vector<std::string> all = f.Sent();
  // No line of the first two datagrams comes again.
  std::multiset<std::string> seen;
  // Splits the datagrams back into lines. A multiset keeps duplicates, so a line sent twice would
  // show up as a count of 2.
  for (const std::string& d : all) {
    size_t start = 0;
    while (start <= d.size()) {
      size_t end = d.find('\n', start);
      seen.insert(d.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // 60 lines from the first flush and 40 from the second.
  EXPECT_EQ(seen.size(), 100u);
  for (const std::string& line : seen) EXPECT_EQ(seen.count(line), 1u) << line;
}

// The first dial throws on the sender thread. The recovery step flushes again while the entry for
// c.k is still held, and only then is FlushNow released, so one call is enough to see c.k sent.
TEST(StatsD, AFailureInTheSenderIsLoggedAndTheThreadGoesOn) {
  auto wire = std::make_shared<Wire>();
  // Shared, because the dialer is stored as a std::function and a copy of it must count on the
  // same number.
  auto dials = std::make_shared<std::atomic<int>>(0);
  StatsDSender sender(
      "app.", "h",
      [wire, dials]() -> lang::Result<std::unique_ptr<DatagramConn>> {
        if (dials->fetch_add(1) == 0) throw lang::Panic("socket table broken");
        return std::make_unique<RecordingConn>(wire);
      },
      std::chrono::hours(1), 100);
  // The empty deleter lets the handler refer to a sender on the stack. The handler is declared
  // later and so is destroyed first.
  StatsDHandler handler(std::shared_ptr<StatsDSender>(&sender, [](StatsDSender*) {}));
  handler.Increment("c", "k");
  sender.FlushNow();  // fails, then the flush after the failure sends
  handler.Increment("c", "j");
  sender.FlushNow();
  std::lock_guard lock(wire->mu);
  EXPECT_EQ(wire->datagrams, (std::vector<std::string>{"app.c.k:1|c", "app.c.j:1|c"}));
}

// ---- the module against a real UDP receiver ----

class Receiver {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname then reads which one it was.
  // This lets tests run side by side without a fixed number.
  Receiver() {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() {
    ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  // A TCP listener on the same port number, for the start-up connection.
  bool ListenTCP() {
    // Stored before bind is tried, so the destructor closes it even when the port turns out to be
    // taken.
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    return ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 4) == 0;
  }
  int port() const { return port_; }
  // The next datagram, or "" after 20 s.
  std::string Next() {
    pollfd p{udp_, POLLIN, 0};
    // The wait must be longer than the sender's flush period, one second by default; the rest is
    // room for a slow machine.
    if (::poll(&p, 1, 20000) != 1) return "";
    char buf[2048];
    ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int udp_ = -1, tcp_ = -1, port_ = 0;
};

// An ASSERT in a helper ends the helper alone; the calling test is marked as failed but runs on.
void LoadConfig(const std::string& yaml) {
  auto tree = config::NewConfigWithYAML(yaml, "test.yml");
  ASSERT_TRUE(tree.has_value());
  env::internal::SetLoadedConfig(*tree, config::SystemConfig{});
}

TEST(StatsDModuleTest, DisabledByDefault) {
  facade::internal::ResetForTest();
  LoadConfig("other: 1\n");
  StatsDModule m;
  EXPECT_FALSE(m.Start());
  EXPECT_FALSE(m.statsdInited());
  EXPECT_FALSE(m.Stop());
}

// Both protocols must lead to the same UDP datagram; "tcp" merely needs a listener for the
// connection made in Start.
TEST(StatsDModuleTest, SendsUDPDatagramsWhateverTheProtocol) {
  for (std::string protocol : {"udp", "tcp"}) {
    facade::internal::ResetForTest();
    // The UDP port is free, but another process may hold the same number in
    // TCP: take another port until both are ours.
    std::optional<Receiver> receiver;
    // UDP needs no listener, so the loop is skipped and the receiver is made after it.
    bool listening = protocol != "tcp";
    for (int tries = 0; tries < 50 && !listening; ++tries) {
      receiver.emplace();
      listening = receiver->ListenTCP();
    }
    if (!receiver) receiver.emplace();
    ASSERT_TRUE(listening) << "no port free in both UDP and TCP";
    Receiver& rx = *receiver;
    LoadConfig("statsd:\n  enabled: true\n  host: 127.0.0.1\n  port: " + std::to_string(rx.port()) +
               "\n  protocol: " + protocol + "\n");
    StatsDModule m;
    ASSERT_FALSE(m.Start()) << protocol;
    ASSERT_TRUE(m.statsdInited()) << protocol;
    // The YAML leaves buffer_size out, so Start replaces the default 0 with 100.
    EXPECT_EQ(m.Config().BufferSize, 100);
    facade::IncrementBy("queue", "push", 3);
    facade::IncrementBy("queue", "push", -1);
    // Both increments are expected within one flush period, so they arrive as a single line with 3
    // - 1 = 2.
    EXPECT_EQ(rx.Next(), "app.queue.push:2|c") << protocol;
    EXPECT_FALSE(m.Stop());
  }
  facade::internal::ResetForTest();
}

// The refused connection makes Start return before it creates the sender or registers a handler,
// so statsdInited stays false.
TEST(StatsDModuleTest, FailedTCPConnectionFailsTheStart) {
  facade::internal::ResetForTest();
  Receiver rx;  // a UDP port with no TCP listener
  LoadConfig("statsd:\n  enabled: true\n  host: 127.0.0.1\n  port: " + std::to_string(rx.port()) +
             "\n  protocol: tcp\n");
  StatsDModule m;
  EXPECT_TRUE(m.Start());
  EXPECT_FALSE(m.statsdInited());
}

}  // namespace
}  // namespace framework::plugins::stats_statsd

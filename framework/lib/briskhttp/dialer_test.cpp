#include "framework/lib/briskhttp/dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace framework::lib::briskhttp {

class TCPDialerTestPeer {
 public:
  // Takes the dialer's own mutex because its cleaner thread may change the map while a test is
  // polling the size.
  static size_t Entries(TCPDialer& d) {
    std::lock_guard lock(d.mu_);
    return d.tcpAddrsMap_.size();
  }
};

namespace {

using namespace std::chrono_literals;

// A listening socket on ip (any port when port is 0); accepts nothing
// itself, the kernel completes connects up to the backlog.
struct TestListener {
  int fd = -1;
  int port = 0;
  // When bind fails, port stays 0, which lets a test skip or stop instead of dialing a useless
  // address.
  TestListener(const char* ip, int backlog = 64, int family = AF_INET) {
    fd = ::socket(family, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Zeroed storage leaves the port at 0, so the kernel picks a free one; getsockname reads it
    // back after the bind.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, ip, &in->sin_addr);
      len = sizeof(*in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &in6->sin6_addr);
      len = sizeof(*in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    ::listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~TestListener() { ::close(fd); }
};

// Answers every name with a fixed list and counts the look-ups.
class fakeResolver final : public Resolver {
 public:
  std::vector<IPAddr> ips;
  lang::error fail;
  bool block = false;  // wait for the context instead of answering
  std::atomic<int> calls{0};
  lang::Result<std::vector<IPAddr>> LookupIPAddr(const lang::Context& ctx, std::string_view) override {
    // Counted before blocking or failing, so unsuccessful look-ups show up in the total as well.
    ++calls;
    if (block) {
      ctx.Wait();
      return lang::Fail(ctx.Err());
    }
    if (fail) return lang::Fail(fail);
    return ips;
  }
};

std::string remoteIP(const Conn& c) {
  const std::string a(c.RemoteAddr()->String());
  return a.substr(0, a.rfind(':'));
}

TEST(TCPDialer, RotatesOverEveryAddress) {
  // Only 127.0.0.1 listens; 127.0.0.2 refuses. The name resolves to
  // [127.0.0.2, 127.0.0.1]. Dial k starts at index k (from 1); a refused
  // address passes on to the next one, so every dial reaches 127.0.0.1.
  TestListener l("127.0.0.1");
  ASSERT_GT(l.port, 0);
  fakeResolver r;
  r.ips = {{"127.0.0.2", ""}, {"127.0.0.1", ""}};
  TCPDialer d;
  // The dialer keeps a plain pointer, so the resolver is declared first and is destroyed after the
  // dialer.
  d.Resolver = &r;
  const std::string addr = "svc.test:" + std::to_string(l.port);
  for (const char* name : {"start 1: index 1 answers", "start 2: index 0 refuses, index 1 answers",
                           "start 3: index 1 answers"}) {
    auto c = d.DialTimeout(addr, lang::Duration::Seconds(2));
    ASSERT_TRUE(c) << name << ": " << c.error().Error();
    EXPECT_EQ(remoteIP(**c), "127.0.0.1") << name;
  }
  // With both refusing, the last connect error comes back.
  fakeResolver dead;
  dead.ips = {{"127.0.0.2", ""}, {"127.0.0.3", ""}};
  TCPDialer d2;
  d2.Resolver = &dead;
  auto c = d2.DialTimeout(addr, lang::Duration::Seconds(2));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Error().find("connection refused"), std::string::npos) << c.error().Error();
  // Three dials share one look-up: the default cache duration of one minute is far longer than the
  // loop takes.
  EXPECT_EQ(r.calls.load(), 1) << "the name is resolved once within the cache duration";
}

TEST(TCPDialer, IPv6OnlyNameNeedsDualStack) {
  TestListener l("::1", 64, AF_INET6);
  if (l.port == 0) GTEST_SKIP() << "no IPv6 loopback";
  fakeResolver r;
  r.ips = {{"::1", ""}};
  TCPDialer d;
  d.Resolver = &r;
  const std::string addr = "v6.test:" + std::to_string(l.port);
  // The name resolves, but its one address is IPv6; an IPv4-only dial has nothing left to try and
  // reports missing DNS entries without connecting.
  auto c4 = d.Dial(addr);
  ASSERT_FALSE(c4);
  EXPECT_EQ(c4.error().Error(), "couldn't find DNS entries for the given domain. Try using DialDualStack");
  auto c6 = d.DialDualStack(addr);
  ASSERT_TRUE(c6) << c6.error().Error();
  // An IPv6 literal in brackets needs no resolver.
  auto lit = d.DialDualStack("[::1]:" + std::to_string(l.port));
  ASSERT_TRUE(lit) << lit.error().Error();
}

TEST(TCPDialer, TimeoutCases) {
  // A listener whose backlog is full leaves further connects hanging.
  TestListener full("127.0.0.1", 0);
  ASSERT_GT(full.port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(full.port);
  // Nobody accepts on this listener, so the filler's connection stays in the queue and keeps it
  // full for the cases below.
  TCPDialer filler;
  auto first = filler.DialTimeout(addr, lang::Duration::Seconds(1));
  ASSERT_TRUE(first) << first.error().Error();

  {
    TCPDialer d;
    auto c = d.DialTimeout(addr, lang::Duration::Milliseconds(200));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ErrDialTimeout()) << "hanging connect: " << c.error().Error();
    EXPECT_TRUE(lang::IsTimeout(c.error()));
  }
  {
    TCPDialer d;
    auto c = d.DialTimeout(addr, lang::Duration(0));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ErrDialTimeout()) << "deadline already passed";
  }
  {
    // Concurrency 1: a second dial waits for the slot and gives up.
    TCPDialer d;
    d.Concurrency = 1;
    // The holder's connect hangs on the full listener and so keeps the single slot for up to 2
    // seconds.
    std::jthread holder([&] { (void)d.DialTimeout(addr, lang::Duration::Seconds(2)); });
    // Gives the holder time to take the slot. The second dial then runs from about 200 ms to 300
    // ms, well inside the holder's 2 seconds.
    std::this_thread::sleep_for(200ms);
    TestListener open("127.0.0.1");
    const auto t0 = std::chrono::steady_clock::now();
    // This listener has room in its queue, so a time-out here comes from waiting for the slot and
    // not from a slow connect.
    auto c = d.DialTimeout("127.0.0.1:" + std::to_string(open.port), lang::Duration::Milliseconds(100));
    const auto took = std::chrono::steady_clock::now() - t0;
    holder.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Error(), "dialing to the given TCP address timed out");
    // Slightly under the 100 ms limit to leave slack, yet long enough to show that the dial waited
    // instead of failing at once.
    EXPECT_GE(took, 90ms);
  }
  {
    // Name resolution honours the dial deadline.
    fakeResolver r;
    r.block = true;
    TCPDialer d;
    d.Resolver = &r;
    // The resolver returns the context's own error; the dialer has to turn it into ErrDialTimeout,
    // the same error a slow connect gives.
    auto c = d.DialTimeout("slow.test:80", lang::Duration::Milliseconds(100));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ErrDialTimeout()) << c.error().Error();
  }
}

TEST(TCPDialer, StaleEntryResolvedAgainAndCleaned) {
  TestListener l("127.0.0.1");
  fakeResolver r;
  r.ips = {{"127.0.0.1", ""}};
  TCPDialer d;
  d.Resolver = &r;
  d.DNSCacheDuration = lang::Duration::Milliseconds(100);
  const std::string addr = "cache.test:" + std::to_string(l.port);
  ASSERT_TRUE(d.Dial(addr));
  ASSERT_TRUE(d.Dial(addr));
  EXPECT_EQ(r.calls.load(), 1);

  // 150 ms passes the 100 ms cache duration, so the next dial must resolve again.
  std::this_thread::sleep_for(150ms);
  r.fail = lang::NewError("resolver down");
  auto c = d.Dial(addr);
  // A failed renewal is reported to the caller; the expired addresses are not used in its place.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Error(), "resolver down");
  EXPECT_EQ(r.calls.load(), 2);

  r.fail = nullptr;
  ASSERT_TRUE(d.Dial(addr)) << "the following dial resolves again";
  EXPECT_EQ(r.calls.load(), 3);
  // The renewed result takes the place of the old one under the same key, so there is still one
  // entry.
  EXPECT_EQ(TCPDialerTestPeer::Entries(d), 1u);

  // Older than twice the duration: gone within about a second.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (TCPDialerTestPeer::Entries(d) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(TCPDialerTestPeer::Entries(d), 0u);
}

TEST(TCPDialer, AddressErrorsUnchanged) {
  TCPDialer d;
  struct {
    const char* addr;
    const char* want;
  } rows[] = {
      {"noport", "address noport: missing port in address"},
      {"127.0.0.1:http", "strconv.Atoi: parsing \"http\": invalid syntax"},
  };
  for (const auto& row : rows) {
    auto c = d.Dial(row.addr);
    ASSERT_FALSE(c) << row.addr;
    EXPECT_EQ(c.error().Error(), row.want) << row.addr;
  }
}

TEST(Timers, PooledAndReused) {
  Timer* t = AcquireTimer(lang::Duration::Milliseconds(20));
  EXPECT_FALSE(t->Fired());
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(t->Fired());
  // Releasing also stops the timer, without which taking it from the pool again would panic.
  ReleaseTimer(t);
  Timer* u = AcquireTimer(lang::Duration::Seconds(10));
  EXPECT_EQ(u, t) << "the released timer is reused";
  // The reused timer has a fresh deadline 10 seconds ahead, so its earlier firing leaves no trace.
  EXPECT_FALSE(u->Fired());
  EXPECT_TRUE(u->Stop());
  ReleaseTimer(u);
}

}  // namespace
}  // namespace framework::lib::briskhttp

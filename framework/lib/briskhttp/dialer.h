// File: dialer.h
// How the client makes its TCP connections. A TCPDialer caches name
// resolution per address text, limits the connects in progress and rotates
// over the addresses of a name; the free functions Dial, DialTimeout,
// DialDualStack and DialDualStackTimeout use one library-wide dialer (at most
// 1000 connects in progress). The file also holds the library's timer pool.
//
//   auto conn = briskhttp::DialTimeout("example.com:80", lang::Duration::Seconds(2));
//   if (!conn) return conn.error();   // "dialing to the given TCP address timed out", ...
//
// A TCPDialer may be used from many threads at once; its settings are read
// on the first dial and must not change afterwards. It must stay put (no
// copy or move) and outlive every dial through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"

namespace framework::lib::briskhttp {

// The connect limit of Dial and DialDualStack.
inline constexpr lang::Duration kDefaultDialTimeout = lang::Duration::Seconds(3);

// Makes a connection to "host:port". Clients take one to reach their hosts;
// the proxy dialers build them.
using DialFunc = std::function<lang::Result<std::unique_ptr<Conn>>(std::string_view addr)>;

// An IP address as text ("10.0.0.1", "fe80::1") with its IPv6 zone.
struct IPAddr {
  std::string IP;
  std::string Zone;
};

// A TCP end point. String gives "ip:port", IPv6 in brackets.
struct TCPAddr {
  std::string IP;
  int Port = 0;
  std::string Zone;
  std::string String() const;
};

// Name resolution. LookupIPAddr must return when ctx is cancelled or its
// deadline passes (with the context's error).
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual lang::Result<std::vector<IPAddr>> LookupIPAddr(const lang::Context& ctx, std::string_view host) = 0;
};

// The platform resolver (getaddrinfo, abandoned at the context's deadline).
Resolver& SystemResolver();

// "dialing to the given TCP address timed out" (a time-out error).
const lang::error& ErrDialTimeout();
// "couldn't find DNS entries for the given domain. Try using DialDualStack".
const lang::error& ErrNoDNSEntries();

namespace internal {
struct tcpAddrEntry {
  std::vector<TCPAddr> addrs;
  std::atomic<uint32_t> addrsIdx{0};
  std::atomic<uint32_t> pending{0};
  std::chrono::steady_clock::time_point resolveTime;
};
}  // namespace internal

class TCPDialer {
 public:
  // Most connects in progress at once; 0 or less: no limit.
  int Concurrency = 0;
  // Local address that connections are bound to (IP; port 0 = any).
  std::optional<TCPAddr> LocalAddr;
  // Absent: SystemResolver(). Must outlive the dialer.
  ::framework::lib::briskhttp::Resolver* Resolver = nullptr;
  // How long resolved addresses are used; 0 becomes 1 minute on first use.
  lang::Duration DNSCacheDuration;

  TCPDialer() = default;
  ~TCPDialer();
  TCPDialer(const TCPDialer&) = delete;
  TCPDialer& operator=(const TCPDialer&) = delete;

  // IPv4 only, time limit 3 seconds.
  lang::Result<std::unique_ptr<Conn>> Dial(std::string_view addr);
  lang::Result<std::unique_ptr<Conn>> DialTimeout(std::string_view addr, lang::Duration timeout);
  // IPv4 and IPv6.
  lang::Result<std::unique_ptr<Conn>> DialDualStack(std::string_view addr);
  lang::Result<std::unique_ptr<Conn>> DialDualStackTimeout(std::string_view addr, lang::Duration timeout);

  // Stops the cache cleaner (the destructor does it too); a later dial
  // starts it again.
  void StopCleaner();

 private:
  friend class TCPDialerTestPeer;
  using Clock = std::chrono::steady_clock;
  struct Lookup {
    std::vector<TCPAddr> addrs;
    uint32_t start = 0;
  };

  void setUp();
  lang::Result<std::unique_ptr<Conn>> dial(std::string_view addr, bool dualStack, lang::Duration timeout);
  lang::Result<Lookup> getTCPAddrs(std::string_view addr, bool dualStack, Clock::time_point deadline);
  lang::Result<std::vector<TCPAddr>> resolveTCPAddrs(std::string_view addr, bool dualStack,
                                                     Clock::time_point deadline);
  lang::Result<std::unique_ptr<Conn>> tryDial(const TCPAddr& addr, Clock::time_point deadline);
  void cleanOnce(Clock::time_point now, lang::Duration expire);

  std::once_flag once_;
  std::unique_ptr<std::counting_semaphore<>> concurrencyCh_;
  std::mutex mu_;  // guards tcpAddrsMap_ and cleaner_
  std::unordered_map<std::string, std::shared_ptr<internal::tcpAddrEntry>> tcpAddrsMap_;
  std::jthread cleaner_;
};

// The library-wide dialer (Concurrency 1000).
TCPDialer& DefaultDialer();

lang::Result<std::unique_ptr<Conn>> Dial(std::string_view addr);
lang::Result<std::unique_ptr<Conn>> DialTimeout(std::string_view addr, lang::Duration timeout);
lang::Result<std::unique_ptr<Conn>> DialDualStack(std::string_view addr);
lang::Result<std::unique_ptr<Conn>> DialDualStackTimeout(std::string_view addr, lang::Duration timeout);

// Splits "host:port" (IPv6 hosts in brackets) as Go's net.SplitHostPort
// does; errors are "address %s: missing port in address" and the like.
lang::error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// A one-shot timer: it fires once its duration has passed. Waits with a time
// limit take one from the pool and give it back with ReleaseTimer.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point Deadline() const { return deadline_; }
  // Whether the timer has fired (false once stopped).
  bool Fired() const { return active_ && Clock::now() >= deadline_; }
  // Stops the timer; true when it had not fired yet.
  bool Stop();
  bool Active() const { return active_; }

 private:
  friend Timer* AcquireTimer(lang::Duration d);
  friend void ReleaseTimer(Timer* t);
  void initTimer(lang::Duration d);
  Clock::time_point deadline_{};
  bool active_ = false;
};

// A started timer from the pool (a new one when the pool is empty). Panics
// with "BUG: active timer trapped into initTimer()" on a pooled timer that
// still runs.
Timer* AcquireTimer(lang::Duration d);
// Stops t and puts it back into the pool; t is not used afterwards.
void ReleaseTimer(Timer* t);

}  // namespace framework::lib::briskhttp

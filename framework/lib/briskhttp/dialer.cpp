/*
 * Opens TCP connections by host and port within one deadline that covers name resolution, waiting
 * for a free slot and connecting. A dial looks the address up in a cache, resolves it if missing
 * or stale, then tries the resulting IPs in rotating order until one connects or time runs out.
 * System lookups block, so they run on separate threads that a caller can abandon. A background
 * thread removes old cache entries; it starts with the first dial and can be stopped and started
 * again. The free functions share one process-wide dialer.
 */
#include "framework/lib/briskhttp/dialer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/object_pool.h"
#include "framework/lib/briskhttp/runtime.h"

namespace framework::lib::briskhttp {

namespace {

// Answers true to Timeout(), so callers can tell running out of time from a refused or failed
// connection.
class dialTimeoutError final : public lang::ErrorObject {
 public:
  std::string Error() const override { return "dialing to the given TCP address timed out"; }
  std::string TypeName() const override { return "*briskhttp.dialTimeoutError"; }
  bool Timeout() const override { return true; }
};

constexpr auto kDefaultDNSCache = lang::Duration::Minutes(1);

// One blocking getaddrinfo run on a thread of its own, so that the caller
// can give up at its context's deadline. The state is shared: an abandoned
// lookup finishes on its thread and frees its result there. (glibc's
// getaddrinfo_a would do the same on threads that the thread sanitizer
// cannot see, and it reads the hints only when the request starts.)
struct lookupState {
  std::string host;
  // Guards done, rc and result. The host is set before the thread starts and is only read
  // afterwards, so it needs no lock.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  // Runs when the last holder lets go, which may be the waiting caller, the lookup thread or the
  // thread list.
  ~lookupState() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

// The lookup threads of the process. Finished ones are joined when the next
// lookup starts; the rest at exit.
class lookupThreads {
 public:
  void Start(std::shared_ptr<lookupState> st) {
    std::lock_guard lock(mu_);
    threads_.remove_if([](const entry& e) {
      // Taken while mu_ is held, so the order is mu_ first, then the state's lock. The lookup
      // thread holds the state's lock only to publish its result, never during getaddrinfo, so
      // this scan does not wait for slow DNS.
      std::lock_guard l(e.st->mu);
      return e.st->done;  // its thread only has to return: the join is quick
    });
    threads_.push_back(entry{st, std::jthread([st] {
                               addrinfo hints{};
                               hints.ai_family = AF_UNSPEC;
                               // Restricting the socket type keeps getaddrinfo from listing each
                               // address once per socket type.
                               hints.ai_socktype = SOCK_STREAM;
                               addrinfo* res = nullptr;
                               const int rc = getaddrinfo(st->host.c_str(), nullptr, &hints, &res);
                               std::lock_guard l(st->mu);
                               st->rc = rc;
                               st->result = res;
                               st->done = true;
                               st->cv.notify_all();
                             })});
  }

 private:
  struct entry {
    std::shared_ptr<lookupState> st;
    // Declared after the state, so it is destroyed first; the jthread destructor joins, which is
    // how removing an entry reaps its thread.
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<entry> threads_;
};

lookupThreads& LookupThreads() {
  static lookupThreads t;
  return t;
}

// Resolves through the system's getaddrinfo. The caller waits on the shared state and leaves as
// soon as its context ends, while the lookup thread keeps its own reference and finishes alone.
class systemResolver final : public Resolver {
 public:
  lang::Result<std::vector<IPAddr>> LookupIPAddr(const lang::Context& ctx, std::string_view host) override {
    auto st = std::make_shared<lookupState>();
    st->host = std::string(host);
    try {
      LookupThreads().Start(st);
    } catch (const std::system_error& e) {
      return lang::Fail(lang::Errorf("lookup %s: %s", st->host, std::string(e.what())));
    }
    const auto deadline = ctx.Deadline();
    std::unique_lock lock(st->mu);
    // The result is checked before the context, so a lookup that finished just as time ran out
    // still counts.
    while (!st->done) {
      if (ctx.Done()) return lang::Fail(ctx.Err());
      // Wake at least every 50ms to notice cancellation without a deadline.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      // Waking one millisecond past the deadline lets the next context check see it as expired.
      // With 20 ms left, the wait ends after about 21 ms instead of 50.
      if (deadline && *deadline < until) until = *deadline + std::chrono::milliseconds(1);
      st->cv.wait_until(lock, until);
    }
    if (st->rc != 0) {
      return lang::Fail(lang::Errorf("lookup %s: %s", st->host, std::string(gai_strerror(st->rc))));
    }
    std::vector<IPAddr> out;
    for (addrinfo* ai = st->result; ai != nullptr; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      IPAddr a;
      if (ai->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof(buf));
      } else if (ai->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        // Link-local IPv6 addresses are meaningful only on one interface, so its name is kept as
        // the zone, for example eth0.
        if (in6->sin6_scope_id != 0) {
          char ifname[IF_NAMESIZE] = {0};
          if (if_indextoname(in6->sin6_scope_id, ifname) != nullptr) a.Zone = ifname;
        }
      } else {
        continue;
      }
      a.IP = buf;
      bool dup = false;
      // Repeated addresses are dropped so that a dial does not try the same one twice; the
      // system's order is kept.
      for (const auto& o : out) dup = dup || (o.IP == a.IP && o.Zone == a.Zone);
      if (!dup) out.push_back(std::move(a));
    }
    return out;
  }
};

// The IPv4 form of an address: plain IPv4 text, or an IPv4-mapped IPv6.
std::optional<std::string> ipv4Form(const std::string& ip) {
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return ip;
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof(buf));
    return std::string(buf);
  }
  return std::nullopt;
}

// Fills ss from addr; false when the IP does not parse.
bool toSockaddr(const TCPAddr& addr, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof(ss));
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  // The text of the IP decides the family: IPv4 is tried first, then IPv6. The length set here
  // must match the family for connect and bind.
  if (inet_pton(AF_INET, addr.IP.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(addr.Port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, addr.IP.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(addr.Port));
    if (!addr.Zone.empty()) in6->sin6_scope_id = if_nametoindex(addr.Zone.c_str());
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

lang::error opErr(const TCPAddr& addr, const char* op, int errnum) {
  // The %w verb wraps the system error instead of flattening it to text, so callers can still
  // reach it through the chain.
  return lang::Errorf("dial tcp %s: %w", addr.String(), lang::error(std::make_shared<SyscallError>(op, errnum)));
}

}  // namespace

const lang::error& ErrDialTimeout() {
  // Allocated once and never freed, so the reference stays valid for dials that run during exit.
  // The dial loop compares against this value.
  static const lang::error& err = *new lang::error(std::make_shared<dialTimeoutError>());
  return err;
}

const lang::error& ErrNoDNSEntries() {
  static const lang::error& err = *new lang::error(
      lang::NewError("couldn't find DNS entries for the given domain. Try using DialDualStack"));
  return err;
}

Resolver& SystemResolver() {
  static systemResolver r;
  return r;
}

std::string TCPAddr::String() const {
  std::string host = IP;
  if (!Zone.empty()) host += "%" + Zone;
  // IPv6 text contains colons, so brackets set the port apart: fe80::1 with zone eth0 and port 80
  // gives [fe80::1%eth0]:80.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(Port);
}

lang::error SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  const std::string hp(hostport);
  auto addrErr = [&](const char* why) { return lang::Errorf("address %s: %s", hp, std::string(why)); };
  // The port follows the last colon. Both outputs are written only on success, and the port is
  // returned as text without checking that it is a number.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    // The closing bracket must sit directly before the last colon. In [::1]:80 they are at 4 and
    // 5; [::1]:8:0 has a further colon and is refused.
    if (end + 1 != i) return addrErr(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    h = hostport.substr(1, end - 1);
    if (hostport.substr(end + 1).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  } else {
    h = hostport.substr(0, i);
    // Catches IPv6 without brackets: ::1 splits at its second colon, leaving a host that still
    // contains one.
    if (h.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    if (h.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  }
  if (hostport.substr(i + 1).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  host = std::string(h);
  port = std::string(hostport.substr(i + 1));
  return nullptr;
}

// ---- timers ---------------------------------------------------------------

namespace {
core::util::ObjectPool<Timer>& timerPool() {
  static auto* pool = new core::util::ObjectPool<Timer>();  // timers may be released during exit
  return *pool;
}
}  // namespace

bool Timer::Stop() {
  // A timer is just a deadline and a flag, with nothing running behind it. Stop gives true only if
  // it was active and had not yet expired.
  const bool wasRunning = active_ && Clock::now() < deadline_;
  active_ = false;
  return wasRunning;
}

void Timer::initTimer(lang::Duration d) {
  // Starting a timer that is still active means two users hold the same pooled object, so this
  // throws instead of moving the other's deadline.
  if (active_) throw lang::Panic("BUG: active timer trapped into initTimer()");
  deadline_ = Clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
  active_ = true;
}

Timer* AcquireTimer(lang::Duration d) {
  Timer* t = timerPool().Get();
  t->initTimer(d);
  return t;
}

void ReleaseTimer(Timer* t) {
  if (t == nullptr) return;
  // Stopping comes before the return to the pool; a timer put back active would make the next
  // AcquireTimer throw.
  t->Stop();
  timerPool().Put(t);
}

// ---- TCPDialer --------------------------------------------------------------

TCPDialer::~TCPDialer() { StopCleaner(); }

void TCPDialer::StopCleaner() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    // The thread is moved out under the lock but joined after it is released, because the cleaner
    // takes the same lock in cleanOnce and joining while holding it would deadlock. The emptied
    // member also lets a later dial start a new cleaner.
    t = std::move(cleaner_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void TCPDialer::setUp() {
  std::call_once(once_, [this] {
    // Read only once, at the first dial, so changing Concurrency later has no effect. Zero or less
    // creates no semaphore and leaves dials unlimited.
    if (Concurrency > 0) concurrencyCh_ = std::make_unique<std::counting_semaphore<>>(Concurrency);
    if (DNSCacheDuration.Nanoseconds() == 0) DNSCacheDuration = kDefaultDNSCache;
  });
  std::lock_guard lock(mu_);
  // Checked on each dial, outside the one-time setup, so that the cleaner comes back after
  // StopCleaner.
  if (cleaner_.joinable()) return;
  // Entries live twice as long as they count as fresh. With the default of one minute, an entry
  // goes stale after one and is removed after two; in between it can still serve callers while one
  // of them resolves again.
  const lang::Duration expire = DNSCacheDuration * 2;
  cleaner_ = std::jthread([this, expire](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!st.stop_requested()) {
      // The predicate is always false, so the wait lasts the full second unless a stop request
      // ends it early.
      cv.wait_for(lk, st, std::chrono::seconds(1), [] { return false; });
      if (st.stop_requested()) break;
      cleanOnce(Clock::now(), expire);
    }
  });
}

void TCPDialer::cleanOnce(Clock::time_point now, lang::Duration expire) {
  std::lock_guard lock(mu_);
  for (auto it = tcpAddrsMap_.begin(); it != tcpAddrsMap_.end();) {
    if (now - it->second->resolveTime > std::chrono::nanoseconds(expire.Nanoseconds())) {
      // Entries are held by shared pointers, so a dial that already fetched this one can go on
      // using it.
      it = tcpAddrsMap_.erase(it);
    } else {
      ++it;
    }
  }
}

lang::Result<std::unique_ptr<Conn>> TCPDialer::Dial(std::string_view addr) {
  return dial(addr, false, kDefaultDialTimeout);
}
lang::Result<std::unique_ptr<Conn>> TCPDialer::DialTimeout(std::string_view addr, lang::Duration timeout) {
  return dial(addr, false, timeout);
}
lang::Result<std::unique_ptr<Conn>> TCPDialer::DialDualStack(std::string_view addr) {
  return dial(addr, true, kDefaultDialTimeout);
}
lang::Result<std::unique_ptr<Conn>> TCPDialer::DialDualStackTimeout(std::string_view addr, lang::Duration timeout) {
  return dial(addr, true, timeout);
}

lang::Result<std::unique_ptr<Conn>> TCPDialer::dial(std::string_view addr, bool dualStack, lang::Duration timeout) {
  setUp();
  // The deadline is fixed before the look-up so that resolving counts
  // against the caller's time limit too.
  const auto deadline = Clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  auto found = getTCPAddrs(addr, dualStack, deadline);
  if (!found) return lang::Fail(found.error());
  const auto& addrs = found->addrs;
  const uint32_t n = static_cast<uint32_t>(addrs.size());
  lang::error last;
  // Starting at 2 with three addresses, the order is 2, 0, 1. The list has at least one address,
  // since resolving to none is an error, so last is set whenever the loop runs out.
  for (uint32_t k = 0; k < n; ++k) {
    // Modulo the full count, so that every address is tried once.
    const uint32_t idx = (found->start + k) % n;
    auto conn = tryDial(addrs[idx], deadline);
    if (conn) return conn;
    last = conn.error();
    // The deadline is shared by all addresses, so once it has passed the others could not succeed
    // either.
    if (last == ErrDialTimeout()) break;
  }
  return lang::Fail(last);
}

lang::Result<TCPDialer::Lookup> TCPDialer::getTCPAddrs(std::string_view addr, bool dualStack,
                                                       Clock::time_point deadline) {
  std::shared_ptr<internal::tcpAddrEntry> e;
  const std::string key(addr);
  {
    // The lock covers only the map access. Resolving happens without it, so a slow name does not
    // hold up dials to other hosts.
    std::lock_guard lock(mu_);
    if (auto it = tcpAddrsMap_.find(key); it != tcpAddrsMap_.end()) e = it->second;
  }
  if (e && Clock::now() - e->resolveTime > std::chrono::nanoseconds(DNSCacheDuration.Nanoseconds())) {
    uint32_t zero = 0;
    // The exchange succeeds for one caller, which drops the stale entry and resolves. Others see
    // pending already at 1 and carry on with the old addresses instead of waiting.
    if (e->pending.compare_exchange_strong(zero, 1)) e.reset();  // this caller resolves again
  }
  if (!e) {
    auto addrs = resolveTCPAddrs(addr, dualStack, deadline);
    if (!addrs) {
      std::lock_guard lock(mu_);
      // A failed refresh clears the mark so that a later caller may try again; without this the
      // stale entry would be served until the cleaner removed it.
      if (auto it = tcpAddrsMap_.find(key); it != tcpAddrsMap_.end()) it->second->pending.store(0);
      return lang::Fail(addrs.error());
    }
    e = std::make_shared<internal::tcpAddrEntry>();
    e->addrs = std::move(*addrs);
    e->resolveTime = Clock::now();
    std::lock_guard lock(mu_);
    // Puts a new entry in place of the old one rather than changing it, so callers still reading
    // the old addresses are undisturbed.
    tcpAddrsMap_[key] = e;
  }
  Lookup out;
  // Each dial moves the starting point by one, which spreads connections over the addresses of a
  // host.
  out.start = e->addrsIdx.fetch_add(1) + 1;
  out.addrs = e->addrs;
  return out;
}

lang::Result<std::vector<TCPAddr>> TCPDialer::resolveTCPAddrs(std::string_view addr, bool dualStack,
                                                              Clock::time_point deadline) {
  std::string host, portText;
  if (lang::error err = SplitHostPort(addr, host, portText)) return lang::Fail(err);
  int port = 0;
  {
    const char* b = portText.data();
    const char* e = b + portText.size();
    auto [p, ec] = std::from_chars(b, e, port);
    // The whole text must be a number in range: 80a stops before its end and is refused, and so
    // are service names such as http.
    if (portText.empty() || ec != std::errc() || p != e || port < 0 || port > 65535) {
      return lang::Fail(lang::Errorf("strconv.Atoi: parsing %q: invalid syntax", portText));
    }
  }
  // An IP literal needs no resolver.
  std::vector<IPAddr> ips;
  {
    in_addr a4{};
    in6_addr a6{};
    std::string bare = host;
    std::string zone;
    // The zone is cut off first because inet_pton does not accept it: fe80::1%eth0 becomes fe80::1
    // and eth0.
    if (const size_t pct = bare.find('%'); pct != std::string::npos) {
      zone = bare.substr(pct + 1);
      bare.resize(pct);
    }
    if (inet_pton(AF_INET, bare.c_str(), &a4) == 1 || inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
      ips.push_back(IPAddr{bare, zone});
    }
  }
  if (ips.empty()) {
    auto [ctx, cancel] = lang::WithDeadline(lang::Background(), deadline);
    ::framework::lib::briskhttp::Resolver& r = Resolver != nullptr ? *Resolver : SystemResolver();
    auto got = r.LookupIPAddr(ctx, host);
    cancel();
    if (!got) {
      // A resolver timeout is reported as the same error as a connect timeout, so callers need to
      // test for only one.
      if (lang::IsTimeout(got.error())) return lang::Fail(ErrDialTimeout());
      return lang::Fail(got.error());
    }
    ips = std::move(*got);
  }
  std::vector<TCPAddr> out;
  for (auto& ip : ips) {
    if (dualStack) {
      out.push_back(TCPAddr{ip.IP, port, ip.Zone});
    } else if (auto v4 = ipv4Form(ip.IP)) {
      out.push_back(TCPAddr{*v4, port, ""});
    }
  }
  if (out.empty()) return lang::Fail(ErrNoDNSEntries());
  return out;
}

lang::Result<std::unique_ptr<Conn>> TCPDialer::tryDial(const TCPAddr& addr, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return lang::Fail(ErrDialTimeout());
  std::counting_semaphore<>* slot = nullptr;
  // Releases the slot on every way out, success included, so the limit counts dials in progress
  // and not open connections. The pointer stays null until a slot is taken, so an early return
  // gives back nothing.
  lang::Cleanup releaseSlot([&] {
    if (slot != nullptr) slot->release();
  });
  if (concurrencyCh_) {
    // The immediate attempt spares the timer when a slot is free; otherwise the wait for one uses
    // up the same deadline.
    if (!concurrencyCh_->try_acquire()) {
      Timer* t = AcquireTimer(lang::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 deadline - Clock::now()).count()));
      const bool got = concurrencyCh_->try_acquire_until(t->Deadline());
      ReleaseTimer(t);
      if (!got) return lang::Fail(ErrDialTimeout());
    }
    slot = concurrencyCh_.get();
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!toSockaddr(addr, ss, len)) return lang::Fail(lang::Errorf("dial tcp %s: invalid IP address", addr.String()));
  // Non-blocking, so that connect returns at once and the wait below can respect the deadline.
  // Close-on-exec keeps the descriptor out of programs the process starts.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return lang::Fail(opErr(addr, "socket", errno));
  if (LocalAddr) {
    sockaddr_storage ls{};
    socklen_t llen = 0;
    if (!toSockaddr(*LocalAddr, ls, llen) || ::bind(fd, reinterpret_cast<sockaddr*>(&ls), llen) != 0) {
      const int e = errno;
      ::close(fd);
      return lang::Fail(opErr(addr, "bind", e));
    }
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    for (;;) {
      // The cast rounds down, so one is added: with 0.4 ms left, poll would otherwise get 0 and
      // the loop would spin. A single wait is capped at 1000 ms and then repeated.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
      if (deadline <= Clock::now()) {
        ::close(fd);
        return lang::Fail(ErrDialTimeout());
      }
      pollfd pfd{fd, POLLOUT, 0};
      const int prc = ::poll(&pfd, 1, static_cast<int>(left > 1000 ? 1000 : left));
      if (prc < 0 && errno == EINTR) continue;
      if (prc == 0) continue;  // the deadline check above ends it
      int soErr = 0;
      // A writable socket says only that the attempt has finished. SO_ERROR tells whether it
      // succeeded, with 0 meaning connected.
      socklen_t sl = sizeof(soErr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
      err = soErr;
      break;
    }
  }
  if (err != 0) {
    ::close(fd);
    // The kernel can give up by itself before the deadline; that stays a connect error, and only
    // after the deadline does it count as a dial timeout.
    if (err == ETIMEDOUT && Clock::now() >= deadline) return lang::Fail(ErrDialTimeout());
    return lang::Fail(opErr(addr, "connect", err));
  }
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::unique_ptr<Conn>(std::make_unique<TCPConn>(fd));
}

// ---- library-wide dialer ------------------------------------------------------

TCPDialer& DefaultDialer() {
  // Never destroyed (dials may run during exit); the library runtime stops
  // its cache cleaner at shutdown, and a later dial starts it again.
  static TCPDialer* d = [] {
    auto* x = new TCPDialer();
    // Set before the dialer is handed out, since the first dial reads it once to size the
    // semaphore.
    x->Concurrency = 1000;
    // Stops only the cleaner thread; the dialer and its cache remain usable.
    Runtime::Get().OnShutdown([x] { x->StopCleaner(); });
    return x;
  }();
  return *d;
}

// These free functions go through the shared dialer, so they have a common address cache and a
// common limit of 1000 dials in progress.
lang::Result<std::unique_ptr<Conn>> Dial(std::string_view addr) { return DefaultDialer().Dial(addr); }
lang::Result<std::unique_ptr<Conn>> DialTimeout(std::string_view addr, lang::Duration timeout) {
  return DefaultDialer().DialTimeout(addr, timeout);
}
lang::Result<std::unique_ptr<Conn>> DialDualStack(std::string_view addr) {
  return DefaultDialer().DialDualStack(addr);
}
lang::Result<std::unique_ptr<Conn>> DialDualStackTimeout(std::string_view addr, lang::Duration timeout) {
  return DefaultDialer().DialDualStackTimeout(addr, timeout);
}

}  // namespace framework::lib::briskhttp

/*
 * Answers questions about the machine's IPv4 addresses, probes TCP ports by really listening or
 * connecting, and sorts address texts into loopback, domain and prefix matches. The interface
 * queries all go through ListIPv4Addresses, so they see the same order. DialTimeout and Listen
 * return an open socket that the caller must close; the probes close it at once and keep only the
 * outcome. Failures reach callers in different ways: as a Result or error, as false or an empty
 * value, or as a thrown lang::Panic.
 */
#include "framework/core/util/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/rate/rate.h"
#include "framework/core/util/bytes.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url.h"

namespace framework::core::util {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The system's text for an errno value as Go's syscall package writes it
// (lower-case first letter: "connection refused").
std::string ErrnoText(int err) {
  // strerror may reuse its buffer, so the text is copied at once.
  std::string text = std::strerror(err);
  // A text that starts with two capitals is taken for an abbreviation and left alone.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The port stays text, the form getaddrinfo takes it in.
struct HostPort {
  std::string host;
  std::string port;
};

// The parts of "host:port" or "[v6]:port" (SplitHostPort).
std::optional<HostPort> HostAndPort(std::string_view address) {
  HostPort hp;
  if (!SplitHostPort(address, hp.host, hp.port)) return std::nullopt;
  return hp;
}

// One IPv4 address of an interface.
struct InterfaceAddress {
  // Used only to sort the list by interface.
  unsigned index;
  std::string name;
  // In network byte order, like the mask, so the first byte in memory is the first part of the
  // dotted form.
  in_addr ip;
  in_addr mask;
};

// The IPv4 addresses of every interface, in interface order.
lang::Result<std::vector<InterfaceAddress>> ListIPv4Addresses() {
  // The system allocates this list. What is needed is copied into out before it is freed.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return lang::Fail(lang::Errorf("route ip+net: %s", ErrnoText(errno)));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, which has to be tested before its
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress ia;
    ia.name = a->ifa_name ? a->ifa_name : "";
    ia.index = ::if_nametoindex(ia.name.c_str());
    ia.ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    // A missing netmask becomes 0.0.0.0.
    ia.mask = a->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr : in_addr{};
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  // Stable, so that several addresses of one interface keep the order the system gave them.
  // GetIntranetIP and GetPublishNetworkDeviceInfo take the first fit and depend on this order.
  std::stable_sort(out.begin(), out.end(),
                   [](const InterfaceAddress& x, const InterfaceAddress& y) { return x.index < y.index; });
  return out;
}

// ntohl puts the first part of the address in the top byte, so the whole 127 block counts and not
// just 127.0.0.1.
bool IsLoopbackIPv4(in_addr ip) { return (ntohl(ip.s_addr) >> 24) == 127; }

std::string Dotted(in_addr ip) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ip, buf, sizeof(buf));
  return buf;
}

// Frees the getaddrinfo result on each way out of the function, early returns included. It must
// not be copied, or the list would be freed twice.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) ::freeaddrinfo(head);
  }
};

// Opens a TCP connection within `timeout`; the open socket or the error.
lang::Result<int> DialTimeout(std::string_view address, lang::Duration timeout) {
  const std::string addr(address);
  auto hp = HostAndPort(address);
  if (!hp) return lang::Fail(lang::Errorf("dial tcp %s: address %s: missing port in address", addr, addr));
  // Set before the lookup and shared by all addresses tried, so time spent on one is no longer
  // there for the next.
  const auto deadline = SteadyClock::now() + timeout.ToChrono();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList res;
  // ":80" dials the local host.
  const std::string host = hp->host.empty() ? "localhost" : hp->host;
  if (int rc = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res.head); rc != 0) {
    return lang::Fail(lang::Errorf("dial tcp %s: lookup %s: %s", addr, host, ::gai_strerror(rc)));
  }
  // Holds the reason of the latest failed attempt; this first text is seen only if the lookup gave
  // no address to try.
  std::string last = "no suitable address found";
  for (addrinfo* ai = res.head; ai != nullptr; ai = ai->ai_next) {
    // A non-blocking socket lets connect return at once, so that poll can bound the wait. The
    // socket handed to the caller is still non-blocking.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) err = errno;
    // EINPROGRESS means the connection is still being made. Any other value, 0 included, is
    // already the outcome.
    if (err == EINPROGRESS) {
      for (;;) {
        // Worked out anew in each round, so a wait broken off by a signal (EINTR) continues with
        // the time left and not the full timeout. Less than a millisecond rounds down to 0 and
        // counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // poll takes an int, so a very long wait is capped at 1 << 30 milliseconds.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
          err = rc == 0 ? ETIMEDOUT : errno;
          break;
        }
        // A poll that returns says only that the attempt has ended. SO_ERROR holds how: 0 if
        // connected, otherwise the errno of the failure.
        socklen_t len = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
    if (err == 0) return fd;
    ::close(fd);
    // The deadline is common to all addresses, so a timeout ends the dial, while a refusal moves
    // on to the next address.
    if (err == ETIMEDOUT) return lang::Fail(lang::Errorf("dial tcp %s: i/o timeout", addr));
    last = "connect: " + ErrnoText(err);
  }
  return lang::Fail(lang::Errorf("dial tcp %s: %s", addr, last));
}

// Opens a listening socket on ip:port; the socket or the error.
lang::Result<int> Listen(std::string_view ip, int port) {
  const std::string addr = lang::Sprintf("%s:%d", ip, port);
  // Also what makes GetAvailablePort treat ports above 65535 as taken.
  if (port < 0 || port > 65535) return lang::Fail(lang::Errorf("listen tcp %s: address %d: invalid port", addr, port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host this asks for the wildcard address, so an empty ip listens on all interfaces.
  hints.ai_flags = AI_PASSIVE;
  AddrInfoList res;
  const std::string host(ip);
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res.head); rc != 0) {
    return lang::Fail(lang::Errorf("listen tcp %s: lookup %s: %s", addr, host, ::gai_strerror(rc)));
  }
  const addrinfo* ai = res.head;
  int fd = -1;
  // Takes the first address whose family the system can open a socket for. A later bind failure is
  // not retried on the others.
  for (; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0) break;
  }
  if (fd < 0) return lang::Fail(lang::Errorf("listen tcp %s: socket: %s", addr, ErrnoText(errno)));
  const int on = 1;
  // As the listeners of the servers do: a port in TIME_WAIT counts as free.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return lang::Fail(lang::Errorf("listen tcp %s: bind: %s", addr, ErrnoText(err)));
  }
  // A successful bind is not enough: with SO_REUSEADDR, Linux lets two sockets bind a port while
  // neither listens, and the conflict shows up here.
  if (::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return lang::Fail(lang::Errorf("listen tcp %s: listen: %s", addr, ErrnoText(err)));
  }
  return fd;
}

}  // namespace

std::string GetHostName() {
  // One byte more than gethostname may fill, so a truncated name still ends in a zero.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

lang::Result<std::string> GetIntranetIP() {
  auto addrs = ListIPv4Addresses();
  if (!addrs) return lang::Fail(addrs.error());
  for (const InterfaceAddress& a : *addrs) {
    if (!IsLoopbackIPv4(a.ip)) return Dotted(a.ip);
  }
  return lang::Fail(lang::NewError("can't get intranet ip"));
}

// A failure to read the interfaces gives an empty list, the same as having only loopback
// addresses.
std::vector<std::string> GetLocalIPs() {
  std::vector<std::string> out;
  auto addrs = ListIPv4Addresses();
  if (!addrs) return out;
  for (const InterfaceAddress& a : *addrs) {
    if (!IsLoopbackIPv4(a.ip)) out.push_back(Dotted(a.ip));
  }
  return out;
}

// Takes the first non-loopback address that fits the pattern; an empty pattern fits any. Finding
// none is an error in the Result, but failing to read the interfaces throws.
lang::Result<NetworkDeviceInfo> GetPublishNetworkDeviceInfo(std::string_view pattern) {
  auto addrs = ListIPv4Addresses();
  if (!addrs) throw lang::Panic(addrs.error());
  for (const InterfaceAddress& a : *addrs) {
    if (IsLoopbackIPv4(a.ip)) continue;
    const std::string ip = Dotted(a.ip);
    if (!pattern.empty() && !RegexPatternMatch(pattern, ip)) continue;
    // s_addr is stored in network order, so its bytes read in memory order give 255, 255, 255, 0
    // for a /24 mask.
    const auto* m = reinterpret_cast<const uint8_t*>(&a.mask.s_addr);
    return NetworkDeviceInfo{a.name, ip, Ipv4MaskString(std::span<const uint8_t>(m, 4))};
  }
  return lang::Fail(lang::NewError("no publishable network device found"));
}

std::string Ipv4MaskString(std::span<const uint8_t> mask) {
  if (mask.size() != 4) throw lang::Panic("ipv4Mask: len must be 4 bytes");
  return lang::Sprintf("%d.%d.%d.%d", mask[0], mask[1], mask[2], mask[3]);
}

std::string GetSafetyInternalAddress(std::string_view address) {
  if (address.find("::") != std::string_view::npos || address.find(':') == std::string_view::npos) {
    return std::string(address);
  }
  std::vector<std::string> parts = Split(address, ':');
  if (parts[0] == "0.0.0.0") {
    auto ip = GetIntranetIP();
    parts[0] = ip ? *ip : "";
  }
  return JoinArray(parts, ":");
}

// Keeps the host and moves the port up to the first one that can be listened on: with 9200 and
// 9201 taken, a port of 9200 becomes 9202. Text with "::" is returned as it is, and text without a
// colon throws.
std::string AutoGetAddress(std::string_view address) {
  if (address.find("::") != std::string_view::npos) return std::string(address);
  if (address.find(':') == std::string_view::npos) {
    throw lang::Panic("invalid address, eg ip:port, " + std::string(address));
  }
  std::vector<std::string> parts = Split(address, ':');
  const int port = static_cast<int>(ToInt64(parts[1]).value_or(0));
  parts[1] = std::to_string(GetAvailablePort(parts[0], port));
  return JoinArray(parts, ":");
}

// Tries port to port + 499 and throws if none works. The port found was free when tested but is
// not reserved, since the test closes its socket again.
int GetAvailablePort(std::string_view ip, int port) {
  for (int i = 0; i < 500; ++i) {
    if (TestListenOnTCPPort(ip, port + i)) {
      LOG_TRACE("get available port: ", port + i);
      return port + i;
    }
  }
  throw lang::Panic("no ports available");
}

// Listens for real and closes at once. False covers any failure to listen, such as an invalid port
// or a missing permission, not just a port in use.
bool TestListenOnTCPPort(std::string_view ip, int port) {
  LOG_TRACEF("testing port %s:%d", ip, port);
  lang::Result<int> fd = Listen(ip, port);
  if (!fd) {
    LOG_DEBUGF("can't listen on port %s, %s", lang::Sprintf("%s:%d", ip, port), fd.error());
    return false;
  }
  if (::close(*fd) != 0) throw lang::Panic(lang::Errorf("close: %s", ErrnoText(errno)));
  return true;
}

// No brackets are added, so an IPv6 host has to bring its own.
bool TestTCPPort(std::string_view host, int port, lang::Duration timeout) {
  return TestTCPAddress(lang::Sprintf("%s:%d", host, port), timeout);
}

bool TestTCPAddress(std::string_view address, lang::Duration timeout) {
  // One probe per second for each address: a caller over the limit is delayed by a second, not
  // refused, so this can block for longer than the timeout.
  if (!rate::GetRateLimiterPerSecond("test_tcp_address", address, 1)->Allow()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  LOG_TRACE("testing ip:", address, ",timeout:", timeout);
  lang::Result<int> fd = DialTimeout(address, timeout);
  if (fd) {
    ::close(*fd);
    return true;
  }
  LOG_DEBUG(fd.error(), ",", false, ",", timeout);
  return false;
}

// Dials until a connection succeeds, pausing 100 ms between tries. The timeout serves both as the
// limit of one try and of the whole wait, so a last try begun just before the end can stretch the
// total to about twice its length.
lang::error WaitServerUp(std::string_view address, lang::Duration timeout) {
  const auto start = SteadyClock::now();
  for (;;) {
    lang::Result<int> fd = DialTimeout(address, timeout);
    if (fd) {
      ::close(*fd);
      return nullptr;
    }
    LOG_TRACE("still not there, ", address);
    // Checked after a failed try, so at least one is made even with a timeout of zero.
    if (SteadyClock::now() - start > timeout.ToChrono()) {
      LOG_TRACE("retry enough, forget about it");
      return lang::NewError("timeout");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string UnifyLocalAddress(std::string_view address) {
  // "[::1]" has to come before "::1", which it contains; the other way round the brackets would
  // stay around 127.0.0.1.
  for (std::string_view form : {"localhost", "[::1]", "::1"}) {
    if (address.find(form) != std::string_view::npos) return ReplaceByte(address, form, "127.0.0.1");
  }
  return std::string(address);
}

bool IsLocalAddress(const std::vector<std::string>& addresses, const std::vector<std::string>& prefixes) {
  for (const std::string& address : addresses) {
    if (UnifyLocalAddress(address) == "127.0.0.1" || address == "0.0.0.0") continue;
    for (const std::string& prefix : prefixes) {
      if (address.starts_with(prefix)) return true;
    }
  }
  return false;
}

bool HasDomainSuffix(std::string_view address, const std::vector<std::string>& domains) {
  auto hp = HostAndPort(address);
  // Text that can't be split, such as a host without a port, is compared whole.
  const std::string host = hp ? hp->host : std::string(address);
  for (const std::string& d : domains) {
    if (address == d || host == d) return true;
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

// Judges the text alone and looks nothing up: a name other than localhost is not loopback,
// whatever it resolves to.
bool IsLoopbackAddress(std::string_view address) {
  std::string host(address);
  if (auto hp = HostAndPort(address)) host = hp->host;
  // Brackets are still there when "[::1]" came without a port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (lang::EqualFoldASCII(host, "localhost")) return true;
  in_addr v4;
  // inet_pton accepts only the full four-part form, so a short form such as "127.1" ends up as
  // false.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return IsLoopbackIPv4(v4);
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace framework::core::util

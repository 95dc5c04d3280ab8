/*
 * Opens listening TCP and UNIX sockets and turns each accepted descriptor into a TCPConn. Listen
 * resolves and binds an address, then gives the descriptor to a socketListener, which asks the
 * kernel for the address really bound, so a request for port 0 ends with the chosen port. Accept
 * and AcceptKeepalive share one accept loop. Close may run beside that loop: it sets an atomic
 * flag before shutting the socket down, so a woken accept finds the flag set and reports the
 * closed listener.
 */
#include "framework/lib/briskhttp/server_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/core/lang/format.h"

namespace framework::lib::briskhttp {

namespace {

// Builds "op: reason" with the first letter of the system's text in lower case: for EMFILE, "Too
// many open files" becomes "accept: too many open files". Callers pass errno as an argument, so it
// is read before later calls can change it.
lang::error opError(const std::string& op, int errnum, bool temporary = false) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return lang::error(std::make_shared<acceptError>(op + ": " + reason, temporary));
}

AddrPtr localAddr(int fd, bool tcp) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  auto a = std::make_shared<NetAddr>();
  a->network = tcp ? "tcp" : "unix";
  // On failure the address stays empty but the object is still given, so addr_ is never null and
  // Close can test it.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return a;
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    a->address = lang::Sprintf("%s:%d", std::string(host), static_cast<int>(ntohs(in->sin_port)));
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    // The brackets keep the port's colon apart from those of the address, and Listen strips them
    // again, so the text can be passed back to it.
    a->address = lang::Sprintf("[%s]:%d", std::string(host), static_cast<int>(ntohs(in6->sin6_port)));
  } else if (ss.ss_family == AF_UNIX) {
    a->address = reinterpret_cast<const sockaddr_un*>(&ss)->sun_path;
  }
  return a;
}

// Errors after which a later accept may succeed.
bool temporaryErrno(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EAGAIN; }

}  // namespace

socketListener::socketListener(int fd, bool tcp) : fd_(fd), tcp_(tcp), addr_(localAddr(fd, tcp)) {}

// The descriptor number is released only here, so no accept may still be running when the listener
// is destroyed.
socketListener::~socketListener() { ::close(fd_); }

lang::error socketListener::Close() {
  // The exchange lets one caller through; later or concurrent calls get the error and do not
  // unlink the path again.
  if (closed_.exchange(true)) return ErrNetClosing();
  // Wakes a blocked accept; the descriptor itself is closed with the
  // listener, so that a concurrent accept never sees a reused number.
  ::shutdown(fd_, SHUT_RDWR);
  // The socket file outlives its descriptor, and a later bind to the same path would fail while it
  // exists.
  if (!tcp_ && !addr_->address.empty()) ::unlink(addr_->address.c_str());
  return nullptr;
}

lang::Result<int> socketListener::acceptFd() {
  for (;;) {
    if (closed_.load()) return lang::Fail(ErrNetClosing());
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // A connection can be accepted just as Close runs. It is dropped here, so that nothing is
      // given out once the flag is seen.
      if (closed_.load()) {
        ::close(fd);
        return lang::Fail(ErrNetClosing());
      }
      if (tcp_) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      return fd;
    }
    const int e = errno;
    // A signal, or a client that gave up while queued, says nothing about the listener; the retry
    // checks the flag again first.
    if (e == EINTR || e == ECONNABORTED) continue;
    // Linux gives EINVAL for accept on a socket that was shut down, so it counts as closed too.
    if (closed_.load() || e == EINVAL) return lang::Fail(ErrNetClosing());
    return lang::Fail(opError("accept", e, temporaryErrno(e)));
  }
}

lang::Result<ConnPtr> socketListener::Accept() {
  auto fd = acceptFd();
  if (!fd) return lang::Fail(fd.error());
  return ConnPtr(std::make_shared<TCPConn>(*fd));
}

lang::Result<ConnPtr> socketListener::AcceptKeepalive(lang::Duration period) {
  auto fd = acceptFd();
  if (!fd) return lang::Fail(fd.error());
  // From here the descriptor is closed through c, so the failure paths below call c->Close() after
  // saving the error.
  auto c = std::make_shared<TCPConn>(*fd);
  int one = 1;
  if (::setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0) {
    lang::error err = opError("setsockopt", errno);
    c->Close();
    return lang::Fail(err);
  }
  if (period.Nanoseconds() > 0) {
    // The options take whole seconds, so the period is rounded up: 1.5 s gives 2, and 1 ns gives 1
    // rather than 0, which the kernel refuses.
    int secs = static_cast<int>((period.Nanoseconds() + 999999999) / 1000000000);
    if (::setsockopt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs)) != 0 ||
        ::setsockopt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs)) != 0) {
      lang::error err = opError("setsockopt", errno);
      c->Close();
      return lang::Fail(err);
    }
  }
  return ConnPtr(std::move(c));
}

lang::Result<std::unique_ptr<socketListener>> Listen(std::string_view network, std::string_view address) {
  if (network == "unix") {
    sockaddr_un un{};
    // The size must stay below the array's, so that the zeroed structure keeps a terminating zero
    // after the copied path.
    if (address.size() >= sizeof(un.sun_path)) {
      return lang::Fail(lang::Errorf("listen unix %s: invalid argument", std::string(address)));
    }
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.data(), address.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return lang::Fail(opError("listen unix " + std::string(address) + ": socket", errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      lang::error err = opError("listen unix " + std::string(address) + ": bind", errno);
      ::close(fd);
      return lang::Fail(err);
    }
    return std::make_unique<socketListener>(fd, false);
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return lang::Fail(lang::Errorf("listen %s: unknown network %s", std::string(network), std::string(network)));
  }
  // The last colon splits off the port, as IPv6 hosts contain colons: "[::1]:80" gives "[::1]" and
  // "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return lang::Fail(lang::Errorf("listen %s: address %s: missing port in address", std::string(network),
                                   std::string(address)));
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE yields the wildcard address, which is how ":80" listens
  // everywhere.
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return lang::Fail(lang::Errorf("listen %s %s: %s", std::string(network), std::string(address),
                                   std::string(gai_strerror(rc))));
  }
  // Returned as it is only if the loop has no address to try; otherwise each failure replaces it,
  // and the caller sees that of the last address.
  lang::error last = lang::Errorf("listen %s %s: no address", std::string(network), std::string(address));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = opError("listen " + std::string(network) + " " + std::string(address) + ": socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = opError("listen " + std::string(network) + " " + std::string(address) + ": bind", errno);
      ::close(fd);
      continue;
    }
    // The first address that binds wins. The list is freed on this path and after the loop, as ai
    // points into it until then.
    freeaddrinfo(res);
    return std::make_unique<socketListener>(fd, true);
  }
  freeaddrinfo(res);
  return lang::Fail(last);
}

}  // namespace framework::lib::briskhttp

/*
 * Wraps a connected stream socket as a connection with deadlines and opens such sockets from
 * "host:port" text. Dialling resolves the name, tries the addresses in turn and hands the first
 * connected descriptor to a TCPConn, which owns it from then on. Reads and writes try a
 * non-waiting system call first and poll only when the socket is not ready; a read without a
 * deadline waits inside recv instead. The descriptor and both deadlines are atomics, reloaded on
 * each round, so that another thread can close the connection or move a deadline during a call. A
 * descriptor of -1 means closed.
 */
#include "framework/lib/briskhttp/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/core/lang/real_clocks.h"
#include "framework/core/lang/format.h"

namespace framework::lib::briskhttp {

namespace {

// Deadlines are held as steady-clock nanoseconds: a deadline given as a time
// of day is turned into a steady moment when it is set, so a step of the wall
// clock neither stretches nor cuts it.
int64_t toNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t nowNs() { return toNs(std::chrono::steady_clock::now()); }

// Whether an absolute deadline (0: none) has passed. Checked before every
// system call, so a peer that always has bytes waiting cannot keep a call
// going past it.
bool deadlinePassed(int64_t deadline) { return deadline != 0 && nowNs() >= deadline; }

// A zero time means "no deadline"; a time already passed stays passed.
int64_t deadlineNs(lang::Time t) {
  if (t == lang::Time{}) return 0;
  const int64_t ns = toNs(lang::SteadyAt(t));
  // Zero is reserved for "no deadline", so a moment at or before the steady clock's origin becomes
  // 1, which has long passed and times out at once.
  return ns <= 0 ? 1 : ns;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

lang::error syscallErr(const char* op, int errnum) {
  return lang::error(std::make_shared<SyscallError>(op, errnum));
}

AddrPtr sockAddr(const sockaddr_storage& ss, socklen_t len) {
  auto a = std::make_shared<NetAddr>();
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    a->network = "tcp";
    a->address = lang::Sprintf("%s:%d", std::string(host), static_cast<int>(ntohs(in->sin_port)));
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    a->network = "tcp";
    a->address = lang::Sprintf("[%s]:%d", std::string(host), static_cast<int>(ntohs(in6->sin6_port)));
  } else if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    a->network = "unix";
    // An unnamed UNIX socket reports a length that ends before sun_path, so its address stays
    // empty.
    if (len > offsetof(sockaddr_un, sun_path)) a->address = un->sun_path;
  }
  return a;
}

}  // namespace

SyscallError::SyscallError(std::string op, int errnum)
    : text_(op + ": " + lowerFirst(std::strerror(errnum))), errno_(errnum) {}

bool SyscallError::Timeout() const { return errno_ == ETIMEDOUT || errno_ == EAGAIN; }

const lang::error& ErrNetClosing() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const lang::error& err = *new lang::error(lang::NewError("use of closed network connection"));
  return err;
}

bool isConnectionReset(const lang::error& err) {
  const SyscallError* e = lang::As<SyscallError>(err);
  return e != nullptr && e->Errno() == ECONNRESET;
}

TCPConn::TCPConn(int fd) : fd_(fd) {
  // Blocking mode: every call that must not wait says MSG_DONTWAIT, and a
  // read without a deadline waits inside recv, one system call instead of a
  // poll and a recv.
  const int flags = fcntl(fd, F_GETFL, 0);
  // A socket from DialTCP arrives non-blocking because its connect needed that; readWaiting relies
  // on the flag being cleared, as its recv is meant to block.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    laddr_ = sockAddr(ss, len);
  } else {
    // Falls back to an address with empty text, so LocalAddr and RemoteAddr never hold a null
    // pointer after construction.
    laddr_ = std::make_shared<NetAddr>(NetAddr{"tcp", ""});
  }
  // getsockname has overwritten len with the size it used, so the full capacity is restored for
  // the second call.
  len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    raddr_ = sockAddr(ss, len);
  } else {
    raddr_ = std::make_shared<NetAddr>(NetAddr{"tcp", ""});
  }
}

TCPConn::~TCPConn() { Close(); }

int TCPConn::Fd() const { return fd_.load(std::memory_order_acquire); }

// Serves both directions: `events` also selects which stored deadline is reloaded after a round
// that ended without readiness. The argument therefore counts for the first round only.
lang::error TCPConn::wait(short events, int64_t deadline) {
  for (;;) {
    const int fd = Fd();
    if (fd < 0) return ErrNetClosing();
    int timeoutMs = -1;
    if (deadline != 0) {
      const int64_t left = deadline - nowNs();
      if (left <= 0) return ErrTimeout();
      // Round up so that a wait never ends just before the deadline.
      const int64_t ms = (left + 999999) / 1000000;
      timeoutMs = ms > 1000 ? 1000 : static_cast<int>(ms);  // re-check deadline changes each second
    }
    pollfd pfd{fd, events, 0};
    const int rc = ::poll(&pfd, 1, timeoutMs);
    // Hang-up and error conditions also count as ready; the recv or send that follows reports what
    // happened.
    if (rc > 0) return nullptr;
    if (rc < 0 && errno != EINTR) return syscallErr("poll", errno);
    // A deadline set meanwhile applies from the next round.
    deadline = events == POLLIN ? readDeadlineNs_.load() : writeDeadlineNs_.load();
  }
}

// Returns as soon as some bytes are there, not when p is full. An empty p returns at once without
// looking at the socket, since a recv of zero bytes would return 0 and pass for end of stream.
IOResult TCPConn::Read(std::span<char> p) {
  if (p.empty()) return {0, nullptr};
  if (waitFirst_) {
    waitFirst_ = false;
    // The flag is used up by this one call. Without a deadline the blocking recv does the waiting
    // itself; with one, poll waits first and the loop below then reads.
    if (readDeadlineNs_.load() == 0) return readWaiting(p);
    if (lang::error err = wait(POLLIN, readDeadlineNs_.load())) return {0, err};
  }
  for (;;) {
    if (Fd() < 0) return {0, ErrNetClosing()};
    if (deadlinePassed(readDeadlineNs_.load())) return {0, ErrTimeout()};
    IOResult r = ReadNow(p);
    // Neither bytes nor an error means the socket was empty, which can also happen after poll
    // reported it ready, so the loop waits again.
    if (r.n > 0 || r.err) return r;
    if (readDeadlineNs_.load() == 0) return readWaiting(p);
    if (lang::error err = wait(POLLIN, readDeadlineNs_.load())) return {0, err};
  }
}

IOResult TCPConn::readWaiting(std::span<char> p) {
  for (;;) {
    IOResult r = recvOnce(p, 0);
    if (r.n > 0) return r;
    if (r.err) {
      // Close on another thread shuts the socket down, which ends the wait.
      if (r.err == ErrEOF() && Fd() < 0) return {0, ErrNetClosing()};
      return r;
    }
    // Made non-blocking behind our back: wait the other way.
    if (lang::error err = wait(POLLIN, 0)) return {0, err};
  }
}

IOResult TCPConn::ReadNow(std::span<char> p) {
  if (p.empty()) return {0, nullptr};
  return recvOnce(p, MSG_DONTWAIT);
}

IOResult TCPConn::recvOnce(std::span<char> p, int flags) {
  for (;;) {
    const int fd = Fd();
    if (fd < 0) return {0, ErrNetClosing()};
    const ssize_t n = ::recv(fd, p.data(), p.size(), flags);
    if (n > 0) {
      // A recv of 100 bytes into room for 4096 sets this; one that fills the buffer clears it,
      // since more may be waiting.
      readDrained_ = static_cast<size_t>(n) < p.size();
      return {static_cast<size_t>(n), nullptr};
    }
    if (n == 0) return {0, ErrEOF()};
    if (errno == EINTR) continue;
    readDrained_ = true;
    // No bytes and no error means "nothing yet", distinct from end of stream, which carries
    // ErrEOF().
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, nullptr};
    return {0, syscallErr("read", errno)};
  }
}

// Sends all of p or returns an error with the count already handed to the kernel. If 4 of 10 bytes
// went out before the deadline passed, the result is {4, ErrTimeout()}, and a caller that goes on
// must start at byte 4.
IOResult TCPConn::Write(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    const int fd = Fd();
    if (fd < 0) return {done, ErrNetClosing()};
    if (deadlinePassed(writeDeadlineNs_.load())) return {done, ErrTimeout()};
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {done, syscallErr("write", errno)};
    if (lang::error err = wait(POLLOUT, writeDeadlineNs_.load())) return {done, err};
  }
  return {done, nullptr};
}

lang::error TCPConn::Close() {
  // The exchange lets just one caller obtain the descriptor, so it is closed once. A later Close,
  // including the destructor's, finds -1 and gets ErrNetClosing().
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return ErrNetClosing();
  // Wake a reader or writer blocked in poll on another thread.
  ::shutdown(fd, SHUT_RDWR);
  if (::close(fd) != 0) return syscallErr("close", errno);
  return nullptr;
}

lang::error TCPConn::SetDeadline(lang::Time t) {
  // Converted once, so that both directions share the same moment.
  const int64_t ns = deadlineNs(t);
  readDeadlineNs_.store(ns);
  writeDeadlineNs_.store(ns);
  return nullptr;
}

lang::error TCPConn::SetReadDeadline(lang::Time t) {
  readDeadlineNs_.store(deadlineNs(t));
  return nullptr;
}

lang::error TCPConn::SetWriteDeadline(lang::Time t) {
  writeDeadlineNs_.store(deadlineNs(t));
  return nullptr;
}

lang::Result<std::unique_ptr<TCPConn>> DialTCP(std::string_view address, lang::Duration timeout) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80"; the brackets
  // are then removed because getaddrinfo expects the bare address.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return lang::Fail(lang::Errorf("dial tcp %s: missing port in address", std::string(address)));
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return lang::Fail(lang::Errorf("dial tcp %s: lookup %s: %s", std::string(address), host, std::string(gai_strerror(rc))));
  }
  // Counted from after the lookup and shared by all addresses: with a timeout of 3 s, a first
  // address that takes 2 s leaves 1 s for the next.
  const int64_t deadline = timeout.Nanoseconds() > 0 ? nowNs() + timeout.Nanoseconds() : 0;
  lang::error last = lang::Errorf("dial tcp %s: no address", std::string(address));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns EINPROGRESS and the poll below can apply the timeout.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = syscallErr("socket", errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        int timeoutMs = -1;
        if (deadline != 0) {
          const int64_t left = deadline - nowNs();
          timeoutMs = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int prc = ::poll(&pfd, 1, timeoutMs);
        if (prc < 0 && errno == EINTR) continue;
        if (prc == 0) {
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        // Writability only says that the attempt has ended; SO_ERROR tells how. It is copied to
        // errno, where the failure path below picks it up.
        int soErr = 0;
        socklen_t len = sizeof(soErr);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        rc = soErr == 0 ? 0 : -1;
        errno = soErr;
        break;
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      // Turns off Nagle's algorithm, so small writes are not held back until earlier data is
      // acknowledged.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return std::make_unique<TCPConn>(fd);
    }
    // Must come before close, which may change errno. The error of the last address tried is the
    // one reported.
    last = errno == ETIMEDOUT ? ErrTimeout() : syscallErr("connect", errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  // A timeout is returned as it is, without the dial text, so callers can compare it with
  // ErrTimeout().
  if (last == ErrTimeout()) return lang::Fail(last);
  return lang::Fail(lang::Errorf("dial tcp %s: %w", std::string(address), last));
}

}  // namespace framework::lib::briskhttp

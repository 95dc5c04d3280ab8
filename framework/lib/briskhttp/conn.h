// File: conn.h
// The library's one connection interface (Go's net.Conn): a byte stream with
// close, read and write deadlines and the two end addresses. The client and
// the server read and write messages through it; TCPConn is the network
// form, PipeConns (pipe_conns.h) the in-memory form, and a TLS layer wraps a
// TCPConn behind the same interface (TLSConn below is that seam).
//
//   auto conn = DialTCP("127.0.0.1:9200", lang::Duration::Seconds(3));
//   if (!conn) return conn.error();
//   (*conn)->SetDeadline(lang::Now() + std::chrono::seconds(5));
//   BufferedWriter bw(conn->get());
//
// A connection serves one reader and one writer at a time (they may be two
// threads); Close may come from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp {

// Something that can be closed (Go's io.Closer). Body streams that implement
// it are closed after they were consumed.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual lang::error Close() = 0;
};

// A reader that is also closable (Go's io.ReadCloser).
class ReadCloser : public Reader, public Closer {};

// An end address: its network name ("tcp", "unix", "pipe") and its text.
struct NetAddr {
  std::string network;
  std::string address;
  std::string_view Network() const { return network; }
  std::string_view String() const { return address; }
};
// Addresses are made once per connection and shared by whoever keeps them.
using AddrPtr = std::shared_ptr<const NetAddr>;

class Conn : public Reader, public Writer, public Closer {
 public:
  // Read and Write from Reader and Writer: Read gives ErrEOF() once the peer
  // has closed, ErrTimeout() after the read deadline; Write gives
  // ErrTimeout() after the write deadline.
  // Sets both deadlines. The zero time (lang::Time{}) removes a deadline.
  virtual lang::error SetDeadline(lang::Time t) = 0;
  virtual lang::error SetReadDeadline(lang::Time t) = 0;
  virtual lang::error SetWriteDeadline(lang::Time t) = 0;
  virtual const AddrPtr& LocalAddr() const = 0;
  virtual const AddrPtr& RemoteAddr() const = 0;
};

// The TLS seam: a TLS connection wraps another connection (usually a
// TCPConn) and is itself a Conn. The client and server issues implement it.
class TLSConn : public Conn {
 public:
  // Runs the handshake now (otherwise the first Read or Write does).
  virtual lang::error Handshake() = 0;
  // The application protocol agreed during the handshake ("" when none).
  virtual std::string_view NegotiatedProtocol() const = 0;
};

// A failed system call on a connection: "<op>: <reason>", the reason in
// the platform's words, lower case ("read: connection reset by peer").
class SyscallError final : public lang::ErrorObject {
 public:
  SyscallError(std::string op, int errnum);
  std::string Error() const override { return text_; }
  std::string TypeName() const override { return "*net.OpError"; }
  bool Timeout() const override;
  int Errno() const { return errno_; }

 private:
  std::string text_;
  int errno_;
};

// "use of closed network connection": an operation on a closed TCPConn.
const lang::error& ErrNetClosing();

// Whether err (or an error it wraps) is the peer resetting the connection.
bool isConnectionReset(const lang::error& err);

// A connected TCP (or UNIX-socket) stream over a non-blocking descriptor.
// Deadlines are kept as points in time and applied by poll(2) in each call;
// a call past its deadline fails with ErrTimeout() even when bytes wait.
class TCPConn final : public Conn {
 public:
  // Takes ownership of the connected descriptor `fd` (put in blocking mode
  // here: calls that must not wait say so themselves); the addresses are
  // read from it.
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  IOResult Read(std::span<char> p) override;
  IOResult Write(std::string_view p) override;
  lang::error Close() override;
  lang::error SetDeadline(lang::Time t) override;
  lang::error SetReadDeadline(lang::Time t) override;
  lang::error SetWriteDeadline(lang::Time t) override;
  const AddrPtr& LocalAddr() const override { return laddr_; }
  const AddrPtr& RemoteAddr() const override { return raddr_; }

  // The descriptor, for a TLS layer built on top (-1 once closed).
  int Fd() const;
  // One read that does not wait: {0, null} when no bytes are there.
  IOResult ReadNow(std::span<char> p);
  // Whether the last read took fewer bytes than it had room for: the
  // socket held no more then. Reader's thread only.
  bool ReadDrained() const { return readDrained_; }
  // The next Read waits for bytes before it reads: right after a request
  // went out its answer is not there yet, and reading first would only
  // fail. Reader's thread only.
  void WaitBeforeNextRead() { waitFirst_ = true; }

 private:
  // Waits until fd is ready for `events` or the deadline passes.
  lang::error wait(short events, int64_t deadlineNs);
  // A read that waits inside recv for bytes (no read deadline is set).
  IOResult readWaiting(std::span<char> p);
  // One recv with `flags`, retried on EINTR: bytes, end of stream, an
  // error, or nothing (EAGAIN) as {0, nullptr}.
  IOResult recvOnce(std::span<char> p, int flags);

  std::atomic<int> fd_;
  std::atomic<int64_t> readDeadlineNs_{0};   // steady-clock nanoseconds; 0 = none
  std::atomic<int64_t> writeDeadlineNs_{0};
  bool readDrained_ = false;
  bool waitFirst_ = false;
  AddrPtr laddr_;
  AddrPtr raddr_;
};

// Connects to "host:port" (a name is resolved; every address is tried in
// turn) within the timeout (0: no limit of our own).
lang::Result<std::unique_ptr<TCPConn>> DialTCP(std::string_view address, lang::Duration timeout);

}  // namespace framework::lib::briskhttp

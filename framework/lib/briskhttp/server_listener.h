// File: server_listener.h
// Listener: the server's source of connections (Go's net.Listener), and the
// TCP and UNIX-socket listeners over the platform's sockets.
//
//   auto ln = Listen("tcp4", "127.0.0.1:0");
//   if (!ln) return ln.error();
//   std::string addr = (*ln)->Addr()->address;   // "127.0.0.1:40123"
//
// Accept runs on one thread at a time; Close may come from any thread and
// makes a blocked Accept give ErrNetClosing().
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/server_conn_state.h"

namespace framework::lib::briskhttp {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; ErrNetClosing() once closed. A failure that may
  // pass (too many open files) is an acceptError reporting Temporary().
  virtual lang::Result<ConnPtr> Accept() = 0;
  virtual lang::error Close() = 0;
  virtual const AddrPtr& Addr() const = 0;
};

// A failed accept(2): "accept: <reason>".
class acceptError final : public lang::ErrorObject {
 public:
  acceptError(std::string text, bool temporary) : text_(std::move(text)), temporary_(temporary) {}
  std::string Error() const override { return text_; }
  std::string TypeName() const override { return "*net.OpError"; }
  bool Temporary() const { return temporary_; }

 private:
  std::string text_;
  bool temporary_;
};

// A listener on a socket, giving TCPConn connections (TCP_NODELAY on).
class socketListener final : public Listener {
 public:
  // Takes the listening descriptor.
  socketListener(int fd, bool tcp);
  ~socketListener() override;
  lang::Result<ConnPtr> Accept() override;
  lang::error Close() override;
  const AddrPtr& Addr() const override { return addr_; }

  bool IsTCP() const { return tcp_; }
  // The listening descriptor (still owned by the listener).
  int Fd() const { return fd_; }
  // Accept that also switches TCP keep-alive on (with the period when it is
  // above zero); a failure to set it closes the connection and is given.
  lang::Result<ConnPtr> AcceptKeepalive(lang::Duration period);

 private:
  lang::Result<int> acceptFd();

  const int fd_;
  const bool tcp_;
  std::atomic<bool> closed_{false};
  AddrPtr addr_;
};

// Listens on "tcp", "tcp4" or "tcp6" ("host:port", "[::1]:0"; an empty host
// is every address) or "unix" (a socket path).
lang::Result<std::unique_ptr<socketListener>> Listen(std::string_view network, std::string_view address);

}  // namespace framework::lib::briskhttp

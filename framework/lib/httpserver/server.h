// File: server.h
// Server: the platform HTTP/1.1 server behind the API and web servers (Go's
// http.Server), and Listener, the socket it accepts on.
//
//   auto ln = httpserver::Listen("127.0.0.1:0");
//   if (!ln) return ln.error();
//   httpserver::Server srv;
//   srv.Handler = router_handler;
//   std::jthread t([&] { srv.Serve(std::move(*ln)); });   // ErrServerClosed after Shutdown
//   ...
//   srv.Shutdown(lang::Duration::Seconds(10));
//
// I/O threads accept connections and read requests; every handler runs on
// a thread of the server's handler pool, which grows with demand, so a
// handler may block (a reply may stream for half an hour). A keep-alive
// connection waiting for its next request holds no thread. A body still
// arriving when ReadTimeout (counted from the request's first byte) passes
// is answered 408 and its connection closed. Requests of one
// connection are answered in order (pipelining), chunked request bodies and
// "Expect: 100-continue" are understood, and a request header over
// MaxHeaderBytes is answered 431. A request's Context is cancelled when its
// client goes away or the server closes.
//
// Settings are read when Serve starts. Serve, Shutdown and Close may be
// called from any thread; Serve once per Server.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/httpserver/handler.h"
#include "framework/lib/httpserver/tls_config.h"

namespace framework::lib::httpserver {

// A listening TCP socket. Move-only; closes the socket unless handed to a
// server.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), addr_(std::move(o.addr_)) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound address, "127.0.0.1:40123" or "[::1]:40123".
  const std::string& Addr() const { return addr_; }
  int Port() const;
  bool valid() const { return fd_ >= 0; }
  // Gives up the descriptor to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string addr_;
};

// Listens on "host:port" ("127.0.0.1:0", "[::1]:8080", ":8080" for every
// address); errors in Go's words ("listen tcp 127.0.0.1:80: bind:
// permission denied", "missing port in address").
lang::Result<Listener> Listen(std::string_view address);

// "http: Server closed": what Serve and ListenAndServe give after Shutdown
// or Close.
const lang::error& ErrServerClosed();

// The handler limit when MaxHandlers is 0.
inline constexpr int kDefaultMaxHandlers = 1000;

// The header size limit when MaxHeaderBytes is 0: 1 MB.
inline constexpr int kDefaultMaxHeaderBytes = 1 << 20;

namespace internal {
class serverEngine;
class tlsFront;
}

class Server {
 public:
  // The address ListenAndServe listens on.
  std::string Addr;
  httpserver::Handler Handler;
  // Reading a whole request, body included, from its first byte; 0: none.
  lang::Duration ReadTimeout;
  // Reading a request's header, from its first byte (for a new connection:
  // from accepting it); 0: ReadTimeout, or 60 s when that is 0 too.
  lang::Duration ReadHeaderTimeout;
  // Writing a reply, from the end of its request's header; 0: none.
  lang::Duration WriteTimeout;
  // How long a keep-alive connection may wait for its next request; 0:
  // ReadTimeout, or 75 s when that is 0 too.
  lang::Duration IdleTimeout;
  // The largest request header (request line included); 0: 1 MB.
  int MaxHeaderBytes = 0;
  // Open connections one client address may hold; past it a new one is
  // answered 429 and closed. 0: no limit.
  int MaxConnsPerIP = 0;
  // Handlers running at once (HTTP/1.1 and HTTP/2 alike); a request past
  // them is answered 503 with "Retry-After". 0: kDefaultMaxHandlers.
  int MaxHandlers = 0;
  // When set, every connection is TLS with these settings; a handshake
  // must finish within ReadHeaderTimeout (as defaulted above).
  std::shared_ptr<const httpserver::TLSConfig> TLS;

  Server();
  // Close, then waits for the handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen(Addr), then Serve.
  lang::error ListenAndServe();
  // Serves connections accepted on l until Shutdown or Close; gives
  // ErrServerClosed then, or the error that stopped accepting.
  lang::error Serve(Listener l);
  // Stops accepting, closes idle connections and waits up to `limit` for
  // the requests under way to be answered (each connection is closed after
  // its reply). When the limit passes first, closes what is left, cancels
  // the contexts of the requests still running and gives
  // lang::DeadlineExceeded().
  lang::error Shutdown(lang::Duration limit);
  // Stops accepting, closes every connection and cancels the contexts of
  // the requests still running.
  lang::error Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<internal::serverEngine> engine_;
  std::shared_ptr<internal::tlsFront> front_;
};

}  // namespace framework::lib::httpserver

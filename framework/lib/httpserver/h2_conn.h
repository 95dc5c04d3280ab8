// File: h2_conn.h
// One HTTP/2 connection (RFC 9113) over libnghttp2, apart from its I/O:
// the TLS front feeds it the bytes it reads and writes what it gives back.
// Each stream becomes a Request and a ResponseWriter whose handler runs on
// the front's worker pool; Flush sends DATA frames at once, Shutdown sends
// GOAWAY and lets the open streams finish. Only h2_conn.cpp includes
// nghttp2.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/worker_pool.h"
#include "framework/lib/httpserver/handler.h"

namespace framework::lib::httpserver::internal {

// Streams one connection may have open at once.
inline constexpr unsigned kMaxConcurrentStreams = 1000;

struct h2Env {
  Handler handler;
  lang::WorkerPool* pool = nullptr;  // outlives the connection's handlers
  std::string remoteAddr;
  // Runs a function on the connection's I/O thread.
  std::function<void(std::function<void()>)> post;
  // Called on the I/O thread when output is waiting (TakeOutput).
  std::function<void()> kick;
};

// Every method but the constructor runs on the I/O thread.
class h2Conn {
 public:
  virtual ~h2Conn() = default;
  // Bytes from the peer; false when the connection must end (a protocol
  // error: what TakeOutput gives still goes out first).
  virtual bool Receive(std::string_view data) = 0;
  // The bytes to send now; empty when there are none.
  virtual std::string TakeOutput() = 0;
  // False once the session has nothing more to do (GOAWAY both ways, or
  // shut down with no stream left).
  virtual bool Alive() const = 0;
  // Sends GOAWAY: no new streams; the open ones finish.
  virtual void Shutdown() = 0;
  // The connection is gone: cancels the requests of the open streams.
  virtual void Closed() = 0;
  virtual size_t OpenStreams() const = 0;
};

std::shared_ptr<h2Conn> newH2Conn(h2Env env);

}  // namespace framework::lib::httpserver::internal

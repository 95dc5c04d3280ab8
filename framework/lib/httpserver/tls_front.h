// File: tls_front.h
// The TLS side of a Server: accepts on the listener, runs each handshake
// under a deadline and then relays the connection's plain bytes over a
// socket pair to the HTTP engine, which serves the other end as an ordinary
// connection (a hijacked connection hands out that end, so websockets work
// unchanged over TLS). Only tls_front.cpp includes Asio's SSL stream.
#pragma once

#include <memory>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/httpserver/server_engine.h"
#include "framework/lib/httpserver/tls_config.h"

namespace framework::lib::httpserver::internal {

class tlsFront {
 public:
  virtual ~tlsFront() = default;
  // Accepts on the listening descriptor (taken over) until Stop; gives the
  // error that stopped accepting, or null after Stop.
  virtual lang::error Serve(int fd) = 0;
  // Stops accepting and drops the handshakes still in progress. Relayed
  // connections end when the engine closes its side.
  virtual void Stop() = 0;
  // Sends GOAWAY on every HTTP/2 connection and waits up to `limit` for
  // their streams to finish; false when the limit passed first.
  virtual bool Drain(lang::Duration limit) = 0;
  // Closes every HTTP/2 connection, cancelling its requests.
  virtual void Close() = 0;
};

struct tlsFrontOptions {
  // HTTP/2 streams are served by this handler (HTTP/1.1 by the engine).
  Handler handler;
  // A handshake that has not finished within this is dropped.
  lang::Duration handshakeTimeout;
  // An HTTP/2 connection without streams for this long is shut down.
  lang::Duration idleTimeout;
  // HTTP/2 handlers running at once, over all connections.
  size_t maxHandlers = 1000;
};

std::shared_ptr<tlsFront> newTLSFront(std::shared_ptr<const TLSConfig> cfg, std::shared_ptr<serverEngine> engine,
                                      tlsFrontOptions opts);

}  // namespace framework::lib::httpserver::internal

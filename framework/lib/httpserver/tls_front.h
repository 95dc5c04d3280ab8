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
};

// A handshake that has not finished within `handshakeTimeout` is dropped.
std::shared_ptr<tlsFront> newTLSFront(std::shared_ptr<const TLSConfig> cfg, std::shared_ptr<serverEngine> engine,
                                      lang::Duration handshakeTimeout);

}  // namespace framework::lib::httpserver::internal

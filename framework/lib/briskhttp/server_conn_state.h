// File: server_conn_state.h
// The states a served connection passes through, as reported to the
// server's ConnState callback, and the shared-ownership handle under which
// the server, its workers and hijack threads hold a connection.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"

namespace framework::lib::briskhttp {

// A connection in service. The accept loop makes it; the worker that serves
// it (or the hijack thread that takes it over) keeps it alive.
using ConnPtr = std::shared_ptr<Conn>;

// A signed integer with five named values; any other value is allowed and
// has the empty text.
enum ConnState : int {
  ConnNew = 0,       // accepted by Serve
  ConnActive = 1,    // the first bytes of a request arrived, reading begins
  ConnIdle = 2,      // a response was written, waiting for the next request
  ConnHijacked = 3,  // handed to a hijack handler
  ConnClosed = 4,    // closed (also when refused by a limit)
};

// "new", "active", "idle", "hijacked", "closed"; "" for any other value.
std::string_view String(ConnState s);

// Serves one connection (the server's serveConn, a protocol handler).
using ServeHandler = std::function<lang::error(const ConnPtr&)>;
// Told of every state change of a connection.
using ConnStateFunc = std::function<void(Conn*, ConnState)>;

// "connection has been hijacked": what serveConn gives after handing the
// connection to a hijack handler; the worker then leaves it open.
const lang::error& errHijacked();
// "connection has been parked": serveConn parked a keep-alive connection to
// wait for its next request; the worker leaves it open.
const lang::error& errParked();

}  // namespace framework::lib::briskhttp

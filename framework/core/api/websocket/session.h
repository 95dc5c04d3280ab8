// File: session.h
// The endpoint's handler and one session's life on its connection (the
// only part of the package that speaks the websocket protocol, over Beast).
#pragma once

#include <string>
#include <vector>

#include "framework/lib/httpserver/handler.h"

namespace framework::core::api::websocket::internal {

namespace httpserver = framework::lib::httpserver;

// Answers a faulty handshake (405 for another method than GET, 426 with
// "Sec-WebSocket-Version: 13" for another version, 400 otherwise) and a
// refused origin (403) as plain-text errors, each logged; otherwise takes
// the connection over, registers the session with the hub and runs it on
// this thread until it ends (a failed read, a failed ping, the hub closing
// it, or the request's context ending when the server closes).
void ServeWs(httpserver::ResponseWriter& w, httpserver::Request& r, bool skipHostVerify,
             const std::vector<std::string>& permittedHosts);

}  // namespace framework::core::api::websocket::internal

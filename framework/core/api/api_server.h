// File: api_server.h
// StartAPI: the API server of the framework's operational endpoints. It
// publishes the `api` section (for the writers' HSTS decision), and when
// `api.enabled` wires the API tables behind the API filters (basic
// authentication with `api.security`), the websocket endpoint at
// `api.websocket.base_path`, and serves plain HTTP on `api.network`
// (moving to the next free port with `skip_occupied_port`) behind panic
// recovery, the CORS layer of `api.cors.allowed_origins` and the base-path
// strip. It runs until the process shuts down.
//
//   api::RegisterRoutes();             // the packages' Register…() functions first
//   api::StartAPI();                   // throws lang::Panic when the server cannot start
//
// StartAPI runs once, on the start-up thread; a second call does nothing.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/api/websocket/websocket.h"

namespace framework::core::api {

// Starts the API server as configured; returns once it accepts connections.
// Fails with a lang::Panic carrying the error: no usable address, a
// listener that cannot be opened, no connection accepted within 30 s
// ("failed to listen on: %v"), `api.tls.enabled` (not served yet), and
// `api.security.enabled` without a user name or password.
void StartAPI();

// A websocket command both servers' endpoints offer besides "help" (passed
// to HandleWebSocketCommand when a server starts its endpoint).
void RegisterWebSocketCommandHandler(std::string name, std::string usage, websocket::WebsocketHandlerFunc handler);

namespace internal {
// The address the API server listens on; "" before it started.
std::string APIListenAddress();
// Hands every registered websocket command to the endpoint.
void HandleRegisteredWebSocketCommands();
// Closes the API server and joins its thread (process shutdown).
void CloseAPI();
}  // namespace internal

}  // namespace framework::core::api

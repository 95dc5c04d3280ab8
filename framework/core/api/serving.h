// File: serving.h
// The serving thread both servers run their platform server on.
#pragma once

#include <stop_token>
#include <thread>

#include "framework/lib/httpserver/server.h"

namespace framework::core::api::internal {

namespace httpserver = framework::lib::httpserver;

// Serves the listener on a new thread until the server is shut down or
// closed; asking the thread to stop closes the server, so request_stop and
// join (or dropping the thread) end serving. Any other end of serving is
// logged at error level and raised as a panic, which outside debug mode the
// thread catches and logs: the process goes on without that server.
// `server` must outlive the thread.
std::jthread ServeInBackground(httpserver::Server& server, httpserver::Listener ln);

}  // namespace framework::core::api::internal

// File: web_server.h
// StartWeb and StopWeb: the web server of the UI and the application's
// routes. Each start builds a new router and fallback multiplexer from the
// web tables (routes wrapped by the web filters), with `web.embedding_api`
// the API handlers too (still behind the API filters; a web route at the
// same method and path is the one served), and the websocket endpoint GET
// "/ws" as a web route that requires login. Requests pass, outermost first:
// the interceptor chain, panic recovery, the base-path strip, gzip (from
// 1400 bytes, "Vary: Accept-Encoding" on every reply), the router.
//
//   api::StartWeb(env->GetSystemConfig()->WebAppConfig);   // throws lang::Panic when it cannot start
//   ...
//   api::StopWeb(cfg);    // waits up to 10 s for the requests under way
//
// StartWeb and StopWeb run on the module start and stop threads, never at
// the same time.
#pragma once

#include <string>

namespace framework::core::config {
struct WebAppConfig;
}

namespace framework::core::api {

// Starts the web server; returns once it accepts connections. Fails with a
// lang::Panic carrying the error: no usable address ("invalid network
// config, %v"), a listener that cannot be opened, a gzip level other than
// -1 or 1 to 9 ("invalid compression level requested: %d"), a path the
// router refuses, `web.tls.enabled` (not served yet), or no connection
// accepted within 30 s. A server still running from an earlier start is
// closed first.
void StartWeb(const config::WebAppConfig& cfg);

// Stops accepting and waits up to 10 s for the requests under way; a
// shutdown that takes longer closes what is left and throws lang::Panic
// with the error. Websocket sessions go on until the server is closed (the
// next start, or shutdown). Does nothing before the first start.
void StopWeb(const config::WebAppConfig& cfg);

namespace internal {
// The address the web server listens on; "" before it started.
std::string WebListenAddress();
}  // namespace internal

}  // namespace framework::core::api

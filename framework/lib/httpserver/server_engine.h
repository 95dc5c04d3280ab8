// File: server_engine.h
// The seam between Server (server.cpp, no Boost) and the I/O engine that
// serves its connections (server_conn.cpp, the only file that includes
// Asio and Beast).
#pragma once

#include <memory>
#include <string>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/httpserver/handler.h"

namespace framework::lib::httpserver::internal {

// The settings of one Serve, limits already defaulted.
struct serverOptions {
  Handler handler;
  lang::Duration readTimeout;        // 0: none
  lang::Duration readHeaderTimeout;  // > 0
  lang::Duration writeTimeout;       // 0: none
  lang::Duration idleTimeout;        // > 0
  int maxHeaderBytes = 0;            // > 0
  int maxConnsPerIP = 0;             // 0: none
  int maxHandlers = 0;               // > 0
};

class serverEngine {
 public:
  virtual ~serverEngine() = default;
  // Accepts on the listening descriptor (taken over) until stopped.
  virtual lang::error Serve(int fd) = 0;
  virtual lang::error Shutdown(lang::Duration limit) = 0;
  virtual void Close() = 0;
  // Serves an already connected stream socket (taken over) whose client is
  // `remoteAddr`; `tls` marks its requests as received over TLS.
  virtual void Adopt(int fd, std::string remoteAddr, bool tls) = 0;
};

std::shared_ptr<serverEngine> newServerEngine(serverOptions opts);

}  // namespace framework::lib::httpserver::internal

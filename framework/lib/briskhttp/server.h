// File: server.h
// Server: the library's HTTP/1.1 server. This first form holds only what a
// request context needs from its server: the shutdown signal that request
// contexts report as their cancellation, and the process-wide connection
// identifier counter.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "framework/core/lang/context.h"

namespace framework::lib::briskhttp {

namespace lang = framework::core::lang;

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The shutdown signal of the request contexts: a context that is cancelled
  // when Shutdown closes the server's done queue. A server without one (the
  // placeholder server, or one that is not serving) gives the background
  // context, which is never cancelled.
  lang::Context doneContext() const;

  // Makes the done queue when there is none (Serve does this).
  void openDone();
  // Closes the done queue and forgets it (Shutdown does this).
  void closeDone();

 private:
  mutable std::mutex mu_;
  bool hasDone_ = false;
  lang::Context done_;
  lang::CancelFunc closeDone_;
};

// The process-wide connection identifier: each call gives the next one,
// starting at 1.
uint64_t nextConnID();

// The one placeholder server of contexts made without a server (Init2):
// default settings and no done queue, so such contexts are never cancelled.
Server& placeholderServer();

}  // namespace framework::lib::briskhttp

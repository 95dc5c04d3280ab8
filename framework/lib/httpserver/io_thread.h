// File: io_thread.h
// The thread that runs one of the server's I/O contexts (the plain engine's
// and the TLS front's), as a std::jthread: the context runs until it runs
// out of work (the engine's graceful end: its work guard is dropped) or the
// thread is asked to stop, which stops the context at once. A fault inside
// one connection's handler is logged and the context runs on, so one
// connection cannot end the thread that serves the others.
//
//   io->thread = internal::StartIoThread(io->ioc, "http: I/O thread");
//   ...
//   io->thread.request_stop();  // or drop the guard and let it drain
//   io->thread.join();
//
// Internal to this package: only its .cpp files include it (it brings in
// Asio).
#pragma once

#include <stop_token>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::lib::httpserver::internal {

// `ioc` must outlive the thread; `what` names it in the log and must be a
// string literal.
inline std::jthread StartIoThread(boost::asio::io_context& ioc, const char* what) {
  return std::jthread([&ioc, what](std::stop_token stop) {
    std::stop_callback stopContext(stop, [&ioc] { ioc.stop(); });
    while (!stop.stop_requested()) {
      try {
        ioc.run();
        return;
      } catch (...) {
        LOG_ERRORF("%s: %v", what, framework::core::lang::CurrentPanic().Text());
      }
    }
  });
}

}  // namespace framework::lib::httpserver::internal

/*
 * Runs a server on its own thread and turns a stop request into closing the server.
 */
#include "framework/core/api/serving.h"

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::api::internal {

std::jthread ServeInBackground(httpserver::Server& server, httpserver::Listener ln) {
  return std::jthread([&server, l = std::move(ln)](std::stop_token stop) mutable {
    // Runs Close on the thread that requests the stop, since this one is blocked in Serve.
    std::stop_callback closeServer(stop, [&server] { server.Close(); });
    lang::error err = server.Serve(std::move(l));
    if (!err || err == httpserver::ErrServerClosed()) return;
    lang::RunGuarded(
        [&] {
          LOG_ERROR(err);
          throw lang::Panic(err);
        },
        [](const lang::Panic& p) { LOG_ERROR(p.Text()); });
  });
}

}  // namespace framework::core::api::internal

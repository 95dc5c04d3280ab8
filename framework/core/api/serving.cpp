#include "framework/core/api/serving.h"

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::api::internal {

std::thread ServeInBackground(httpserver::Server& server, httpserver::Listener ln) {
  return std::thread([&server, l = std::move(ln)]() mutable {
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

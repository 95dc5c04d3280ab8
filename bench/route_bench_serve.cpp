// route_bench_serve: the server side of bench/route_bench.sh. One route,
// GET /ok, answered {"ok":true} through the recovery handler, the router
// and the JSON writer on the platform HTTP server. Prints "listening on
// PORT" and serves until SIGTERM or SIGINT.
//
//   route_bench_serve [ADDR]        # default 127.0.0.1:0
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "framework/core/api/layers.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/log.h"
#include "framework/lib/httpserver/server.h"

namespace api = framework::core::api;
namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;
namespace router = framework::core::api::router;
namespace util = framework::core::util;

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  lang::log::SetLevel(lang::log::Level::Warn);

  auto mux = std::make_shared<httpserver::ServeMux>();
  auto r = router::New(mux);
  r->GET("/ok", [](httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
    api::WriteOKJSON(w, util::MapStr{{"ok", true}});
  });
  auto ln = httpserver::Listen(argc > 1 ? argv[1] : "127.0.0.1:0");
  if (!ln) {
    std::cout << ln.error().Error() << std::endl;
    return 1;
  }
  httpserver::Server server;
  server.Handler = api::RecoveryHandler()([r](auto& w, auto& req) { r->ServeHTTP(w, req); });
  const int port = ln->Port();
  std::thread serving([&server, l = std::move(*ln)]() mutable { server.Serve(std::move(l)); });
  std::cout << "listening on " << port << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  if (server.Shutdown(lang::Duration::Seconds(5))) server.Close();
  serving.join();
  return 0;
}

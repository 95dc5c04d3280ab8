#include "framework/core/api/web_server.h"

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "framework/core/api/api_server.h"
#include "framework/core/api/gzip.h"
#include "framework/core/api/interceptor.h"
#include "framework/core/api/layers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/security_headers.h"
#include "framework/core/api/serving.h"
#include "framework/core/api/tls.h"
#include "framework/core/api/websocket/websocket.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/network.h"
#include "framework/lib/httpserver/server.h"

namespace framework::core::api {

namespace {

constexpr std::string_view kWebsocketPath = "/ws";

// What one client may hold of the web server (`web.network`): a request,
// body included, must arrive within `read_timeout` of its first byte (else
// 408), one address may keep `max_connections_per_ip` connections open,
// and `max_handlers` requests are handled at once (past it: 503).
struct WebConnLimits {
  lang::Duration ReadTimeout = lang::Duration::Seconds(60);
  int MaxConnectionsPerIP = 1000;
  int MaxHandlers = httpserver::kDefaultMaxHandlers;
};

DESCRIBE_RECORD(WebConnLimits, NO_BASES, (ReadTimeout, R"(config:"read_timeout")"),
                (MaxConnectionsPerIP, R"(config:"max_connections_per_ip")"), (MaxHandlers, R"(config:"max_handlers")"));

WebConnLimits ReadConnLimits() {
  WebConnLimits limits;
  (void)env::ParseConfig("web.network", &limits);
  return limits;
}

struct WebServer {
  std::mutex mu;
  bool shutdownHook = false;
  std::string address;
  std::unique_ptr<httpserver::Server> server;
  std::jthread serving;
};

WebServer& WebServerState() {
  static auto* s = new WebServer();  // lives until the process ends
  return *s;
}

// Closes a server of an earlier start (its websocket sessions end with it).
void CloseRunning() {
  WebServer& s = WebServerState();
  std::unique_ptr<httpserver::Server> server;
  std::jthread serving;
  {
    std::lock_guard lock(s.mu);
    server = std::move(s.server);
    serving = std::move(s.serving);
  }
  if (serving.joinable()) {
    serving.request_stop();  // closes the server
    serving.join();
  }
}

// The API handlers on the web server, behind the API filters. A web
// registration of the same method and path, or of the same plain path,
// stays the one served; the API's "/ws" gives way to the web endpoint.
void EmbedAPI(router::Router& r, httpserver::ServeMux& mux, bool webWebsocket) {
  std::set<std::pair<std::string, std::string>> webRoutes;
  std::set<std::string, std::less<>> webPaths;
  internal::WithWebTables([&](internal::WebTables& t) {
    for (const auto& [method, routes] : t.routes) {
      for (const auto& [path, entry] : routes) webRoutes.emplace(method.name(), path);
    }
    for (const auto& [path, handler] : t.paths) webPaths.insert(path);
  });
  if (webWebsocket) webRoutes.emplace("GET", kWebsocketPath);
  internal::WithAPITables([&](internal::APITables& t) {
    for (const auto& [method, routes] : t.routes) {
      for (const auto& [path, handle] : routes) {
        if (webRoutes.contains({method, path})) continue;
        LOG_DEBUG("register http handler: ", method, " ", path);
        r.Handle(method, path, internal::WrapWithAPIFilters(t.filters, path, handle));
      }
    }
    for (const auto& [path, handler] : t.paths) {
      if (webPaths.contains(path) || (webWebsocket && path == kWebsocketPath)) continue;
      LOG_DEBUG("register http handler: ", path);
      mux.Handle(path, internal::WrapWithAPIFilters(t.filters, path, handler));
    }
  });
}

// "/ws" as a web route that requires login, behind the web filters.
void RegisterWebsocketRoute(router::Router& r, const config::WebsocketConfig& cfg) {
  httpserver::Handler ws = websocket::InitWebSocket(cfg);
  internal::HandleRegisteredWebSocketCommands();
  HandlerOptions options;
  options.RequireLogin = true;
  router::Handle h = [ws](httpserver::ResponseWriter& w, httpserver::Request& req, const router::Params&) {
    ws(w, req);
  };
  internal::WithWebTables([&](internal::WebTables& t) {
    const auto sorted = internal::SortedUIFilters(t.filters);
    LOG_DEBUG("register http handler: GET ", kWebsocketPath);
    r.Handle("GET", kWebsocketPath, internal::WrapWithUIFilters(sorted, "GET", kWebsocketPath, &options, h));
  });
}

}  // namespace

void StartWeb(const config::WebAppConfig& cfg) {
  CloseRunning();
  auto mux = std::make_shared<httpserver::ServeMux>();
  std::shared_ptr<router::Router> r = router::New(mux);
  internal::RegisterWebTables(*r, *mux);
  if (cfg.EmbeddingAPI) EmbedAPI(*r, *mux, cfg.WebsocketConfig.Enabled);
  if (cfg.WebsocketConfig.Enabled) RegisterWebsocketRoute(*r, cfg.WebsocketConfig);

  std::string address = cfg.NetworkConfig.GetBindingAddr();
  if (cfg.NetworkConfig.SkipOccupiedPort) address = util::AutoGetAddress(address);

  httpserver::Handler chain = [r](httpserver::ResponseWriter& w, httpserver::Request& req) { r->ServeHTTP(w, req); };
  if (cfg.Gzip.Enabled) {
    auto gzip = GzipHandler(cfg.Gzip.Level);
    if (!gzip) throw lang::Panic(gzip.error());
    LOG_DEBUG("gzip enabled");
    chain = (*gzip)(std::move(chain));
  }
  chain = StripPrefix(cfg.BasePath, std::move(chain));
  chain = RecoveryHandler()(std::move(chain));
  chain = WebInterceptors().Handler(std::move(chain));
  chain = WithSecurityHeaders(std::move(chain), {.PagePolicy = true, .TLS = cfg.TLSConfig.TLSEnabled});

  std::shared_ptr<httpserver::TLSConfig> tls;
  if (cfg.TLSConfig.TLSEnabled) {
    LOG_DEBUG("tls enabled");
    config::TLSConfig block = cfg.TLSConfig;
    lang::Result<std::shared_ptr<httpserver::TLSConfig>> built = GetServerTLSConfig(block);
    if (!built) throw lang::Panic(built.error());
    tls = std::move(*built);
  }
  // Listening here, not on the serving thread: a taken address fails the
  // start instead of passing for a server another process answers for.
  lang::Result<httpserver::Listener> ln = httpserver::Listen(address);
  if (!ln) throw lang::Panic(ln.error());
  if (address.ends_with(":0")) address = address.substr(0, address.size() - 1) + std::to_string(ln->Port());

  auto server = std::make_unique<httpserver::Server>();
  server->Handler = std::move(chain);
  const WebConnLimits limits = ReadConnLimits();
  server->ReadTimeout = limits.ReadTimeout;
  server->MaxConnsPerIP = limits.MaxConnectionsPerIP;
  server->MaxHandlers = limits.MaxHandlers;
  server->TLS = std::move(tls);
  httpserver::Server* srv = server.get();
  WebServer& s = WebServerState();
  {
    std::lock_guard lock(s.mu);
    s.server = std::move(server);
    s.address = address;
    s.serving = internal::ServeInBackground(*srv, std::move(*ln));
    if (!s.shutdownHook) {
      s.shutdownHook = true;
      global::RegisterShutdownCallback(CloseRunning);
    }
  }
  if (lang::error err = util::WaitServerUp(address, lang::Duration::Seconds(30))) throw lang::Panic(err);
  LOG_INFO(std::string("web server listen at: ") + (cfg.TLSConfig.TLSEnabled ? "https://" : "http://") + address);
}

void StopWeb(const config::WebAppConfig&) {
  WebServer& s = WebServerState();
  httpserver::Server* server = nullptr;
  std::jthread serving;
  {
    std::lock_guard lock(s.mu);
    server = s.server.get();
    serving = std::move(s.serving);
  }
  if (server == nullptr) return;
  lang::error err = server->Shutdown(lang::Duration::Seconds(10));
  // Serving ended with the shutdown; connections still open past its limit
  // stay until the server is closed.
  if (serving.joinable()) serving.join();
  if (err) throw lang::Panic(err);
  LOG_DEBUG("stopping web server");
}

namespace internal {

std::string WebListenAddress() {
  WebServer& s = WebServerState();
  std::lock_guard lock(s.mu);
  return s.address;
}

}  // namespace internal

}  // namespace framework::core::api

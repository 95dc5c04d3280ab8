/*
 * Runs the API server from start to shutdown around one process-wide state object. Start-up
 * publishes the configuration, registers the basic-auth filter, mounts the filtered handlers,
 * opens the listener and hands it to a background thread, then waits until the address answers.
 * That order matters: filters and the websocket endpoint have to be in the tables before these are
 * wired. Requests pass through security headers, panic recovery, CORS and the prefix strip before
 * they reach the router. Closing takes the thread and the server out of the state, joins the
 * thread and then destroys the server.
 */
#include "framework/core/api/api_server.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/core/api/api_config.h"
#include "framework/core/api/cors.h"
#include "framework/core/api/layers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/security_headers.h"
#include "framework/core/api/serving.h"
#include "framework/core/api/tls.h"
#include "framework/core/config/system_config.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/logging/logger/setup.h"
#include "framework/core/util/network.h"
#include "framework/core/util/strings.h"
#include "framework/lib/httpserver/server.h"

namespace framework::core::api {

namespace {

namespace logger = framework::core::logging::logger;

struct WebSocketCommand {
  std::string usage;
  websocket::WebsocketHandlerFunc handler;
};

// Every access to the other fields is made with mu held. StartAPI and CloseAPI hold it only for
// short sections, never while waiting for the server to come up or for its thread to end.
struct APIServer {
  std::mutex mu;
  bool started = false;
  bool filterRegistered = false;
  // Empty until StartAPI has a listener; CloseAPI leaves the last value in place.
  std::string address;
  std::unique_ptr<httpserver::Server> server;
  std::jthread serving;
  std::map<std::string, WebSocketCommand> commands;
};

APIServer& APIServerState() {
  static auto* s = new APIServer();  // the server lives until the process ends
  return *s;
}

// `api.security` as an API filter, once (also when the API server itself
// is off: the web server may embed the API handlers).
void RegisterSecurityFilter(const config::APISecurityConfig& security) {
  if (!security.Enabled) return;
  const std::string password = security.Password.Get();
  if (security.Username.empty() || password.empty()) {
    // Checked before the duplicate test below, so incomplete credentials throw on every call, even
    // when the API server itself is disabled.
    throw lang::Panic(lang::NewError("api.security is enabled without a username and a password"));
  }
  APIServer& s = APIServerState();
  std::lock_guard lock(s.mu);
  // The first registration wins: a later call with another username or password changes nothing.
  if (s.filterRegistered) return;
  s.filterRegistered = true;
  RegisterAPIFilter(std::make_shared<BasicAuthFilter>(security.Username, password));
}

void WireAPITables() {
  internal::WithAPITables([](internal::APITables& t) {
    auto& directory = internal::APIDirectory();
    for (const auto& [path, handler] : t.paths) {
      // The wrapper is built from the filter table as it stands now, so the security filter has to
      // be registered before wiring.
      httpserver::HandlerFunc wrapped = internal::WrapWithAPIFilters(t.filters, path, handler);
      directory[path + "*"] = util::KV{"*", path};
      LOG_DEBUGF("register custom http handler: %v", path);
      internal::APIMux()->Handle(path, std::move(wrapped));
    }
    for (const auto& [method, routes] : t.routes) {
      for (const auto& [path, handle] : routes) {
        router::Handle wrapped = internal::WrapWithAPIFilters(t.filters, path, handle);
        // The method is part of the key so that several methods on one path stay apart: "/stats"
        // gives "/statsGET" and "/statsPOST".
        directory[path + method] = util::KV{method, path};
        LOG_DEBUGF("register http handler: %v %v, total apis: %v", method, path, directory.size());
        internal::APIRouter()->Handle(method, path, std::move(wrapped));
      }
    }
  });
}

// The port of a listener bound to port 0 in place of the 0.
std::string WithPort(const std::string& address, int port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.substr(colon + 1) != "0") return address;
  return address.substr(0, colon + 1) + std::to_string(port);
}

}  // namespace

void RegisterWebSocketCommandHandler(std::string name, std::string usage, websocket::WebsocketHandlerFunc handler) {
  APIServer& s = APIServerState();
  std::lock_guard lock(s.mu);
  // Registering a name again replaces its usage and handler. Commands added after the endpoint
  // took its copy are not passed on by that earlier hand-over.
  s.commands.insert_or_assign(std::move(name), WebSocketCommand{std::move(usage), std::move(handler)});
}

void StartAPI() {
  std::shared_ptr<config::SystemConfig> system = global::Env()->GetSystemConfig();
  // Without a system configuration the defaults of APIConfig apply.
  const config::APIConfig cfg = system ? system->APIConfig : config::APIConfig();
  PublishAPIConfig(cfg);
  RegisterSecurityFilter(cfg.Security);
  if (!cfg.Enabled) return;
  APIServer& s = APIServerState();
  {
    std::lock_guard lock(s.mu);
    // Test and set share one lock, so of two concurrent callers only one goes on. The loser has
    // already published its section again by then.
    if (s.started) return;
    s.started = true;
  }

  // Has to come before WireAPITables, which walks the tables a single time.
  if (cfg.WebsocketConfig.Enabled) {
    HandleAPIFunc(cfg.WebsocketConfig.BasePath, websocket::InitWebSocket(cfg.WebsocketConfig));
    internal::HandleRegisteredWebSocketCommands();
    logger::RegisterWebsocketHandler(
        [](const std::string& message, logger::Level, const lang::log::Record&) { websocket::BroadcastMessage(message); });
  }

  httpserver::Handler cors = CORSHandler(
      CORSOptions{cfg.CrossDomain.AllowedOrigins, {"HEAD", "GET", "POST", "DELETE", "PUT", "OPTIONS"}},
      StripPrefix(cfg.BasePath, [r = internal::APIRouter()](httpserver::ResponseWriter& w, httpserver::Request& req) {
        r->ServeHTTP(w, req);
      }));

  WireAPITables();

  std::string address = cfg.NetworkConfig.GetBindingAddr();
  if (cfg.NetworkConfig.SkipOccupiedPort) address = util::AutoGetAddress(address);
  if (address.find("0.0.0.0") != std::string::npos) {
    std::vector<std::string> ips = util::GetLocalIPs();
    if (!ips.empty()) LOG_INFOF("local ips: %v", util::JoinArray(ips, ", "));
  }
  if (!cfg.Security.Enabled && !util::IsLoopbackAddress(address)) {
    LOG_WARNF("api server listens on %v without api.security enabled: every API route is open to whoever reaches it",
              address);
  }
  lang::Result<httpserver::Listener> ln = httpserver::Listen(address);
  if (!ln) throw lang::Panic(ln.error());
  // With port 0 the real port is known only once the listener is open; the probe, the log line and
  // APIListenAddress all need it.
  address = WithPort(address, ln->Port());

  auto server = std::make_unique<httpserver::Server>();
  // The headers layer is outermost, so responses written by the recovery layer pass through it
  // too.
  server->Handler = WithSecurityHeaders(RecoveryHandler()(std::move(cors)), {.TLS = cfg.TLSConfig.TLSEnabled});
  if (cfg.TLSConfig.TLSEnabled) {
    LOG_TRACE("using tls connection");
    config::TLSConfig block = cfg.TLSConfig;
    lang::Result<std::shared_ptr<httpserver::TLSConfig>> tls = GetServerTLSConfig(block);
    if (!tls) throw lang::Panic(tls.error());
    server->TLS = *tls;
    server->ReadTimeout = lang::Duration::Seconds(5);
    server->ReadHeaderTimeout = lang::Duration::Seconds(10);
    server->WriteTimeout = lang::Duration::Seconds(10);
    server->IdleTimeout = lang::Duration::Seconds(10);
  } else {
    LOG_TRACE("starting insecure API server");
  }
  // Taken before the move below empties the unique_ptr; the server object itself stays where it
  // is.
  httpserver::Server* srv = server.get();
  {
    std::lock_guard lock(s.mu);
    s.server = std::move(server);
    s.address = address;
    s.serving = internal::ServeInBackground(*srv, std::move(*ln));
  }

  // Runs without the lock, so APIListenAddress does not block during a wait of up to 30 seconds.
  if (lang::error err = util::WaitServerUp(address, lang::Duration::Seconds(30))) {
    throw lang::Panic(errors::Wrap(err, lang::Sprintf("failed to listen on: %v", address)));
  }
  LOG_INFO(std::string("api server listen at: ") + (cfg.TLSConfig.TLSEnabled ? "https://" : "http://") + address);
  global::RegisterShutdownCallback([] { internal::CloseAPI(); });
}

namespace internal {

std::string APIListenAddress() {
  APIServer& s = APIServerState();
  std::lock_guard lock(s.mu);
  return s.address;
}

void HandleRegisteredWebSocketCommands() {
  std::map<std::string, WebSocketCommand> commands;
  {
    APIServer& s = APIServerState();
    std::lock_guard lock(s.mu);
    // Copied so that the endpoint is called without mu held; the mutex is not recursive, and code
    // that came back to this state would deadlock.
    commands = s.commands;
  }
  for (const auto& [name, c] : commands) websocket::HandleWebSocketCommand(name, c.usage, c.handler);
}

void CloseAPI() {
  APIServer& s = APIServerState();
  std::jthread serving;
  std::unique_ptr<httpserver::Server> server;
  {
    std::lock_guard lock(s.mu);
    // Moving both out under the lock leaves empty handles, so a second call finds nothing to stop.
    // The join then happens unlocked, and a handler asking for the listen address can still
    // finish.
    serving = std::move(s.serving);
    server = std::move(s.server);
  }
  if (serving.joinable()) {
    serving.request_stop();  // closes the server
    // The thread works on the server object, so it must end before the reset below destroys that
    // object.
    serving.join();
  }
  server.reset();  // waits for the handlers still running (cancelled by Close)
}

}  // namespace internal

}  // namespace framework::core::api

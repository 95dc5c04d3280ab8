/*
 * Runs the real web server on loopback ports and talks to it over raw connections, so routing,
 * prefix stripping and the websocket endpoint are checked end to end. Routes go into tables that
 * outlive a single server, which is how a restart picks up what was registered in between. Starts
 * that must fail are recognised by the lang::Panic they throw.
 */
#include "framework/core/api/web_server.h"

#include <gtest/gtest.h>

#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/lib/httpserver/test_support.h"

namespace framework::core::api {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::Get;
using httpserver::testing::RawConn;

router::Handle Text(std::string text) {
  return [text](ResponseWriter& w, Request&, const router::Params&) { Write(w, text); };
}

// Opens a fresh connection for each request. `extra` takes whole header lines, each ending in
// CRLF.
httpserver::testing::RawResponse Fetch(int port, std::string_view path, std::string_view extra = {}) {
  RawConn c(port);
  c.Send(Get(path, extra));
  return c.ReadResponse();
}

TEST(WebServer, EachStartServesTheTablesAsTheyAreThen) {
  const int port = util::testing::FreePort();
  config::WebAppConfig cfg;
  cfg.NetworkConfig.Binding = "127.0.0.1:" + std::to_string(port);
  cfg.BasePath = "/base";
  cfg.WebsocketConfig.BasePath = "/elsewhere";  // the endpoint stays at "/ws"
  HandleUIMethod(GET, "/_t/first", Text("first"));
  StartWeb(cfg);
  EXPECT_EQ(internal::WebListenAddress(), cfg.NetworkConfig.Binding);
  // The base path is optional on requests: it is stripped when present, and a path without it
  // still reaches the route.
  for (const char* path : {"/_t/first", "/base/_t/first"}) EXPECT_EQ(Fetch(port, path).body, "first") << path;
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  // A handshake without a key reaches the endpoint (400), not the 404 of an unknown path.
  EXPECT_EQ(Fetch(port, "/ws", upgrade).status, 400);
  EXPECT_EQ(Fetch(port, "/elsewhere", upgrade).status, 404);

  HandleUIMethod(GET, "/_t/second", Text("second"));
  // The running server's router was built during StartWeb, so a route registered later stays
  // unknown until the next start.
  EXPECT_EQ(Fetch(port, "/_t/second").status, 404);
  StopWeb(cfg);
  StartWeb(cfg);
  EXPECT_EQ(Fetch(port, "/_t/second").body, "second");
  StopWeb(cfg);
}

TEST(WebServer, ATakenAddressFailsTheStart) {
  // Port 0 lets the system pick a free port, and `held` keeps listening on it until the test ends.
  auto held = httpserver::Listen("127.0.0.1:0");
  ASSERT_TRUE(held.has_value());
  config::WebAppConfig cfg;
  cfg.NetworkConfig.Binding = held->Addr();
  try {
    StartWeb(cfg);
    FAIL() << "started on a taken address";
  } catch (const lang::Panic& p) {
    EXPECT_NE(p.Text().find("address already in use"), std::string::npos) << p.Text();
  }
}

TEST(WebServer, InvalidSettingsFailTheStart) {
  config::WebAppConfig noAddress;
  EXPECT_THROW(StartWeb(noAddress), lang::Panic);
  config::WebAppConfig badLevel;
  badLevel.NetworkConfig.Binding = "127.0.0.1:" + std::to_string(util::testing::FreePort());
  // Only the level is set, so this case relies on gzip being enabled by default; StartWeb looks at
  // the level only then.
  badLevel.Gzip.Level = 0;
  try {
    StartWeb(badLevel);
    FAIL() << "started with gzip level 0";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "invalid compression level requested: 0");
  }
}

}  // namespace
}  // namespace framework::core::api

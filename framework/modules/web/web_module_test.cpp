/*
 * Runs the web module against a real socket, first switched off and then on.
 */
#include "framework/modules/web/web_module.h"

#include <gtest/gtest.h>

#include "framework/core/api/web_server.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/lib/httpserver/test_support.h"

namespace framework::modules::web {
namespace {

namespace api = framework::core::api;
namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace httpserver = framework::lib::httpserver;

TEST(WebModule, RunsTheWebServerOnlyWhenEnabled) {
  auto cfg = std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig());
  const int port = framework::core::util::testing::FreePort();
  cfg->WebAppConfig.NetworkConfig.Binding = "127.0.0.1:" + std::to_string(port);
  // The object is installed once and its flag flipped in place below; the module sees the change
  // because it reads the same object through the shared pointer.
  global::Env()->SetSystemConfig(cfg);

  WebModule m;
  cfg->WebAppConfig.Enabled = false;
  m.Setup();
  EXPECT_EQ(m.Start(), nullptr);
  // An empty address shows that nothing listens; the null error from Start would not prove that.
  EXPECT_EQ(api::internal::WebListenAddress(), "");
  EXPECT_EQ(m.Stop(), nullptr);

  cfg->WebAppConfig.Enabled = true;
  m.Setup();
  EXPECT_EQ(m.Start(), nullptr);
  EXPECT_EQ(api::internal::WebListenAddress(), cfg->WebAppConfig.NetworkConfig.Binding);
  httpserver::testing::RawConn c(port);
  c.Send(httpserver::testing::Get("/nowhere"));
  // Even a 404 for a path without a route proves that the server accepted the connection and
  // answered.
  EXPECT_EQ(c.ReadResponse().status, 404);
  EXPECT_EQ(m.Stop(), nullptr);
}

}  // namespace
}  // namespace framework::modules::web

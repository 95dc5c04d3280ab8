/*
 * Ties the web server and the websocket log feed to the module life cycle. Setup, Start and Stop
 * each ask the system configuration afresh whether the web server is on, and do nothing but report
 * success when it is off.
 */
#include "framework/modules/web/web_module.h"

#include "framework/core/api/web_server.h"
#include "framework/core/api/websocket/websocket.h"
#include "framework/core/config/system_config.h"
#include "framework/core/global/global.h"
#include "framework/core/logging/logger/setup.h"

namespace framework::modules::web {

namespace {

namespace api = framework::core::api;
namespace config = framework::core::config;
namespace global = framework::core::global;

// The `web` section when the web server is on; null otherwise.
std::shared_ptr<config::SystemConfig> EnabledConfig() {
  // A missing system configuration counts as switched off. The shared pointer keeps the
  // configuration alive while the caller uses its web section.
  std::shared_ptr<config::SystemConfig> cfg = global::Env()->GetSystemConfig();
  return cfg && cfg->WebAppConfig.Enabled ? cfg : nullptr;
}

}  // namespace

void WebModule::Setup() {
  if (EnabledConfig()) logger::RegisterWebsocketHandler(LoggerReceiver);
}

lang::error WebModule::Start() {
  if (auto cfg = EnabledConfig()) api::StartWeb(cfg->WebAppConfig);
  return nullptr;
}

lang::error WebModule::Stop() {
  if (auto cfg = EnabledConfig()) api::StopWeb(cfg->WebAppConfig);
  return nullptr;
}

void LoggerReceiver(const std::string& message, logger::Level, const lang::log::Record&) {
  api::websocket::BroadcastMessage(message);
}

void Register() { module::RegisterSystemModule(std::make_shared<WebModule>()); }

}  // namespace framework::modules::web

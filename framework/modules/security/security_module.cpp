/*
 * Turns the `web.security` configuration into registrations. Register installs the standing parts
 * and the system module; Setup later reads the section and passes it to SetupWith, which switches
 * on the configured parts. SetupWith is separate so that it can run over a section built in
 * memory, and SecuritySetting computes its value without registering anything.
 */
#include "framework/modules/security/security_module.h"

#include "framework/core/api/app_settings.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/mapstr.h"
#include "framework/modules/security/account_routes.h"
#include "framework/modules/security/api_token.h"
#include "framework/modules/security/native.h"
#include "framework/modules/security/oauth_routes.h"
#include "framework/modules/security/static_backend.h"

namespace framework::modules::security {

namespace {
namespace api = framework::core::api;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace module = framework::core::module;
}  // namespace

void SecurityModule::Setup() {
  config::WebSecurityConfig cfg;
  // A read error does not end set-up unless the system configuration asks for a panic: it is
  // logged, and SetupWith runs with cfg as the read left it.
  lang::Result<bool> found = env::ParseConfig("web.security", &cfg);
  if (!found) {
    auto system = global::Env()->GetSystemConfig();
    if (system && system->Configs.PanicOnConfigError) throw lang::Panic(found.error());
    LOG_ERROR(found.error());
  }
  SetupWith(cfg);
}

void SecurityModule::SetupWith(const config::WebSecurityConfig& cfg) {
  const config::AccessTokenConfig& tokens = cfg.Authentication.AccessToken;
  // Comes before the Enabled check, so the token settings are handed on even when the rest of web
  // security is switched off.
  RegisterAccessTokens(tokens.Enabled, tokens.Native);
  if (!cfg.Enabled) return;
  if (cfg.Authentication.Native.Enabled) InitNativeRealm(cfg.Managed);
  if (cfg.Authorization.Static.Enabled) StaticBackend()->Init(cfg.Authorization.Static);
  api::RegisterAppSetting("security", SecuritySetting(cfg));
}

lang::Value SecuritySetting(const config::WebSecurityConfig& cfg) {
  const std::string product = global::Env()->GetAppLowercaseName();
  util::MapStr oauth;
  for (const auto& [id, entry] : cfg.Authentication.OAuth) {
    // Disabled providers are left out, so the web UI gets no login link for them. An entry "gh"
    // with provider "github" gets a url starting "/sso/login/github/gh/?product=".
    if (!entry.Enabled) continue;
    oauth[id] = util::MapStr{{"name", entry.Name},
                             {"description", entry.Description},
                             {"icon", entry.Icon},
                             {"type", entry.Provider},
                             {"url", lang::Sprintf("/sso/login/%v/%v/?product=%v", entry.Provider, id, product)}};
  }
  return lang::Value(util::MapStr{
      {"managed", cfg.Managed},
      {"auth", util::MapStr{{"native", cfg.Authentication.Native.Enabled}, {"oauth", oauth}}}});
}

void Register() {
  RegisterAccessTokenBackend();
  RegisterAccountRoutes();
  RegisterOAuth();
  module::RegisterSystemModule(std::make_shared<SecurityModule>());
}

void RegisterPlugin() { module::RegisterUserPlugin(std::make_shared<SecurityModule>()); }

}  // namespace framework::modules::security

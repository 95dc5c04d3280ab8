// File: security_module.h
// The module "security": reads `web.security` at set-up and switches on
// what it asks for: the native realm, the static roles, API tokens, and the
// application setting "security" that tells the web UI its login options.
// It is registered twice, as a system module and as a user plugin, so its
// Setup runs once in each phase; every step of it is safe to repeat.
//
//   modules::security::Register();         // the entry point: system module
//   modules::security::RegisterPlugin();   // the same module as a user plugin
#pragma once

#include <string>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/value.h"
#include "framework/core/module/module.h"

namespace framework::modules::security {

namespace config = framework::core::config;
namespace lang = framework::core::lang;

class SecurityModule final : public framework::core::module::Module {
 public:
  std::string Name() const override { return "security"; }
  // An unreadable section throws lang::Panic only with
  // `configs.panic_on_config_error`.
  void Setup() override;
  lang::error Start() override { return nullptr; }
  lang::error Stop() override { return nullptr; }

  // The steps of Setup over an already read section.
  static void SetupWith(const config::WebSecurityConfig& cfg);
};

// The value of the application setting "security".
lang::Value SecuritySetting(const config::WebSecurityConfig& cfg);

// Registers the module as a system module, with the package's standing
// pieces: the backend "access_token", the token owner filter, the
// account routes and single sign-on.
void Register();
// Registers the module as a user plugin.
void RegisterPlugin();

}  // namespace framework::modules::security

// File: app_config.h
// The server's settings store: the tree core::Config made of the section
// "ruvo" of the main configuration file, overlaid by the settings saved in
// the key-value bucket "default_setting_bucket" (one JSON document per part),
// handed to every reader as one immutable tree.
//
//   std::shared_ptr<const core::Config> cfg = AppConfig();
//   if (cfg->ServerInfo) use(cfg->ServerInfo->Endpoint);
//   core::Config next = *cfg;                     // change a copy ...
//   next.ServerInfo->Name = "x";
//   SetAppConfig(next);                           // ... and save it
//
// The stored settings win over the file except for the store settings and
// icon encoding, and, with `web.security.managed`, the server's identity and
// login page, which always follow the file. The login-page rule is applied
// when a tree is built: a login page that is empty, starts with "/" or does
// not start with the endpoint becomes endpoint + "/#/login".
//
// AppConfig takes only a brief pointer lock and may run on any thread while SetAppConfig
// rebuilds the tree: readers see the previous tree or the new one as a
// whole. SetAppConfig calls are serialised.
#pragma once

#include <memory>
#include <string_view>

#include "core/settings.h"
#include "framework/core/lang/error.h"

namespace modules::common {

namespace lang = framework::core::lang;

inline constexpr std::string_view kDefaultSettingBucket = "default_setting_bucket";
inline constexpr std::string_view kDefaultServerConfigKey = "default_server_config";
inline constexpr std::string_view kDefaultAppSettingsKey = "default_app_settings";
inline constexpr std::string_view kDefaultSearchSettingsKey = "default_search_settings";
inline constexpr std::string_view kDefaultModelKey = "default_model";
inline constexpr std::string_view kDefaultDocumentProcessingKey = "default_document_processing";

// The tree of the file alone: a server part holding the application's version
// and the current time, overlaid by the section "ruvo" when there is one.
// "invalid config" when the section exists but does not fit.
lang::Result<core::Config> AppConfigFromFile();

// The current tree, built on first use. Never null; throws lang::Panic
// "invalid ruvo config" only when no tree can be built.
std::shared_ptr<const core::Config> AppConfig();

// Saves the five parts of `config` (an absent part as JSON null) and rebuilds
// the tree from the file and the stored settings. A store error throws
// lang::Panic with it: the parts written before stay, the tree is not
// rebuilt.
void SetAppConfig(const core::Config& config);

// The login page of `server` by the rule above.
std::string LoginPageURL(const core::ServerInfo& server);

namespace internal {
// Drops the built tree, so the next AppConfig builds it again (tests).
void ResetAppConfigForTest();
}  // namespace internal

}  // namespace modules::common

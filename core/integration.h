// File: integration.h
// Integration: one embedded search box, widget, page or API client of the
// server, with the modules it offers, its CORS origins and guest access;
// and the login method that lets a request act as an integration's guest
// through the header "APP-INTEGRATION-ID".
//
//   RegisterIntegrationLogin();                     // once, at start-up
//   auto found = InternalGetIntegration(id);        // bypasses permission hooks
//
// Plain values owned by their holder; the login method keeps no state.
#pragma once

#include <string>
#include <vector>

#include "core/document.h"
#include "framework/core/lang/error.h"
#include "framework/core/security/login_methods.h"

namespace core {

namespace security = framework::core::security;

inline constexpr std::string_view kIntegrationHeader = "APP-INTEGRATION-ID";
// The built-in role of embedded widgets and integration guests.
inline constexpr std::string_view kWidgetRole = "widget";

struct SearchModuleConfig {
  bool Enabled = false;
  std::vector<std::string> Datasource;
  std::string Placeholder;
};
DECLARE_RECORD(SearchModuleConfig);

struct ChatStartPageLogo {
  std::string Light;
  std::string Dark;
};
DECLARE_RECORD(ChatStartPageLogo);

struct ChatStartPageConfig {
  bool Enabled = false;
  ChatStartPageLogo Logo;
  std::string Introduction;
  std::vector<std::string> DisplayAssistants;
};
DECLARE_RECORD(ChatStartPageConfig);

struct AIChatModuleConfig {
  bool Enabled = false;
  std::string Placeholder;
  std::vector<std::string> Assistants;
  ChatStartPageConfig StartPageConfig;
};
DECLARE_RECORD(AIChatModuleConfig);

struct ModuleConfig {
  SearchModuleConfig Search;
  AIChatModuleConfig AIChat;
  std::vector<std::string> Features;
};
DECLARE_RECORD(ModuleConfig);

struct AccessControlConfig {
  bool Authentication = false;
  bool ChatHistory = false;
};
DECLARE_RECORD(AccessControlConfig);

struct AppearanceConfig {
  std::string Theme;
  std::string Language;
};
DECLARE_RECORD(AppearanceConfig);

struct CorsConfig {
  bool Enabled = false;
  std::vector<std::string> AllowedOrigins;
};
DECLARE_RECORD(CorsConfig);

struct GuestAccessConfig {
  bool Enabled = false;
  std::string RunAs;  // the user identifier guests act as
};
DECLARE_RECORD(GuestAccessConfig);

struct Integration : CombinedFullText {
  std::string Type;
  lang::Value Options;
  std::string Hotkey;
  std::string Name;
  ModuleConfig EnabledModule;
  std::string DeepThinkAssistant;
  std::string DeepResearchAssistant;
  AccessControlConfig AccessControl;
  AppearanceConfig Appearance;
  CorsConfig Cors;
  GuestAccessConfig Guest;
  std::string Description;
  bool Enabled = false;
};
DECLARE_RECORD(Integration);

// The stored integration, read with direct read access and permission
// scope 2 (no permission or tenant hooks filter it); the ORM's error
// unchanged, or "integration not found".
lang::Result<Integration> InternalGetIntegration(const std::string& id);

// Whether the integration's guests may act as its `guest.run_as`: that user
// still exists and either made the integration or was given it by an
// administrator who made it (always in the managed mode, whose users this
// node cannot look up).
bool GuestMayActAsRunAs(const Integration& integration);

// Every assistant the integration offers: its chat module's list, the
// start page's, and its deep-think and deep-research assistants, each once.
std::vector<std::string> IntegrationAssistants(const Integration& integration);

// The login method "app_integration_id": a guest of the integration named
// by the header, acting as its `guest.run_as` with the role "widget" and
// only the keys granted to that role. "api integration not found" without
// the header; "invalid claims" when the integration is missing, disabled,
// or its guest access is off or has no run_as, or GuestMayActAsRunAs fails.
security::AuthFilterResult ValidateLoginByIntegrationHeader(framework::lib::httpserver::ResponseWriter& w,
                                                            const framework::lib::httpserver::Request& r);
// The integration a guest request acts for (the "integration" claim the
// login method above sets); empty for every other caller and for a context
// without a user.
std::string GuestIntegrationOf(const lang::Context& ctx);

// Registers it under "app_integration_id" with priority 50.
void RegisterIntegrationLogin();

}  // namespace core

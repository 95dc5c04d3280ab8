/*
 * Keeps two process-wide registries, profile providers and login callbacks, and turns a provider
 * type and id into the settings of one login. Lookups return shared pointers or copied lists, so
 * callers go on working after the lock is released. MustGetAuthConfig starts at the provider
 * registry, so a type must be registered before its logins can be resolved, even when the settings
 * come from the system configuration. Its failures leave as lang::Panic, while GetOAuthProvider
 * reports them as a result.
 */
#include "framework/modules/security/oauth.h"

#include <map>
#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::modules::security {

DESCRIBE_RECORD(UserExternalProfile, BASES(orm::ORMObjectBase),
  (AuthProvider, R"(json:"provider,omitempty")"),
  (Login,        R"(json:"login,omitempty")"),
  (Name,         R"(json:"name,omitempty")"),
  (Email,        R"(json:"email,omitempty")"),
  (Avatar,       R"(json:"avatar,omitempty")"),
  (Payload,      R"(json:"payload")"));

namespace {

namespace errors = framework::core::errors;
namespace global = framework::core::global;

struct Registries {
  std::mutex mu;
  std::map<std::string, OAuthProviderRef, std::less<>> providers;
  std::map<std::string, std::vector<OAuthCallback>, std::less<>> callbacks;
};

Registries& registries() {
  // Allocated once on first use and never deleted, so code that runs during static initialisation
  // or process exit still finds live registries.
  static auto* r = new Registries;
  return *r;
}

}  // namespace

void RegisterOAuthProvider(const std::string& name, OAuthProviderRef provider) {
  Registries& r = registries();
  std::lock_guard lock(r.mu);
  r.providers[name] = std::move(provider);
}

lang::Result<OAuthProviderRef> GetOAuthProvider(const std::string& name) {
  Registries& r = registries();
  std::lock_guard lock(r.mu);
  auto it = r.providers.find(name);
  // A name stored with a null provider fails like an unknown one, so a successful result can be
  // dereferenced.
  if (it == r.providers.end() || !it->second) return lang::Fail(errors::Errorf("invalid provider: %v", name));
  return it->second;
}

OAuthProviderRef MustGetOAuthProvider(const std::string& name) {
  lang::Result<OAuthProviderRef> provider = GetOAuthProvider(name);
  if (!provider) throw lang::Panic(provider.error());
  return *provider;
}

void RegisterOAuthCallback(const std::string& name, OAuthCallbackMatchFunc match, OAuthCallbackFunc callback) {
  // Calling an empty std::function throws, so the default is put in here and whoever runs the
  // chain needs no test of its own.
  if (!match) match = [](std::string_view) { return true; };
  Registries& r = registries();
  std::lock_guard lock(r.mu);
  r.callbacks[name].push_back(OAuthCallback{std::move(match), std::move(callback)});
}

std::vector<OAuthCallback> GetOAuthCallbacks(const std::string& name) {
  Registries& r = registries();
  std::lock_guard lock(r.mu);
  std::vector<OAuthCallback> out;
  if (auto it = r.callbacks.find(name); it != r.callbacks.end()) out = it->second;
  // With A under "google" and B under "*", asking for "google" gives A, B. Asking for "*" skips
  // this step, which would otherwise list B twice.
  if (name != "*") {
    if (auto it = r.callbacks.find("*"); it != r.callbacks.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::string GetExternalUserProfileID(std::string_view provider, std::string_view id) {
  return lang::Sprintf("%v::%v", provider, id);
}

std::string GetOauthSessionKey() { return "oauth-session"; }

AuthConfig MustGetAuthConfig(const std::string& providerType, const std::string& providerID) {
  OAuthProviderRef provider = MustGetOAuthProvider(providerType);
  std::optional<config::OAuthConfig> own = provider->GetOauthConfig();
  auto system = global::Env()->GetSystemConfig();
  const auto& entries = system->WebAppConfig.Security.Authentication.OAuth;
  if (lang::DebugMode()) {
    // Secrets encode masked.
    auto text = lang::json::Encode(entries);
    auto parsed = text ? lang::json::Parse(*text) : lang::Result<lang::Value>(lang::Value());
    std::string indented;
    // If parsing or indenting fails, the compact text is logged instead.
    if (!parsed || lang::json::WriteIndent(indented, *parsed, "", "  ")) indented = text ? *text : std::string();
    LOG_INFO(indented);
  }
  AuthConfig out;
  // The provider's own settings win; providerID then selects nothing.
  if (own) {
    out.Config = *own;
  } else {
    auto it = entries.find(providerID);
    if (it == entries.end() || !it->second.Enabled) {
      throw lang::Panic(errors::Errorf("oauth config %v/%v not found", providerType, providerID));
    }
    out.Config = it->second;
  }
  // out.Config is a copy, so filling in the id leaves the shared configuration as it was. The
  // client settings are built after this step so that both halves of the result carry the same id.
  if (out.Config.ClientID.empty()) {
    out.Config.ClientID = system->ClusterConfig.Name;
    if (out.Config.ClientID.empty()) out.Config.ClientID = global::Env()->GetInstanceID();
  }
  out.Client = OAuth2Config{out.Config.ClientID, out.Config.ClientSecret.Get(), out.Config.AuthorizeUrl,
                            out.Config.TokenUrl,  out.Config.RedirectUrl,        out.Config.Scopes};
  return out;
}

namespace internal {
void ResetOAuthRegistriesForTest() {
  Registries& r = registries();
  std::lock_guard lock(r.mu);
  r.providers.clear();
  r.callbacks.clear();
}
}  // namespace internal

}  // namespace framework::modules::security

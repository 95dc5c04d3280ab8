/*
 * Makes the route options as closures that change the HandlerOptions record they are handed. Since
 * they are applied in order, a later one can undo an earlier one. The finished record can be
 * stored in a registry keyed by method and path.
 */
#include "framework/core/api/options.h"

#include "framework/core/config/system_config.h"
#include "framework/core/global/global.h"

namespace framework::core::api {

bool HandlerOptions::Feature(std::string_view name) const {
  auto it = Features.find(std::string(name));
  // A feature stored as false counts the same as one that is absent.
  return it != Features.end() && it->second;
}

RouteOption RequireLogin() {
  return [](HandlerOptions& o) { o.RequireLogin = true; };
}

RouteOption AllowOPTIONSS() {
  return [](HandlerOptions& o) { o.AllowOPTIONS = true; };
}

RouteOption RequirePermissions(std::vector<PermissionKey> keys) {
  return [keys = std::move(keys)](HandlerOptions& o) {
    // An AllowPublicAccess applied later turns the login off again but leaves these keys in place.
    o.RequireLogin = true;
    o.OptionLogin = false;
    o.RequirePermission.insert(o.RequirePermission.end(), keys.begin(), keys.end());
  };
}

RouteOption OptionLogin() {
  return [](HandlerOptions& o) { o.OptionLogin = true; };
}

RouteOption Override() {
  return [](HandlerOptions& o) { o.Override = true; };
}

RouteOption AllowPublicAccess() {
  return [](HandlerOptions& o) { o.RequireLogin = false; };
}

RouteOption Label(std::string key, lang::Value value) {
  return [key = std::move(key), value = std::move(value)](HandlerOptions& o) {
    // Labels starts as nil and has to become a map before a key is set.
    if (o.Labels.IsNil()) o.Labels = util::MapStr();
    o.Labels[key] = value;
  };
}

RouteOption Feature(std::string name) {
  return [name = std::move(name)](HandlerOptions& o) { o.Features[name] = true; };
}

std::string OptionRegistry::GetKey(const Method& method, std::string_view path) {
  return method.name() + std::string(path);
}

void OptionRegistry::Register(const Method& method, std::string_view path, const HandlerOptions& options) {
  // A second registration of the same method and path replaces the first.
  options_.insert_or_assign(GetKey(method, path), options);
}

bool IsAuthEnable() {
  auto cfg = global::Env()->GetSystemConfig();
  // With no configuration loaded, authentication counts as enabled.
  return cfg ? cfg->WebAppConfig.Security.Enabled : true;
}

DESCRIBE_RECORD(HandlerOptions, NO_BASES,
  (Priority, ""), (Override, ""), (RequireLogin, ""), (AllowOPTIONS, ""), (RequirePermission, ""),
  (OptionLogin, ""), (Resource, ""), (Action, ""), (Name, ""), (LogRequest, ""), (Labels, ""),
  (Features, ""), (Tags, ""));

}  // namespace framework::core::api

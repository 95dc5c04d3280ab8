// File: options.h
// What a web route declares about itself (HandlerOptions: login,
// permission keys, features, labels, priority, override), the route options
// that fill it in the order given, and the option registry.
//
//   api::HandleUIMethod(api::GET, "/account/profile", profile,
//                       api::RequirePermission("generic#security:user/read"),
//                       api::Feature("feature_cors"));
//
// A HandlerOptions record is not changed after its route is registered;
// filters and handlers read it without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/api/handler.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::api {

// A permission: category "#" resource "/" action (the security subsystem's form).
using PermissionKey = std::string;
// The number the security subsystem gives a permission key.
using PermissionID = uint32_t;

struct HandlerOptions {
  // Decides between two registrations of one method and path.
  int Priority = 0;
  // Meant to replace an existing registration.
  bool Override = false;
  bool RequireLogin = false;
  // The handler also answers OPTIONS for the path.
  bool AllowOPTIONS = false;
  std::vector<PermissionKey> RequirePermission;
  // A login is used when present but not demanded.
  bool OptionLogin = false;
  std::string Resource;
  std::string Action;
  std::string Name;
  bool LogRequest = false;
  // Free labels; nil until the first Label.
  util::MapStr Labels = nullptr;
  std::map<std::string, bool> Features;
  std::vector<std::string> Tags;

  // Whether Features holds the name with true.
  bool Feature(std::string_view name) const;
};
DECLARE_RECORD(HandlerOptions);

// A route option: changes the record it is given. Callers may pass their own.
using RouteOption = std::function<void(HandlerOptions&)>;

RouteOption RequireLogin();
RouteOption AllowOPTIONSS();
// RequireLogin on, OptionLogin off, the keys appended in order.
RouteOption RequirePermissions(std::vector<PermissionKey> keys);
template <class... K>
RouteOption RequirePermission(K&&... keys) {
  return RequirePermissions(std::vector<PermissionKey>{PermissionKey(std::forward<K>(keys))...});
}
RouteOption OptionLogin();
RouteOption Override();
// RequireLogin off; everything else untouched.
RouteOption AllowPublicAccess();
RouteOption Label(std::string key, lang::Value value);
RouteOption Feature(std::string name);

// The options of every web route registered with at least one option, by
// method immediately followed by path ("GET/_info"). Nothing reads it back.
class OptionRegistry {
 public:
  static std::string GetKey(const Method& method, std::string_view path);
  void Register(const Method& method, std::string_view path, const HandlerOptions& options);
  const std::map<std::string, HandlerOptions>& options() const { return options_; }

 private:
  std::map<std::string, HandlerOptions> options_;
};

// `web.security.enabled` of the system configuration (default true).
bool IsAuthEnable();

}  // namespace framework::core::api

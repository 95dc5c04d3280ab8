/*
 * Keeps one process-wide map of settings behind a shared mutex and answers it over HTTP. Plain
 * values and functions share that map, a function being boxed as a native value that its type
 * pointer marks. A read copies the map under the shared lock, runs the functions on the copy once
 * the lock is gone, and puts each result into the reply at its dotted path.
 */
#include "framework/core/api/app_settings.h"

#include <memory>
#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"

namespace framework::core::api {

namespace {

// The address of this object marks a boxed function, not its text, so Add and FunctionOf must both
// use this one object.
const lang::NativeType kSettingFuncType{"func() interface {}"};

// Nested maps of both kinds as new MapStr levels (so an answer can be
// changed without touching what was registered); other values shared.
lang::Value CopyNested(const lang::Value& v) {
  if (!v.IsMapLike()) return v;
  util::MapStr copy;
  for (const auto& [k, item] : v.AsMap()) copy[k] = CopyNested(item);
  return copy;
}

void ApplicationSettings(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  WriteJSON(w, ApplicationSettingsReply(), 200);
}

}  // namespace

void AppSettings::Add(std::string_view key, lang::Value value) {
  std::unique_lock lock(mu_);
  settings_[key] = std::move(value);
}

void AppSettings::Add(std::string_view key, AppSettingFunc fn) {
  Add(key, lang::Value::NativeOf(std::make_shared<const AppSettingFunc>(std::move(fn)), &kSettingFuncType));
}

util::MapStr AppSettings::GetSettingsMap() const {
  std::shared_lock lock(mu_);
  util::MapStr copy;
  for (const auto& [k, v] : settings_) copy[k] = CopyNested(v);
  return copy;
}

const AppSettingFunc* AppSettings::FunctionOf(const lang::Value& v) {
  if (!v.IsNative() || v.native_type() != &kSettingFuncType) return nullptr;
  return static_cast<const AppSettingFunc*>(v.native_object());
}

AppSettings& PackageAppSettings() {
  static auto* settings = new AppSettings();  // read by request threads until the process ends
  return *settings;
}

void RegisterAppSetting(std::string_view key, lang::Value value) { PackageAppSettings().Add(key, std::move(value)); }

void RegisterAppSetting(std::string_view key, AppSettingFunc fn) { PackageAppSettings().Add(key, std::move(fn)); }

util::MapStr GetAppSettings() {
  util::MapStr settings = PackageAppSettings().GetSettingsMap();
  for (auto& [k, v] : settings.entries()) {
    // The result is copied as well: a function may return a map it keeps, and the later Put calls
    // in ApplicationSettingsReply would otherwise write into its nested levels.
    if (const AppSettingFunc* fn = AppSettings::FunctionOf(v)) v = CopyNested((*fn)());
  }
  return settings;
}

util::MapStr ApplicationSettingsReply() {
  util::MapStr reply{{"auth_enabled", IsAuthEnable()}};
  for (const auto& [key, value] : GetAppSettings()) (void)reply.Put(key, value);
  return reply;
}

void RegisterRoutes() {
  HandleUIMethod(GET, "/setting/application", ApplicationSettings, AllowOPTIONSS(), AllowPublicAccess());
  HandleAPIMethod(GET, "/setting/application", ApplicationSettings);
}

}  // namespace framework::core::api

// File: app_settings.h
// The application settings the web UI asks for before login: modules add
// facts under keys of their own, as plain values (copied into every answer)
// or as functions computed anew for every answer, and GET
// "/setting/application" answers them all as one object, with
// "auth_enabled" first set from `web.security.enabled`. A key is a dotted
// path in the answer ("ui.theme" lands as {"ui":{"theme":...}}).
//
//   api::RegisterAppSetting("setup_required", [] { return lang::Value(NeedsSetup()); });
//   api::RegisterAppSetting("search_settings", util::MapStr{{"hybrid", true}});
//
// Registration and reading may come from any thread; function values run
// outside the lock, on the reading thread.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string_view>

#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/httpserver/handler.h"

namespace framework::core::api {

namespace util = framework::core::util;

// A setting computed per answer.
using AppSettingFunc = std::function<lang::Value()>;

class AppSettings {
 public:
  // Adds or replaces the setting (the key is a plain key here).
  void Add(std::string_view key, lang::Value value);
  void Add(std::string_view key, AppSettingFunc fn);
  // A copy taken under the read lock: nested maps copied, other values
  // shared, functions still functions (FunctionOf tells them).
  util::MapStr GetSettingsMap() const;

  // The function a value of GetSettingsMap holds; null for other values.
  static const AppSettingFunc* FunctionOf(const lang::Value& v);

 private:
  mutable std::shared_mutex mu_;
  util::MapStr settings_;
};

// The package-wide settings.
AppSettings& PackageAppSettings();

void RegisterAppSetting(std::string_view key, lang::Value value);
void RegisterAppSetting(std::string_view key, AppSettingFunc fn);
// The settings with every function replaced by its result (the calls run
// after the lock is released). A panic inside a function goes to the caller.
util::MapStr GetAppSettings();

// The answer of "/setting/application": {"auth_enabled": IsAuthEnable()}
// with every setting put at its key read as a dotted path (a later key
// replaces an earlier value; a path that runs into a value that is no
// object is skipped).
util::MapStr ApplicationSettingsReply();

// This package's routes: GET "/setting/application" on the web server
// (public, also answering OPTIONS) and on the API server.
void RegisterRoutes();

}  // namespace framework::core::api

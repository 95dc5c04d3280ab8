// The routes of the configuration-file API.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "framework/core/api/registration.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/modules/configs/config/config.h"

// The process environment: an array of "NAME=value" strings that ends with a null pointer, which
// getEnvAction walks.
extern char** environ;

namespace framework::modules::configs::config {

namespace {

namespace coreapi = framework::core::api;
namespace env = framework::core::env;
namespace global = framework::core::global;

// Turns a returned error into a thrown lang::Panic, so a handler leaves before it reaches the line
// that writes its OK answer.
void RaiseOnError(const lang::error& err) {
  if (err) throw lang::Panic(err);
}

}  // namespace

namespace internal {

// Looks for each word anywhere in the upper-cased name, so case and position don't matter:
// "my_auth_header" matches through AUTH. Broad on purpose of masking: a harmless name such as
// "MONKEY" matches through KEY too.
bool IsSecretEnvName(std::string_view name) {
  const std::string upper = lang::ToUpperASCII(name);
  for (const char* word : {"KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "CREDENTIAL", "AUTH"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace internal

void listConfigAction(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  // The listing carries the file contents and also covers files that are not managed.
  coreapi::WriteJSON(w, GetConfigs(true, false), 200);
}

void saveConfigAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  common::ConfigUpdateRequest req;
  coreapi::MustDecodeJSON(r, req);
  // Files are saved one at a time with no rollback. The first failure throws, so files saved
  // before it stay changed and the rest are not attempted.
  for (const auto& [name, content] : req.Configs) RaiseOnError(SaveConfigStr(name, content));
  coreapi::WriteAckOKJSON(w);
}

void deleteConfigAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  common::ConfigDeleteRequest req;
  coreapi::MustDecodeJSON(r, req);
  for (const std::string& name : req.Configs) RaiseOnError(DeleteConfig(name));
  coreapi::WriteAckOKJSON(w);
}

void reloadConfigAction(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  LOG_INFO("refresh config");
  RaiseOnError(global::Env()->RefreshConfig());
  coreapi::WriteAckOKJSON(w);
}

void getConfigAction(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  // Secret strings and key-store references are masked by the environment.
  lang::Result<std::string> json = env::GetConfigAsJSON();
  if (!json) throw lang::Panic(json.error());
  coreapi::WriteJSONBytes(w, *json, 200);
}

void getEnvAction(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; e++) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    // The part before the first '=' decides, so a value that happens to contain "token" is not
    // masked. An entry without '=' is passed on unchanged.
    if (eq != std::string::npos && internal::IsSecretEnvName(std::string_view(entry).substr(0, eq))) {
      // Keeps the name and the '='. The mask has a fixed length, so it does not show how long the
      // value was.
      entry = entry.substr(0, eq + 1) + "******";
    }
    vars.push_back(std::move(entry));
  }
  coreapi::WriteJSON(w, vars, 200);
}

// Three handlers share the path "/config/" and are told apart by the HTTP method.
void RegisterRoutes() {
  coreapi::HandleAPIMethod(coreapi::GET, "/config/", listConfigAction);
  coreapi::HandleAPIMethod(coreapi::PUT, "/config/", saveConfigAction);
  coreapi::HandleAPIMethod(coreapi::DELETE, "/config/", deleteConfigAction);
  coreapi::HandleAPIMethod(coreapi::POST, "/config/_reload", reloadConfigAction);
  coreapi::HandleAPIMethod(coreapi::GET, "/config/runtime", getConfigAction);
  coreapi::HandleAPIMethod(coreapi::GET, "/environments", getEnvAction);
}

}  // namespace framework::modules::configs::config

/*
 * Publishes the application's service endpoints. Register adds the module and the fixed routes,
 * Setup adds the directory page where the configuration wants it, and Start starts the API server.
 * The directory text is put together anew for each request from the registered entries.
 */
#include "framework/modules/api/api_module.h"

#include "framework/core/api/api_server.h"
#include "framework/core/api/registration.h"
#include "framework/core/config/system_config.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"

namespace framework::modules::api {

namespace {

namespace global = framework::core::global;

// A 40-character hash is cut to its first 12; one of 12 or fewer, even empty, comes back whole.
std::string Head(const std::string& hash) { return hash.size() > 12 ? hash.substr(0, 12) : hash; }

}  // namespace

void APIModule::Setup() {
  std::shared_ptr<core::config::SystemConfig> cfg = global::Env()->GetSystemConfig();
  // Without a configuration the directory is still offered, at "/", the same path that an empty
  // setting gives.
  if (cfg && cfg->APIConfig.DisableAPIDirectory) return;
  std::string path = cfg ? cfg->APIConfig.APIDirectoryPath : "";
  if (path.empty()) path = "/";
  coreapi::HandleAPIMethod(coreapi::GET, path, APIDirectory);
}

lang::error APIModule::Start() {
  coreapi::StartAPI();
  return nullptr;
}

void APIDirectory(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  auto e = global::Env();
  std::string out = e->GetAppCapitalName() + ", " + e->GetVersion() + ", " + e->GetBuildNumber() + ", " +
                    e->BuildDateText() + ", " + Head(e->GetLastCommitHash()) + ", " +
                    Head(e->GetLastFrameworkCommitHash()) + ", " + Head(e->GetLastFrameworkVendorCommitHash()) +
                    "\n\nAPI Directory:\n";
  // Keyed by path then method ("*" for a plain handler), so one path's "*"
  // line comes before its methods.
  for (const auto& [key, entry] : coreapi::internal::APIDirectory()) out += entry.Key + "\t" + entry.Value + "\n";
  // The status has to precede the body.
  coreapi::WriteHeader(w, 200);
  (void)w.Write(out);
}

void Register() {
  module::RegisterSystemModule(std::make_shared<APIModule>());
  coreapi::HandleAPIMethod(coreapi::GET, "/_whoami", WhoAmI);
  coreapi::HandleAPIMethod(coreapi::GET, "/_version", Version);
  coreapi::HandleAPIMethod(coreapi::GET, "/_info", Info);
  coreapi::HandleAPIMethod(coreapi::GET, "/health", Health);
  // The same handler serves the UI side, registered there with the login option.
  coreapi::HandleUIMethod(coreapi::GET, "/_info", Info, coreapi::RequireLogin());
  coreapi::HandleAPIFunc("/setting/logger", LoggingSettingAction);
}

}  // namespace framework::modules::api

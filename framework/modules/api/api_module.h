// File: api_module.h
// The module "api": starts the API server and owns the node's own
// endpoints, registered by Register():
//   API GET "/_whoami"       the publish address of `api.network` and a line feed
//   API GET "/_version"      the version and a line feed
//   API GET "/_info"         this node's instance record with its host's hardware
//   API GET "/health"        the overall health, with the system cluster's
//   web GET "/_info"         the same as on the API server, login required
//   API  *  "/setting/logger" the logging settings (GET reads, PUT/POST replace)
// and, in Setup unless `api.disable_api_directory`, the API directory at
// `api.api_directory_path` ("/" when empty).
//
//   modules::api::Register();   // the entry point, before module::Start()
//
// The handlers keep no state; any number of request threads use them.
#pragma once

#include <string>

#include "framework/core/api/handler.h"
#include "framework/core/api/router/params.h"
#include "framework/core/module/module.h"

namespace framework::modules::api {

namespace coreapi = framework::core::api;
namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;
namespace module = framework::core::module;
namespace router = framework::core::api::router;

// The global registry key of the system cluster's identifier.
inline constexpr const char* kSystemClusterIDKey = "global_system_elasticsearch_id";

class APIModule final : public module::Module, public coreapi::Handler {
 public:
  std::string Name() const override { return "api"; }
  // Registers the API directory route unless `api.disable_api_directory`.
  void Setup() override;
  // Starts the API server; a failure arrives as lang::Panic, uncaught.
  lang::error Start() override;
  // The API server runs until the process ends.
  lang::error Stop() override { return nullptr; }
};

// The handlers (exposed for tests).
void WhoAmI(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void Version(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void Info(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
// Without a system cluster identifier in the global registry the reply has
// no "system_cluster" entry (a node without one is not broken).
void Health(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void APIDirectory(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void LoggingSettingAction(httpserver::ResponseWriter& w, httpserver::Request& r);

// Registers the module as a system module and the endpoints above.
void Register();

}  // namespace framework::modules::api

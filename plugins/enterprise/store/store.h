// File: store.h
// The extension store: client extensions and their developers indexed from
// a repository folder and packed as zip files, and server-extension
// templates indexed from the configuration folder "store" and installed as
// datasources, connectors, assistants, MCP servers or model providers, from
// this server's catalogue or a remote one.
//
//   POST /store/extension/_reindex?overwrite_files=true   (administrators)
//   GET  /store/extension/:id   /store/extension/:id/_download   /store/developer/:id
//   POST /store/server/_reindex                            (administrators)
//   POST /store/server/:id/_install                        {"acknowledged":true,"redirect_url":"/model-provider/edit/<id>"}
//
// Register() is called once from the module registration of the program.
// Handlers run on request threads and keep no state of their own.
#pragma once

#include "framework/core/api/router/params.h"

namespace framework::lib::httpserver {
class ResponseWriter;
class Request;
}  // namespace framework::lib::httpserver

namespace plugins::enterprise::store {

namespace httpserver = ::framework::lib::httpserver;
namespace router = ::framework::core::api::router;

inline constexpr const char* kReindexPermission = "ruvo#store:extensions/reindex";
inline constexpr const char* kInstallPermission = "ruvo#store:extensions/install";

// The link of the public source repository of client extensions; each
// extension's `url.code` is it, "/", the developer and the extension folder.
inline constexpr const char* kExtensionSourceRepository = "https://github.com/ruvo-labs/extensions/tree/main/extensions";

// Registers the three record schemas, the permission keys and the routes.
void Register();

void getDeveloperInfo(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void getExtensionInfo(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void downloadExtension(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void rebuildExtensionIndex(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void searchExtension(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);

void rebuildServerExtensionIndex(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void searchServerExtension(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void getServerExtensionInfo(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void installServerExtension(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);

}  // namespace plugins::enterprise::store

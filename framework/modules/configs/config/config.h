// File: config.h
// The configuration-file API: lists the main configuration file and the
// files of the configuration directory with their metadata, writes and
// deletes files inside that directory (keeping a ".bak" copy of what is
// replaced or removed), stamps managed files with their version and managed
// header lines, and serves these operations, a reload, the running
// configuration and the process environment on the API server.
//
//   auto list = config::GetConfigs(false, false);   // without contents
//   if (lang::error err = config::SaveConfigStr("a.yml", text)) ...
//
// Names are paths relative to the configuration directory ("sub/a.yml").
// Every name is checked (no hidden names, no source files, listed
// extensions only, inside the directory once symbolic links are resolved)
// before anything is touched. Writes and deletes are serialised by one
// lock; a write reaches its file through a temporary file and a rename, so
// the configuration watcher never reads a half-written file.
#pragma once

#include <string>

#include "framework/core/api/handler.h"
#include "framework/core/api/router/params.h"
#include "framework/core/lang/error.h"
#include "framework/modules/configs/common/common.h"

namespace framework::modules::configs::config {

namespace lang = framework::core::lang;
namespace common = framework::modules::configs::common;
namespace httpserver = framework::lib::httpserver;
namespace router = framework::core::api::router;

// The first failing check of `file` against the configuration directory
// `dir`: "invalid config filename", "invalid config file: %s, only support:
// %v" or "invalid config file: %s, outside of path: %v"; null when it passes.
lang::error validateFile(const std::string& file, const std::string& dir);

// The main file (left out when it is missing) and every valid file below the
// configuration directory. Throws lang::Panic when the directory or an
// existing main file cannot be read.
common::ConfigList GetConfigs(bool returnContent, bool managedOnly);
// One file with its headers read; the file check applies.
lang::Result<common::ConfigFile> GetConfigFromFile(const std::string& dir, const std::string& file);
// Writes the file's content, stamped with its version and the managed
// header when it is managed.
lang::error SaveConfig(const std::string& name, const common::ConfigFile& file);
lang::error SaveConfigStr(const std::string& name, const std::string& content);
lang::error DeleteConfig(const std::string& name);

// The managed headers of a content, as listed and as stamped.
int64_t ParseVersion(const std::string& content);
std::string SetVersionHeader(const std::string& content, int64_t version);
std::string SetManagedHeader(const std::string& content, bool managed);

// The route handlers.
void listConfigAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void saveConfigAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void deleteConfigAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void reloadConfigAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void getConfigAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void getEnvAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);

// Registers the routes on the API server; called once by the module
// registration.
void RegisterRoutes();

namespace internal {
// Whether an environment variable's name looks like it holds a credential.
bool IsSecretEnvName(std::string_view name);
}  // namespace internal

}  // namespace framework::modules::configs::config

/*
 * Decides which local folders a datasource may use, once when it is written (CheckLocalFolders,
 * judged by the caller) and again when it is read (ReadableLocalFolders, judged by the owner).
 * Both resolve the configured paths and compare them with the allowed folders, which are resolved
 * as well. ContainedLocalPath then applies the same comparison to a single file. IsWithinFolder
 * works on text alone, so its arguments must be resolved beforehand.
 */
#include "modules/common/local_folders.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "framework/core/api/options.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "core/users.h"
#include "modules/common/administrators.h"

namespace modules::common {

namespace api = framework::core::api;
namespace env = framework::core::env;
namespace errors = framework::core::errors;

DESCRIBE_RECORD(LocalFolderSettings, NO_BASES, (AllowedPaths, R"(config:"allowed_paths" json:"allowed_paths")"));

namespace {

// Whether the resolved path lies inside one of the allowed folders.
bool Allowed(const std::string& resolved, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& folder) {
    const std::optional<std::string> root = ResolveLocalPath(folder);
    // An allowed folder that does not resolve matches nothing, and the search goes on with the
    // next one.
    return root && IsWithinFolder(resolved, *root);
  });
}

}  // namespace

std::vector<std::string> AllowedLocalFolders() {
  // The parse result is discarded; a list that stays empty allows no folder.
  LocalFolderSettings settings;
  (void)env::ParseConfig("connector.local_fs", &settings);
  return settings.AllowedPaths;
}

std::optional<std::string> ResolveLocalPath(std::string_view path) {
  // realpath takes a C string, so "/docs/a.txt\0.html" would be cut at the NUL and resolved as
  // "/docs/a.txt".
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(std::string(path).c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool IsWithinFolder(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (path == folder) return true;
  // For the root the next character is not a separator: in "/etc" position 1 holds "e", so the
  // general test would fail.
  if (folder == "/") return path.starts_with('/');
  // The character after the prefix must be "/": "/data/docs2/a.pdf" starts with "/data/docs" but
  // has "2" at position 10.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::optional<std::string> ContainedLocalPath(std::string_view path, const std::vector<std::string>& folders) {
  const std::optional<std::string> target = ResolveLocalPath(path);
  if (!target) return std::nullopt;
  for (const std::string& folder : folders) {
    const std::optional<std::string> root = ResolveLocalPath(folder);
    // The resolved target is returned, not the path as given, so the caller opens the name that
    // was compared.
    if (root && IsWithinFolder(*target, *root)) return target;
  }
  return std::nullopt;
}

std::vector<std::string> LocalFolderPaths(const core::DataSource& ds) {
  std::vector<std::string> out;
  const lang::Value* paths = ds.Connector.Config.IsMapLike() ? ds.Connector.Config.Find("paths") : nullptr;
  // The setting may be a single string or a list; members of other types are skipped.
  if (paths != nullptr && paths->IsString()) out.push_back(paths->AsString());
  if (paths == nullptr || !paths->IsList()) return out;
  for (const lang::Value& p : paths->AsList()) {
    if (p.IsString()) out.push_back(p.AsString());
  }
  return out;
}

std::vector<std::string> ReadableLocalFolders(const core::DataSource& ds) {
  std::vector<std::string> paths = LocalFolderPaths(ds);
  if (OwnedByAdministrator(ds.GetOwnerID())) return paths;
  const std::vector<std::string> allowed = AllowedLocalFolders();
  // The paths that remain keep their configured spelling, so a later containment check has to
  // resolve them again.
  std::erase_if(paths, [&](const std::string& path) {
    const std::optional<std::string> resolved = ResolveLocalPath(path);
    return !resolved || !Allowed(*resolved, allowed);
  });
  return paths;
}

lang::error CheckLocalFolders(const framework::lib::httpserver::Request& r, const core::DataSource& ds) {
  if (CallerIsAdministrator(r)) return nullptr;
  const std::vector<std::string> allowed = AllowedLocalFolders();
  // A datasource without any paths passes, as there is nothing to refuse.
  for (const std::string& path : LocalFolderPaths(ds)) {
    const std::optional<std::string> resolved = ResolveLocalPath(path);
    if (!resolved || !Allowed(*resolved, allowed)) {
      return errors::Errorf("local folder [%s] is not among the folders allowed for local datasources", path);
    }
  }
  return nullptr;
}

}  // namespace modules::common

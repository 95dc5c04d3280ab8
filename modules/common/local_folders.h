// File: local_folders.h
// Which folders of this machine a local-folder datasource may read. Local
// paths are the server's own disk, so they are an administrator's decision:
// the setting lists the folders open to everybody's datasources, and a
// datasource owned by an administrator may name any folder.
//
//   connector:
//     local_fs:
//       allowed_paths: ["/srv/shared"]     # empty (the default): none
//
//   if (lang::error err = CheckLocalFolders(r, ds)) return api::WriteError(w, err.Error(), 403);
//   auto file = ContainedLocalPath(doc.URL, ReadableLocalFolders(ds));   // at read time
//
// Containment is decided on resolved paths (links followed, ".." removed),
// whole components at a time. The setting is read on every call. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/httpserver/request.h"

namespace modules::common {

namespace lang = framework::core::lang;

// The processor (and built-in connector identifier) of local folders.
inline constexpr std::string_view kLocalFolderProcessor = "local_fs";

struct LocalFolderSettings {
  std::vector<std::string> AllowedPaths;
};
DECLARE_RECORD(LocalFolderSettings);

// `connector.local_fs.allowed_paths` of the loaded configuration.
std::vector<std::string> AllowedLocalFolders();

// The resolved form of an existing path; none for a missing one, an empty
// one or one holding a NUL.
std::optional<std::string> ResolveLocalPath(std::string_view path);
// Whether the resolved `path` is the resolved `folder` or lies below it.
bool IsWithinFolder(std::string_view path, std::string_view folder);
// The resolved path when it lies inside one of the folders (each resolved
// too); none when it does not or cannot be resolved.
std::optional<std::string> ContainedLocalPath(std::string_view path, const std::vector<std::string>& folders);

// The text members of the datasource's connector setting `paths`.
std::vector<std::string> LocalFolderPaths(const core::DataSource& ds);

// The datasource's folders that may be read now: each of its `paths` that,
// resolved, lies inside an allowed folder; every one of them when its owner
// is an administrator, when it has no owner (not written through a user's
// session) or when login is switched off.
std::vector<std::string> ReadableLocalFolders(const core::DataSource& ds);

// Creating or updating a local-folder datasource: null when the caller is
// an administrator or every path lies inside an allowed folder; otherwise
// the refusal naming the first path that does not.
lang::error CheckLocalFolders(const framework::lib::httpserver::Request& r, const core::DataSource& ds);

}  // namespace modules::common

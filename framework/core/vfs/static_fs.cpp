/*
 * Resolves a name to an open file in two stages. Open cleans the name and tries the local folder
 * if that is enabled; on failure it goes on to prepare, which looks the name up in the file table,
 * unless the table is switched off. Both stages only read the settings.
 */
#include "framework/core/vfs/static_fs.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/files.h"
#include "framework/core/vfs/local_file.h"
#include "framework/core/util/url.h"

namespace framework::core::vfs {

namespace errors = framework::core::errors;
namespace httpserver = framework::lib::httpserver;
namespace util = framework::core::util;

lang::Result<std::unique_ptr<File>> StaticFS::Open(std::string_view rawName) const {
  // Cleaned as an absolute name, so it cannot climb above the root.
  const std::string name = util::PathClean("/" + std::string(rawName));
  if (CheckLocalFirst) {
    std::string_view local = name;
    // Only the local name is shortened: with "/static", "/static/app.js" is looked for as
    // "/app.js" in the folder but under its full name in the table.
    if (!TrimLeftPath.empty() && local.starts_with(TrimLeftPath)) local.remove_prefix(TrimLeftPath.size());
    const std::string path = util::PathClean(StaticFolder + "/" + std::string(local));
    LOG_TRACE("check local file, ", path);
    // Any failure, not just a missing file, falls through to the table. The path built above
    // serves the log; OpenLocal makes its own.
    if (auto f = OpenLocal(StaticFolder, local)) return f;
    LOG_DEBUG("local file not found,", path);
  }
  if (SkipVFS) {
    LOG_TRACE("file was not found on vfs, ", name);
    return lang::Fail(errors::New("file not found"));
  }
  return prepare(name);
}

lang::Result<std::unique_ptr<File>> StaticFS::prepare(std::string_view rawName) const {
  LOG_TRACE("check virtual file, ", rawName);
  std::string name = util::PathClean(rawName);
  // Cleaning leaves the slash on "/" alone, so "/assets/" finds the folder's row and not an index
  // page.
  if (name.ends_with('/')) name += "index.html";
  LOG_TRACE("clean virtual file, ", name);
  const FileTable& table = Table != nullptr ? *Table : UITable();
  auto it = table.find(name);
  if (it == table.end()) {
    LOG_TRACE("virtual file not found, ", rawName);
    return lang::Fail(util::ErrNotExist());
  }
  const VFile& entry = it->second;
  auto f = entry.File();
  // The name exists but its content cannot be produced, which is logged as an error, unlike a
  // plain miss.
  if (!f) {
    LOG_ERROR(f.error());
    return f;
  }
  LOG_TRACEF("%v,%v,%v,%v,%v", entry.FileName, entry.ModifyTime, entry.FileSize, entry.Mode(), rawName);
  return f;
}

}  // namespace framework::core::vfs

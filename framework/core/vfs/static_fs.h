// File: static_fs.h
// StaticFS: the file system of the embedded web UI. Each name is looked for
// first in a local folder (when CheckLocalFirst), whose files then take
// precedence over the embedded ones, and otherwise in the embedded file
// table (unless SkipVFS). The entry point builds one from `web.ui`:
//
//   vfs::StaticFS ui;
//   ui.StaticFolder = ui.TrimLeftPath = cfg.UI.LocalPath;   // ".public"
//   ui.CheckLocalFirst = cfg.UI.LocalEnabled;
//   ui.SkipVFS = !cfg.UI.VFSEnabled;
//   vfs::RegisterFS(std::make_shared<vfs::StaticFS>(ui));
//
// A local file counts only when it resolves, symbolic links followed, inside
// StaticFolder. "/" is answered with the table's "/index.html". Every
// failure of Open reaches a client of the file server as 404. Open may be
// called from any thread; the settings are not changed once it serves.
#pragma once

#include <string>

#include "framework/core/vfs/file_system.h"
#include "framework/core/vfs/vfile.h"

namespace framework::core::vfs {

class StaticFS final : public FileSystem {
 public:
  // The local folder looked at first (relative: against the working directory).
  std::string StaticFolder;
  // Removed from the front of a name before it is looked for locally; empty: nothing.
  std::string TrimLeftPath;
  bool CheckLocalFirst = false;
  // Never use the table.
  bool SkipVFS = false;
  // The table to serve; null: the embedded web UI (UITable()).
  const FileTable* Table = nullptr;

  lang::Result<std::unique_ptr<File>> Open(std::string_view name) const override;

 private:
  lang::Result<std::unique_ptr<File>> prepare(std::string_view name) const;
};

}  // namespace framework::core::vfs

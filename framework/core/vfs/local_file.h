// File: local_file.h
// Files of the operating system as vfs files. OpenLocal opens a name below
// a folder and refuses what resolves, symbolic links followed, outside it;
// Dir is the file system of one folder (Go's http.Dir) built on it.
//
//   vfs::Dir site("/srv/www");
//   auto f = site.Open("/docs/index.html");
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/vfs/file_system.h"

namespace framework::core::vfs {

// Opens `name` (taken as an absolute, slash-separated name and cleaned, so
// it cannot climb out) below `folder` (relative paths against the working
// directory). Fails with the open error ("open <path>: no such file or
// directory"), or with "open <path>: file does not exist" (util::ErrNotExist)
// when the opened file lies outside the folder once links are resolved.
lang::Result<std::unique_ptr<File>> OpenLocal(std::string_view folder, std::string_view name);

// The files below one folder; an empty root is the working directory.
class Dir final : public FileSystem {
 public:
  explicit Dir(std::string root) : root_(root.empty() ? "." : std::move(root)) {}
  lang::Result<std::unique_ptr<File>> Open(std::string_view name) const override { return OpenLocal(root_, name); }

 private:
  std::string root_;
};

}  // namespace framework::core::vfs

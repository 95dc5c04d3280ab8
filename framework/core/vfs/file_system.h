// File: file_system.h
// The read-only file systems the file server serves from (Go's
// http.FileSystem, http.File and fs.FileInfo), and the process-wide virtual
// file system: a list of registered file systems asked newest first, so a
// file system registered later hides the same names of earlier ones.
//
//   vfs::RegisterFS(std::make_shared<vfs::StaticFS>(ui));      // at start-up
//   api::HandleUI("/", vfs::FileServer(vfs::VFS()));
//
// A missing file is reported with an error for which
// lang::Is(err, util::ErrNotExist()) holds, a refused access with one for
// util::ErrPermission(); the file server answers them with 404 and 403.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::core::vfs {

namespace lang = framework::core::lang;
namespace briskhttp = framework::lib::briskhttp;

// The bit of a folder in FileInfo::Mode (Go's fs.ModeDir); the low nine
// bits are the permission bits.
inline constexpr uint32_t kModeDir = 1u << 31;

// What is known of a file or folder. Immutable; any thread.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  // The last element of its path.
  virtual std::string Name() const = 0;
  // Bytes of a file.
  virtual int64_t Size() const = 0;
  virtual uint32_t Mode() const = 0;
  virtual lang::Time ModTime() const = 0;
  virtual bool IsDir() const = 0;
  // The record behind it (a `const VFile*`, or the `struct stat` of a local file).
  virtual std::any Sys() const = 0;
};

using FileInfos = std::vector<std::shared_ptr<const FileInfo>>;

enum Whence : int { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

// An open file or folder. Read gives briskhttp::ErrEOF() at the end. An open
// file belongs to one thread at a time.
class File : public briskhttp::Reader {
 public:
  virtual lang::error Close() = 0;
  // The new offset from the start. A negative result position fails.
  virtual lang::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // The folder's entries; a count of 0 or less asks for all of them.
  virtual lang::Result<FileInfos> Readdir(int count) = 0;
  virtual lang::Result<std::shared_ptr<const FileInfo>> Stat() = 0;
};

// A read-only file system. Open may be called from any thread.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `name` is slash-separated, absolute and clean ("/", "/assets/app.js").
  virtual lang::Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// Puts `fs` ahead of every file system registered before. Registrations
// happen at start-up; any thread.
void RegisterFS(std::shared_ptr<const FileSystem> fs);

// The registered file systems as one: Open asks each, the most recently
// registered first, and gives the first file that opens; when none does (or
// none is registered) the error is util::ErrNotExist(). It takes no lock.
class VirtualFS final : public FileSystem {
 public:
  lang::Result<std::unique_ptr<File>> Open(std::string_view name) const override;
};

// The virtual file system.
std::shared_ptr<const FileSystem> VFS();

}  // namespace framework::core::vfs

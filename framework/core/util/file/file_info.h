// File: file_info.h
// File metadata with the owner's user and group identifiers, and Stat.
//
//   auto info = file::Stat("/var/lib/ruvo/.keystore/ks");
//   if (!info) return info.error();
//   if ((*info)->UID().value_or(-1) != ::getuid()) ...
//
// A FileInfo is immutable and may be shared by threads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::core::util::file {

namespace lang = framework::core::lang;

// Go's os.FileMode: the permission bits (0777) plus these type and mode bits.
using FileMode = uint32_t;
inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeAppend = 1u << 30;
inline constexpr FileMode ModeExclusive = 1u << 29;
inline constexpr FileMode ModeTemporary = 1u << 28;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeSetuid = 1u << 23;
inline constexpr FileMode ModeSetgid = 1u << 22;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeSticky = 1u << 20;
inline constexpr FileMode ModePerm = 0777;

// The metadata of one file.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  // The owner's group identifier; "gid not implemented" where the platform has none.
  virtual lang::Result<int> GID() const = 0;
  virtual bool IsDir() const = 0;
  virtual lang::Time ModTime() const = 0;
  virtual FileMode Mode() const = 0;
  // The base name of the path given to Stat.
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  // The platform's own record.
  virtual const struct stat& Sys() const = 0;
  // The owner's user identifier; "uid not implemented" where the platform has none.
  virtual lang::Result<int> UID() const = 0;
};

// The metadata of the path (symbolic links followed), or the error of
// inspecting it ("stat <path>: <reason>").
lang::Result<std::shared_ptr<const FileInfo>> Stat(const std::string& path);

}  // namespace framework::core::util::file

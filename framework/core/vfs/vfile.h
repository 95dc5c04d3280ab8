// File: vfile.h
// VFile: one file or folder of an embedded file table, and the table itself
// (a map from absolute path to entry, made once by generated code from the
// rows the build-time generator writes).
//
//   const vfs::VFile& e = vfs::UITable().at("/index.html");
//   auto file = e.File();                 // decodes the entry on first use
//
// A file entry carries its bytes as the Base64 text of one zstd frame
// (Compressed: a line feed, then lines of 80 characters each ending in a line
// feed). The first open decodes it once and keeps the bytes; every open file
// shares them. Entries never change after the table is built, so any number
// of threads may use them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/vfs/file_system.h"

namespace framework::core::vfs {

class VFile final : public FileInfo {
 public:
  // A file entry (`isFolder` false) or a folder entry (empty text, size 0,
  // time 0). `fileName` is the last element of its path.
  VFile(std::string_view compressed, int64_t fileSize, int64_t modifyTime, bool isFolder, std::string fileName);
  VFile(const VFile&) = delete;
  VFile& operator=(const VFile&) = delete;

  const std::string_view Compressed;  // empty for a folder; the bytes live as long as the table
  const int64_t FileSize;             // bytes once decoded; 0 for a folder
  const int64_t ModifyTime;           // seconds since the Unix epoch; 0 for a folder
  const bool IsFolder;
  const std::string FileName;

  // The decoded bytes; null until an open decoded them.
  std::shared_ptr<const std::string> Data() const;

  // A new open file over the entry: for a file of non-zero size its bytes
  // (decoded now when no open did so before), otherwise no bytes. A text
  // that does not decode is logged at error level and returned; the next
  // open tries again.
  lang::Result<std::unique_ptr<vfs::File>> File() const;

  // FileInfo: Name is FileName, Size FileSize, Mode 0, ModTime ModifyTime
  // (whole seconds), IsDir IsFolder, Sys this entry.
  std::string Name() const override { return FileName; }
  int64_t Size() const override { return FileSize; }
  uint32_t Mode() const override { return 0; }
  lang::Time ModTime() const override;
  bool IsDir() const override { return IsFolder; }
  std::any Sys() const override { return this; }

 private:
  lang::Result<std::shared_ptr<const std::string>> decode() const;

  mutable std::mutex decodeMu_;
  mutable std::shared_ptr<const std::string> data_;
};

// Absolute, slash-separated, case-sensitive paths to entries; no entry for "/".
using FileTable = std::map<std::string, VFile, std::less<>>;

// The table of the web UI bundle (".public" at build time).
const FileTable& UITable();

namespace internal {

// One row as the generator writes it: the entry's text is
// texts[offset, offset + length).
struct TableRow {
  const char* path;
  int64_t size;
  int64_t time;
  bool folder;
  size_t offset;
  size_t length;
};

// The table of the rows (a row without a path is skipped).
std::unique_ptr<FileTable> BuildTable(std::span<const TableRow> rows, const char* texts);

}  // namespace internal

}  // namespace framework::core::vfs

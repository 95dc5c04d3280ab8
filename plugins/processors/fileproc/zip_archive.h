// File: zip_archive.h
// A read-only ZIP archive (the text-extraction server's unpacked files, a
// presentation package) and the safe extraction of its entries into a
// directory. libzip stays inside zip_archive.cpp.
//
//   auto zip = fileproc::ZipArchive::Open(path);
//   if (!zip) return zip.error();
//   for (const auto& e : zip->Entries()) ...
//   auto xml = zip->Read(*zip->Find("ppt/slides/slide1.xml"), fileproc::kMaxXMLEntryBytes);
//
// One archive is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace plugins::processors::fileproc {

namespace lang = framework::core::lang;

// What one extraction may produce at most.
inline constexpr int64_t kMaxExtractEntries = 10000;
inline constexpr uint64_t kMaxExtractBytes = uint64_t{1} << 30;
// The largest XML part of a package that is read into memory.
inline constexpr uint64_t kMaxXMLEntryBytes = 64u << 20;

class ZipArchive {
 public:
  struct Entry {
    std::string Name;
    uint64_t Index = 0;
    uint64_t Size = 0;  // as the archive claims; reads are bounded anyway
    bool IsDir = false;
    bool IsSymlink = false;
  };

  // "open <path>: <reason>" when the file is no readable ZIP archive.
  static lang::Result<ZipArchive> Open(const std::string& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // In archive order.
  const std::vector<Entry>& Entries() const { return entries_; }
  // The entry of exactly that name, or null.
  const Entry* Find(std::string_view name) const;
  // The entry's decompressed bytes; more than `limit` is an error.
  lang::Result<std::string> Read(const Entry& e, uint64_t limit) const;
  // Hands the decompressed bytes to `sink` piece by piece (false from the
  // sink stops with "write failed"); more than `limit` bytes is an error.
  lang::error Stream(const Entry& e, uint64_t limit, const std::function<bool(std::string_view)>& sink) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<Entry> entries_;
};

// What an extraction has used of its limits, shared by its entries.
struct ExtractBudget {
  uint64_t Written = 0;
};

// Writes one entry below `target`: the joined and cleaned destination must
// lie strictly inside the cleaned target ("illegal file path: %s"), a
// directory entry becomes a directory (0700, parents too), a file entry a
// file of mode 0600 (parents 0700) holding its bytes; a link entry is
// skipped with a warning. Bytes beyond the budget's 1 GiB are refused.
lang::error extractZipFile(const ZipArchive& zip, const ZipArchive::Entry& e, const std::string& target,
                           ExtractBudget& budget);

// Writes the entry's bytes to the file `dest` (created 0600, links not
// followed, parents not made), counted against the budget's 1 GiB. With
// `keepExisting` a file already there is left as it is; otherwise it is
// truncated.
lang::error WriteEntryToFile(const ZipArchive& zip, const ZipArchive::Entry& e, const std::string& dest,
                             ExtractBudget& budget, bool keepExisting);

// Go's filepath.Clean of a slash-separated path.
std::string CleanPath(std::string_view path);

}  // namespace plugins::processors::fileproc

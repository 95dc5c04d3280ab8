// File: temp_dir.h
// The working directory of one document or attachment: made in the system's
// temporary directory from a pattern such as "ruvo-text-extraction-*" (the
// "*" becomes a random part), readable only by this user, and removed with
// everything in it when the object goes away, on every exit path.
//
//   auto dir = processors::ScopedTempDir::Create("ruvo-file-metadata-*");
//   if (!dir) return lang::Errorf("failed to create temp directory: %w", dir.error());
//   Download(doc, dir->Path());
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace plugins::processors {

namespace lang = framework::core::lang;

class ScopedTempDir {
 public:
  // A new directory of mode 0700 under $TMPDIR (or /tmp), the random part
  // in place of the pattern's last "*" moved to its end (patterns end with
  // it); a pattern with "/" is refused.
  static lang::Result<ScopedTempDir> Create(std::string_view pattern);

  ScopedTempDir(ScopedTempDir&& other) noexcept;
  ScopedTempDir& operator=(ScopedTempDir&& other) noexcept;
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  // Removes the directory tree; a failure is logged.
  ~ScopedTempDir();

  const std::string& Path() const { return path_; }

 private:
  explicit ScopedTempDir(std::string path) : path_(std::move(path)) {}
  void RemoveNow();

  std::string path_;
};

}  // namespace plugins::processors

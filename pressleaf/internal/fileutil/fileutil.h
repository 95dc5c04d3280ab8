// File: fileutil.h
// The file tests of the renderer and its temporary files: one exclusively
// created file "ru2zod-<random>.<ext>" in the system's temporary directory
// per use, removed by the clean-up it comes with.
//
//   auto tmp = WriteTempFile(html, "html");
//   if (!tmp) return tmp.error();
//   ... tmp->path ...
//   tmp->cleanup();
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace pressleaf::fileutil {

namespace lang = ::framework::core::lang;

extern const lang::error kEmptyExtension;      // "extension cannot be empty"
extern const lang::error kExtensionSeparator;  // "extension contains path separator or null byte"

struct TempFile {
  std::string path;
  std::function<void()> cleanup;
};

lang::error ValidateExtension(std::string_view ext);
lang::Result<TempFile> WriteTempFile(std::string_view content, std::string_view ext);

// An existing regular file (a directory does not count).
bool FileExists(const std::string& path);
// Holds "/" or a backslash.
bool IsFilePath(std::string_view value);
// Begins with "http://" or "https://", exactly.
bool IsURL(std::string_view value);
// Holds "{".
bool IsCSS(std::string_view value);
// "file://" and the path with forward slashes, escaped as a URL path.
std::string FileURL(std::string_view path);

}  // namespace pressleaf::fileutil

/*
 * Tests path and content strings, makes file URLs and writes content to a temporary file.
 * WriteTempFile checks the extension, claims a new name, then writes and closes, so the file is
 * complete when the caller gets its path. A failed write or close removes the file again; after
 * success that is left to cleanup.
 */
#include "pressleaf/internal/fileutil/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "framework/core/lang/format.h"

namespace pressleaf::fileutil {

const lang::error kEmptyExtension = lang::NewError("extension cannot be empty");
const lang::error kExtensionSeparator = lang::NewError("extension contains path separator or null byte");

namespace {

std::string randomName() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng());
}

// Reads errno, so it must run before any call that may change it, such as close or unlink.
lang::error errnoError(std::string_view op, const std::string& path) {
  return lang::NewError(lang::Sprintf("%s %s: %s", op, path, std::strerror(errno)));
}

}  // namespace

lang::error ValidateExtension(std::string_view ext) {
  if (ext.empty()) return kEmptyExtension;
  // The length 3 is given because the literal holds a null byte; without it the view would end
  // there and a null in the extension would pass, then cut the path short at c_str().
  if (ext.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return kExtensionSeparator;
  return nullptr;
}

lang::Result<TempFile> WriteTempFile(std::string_view content, std::string_view ext) {
  if (lang::error err = ValidateExtension(ext)) return lang::Fail(err);
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = (dir / ("ru2zod-" + randomName() + "." + std::string(ext))).string();
    // O_EXCL refuses a name already in use, so no existing file is overwritten; only that case,
    // EEXIST, is tried again with a new name.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return lang::Fail(lang::Errorf("creating temp file: %w", errnoError("open", path)));
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lang::error err = errnoError("write", path);
      ::close(fd);
      ::unlink(path.c_str());
      return lang::Fail(lang::Errorf("writing temp file: %w", err));
    }
    // write may take only part of the content; the next round goes on from done.
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    lang::error err = errnoError("close", path);
    ::unlink(path.c_str());
    return lang::Fail(lang::Errorf("closing temp file: %w", err));
  }
  // The lambda holds its own copy of the path, so changing or moving the path field does not
  // affect it.
  return TempFile{path, [path] { ::unlink(path.c_str()); }};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFilePath(std::string_view value) { return value.find_first_of("/\\") != std::string_view::npos; }

bool IsURL(std::string_view value) { return value.starts_with("http://") || value.starts_with("https://"); }

bool IsCSS(std::string_view value) { return value.find('{') != std::string_view::npos; }

std::string FileURL(std::string_view path) {
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (c == '\\') c = '/';
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += lang::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

}  // namespace pressleaf::fileutil

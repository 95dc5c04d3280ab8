/*
 * Creates a private temporary directory and ties its life to one object. A non-empty path means
 * ownership: moves hand it over and empty the source, so the tree is removed once, by the last
 * owner.
 */
#include "plugins/processors/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

namespace plugins::processors {

namespace {

std::string TempRoot() {
  // The error_code overload does not throw; it fails, for instance, when TMPDIR names no existing
  // directory.
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : root.string();
}

}  // namespace

lang::Result<ScopedTempDir> ScopedTempDir::Create(std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) {
    return lang::Fail(lang::Errorf("pattern contains path separator"));
  }
  // mkdtemp puts the random part last; every pattern here ends with it.
  std::string name(pattern);
  if (size_t star = name.rfind('*'); star != std::string::npos) name.erase(star, 1);
  std::string path = TempRoot() + "/" + name + "XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return lang::Fail(lang::Errorf("mkdtemp %s: %s", path, std::strerror(errno)));
  }
  path.assign(buf.data());
  return ScopedTempDir(std::move(path));
}

ScopedTempDir::ScopedTempDir(ScopedTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ScopedTempDir& ScopedTempDir::operator=(ScopedTempDir&& other) noexcept {
  // Without this check a self-move would delete the directory it should keep.
  if (this != &other) {
    RemoveNow();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

ScopedTempDir::~ScopedTempDir() { RemoveNow(); }

void ScopedTempDir::RemoveNow() {
  if (path_.empty()) return;
  // Runs from the destructor, so errors are collected here, not thrown.
  std::error_code ec;
  // remove_all removes symbolic links themselves, never what they point to.
  std::filesystem::remove_all(path_, ec);
  if (ec) LOG_WARNF("failed to remove temp directory [%s]: %v", path_, ec.message());
  path_.clear();
}

}  // namespace plugins::processors

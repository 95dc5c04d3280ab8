/*
 * Finds the running program by reading the link /proc/self/exe, and derives its directory from
 * that path.
 */
#include "framework/core/lang/executable.h"

#include <filesystem>
#include <system_error>

namespace framework::core::lang {

Result<std::string> Executable() {
  // With an error_code the call reports failure here instead of throwing.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(NewError("cannot read /proc/self/exe: " + ec.message()));
  return exe.string();
}

Result<std::string> ExecutableDir() {
  auto exe = Executable();
  if (!exe) return exe;
  return std::filesystem::path(*exe).parent_path().string();
}

}  // namespace framework::core::lang

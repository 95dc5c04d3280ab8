/*
 * Keeps the process-wide list of file systems, newest first, and opens a name by trying them in
 * that order until one succeeds.
 */
#include "framework/core/vfs/file_system.h"

#include <atomic>
#include <mutex>

#include "framework/core/util/files.h"

namespace framework::core::vfs {

namespace {

using List = std::vector<std::shared_ptr<const FileSystem>>;

// Registrations copy the list under the lock and publish the copy; lookups
// read the published list without the lock.
std::mutex registryMu;
std::atomic<std::shared_ptr<const List>> registered{std::make_shared<const List>()};

}  // namespace

void RegisterFS(std::shared_ptr<const FileSystem> fs) {
  std::lock_guard lock(registryMu);
  auto next = std::make_shared<List>();
  next->push_back(std::move(fs));
  const std::shared_ptr<const List> current = registered.load();
  next->insert(next->end(), current->begin(), current->end());
  registered.store(std::move(next));
}

lang::Result<std::unique_ptr<File>> VirtualFS::Open(std::string_view name) const {
  // Holding this pointer keeps the list alive through the loop, even if a registration publishes a
  // new one meanwhile.
  const std::shared_ptr<const List> list = registered.load();
  for (const auto& fs : *list) {
    // A failure just moves on to the next file system; its reason is dropped, so a refused file
    // can end as not found.
    if (auto f = fs->Open(name)) return f;
  }
  return lang::Fail(util::ErrNotExist());
}

std::shared_ptr<const FileSystem> VFS() {
  static const std::shared_ptr<const FileSystem> fs = std::make_shared<VirtualFS>();
  return fs;
}

}  // namespace framework::core::vfs

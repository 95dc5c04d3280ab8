/*
 * Keeps a process-wide override for the queue data directory behind a mutex; reads return a copy
 * of it, or ask the environment when it is empty.
 */
#include "framework/modules/queue/common/data_dir.h"

#include <mutex>

#include "framework/core/global/global.h"

namespace framework::modules::queue::common {

namespace {
struct DataDirSetting {
  std::mutex mu;
  std::string dir;
};
DataDirSetting& DataDirOverride() {
  static DataDirSetting setting;
  return setting;
}
}  // namespace

std::string GetDataDir() {
  {
    auto& setting = DataDirOverride();
    std::lock_guard lock(setting.mu);
    if (!setting.dir.empty()) return setting.dir;
  }
  // Reached with the lock released, so setting.mu is not held during the environment call.
  return framework::core::global::Env()->GetDataDir();
}

void SetDataDir(std::string dir) {
  auto& setting = DataDirOverride();
  std::lock_guard lock(setting.mu);
  setting.dir = std::move(dir);
}

}  // namespace framework::modules::queue::common

/*
 * Turns the `queue` configuration section into registered queues and keeps a file copy of the
 * whole registry in step. InitQueueMetadata installs the change listener and then registers the
 * entries; each registration leads the listener to PersistQueueMetadata. That function takes a
 * snapshot of the registry, resolves the path (creating the directory when needed), backs up the
 * current file and replaces it. The file lock is held throughout, so concurrent listener tasks
 * write one after another.
 */
#include "framework/modules/queue/common/local_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/files.h"
#include "framework/core/util/mapstr.h"
#include "framework/modules/queue/common/data_dir.h"

namespace framework::modules::queue::common {

namespace env = framework::core::env;
namespace global = framework::core::global;
namespace lang = framework::core::lang;
namespace queue = framework::core::queue;
namespace util = framework::core::util;

namespace {

constexpr std::string_view kQueueSection = "queue";
constexpr std::string_view kConfigFileName = "configs";

std::mutex& FileLock() {
  static std::mutex mu;
  return mu;
}

// A missing system configuration counts as false, so InitQueueMetadata then logs the error and
// goes on.
bool PanicOnConfigError() {
  auto system = global::Env()->GetSystemConfig();
  return system && system->Configs.PanicOnConfigError;
}

// mkdir -p with 0755 for the missing parts.
void MakeDirs(const std::string& dir) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: for "/a/b" the loop makes "/a", then "/a/b"
    // once find returns npos and substr takes the whole string.
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      throw lang::Panic(util::PathError("mkdir", part, errno));
    }
  }
  // mkdir also answers EEXIST when the name is taken by a plain file, which the loop lets through,
  // so the final path is checked here.
  if (!util::FileExists(dir) || util::IsFile(dir)) throw lang::Panic(util::PathError("mkdir", dir, ENOTDIR));
}

}  // namespace

namespace internal {
DESCRIBE_RECORD(QueueConfigEntry, NO_BASES,
                (ID, R"(config:"id")"),
                (Name, R"(config:"name")"),
                (Source, R"(config:"source")"),
                (Codec, R"(config:"codec")"),
                (Type, R"(config:"type")"),
                (Created, R"(config:"created")"),
                (Labels, R"(config:"label")"));
}  // namespace internal

void InitQueueMetadata() {
  // The listener goes in before the section's entries are registered: each
  // registration tells the listeners on a task of its own, and a task that
  // ran before the listener existed would leave those queues out of the file.
  queue::RegisterQueueConfigChangeListener([](const queue::QueueConfigPtr&) { PersistQueueMetadata(); });

  std::vector<internal::QueueConfigEntry> configs;
  lang::Result<bool> found = env::ParseConfig(std::string(kQueueSection), &configs);
  if (!found) {
    if (PanicOnConfigError()) throw lang::Panic(found.error());
    LOG_ERROR(found.error());
  }
  for (const internal::QueueConfigEntry& entry : configs) {
    auto cfg = std::make_shared<queue::QueueConfig>();
    cfg->ID = entry.ID.empty() ? entry.Name : entry.ID;
    cfg->Name = entry.Name;
    // Set whatever the entry says, so a `source` given in the section has no effect.
    cfg->Source = "file";
    cfg->Codec = entry.Codec;
    cfg->Type = entry.Type;
    cfg->Created = entry.Created;
    if (entry.Labels) cfg->ReplaceLabels(util::MapStr(std::make_shared<lang::Map>(*entry.Labels)));
    queue::RegisterConfig(cfg);
  }
}

std::string GetLocalQueueConfigPath() {
  const std::string dir = util::JoinPath(GetDataDir(), kQueueSection);
  MakeDirs(dir);
  return util::JoinPath(dir, kConfigFileName);
}

void PersistQueueMetadata() {
  std::lock_guard lock(FileLock());
  // The snapshot is taken under the lock. Taken before it, a slower writer could replace a newer
  // file with an older list.
  const std::string data = queue::GetAllConfigBytes();
  const std::string path = GetLocalQueueConfigPath();
  if (util::FileExists(path)) {
    auto previous = util::FileGetContent(path);
    if (!previous) throw lang::Panic(previous.error());
    if (lang::error err = util::WriteFileAtomic(path + ".bak", *previous)) throw lang::Panic(err);
  }
  if (lang::error err = util::WriteFileAtomic(path, data)) throw lang::Panic(err);
}

}  // namespace framework::modules::queue::common

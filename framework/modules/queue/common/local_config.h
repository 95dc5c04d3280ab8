// File: local_config.h
// The local copy of the registered queue configurations: one compact JSON
// object from queue name to configuration in "<data dir>/queue/configs",
// with the version before the last write kept as "configs.bak". The queue
// module loads the `queue` section at start and writes the file whenever a
// configuration is registered and when it stops; the disk-queue module reads
// it back before the configurations are registered again.
//
//   common::InitQueueMetadata();    // queue module start
//   common::PersistQueueMetadata(); // queue module stop, after a deletion
//
// Both files are replaced whole (temporary file, fsync, rename), so a reader
// or a crash finds the previous or the new version, never a shortened one.
// All functions may run on any thread; writes are serialised process-wide.
#pragma once

#include <optional>
#include <string>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::modules::queue::common {

// Registers every entry of the configuration section `queue` (a list of
// queue configurations) with source "file" and, when it has none, its name
// as identifier, and installs a change listener that writes the file after
// every registration. A section that cannot be read is raised (throws
// lang::Panic) when configs.panic_on_config_error is set; otherwise what
// could be read is registered.
void InitQueueMetadata();

// "<data dir>/queue/configs"; creates the directory "queue" (0755) first and
// raises a failure to create it.
std::string GetLocalQueueConfigPath();

// Writes every registered configuration to the file, after copying the
// current file to the backup. Every failure is raised; the file then keeps
// its previous content.
void PersistQueueMetadata();

namespace internal {
// One entry of the `queue` section as the configuration is read into (the
// labels as a plain map, which the configuration reader fills).
struct QueueConfigEntry {
  std::string ID;
  std::string Name;
  std::string Source;
  std::string Codec;
  std::string Type;
  std::string Created;
  std::optional<framework::core::lang::Map> Labels;
};
DECLARE_RECORD(QueueConfigEntry);
}  // namespace internal

}  // namespace framework::modules::queue::common

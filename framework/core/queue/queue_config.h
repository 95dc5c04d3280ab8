// File: queue_config.h
// Queue configurations and their process-wide registry. A configuration
// names one queue (identifier, name, backend type, labels); registrations
// are cached by name and by identifier and persisted as JSON in the
// key-value bucket "queue_configs" under the identifier, so a queue known by
// identifier is found again after a restart.
//
//   queue::QueueConfigPtr cfg = queue::GetOrInitConfig("indexing_documents");
//   queue::Push(cfg, bytes);                   // see facade.h
//
// All functions may be called from any thread. Failures the system treats as
// broken callers (empty names, store errors) throw lang::Panic.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::queue {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

// One queue. Shared by pointer between the caches and all callers; the
// labels are changed only through UpdateLabel / ReplaceLabels, under the
// configuration's own lock, and read through Labels().
struct QueueConfig {
  std::string ID;
  std::string Name;
  std::string Source;
  std::string Codec;
  std::string Type;
  std::string Created;
  util::MapStr Labels = nullptr;

  QueueConfig() = default;
  QueueConfig(const QueueConfig& other);
  QueueConfig& operator=(const QueueConfig&) = delete;

  // Sets one label, creating the label map when there is none.
  void UpdateLabel(const std::string& key, lang::Value value);
  // Replaces the whole label map.
  void ReplaceLabels(util::MapStr labels);
  // A copy of the label map's entries, read under the lock.
  lang::Map LabelsSnapshot() const;
  // The JSON form, read under the lock.
  std::string ToJSON() const;

  // Guards Labels (and the re-registration of a changed configuration).
  mutable std::shared_mutex mu;
};
DECLARE_RECORD(QueueConfig);

using QueueConfigPtr = std::shared_ptr<QueueConfig>;

// Selects queues by identifiers, names and labels (each optional).
struct QueueSelector {
  lang::Map Labels;
  std::vector<std::string> Ids;
  std::vector<std::string> Keys;

  // "ids:%v, keys:%v, labels:%v".
  std::string ToString() const;
};
DECLARE_RECORD(QueueSelector);

// Registers (or re-registers) the configuration: fills a missing name from
// the identifier and a missing identifier with the MD5 hex of the name
// (neither: panic with the text "queue name is empty"), refreshes Created,
// caches it by name and identifier, writes it to "queue_configs" (a store
// error panics) and notifies the change listeners on a task of its own.
// Always returns no error.
lang::error RegisterConfig(const QueueConfigPtr& cfg);
// Drops the configuration from both caches (the stored copy stays). A null
// configuration panics with "queue config can't be nil".
bool RemoveConfig(const QueueConfigPtr& cfg);

// GetOrInitConfig(name) = AdvancedGetOrInitConfig("", name, nil); an empty
// name panics with "queue config key can't be empty".
QueueConfigPtr GetOrInitConfig(const std::string& name);
// Finds the queue by SmartGetConfig; an existing one whose labels lack or
// differ from `labels` gets them (and the given name) and is registered
// again; the type is ignored for an existing queue. Otherwise creates a
// "dynamic" configuration with identifier MD5(name) and registers it.
QueueConfigPtr AdvancedGetOrInitConfig(const std::string& type, const std::string& name,
                                       const util::MapStr& labels);
// By identifier when `cfg` carries one (null when unknown), else by
// AdvancedGetOrInitConfig with its type, name and labels.
QueueConfigPtr SmartGetOrInitConfig(const QueueConfigPtr& cfg);

// Name cache first, then identifier lookup. Null when not found.
QueueConfigPtr SmartGetConfig(const std::string& name_or_id);
// Name cache only.
QueueConfigPtr GetConfigByKey(const std::string& name);
// Identifier cache, then "queue_configs" (a hit is cached). A stored value
// whose identifier differs from `id` counts as not found. Store and decoding
// errors panic.
QueueConfigPtr GetConfigByUUID(const std::string& id);

std::vector<QueueConfigPtr> GetConfigBySelector(const QueueSelector* selector);
std::vector<QueueConfigPtr> GetConfigByLabels(const lang::Map& filter);
std::map<std::string, QueueConfigPtr> GetAllConfigs();
// JSON object keyed by queue name.
std::string GetAllConfigBytes();

using QueueConfigChangeListener = std::function<void(const QueueConfigPtr&)>;
void RegisterQueueConfigChangeListener(QueueConfigChangeListener listener);

// True when `new_labels` has an entry that `old_labels` lacks or holds
// with another kind or value, or `old_labels` has fewer entries.
bool LabelChanged(const lang::Map& new_labels, const lang::Map& old_labels);

namespace internal {
// Empties the caches and the listener list (tests: a fresh process over
// the same store).
void ResetConfigsForTest();
}  // namespace internal

}  // namespace framework::core::queue

/*
 * Keeps the registry of queue configurations: two in-memory caches, by name and by id, backed by a
 * key-value bucket. Registration fills in missing identity, caches the configuration, stores its
 * JSON and then tells the listeners. Lookups by id fall back to the store and refill the caches;
 * lookups by name see only the caches. Configurations are shared pointers, so each guards its
 * labels with its own mutex, apart from the cache and listener locks. These mutexes are not
 * recursive, which is why locks are held in short blocks and released before calling on.
 */
#include "framework/core/queue/queue_config.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "framework/core/errors/errors.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/task/task.h"
#include "framework/core/util/cert/crypto.h"

namespace framework::core::queue {

namespace {

constexpr std::string_view kQueueConfigBucket = "queue_configs";

// The two caches: a registered configuration is in both.
struct ConfigCaches {
  // Guards both maps together, so that a reader never finds a configuration entered in only one of
  // them.
  std::shared_mutex mu;
  std::unordered_map<std::string, QueueConfigPtr> by_name;
  std::unordered_map<std::string, QueueConfigPtr> by_id;
};
ConfigCaches& Caches() {
  // Built on first use, so registration from another file's static initialiser does not depend on
  // initialisation order.
  static ConfigCaches caches;
  return caches;
}

struct Listeners {
  std::shared_mutex mu;
  std::vector<QueueConfigChangeListener> list;
};
Listeners& ConfigListeners() {
  static Listeners listeners;
  return listeners;
}

const lang::ContextKey<QueueConfigPtr>& ConfigContextKey() {
  static const lang::ContextKey<QueueConfigPtr> key{"cfg"};
  return key;
}

// Local date and time with nanoseconds, zone, and the monotonic reading.
std::string CreatedText() {
  auto now = lang::Now();
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return lang::Sprintf("%v m=+%.9f", lang::Value(now), mono);
}

void CacheConfig(const QueueConfigPtr& cfg) {
  auto& caches = Caches();
  // Takes the exclusive lock, so no caller may hold caches.mu, not even for reading.
  std::unique_lock lock(caches.mu);
  caches.by_name[cfg->Name] = cfg;
  caches.by_id[cfg->ID] = cfg;
}

void NotifyListeners(const QueueConfigPtr& cfg) {
  // The configuration travels to the task inside the context, under a key private to this file,
  // since the lambda captures nothing.
  lang::Context ctx = lang::WithValue(lang::Background(), ConfigContextKey(), cfg);
  task::RunWithContext(
      "queue_config_changed_callback",
      [](const lang::Context& task_ctx) -> lang::error {
        const QueueConfigPtr* value = task_ctx.Value(ConfigContextKey());
        if (value == nullptr || !*value) return nullptr;
        const QueueConfigPtr& cfg = *value;
        std::vector<QueueConfigChangeListener> listeners;
        {
          auto& l = ConfigListeners();
          std::shared_lock lock(l.mu);
          // Listeners are copied and then called without the lock, so one of them may itself
          // register a listener without deadlocking.
          listeners = l.list;
        }
        for (const auto& listener : listeners) listener(cfg);
        return nullptr;
      },
      ctx);
}

}  // namespace

// Written out because a mutex cannot be copied: the copy gets a fresh one. Labels are cloned under
// the source's lock, and nil labels stay nil rather than becoming an empty map.
QueueConfig::QueueConfig(const QueueConfig& other)
    : ID(other.ID), Name(other.Name), Source(other.Source), Codec(other.Codec), Type(other.Type),
      Created(other.Created) {
  std::shared_lock lock(other.mu);
  Labels = other.Labels.IsNil() ? util::MapStr(nullptr) : other.Labels.Clone();
}

void QueueConfig::UpdateLabel(const std::string& key, lang::Value value) {
  std::unique_lock lock(mu);
  // Nil labels have no map to write to, so one is created first.
  if (Labels.IsNil()) Labels = util::MapStr();
  Labels[key] = std::move(value);
}

void QueueConfig::ReplaceLabels(util::MapStr labels) {
  std::unique_lock lock(mu);
  Labels = std::move(labels);
}

// Gives callers labels they can walk without holding the lock; nil labels come back as an empty
// map.
lang::Map QueueConfig::LabelsSnapshot() const {
  std::shared_lock lock(mu);
  if (Labels.IsNil()) return {};
  return Labels.entries();
}

// Takes the read lock, so a caller holding this configuration's mutex exclusively would deadlock.
std::string QueueConfig::ToJSON() const {
  std::shared_lock lock(mu);
  auto text = lang::json::Encode(*this);
  if (!text) throw lang::Panic(text.error());
  return *text;
}

std::string QueueSelector::ToString() const { return lang::Sprintf("ids:%v, keys:%v, labels:%v", Ids, Keys, Labels); }

// Expects a non-null configuration and reports its failures by throwing; the returned error is
// null whenever it returns.
lang::error RegisterConfig(const QueueConfigPtr& cfg) {
  if (lang::DebugMode()) {
    LOG_INFO("register queue config:", cfg->ID, ",", cfg->Name, ",", lang::Value(cfg->LabelsSnapshot()));
  }
  {
    // Readers of a shared configuration (ToJSON) take the read side.
    std::unique_lock lock(cfg->mu);
    // The order matters: a configuration with only an ID takes it as its name, one with only a
    // name gets the name's MD5 digest as ID, and with neither there is nothing to derive from.
    if (cfg->Name.empty()) cfg->Name = cfg->ID;
    if (cfg->ID.empty()) {
      if (cfg->Name.empty()) throw lang::Panic("queue name is empty");
      cfg->ID = util::cert::MD5digest(cfg->Name);
    }
    cfg->Created = CreatedText();
  }
  // Must come after the block above, because ToJSON locks the same mutex.
  LOG_DEBUG("init new queue config:", cfg->ToJSON());
  CacheConfig(cfg);
  if (lang::error err = kv::AddValue(kQueueConfigBucket, cfg->ID, cfg->ToJSON())) throw lang::Panic(err);
  // Comes last, so listeners run when the configuration can already be found in the caches and the
  // store.
  NotifyListeners(cfg);
  return nullptr;
}

bool RemoveConfig(const QueueConfigPtr& cfg) {
  if (!cfg) throw lang::Panic(errors::New("queue config can't be nil"));
  auto& caches = Caches();
  std::unique_lock lock(caches.mu);
  // Only the caches are cleared. The stored entry stays, so a later GetConfigByUUID with this ID
  // loads it again.
  caches.by_id.erase(cfg->ID);
  caches.by_name.erase(cfg->Name);
  return true;
}

// Asks whether the new labels are already contained in the old ones; extra old labels are no
// change. With old {a:1, b:2}, new {a:1} gives false, while {a:3} or {c:1} gives true.
bool LabelChanged(const lang::Map& new_labels, const lang::Map& old_labels) {
  // With more new keys than old ones, at least one must be missing.
  if (old_labels.size() < new_labels.size()) return true;
  for (const auto& [key, value] : new_labels) {
    auto it = old_labels.find(key);
    if (it == old_labels.end()) return true;
    // The kind counts as well, so the number 1 and the text "1" differ.
    if (it->second.kind() != value.kind()) return true;
    if (!(it->second == value)) return true;
  }
  return false;
}

// Returns the existing configuration when the name or ID is known and registers it again only if
// the wanted labels bring something new; `type` is used just for a new one.
QueueConfigPtr AdvancedGetOrInitConfig(const std::string& type, const std::string& name,
                                       const util::MapStr& labels) {
  if (QueueConfigPtr cfg = SmartGetConfig(name)) {
    lang::Map wanted = labels.IsNil() ? lang::Map{} : labels.entries();
    if (LabelChanged(wanted, cfg->LabelsSnapshot())) {
      {
        // Held only for the assignments, since RegisterConfig locks the same mutex.
        std::unique_lock lock(cfg->mu);
        cfg->Name = name;
        cfg->Labels = labels;
      }
      RegisterConfig(cfg);
    }
    return cfg;
  }
  auto cfg = std::make_shared<QueueConfig>();
  cfg->Type = type;
  // Derived from the name, so the same name gives the same ID each time.
  cfg->ID = util::cert::MD5digest(name);
  cfg->Name = name;
  cfg->Source = "dynamic";
  if (!labels.IsNil()) cfg->Labels = labels;
  if (lang::error err = RegisterConfig(cfg)) throw lang::Panic(err);
  return cfg;
}

QueueConfigPtr GetOrInitConfig(const std::string& name) {
  if (name.empty()) throw lang::Panic(errors::New("queue config key can't be empty"));
  // Nil labels ask for nothing, so an existing configuration is returned with its labels
  // untouched.
  return AdvancedGetOrInitConfig("", name, nullptr);
}

QueueConfigPtr SmartGetOrInitConfig(const QueueConfigPtr& cfg) {
  // With an ID this is a pure lookup: an unknown ID gives null and nothing is registered.
  if (!cfg->ID.empty()) return GetConfigByUUID(cfg->ID);
  return AdvancedGetOrInitConfig(cfg->Type, cfg->Name, cfg->Labels);
}

QueueConfigPtr GetConfigByKey(const std::string& name) {
  auto& caches = Caches();
  std::shared_lock lock(caches.mu);
  auto it = caches.by_name.find(name);
  return it == caches.by_name.end() ? nullptr : it->second;
}

QueueConfigPtr GetConfigByUUID(const std::string& id) {
  {
    // The read lock ends with this block; CacheConfig below needs the exclusive lock on the same
    // mutex and would otherwise deadlock.
    auto& caches = Caches();
    std::shared_lock lock(caches.mu);
    auto it = caches.by_id.find(id);
    if (it != caches.by_id.end()) return it->second;
  }
  auto stored = kv::GetValue(kQueueConfigBucket, id);
  if (!stored) throw lang::Panic(stored.error());
  if (!stored->has_value()) return nullptr;
  auto cfg = std::make_shared<QueueConfig>();
  if (lang::error err = lang::json::Decode(**stored, *cfg)) throw lang::Panic(err);
  // An entry whose own ID is empty or differs from the key is treated as not found and is not
  // cached.
  if (cfg->ID.empty() || cfg->ID != id) return nullptr;
  if (lang::DebugMode()) LOG_DEBUG("get queue config from kv:", id, ",", **stored);
  // Later lookups by ID or name are then served from memory. Listeners are not told, since nothing
  // was registered.
  CacheConfig(cfg);
  return cfg;
}

QueueConfigPtr SmartGetConfig(const std::string& name_or_id) {
  if (QueueConfigPtr cfg = GetConfigByKey(name_or_id)) return cfg;
  return GetConfigByUUID(name_or_id);
}

// Collects ids, then keys, then label matches, and skips unknown ones. Results are not merged, so
// a configuration matched by both id and key appears twice.
std::vector<QueueConfigPtr> GetConfigBySelector(const QueueSelector* selector) {
  std::vector<QueueConfigPtr> result;
  if (selector == nullptr) return result;
  for (const auto& id : selector->Ids) {
    if (QueueConfigPtr cfg = GetConfigByUUID(id)) result.push_back(cfg);
  }
  for (const auto& key : selector->Keys) {
    if (QueueConfigPtr cfg = GetConfigByKey(key)) result.push_back(cfg);
  }
  if (!selector->Labels.empty()) {
    auto by_labels = GetConfigByLabels(selector->Labels);
    result.insert(result.end(), by_labels.begin(), by_labels.end());
  }
  std::vector<std::string> names;
  for (const auto& cfg : result) names.push_back(cfg->Name);
  LOG_TRACEF("selector:%v, get queues: %v", selector->ToString(), names);
  return result;
}

std::vector<QueueConfigPtr> GetConfigByLabels(const lang::Map& filter) {
  std::vector<QueueConfigPtr> all;
  {
    // The pointers are copied out so that the configurations' own locks are taken without holding
    // the cache lock.
    auto& caches = Caches();
    std::shared_lock lock(caches.mu);
    for (const auto& [name, cfg] : caches.by_name) all.push_back(cfg);
  }
  std::vector<QueueConfigPtr> result;
  std::vector<std::string> matched;
  for (const auto& cfg : all) {
    lang::Map labels = cfg->LabelsSnapshot();
    if (labels.empty()) continue;
    bool any = false, differs = false;
    for (const auto& [key, want] : filter) {
      auto it = labels.find(key);
      // A filter key the configuration lacks is ignored; it needs at least one equal label and no
      // differing one. Labels {a:1, b:2} match the filter {a:1, c:3} but not {a:1, b:9}.
      if (it == labels.end()) continue;
      // Values are compared as text here, unlike in LabelChanged, so their kinds may differ.
      if (lang::ToText(it->second) == lang::ToText(want)) {
        any = true;
      } else {
        differs = true;
        break;
      }
    }
    if (any && !differs) {
      result.push_back(cfg);
      matched.push_back(cfg->Name);
    }
  }
  if (lang::DebugMode()) {
    LOG_DEBUGF("get config by labels, filter: %v, queues: %v, total queues: %v", filter, matched, all.size());
  }
  return result;
}

// Copies into an ordered map, so callers walk the configurations by name without holding the lock.
std::map<std::string, QueueConfigPtr> GetAllConfigs() {
  auto& caches = Caches();
  std::shared_lock lock(caches.mu);
  return std::map<std::string, QueueConfigPtr>(caches.by_name.begin(), caches.by_name.end());
}

std::string GetAllConfigBytes() {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, cfg] : GetAllConfigs()) {
    if (!first) out += ",";
    first = false;
    std::string key;
    // Writes the name as a JSON string, so quotes and other special characters in it are escaped.
    if (lang::error err = lang::json::Write(key, lang::Value(name))) throw lang::Panic(err);
    out += key + ":" + cfg->ToJSON();
  }
  out += "}";
  return out;
}

void RegisterQueueConfigChangeListener(QueueConfigChangeListener listener) {
  auto& l = ConfigListeners();
  std::unique_lock lock(l.mu);
  l.list.push_back(std::move(listener));
}

namespace internal {
void ResetConfigsForTest() {
  {
    auto& caches = Caches();
    std::unique_lock lock(caches.mu);
    caches.by_name.clear();
    caches.by_id.clear();
  }
  auto& l = ConfigListeners();
  std::unique_lock lock(l.mu);
  // The two locks are taken one after the other, never together. Entries in the key-value store
  // remain.
  l.list.clear();
}
}  // namespace internal

// These tags fix the stored form that ToJSON writes and GetConfigByUUID reads back; a renamed json
// key would no longer match entries already stored. The labels go under "label", and the mutex is
// not part of the record.
DESCRIBE_RECORD(QueueConfig, NO_BASES,
                (ID, R"(config:"id" json:"id,omitempty")"),
                (Name, R"(config:"name" json:"name,omitempty")"),
                (Source, R"(config:"source" json:"source,omitempty")"),
                (Codec, R"(config:"codec" json:"codec,omitempty")"),
                (Type, R"(config:"type" json:"type,omitempty")"),
                (Created, R"(config:"created" json:"created,omitempty")"),
                (Labels, R"(config:"label" json:"label,omitempty")"));

DESCRIBE_RECORD(QueueSelector, NO_BASES,
                (Labels, R"(config:"labels")"),
                (Ids, R"(config:"ids")"),
                (Keys, R"(config:"keys")"));

}  // namespace framework::core::queue

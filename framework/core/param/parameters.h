// File: parameters.h
// Parameters: the system's general-purpose, thread-safe parameter record. A
// map of dynamic values addressed by dotted paths (Data), a separate
// metadata map (Meta, reached through the key "@metadata"), a time stamp
// (the key "@timestamp") and tags, with typed getters that never convert
// text into numbers, booleans or times. It is the embedded base of the ORM
// and pipeline contexts, the HTTP request context and the session records.
//
//   param::Parameters p;
//   p.Set("index.name", "logs");                   // creates the level "index"
//   auto [name, ok] = p.GetString("index.name");   // "logs", true
//   p.Increment("hits", 1);
//   p.AddTags({"urgent"});
//
// Threads: every operation may be called from any thread. Each record has
// one reader-writer lock; getters take it shared, every change (Delete,
// SetErrorWithOption and AddTagsWithKey included) takes it exclusively, each
// only for its own map access. Composite operations (UpdateTags,
// GetIntMapOrInit, GetStringMap, Config) are sequences of separately locked
// steps, not atomic as a whole. Maps and lists handed out by the getters are
// the stored objects themselves and are not guarded by the lock.
//
// Aborts (Must getters, GetDurationOrDefault on a bad duration, GetStringMap
// on a tag list entry without "->", Config, Stats/Increment on an entry that
// is no int) throw lang::Panic.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::param {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

// The key type of the keyed getters, so callers declare their keys as
// constants: `inline constexpr param::ParaKey kIndexName = "index_name";`.
// It only borrows its text, which must outlive the call it is passed to.
class ParaKey {
 public:
  constexpr ParaKey(const char* key) noexcept : key_(key) {}         // NOLINT: as Go's untyped constants
  constexpr ParaKey(std::string_view key) noexcept : key_(key) {}    // NOLINT
  ParaKey(const std::string& key) noexcept : key_(key) {}            // NOLINT
  constexpr std::string_view key() const noexcept { return key_; }
  std::string String() const { return std::string(key_); }
  friend constexpr bool operator==(ParaKey a, ParaKey b) noexcept { return a.key_ == b.key_; }

 private:
  std::string_view key_;
};

// A getter's answer: the value (or the default) and whether it was found.
template <class T>
struct Lookup {
  T value{};
  bool found = false;
};

// Conversions of one dynamic value, used for list elements.
// (int, true) for uint, int64, int, uint64 and for float64/float32 truncated
// toward zero; (default, false) for anything else, int32 included.
Lookup<int64_t> GetIntOrDefault(const lang::Value& v, int64_t defaultV);
// (int64, true) for int64, uint64, int and uint; (default, false) otherwise
// (floats are refused).
Lookup<int64_t> GetInt64OrDefault(const lang::Value& v, int64_t defaultV);

class Parameters {
 public:
  lang::Time Timestamp{};              // "@timestamp"; zero until set
  util::MapStr Data = nullptr;         // the parameters (nil until prepared)
  util::MapStr Meta = nullptr;         // "@metadata"; never serialised

  Parameters() = default;
  // Copies share the maps (as a Go struct copy does) and get a lock of their own.
  Parameters(const Parameters& other);
  Parameters& operator=(const Parameters& other);
  Parameters(Parameters&& other) noexcept;
  Parameters& operator=(Parameters&& other) noexcept;
  ~Parameters() = default;

  // ---- path access (plain text keys) ------------------------------------

  // "@timestamp" gives Timestamp; "@metadata" the metadata map (null when
  // absent); "@metadata.<path>" that path in the metadata (or the absent
  // map, without error, when there is none); any other key the dotted path
  // in Data, with MapStr's lookup error.
  lang::Result<lang::Value> GetValue(std::string_view key);
  // Stores the value; returns the value it replaced. "@timestamp" takes a
  // time only ("value is no timestamp"); "@metadata" (or "@metadata.") takes
  // a map, which becomes the metadata itself ("value is no
  // map[string]interface{} type"); "@metadata.<path>" puts into the metadata
  // (made when absent); any other key puts into Data, creating levels.
  lang::Result<lang::Value> PutValue(std::string_view key, lang::Value value);
  // "@metadata" drops the metadata; "@metadata.<path>" deletes in it (no
  // error without metadata); any other key deletes from Data.
  lang::error Delete(std::string_view key);
  // A deep copy of Data (MapStr's Clone).
  util::MapStr CloneData() const;
  // New empty maps, Timestamp set to now, and the record marked unprepared.
  void ResetParameters();
  // When enabled, stores errorMap under the top-level key "error" of Data.
  void SetErrorWithOption(const util::MapStr& errorMap, bool enabled);

  // ---- keyed access -------------------------------------------------------

  // GetValue with the error dropped (null on any error).
  lang::Value Get(ParaKey key);
  // PutValue with result and error dropped.
  void Set(ParaKey key, lang::Value value);
  // Whether Data has this top-level key (a dotted key is not walked).
  bool Has(ParaKey key);
  // The top-level entry; `defaultV` when absent or null.
  lang::Value GetOrDefault(ParaKey key, lang::Value defaultV);
  // The top-level entry (a null one too); absent: aborts with "%s not found in context".
  lang::Value MustGet(ParaKey key);
  // The top-level int counter, 0 when absent.
  int64_t Stats(ParaKey key);
  // Adds delta to the top-level int counter (made when absent). Atomic with
  // respect to the other locked operations.
  void Increment(ParaKey key, int64_t delta);

  // ---- typed getters (all read through Get) -----------------------------

  Lookup<std::string> GetString(ParaKey key);
  // A non-empty text, else the default.
  std::string GetStringOrDefault(ParaKey key, std::string_view defaultV);
  bool GetBool(ParaKey key, bool defaultV);
  Lookup<lang::Time> GetTime(ParaKey key);
  // int64, uint64, int and uint (unsigned ones reinterpreted as signed).
  Lookup<int64_t> GetInt64(ParaKey key, int64_t defaultV);
  Lookup<int64_t> GetInt(ParaKey key, int64_t defaultV);
  int64_t GetInt64OrDefault(ParaKey key, int64_t defaultV);
  int64_t GetIntOrDefault(ParaKey key, int64_t defaultV);
  // float64 (a decoded JSON number too); float32 widened.
  Lookup<double> GetFloat64(ParaKey key, double defaultV);
  // float32; float64 narrowed.
  Lookup<float> GetFloat32(ParaKey key, float defaultV);
  double GetFloat64OrDefault(ParaKey key, double defaultV);
  float GetFloat32OrDefault(ParaKey key, float defaultV);
  // GetStringOrDefault parsed as a Go duration ("1m30s"); a text that does
  // not parse aborts with the parse error.
  lang::Duration GetDurationOrDefault(ParaKey key, std::string_view defaultText);
  // Bytes as stored; a text decoded as standard Base64 with padding (found
  // only when it decodes).
  Lookup<std::string> GetBytes(ParaKey key);
  // A plain map[string]interface{} only (a MapStr counts as absent); the
  // stored map itself.
  Lookup<lang::Value> GetMap(ParaKey key);
  // A map[string]string: a plain map converted (non-text values as ""; the
  // conversion always succeeds), a stored map[string]string itself, or a
  // list of "key->value" texts split into a new map.
  Lookup<lang::Value> GetStringMap(ParaKey key);
  // A stored map[string]int itself; absent: not found, nothing stored; any
  // other kind: an empty map[string]int is stored, and not found returned.
  Lookup<lang::Value> GetIntMapOrInit(ParaKey key);
  // A []interface{} itself; a typed list or a MapStr's values as a new
  // []interface{}; absent or any other kind: an empty list, not found (the
  // latter logs a warning).
  Lookup<lang::Value> GetArray(ParaKey key);
  Lookup<std::vector<std::string>> GetStringArray(ParaKey key);
  Lookup<std::vector<int64_t>> GetIntArray(ParaKey key);
  Lookup<std::vector<int64_t>> GetInt64Array(ParaKey key);
  // Found only for a stored []interface{}; holds its plain-map elements.
  Lookup<std::vector<lang::Value>> GetMapArray(ParaKey key);

  // The plain getter's value when found, else an abort with
  // "%s not found in context" (MustGetString: "%s not found in context, %v"
  // with the whole Data map).
  lang::Time MustGetTime(ParaKey key);
  std::vector<std::string> MustGetStringArray(ParaKey key);
  lang::Value MustGetArray(ParaKey key);
  std::string MustGetBytes(ParaKey key);
  int64_t MustGetInt(ParaKey key);
  int64_t MustGetInt64(ParaKey key);
  lang::Value MustGetMap(ParaKey key);
  std::string MustGetString(ParaKey key);

  // ---- tags -----------------------------------------------------------------

  // AddTagsWithKey("tags", tags).
  lang::error AddTags(const std::vector<std::string>& tags);
  // Appends the tags to the list at the dotted key (made as a []string when
  // missing, missing levels made as MapStr). Errors: "expected map but type
  // is %T" for a level that is no map, "expected string array by type is %T"
  // for a target that is no list of text; nothing changes then.
  lang::error AddTagsWithKey(std::string_view key, const std::vector<std::string>& tags);
  // GetStringMap("tags").
  Lookup<lang::Value> GetTags();
  bool HasTag(std::string_view tag);
  // Adds (key = value = tag) and removes tags in the map under "tags".
  void UpdateTags(const std::vector<std::string>& add, const std::vector<std::string>& remove);

  // ---- binding into records -------------------------------------------------

  // Fills `target` from the plain map under `key` through its `config` tags.
  // Aborts with "config object can't be nil" or "no config [%v] found in parameter".
  template <lang::DescribedRecord T>
  void Config(ParaKey key, T* target) {
    ConfigInto(key, target == nullptr ? nullptr : &lang::RecordOf<T>(), target);
  }
  void ConfigInto(ParaKey key, const lang::RecordInfo* recordType, void* record);

  // Fills each field of `record` whose `config` tag is a top-level key of
  // Data: booleans, integers, floats and text through the typed getters
  // (defaults false, 0, ""), maps and lists (their entries must be of the
  // field's element kind, else an abort), nested records recursively from a
  // plain map. Other kinds log "type not handled: [%v]". `key` only serves
  // log messages. Embedded base records have no key of their own and are
  // left as they are.
  void ConfigBinding(std::string_view key, const lang::RecordInfo* recordType, void* record);
  template <lang::DescribedRecord T>
  void ConfigBinding(std::string_view key, T* record) {
    ConfigBinding(key, record == nullptr ? nullptr : &lang::RecordOf<T>(), record);
  }

 private:
  // Creates whichever map is absent, once.
  void Prepare();

  mutable std::shared_mutex l_;
  std::atomic<bool> inited_{false};
};

}  // namespace framework::core::param

namespace framework::core::param {
DECLARE_RECORD(Parameters);
}  // namespace framework::core::param

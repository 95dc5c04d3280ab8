// File: mapstr.h
// MapStr, the system's generic document: text keys to values of any kind,
// nested to any depth and addressed by dotted paths ("a.b.c" is the entry c
// of the map under b of the map under a), and the free functions over nested
// maps (MergeFields, GetMapValueByKeys, key lists, KeyValue sorting).
//
//   util::MapStr doc;
//   doc.Put("host.name", "node-1");                 // creates the level "host"
//   lang::Result<lang::Value> v = doc.GetValue("host.name");
//   if (!v) LOG_WARN(v.error());                    // key=host.name: key not found
//   lang::Value as_value = doc;                     // Kind::MapStr, shares entries
//
// A MapStr is a handle with reference semantics: copying it shares the
// entries, and a nested map stored inside another is shared, not copied;
// only Clone copies. Two kinds of values count as nested maps everywhere
// here: a MapStr and a plain map[string]interface{} (a decoded JSON object).
// A default-constructed MapStr is an empty map; MapStr(nullptr) is the nil
// map, which reads as empty and throws lang::Panic on writes, as Go does.
// MapStr carries no lock: callers sharing one between threads guard it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

// The shared "key not found" error (made once); every missing entry is
// reported with it, wrapped by the path walk as "key=<path>: key not found".
const lang::error& ErrKeyNotFound();

class MapStr {
 public:
  using Entries = lang::Map;

  // A new, empty map.
  MapStr();
  // The nil map.
  MapStr(std::nullptr_t) noexcept {}  // NOLINT: nil converts implicitly, as in Go
  MapStr(std::initializer_list<std::pair<const std::string, lang::Value>> entries);
  // A handle sharing `storage` (nil when null).
  explicit MapStr(std::shared_ptr<Entries> storage) noexcept : m_(std::move(storage)) {}

  bool IsNil() const noexcept { return m_ == nullptr; }
  const std::shared_ptr<Entries>& storage() const noexcept { return m_; }
  // The value form (Kind::MapStr, sharing the entries); null for the nil map.
  lang::Value ToValue() const;
  operator lang::Value() const { return ToValue(); }  // NOLINT: stores into Values as Go's interface{}

  // Top-level entries.
  size_t size() const noexcept { return m_ ? m_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const Entries& entries() const;
  Entries& entries();  // throws on the nil map
  Entries::const_iterator begin() const { return entries().begin(); }
  Entries::const_iterator end() const { return entries().end(); }
  // The top-level entry, nullptr when absent.
  const lang::Value* Find(std::string_view key) const;
  // The top-level entry, made null when absent (throws on the nil map).
  lang::Value& operator[](std::string_view key);

  // Stores the value at the path, creating missing levels as empty MapStr;
  // returns the value it replaced (null when none). Fails with
  // "key=<walked>: expected map but type is <T>" when a level on the way is
  // no map (nothing is stored).
  lang::Result<lang::Value> Put(std::string_view path, lang::Value value);
  // The value at the path; "key=<path>: key not found" when absent.
  lang::Result<lang::Value> GetValue(std::string_view path) const;
  // Whether the last segment is present in its level; an error only when a
  // level on the way is missing or no map.
  lang::Result<bool> HasKey(std::string_view path) const;
  // HasKey with every error answered as false.
  bool SafetyHasKey(std::string_view path) const;
  // Removes the entry at the path; "key=<path>: key not found" when absent.
  lang::error Delete(std::string_view path);
  // GetValue of the path here, then Put of it at the same path in `target`.
  lang::error CopyFieldsTo(MapStr& target, std::string_view path) const;

  // Sets every top-level entry of `other` here (shallow, overwriting).
  void Update(const MapStr& other);
  // Merges `other` in level by level: a nested map of `other` is merged into
  // a nested map present here (stored back as MapStr), or stored shared when
  // none is; any other value replaces what was here.
  void DeepUpdate(const MapStr& other);
  // Put of every entry of `other`, its key taken as a path; errors ignored.
  void Merge(const lang::Map& other);

  // The top-level entries whose value is not null (values shared).
  MapStr RemoveNilItems() const;
  // A deep copy: nested maps of both kinds become MapStr, lists become MapStr
  // keyed "0", "1", ... (at every depth); other values are shared.
  MapStr Clone() const;
  // One level with dotted keys; lists stay whole values and empty nested
  // maps contribute no key.
  MapStr Flatten() const;
  // Equality of the flattened forms (numbers only of the same kind).
  bool Equals(const MapStr& other) const;

  // The compact JSON text; "Not valid json: <error>" when it cannot be encoded.
  std::string String() const;
  // The JSON text indented by two blanks per level.
  std::string StringToPrint() const;

 private:
  std::shared_ptr<Entries> m_;
};

// Go's toMapStr: a MapStr or plain map as a MapStr over the same storage; a
// list as a new MapStr keyed by decimal index; anything else (null too) the
// error "expected map but type is <T>".
lang::Result<MapStr> ToMapStr(const lang::Value& v);

// Copies the top-level entries of `fields` into `target` itself (underRoot)
// or into its "fields" entry (made when missing). A "fields" entry that is no
// map gives "expected map but type is <T>" and nothing is copied. A nil
// target or empty fields do nothing.
lang::error MergeFields(MapStr target, const MapStr& fields, bool underRoot);

struct ValueFound {
  lang::Value value;
  bool found = false;
};

// Walks `keys` through nested plain maps: a missing intermediate key is
// passed over (the next key is looked up in the same map); a present value
// that is no plain map (a MapStr included) is returned at once.
ValueFound GetMapValueByKeys(const std::vector<std::string>& keys, const lang::Map& m);

// The keys of a map, in the map's order.
template <class M>
std::vector<typename M::key_type> GetIntMapKeys(const M& m) {
  std::vector<typename M::key_type> keys;
  keys.reserve(m.size());
  for (const auto& entry : m) keys.push_back(entry.first);
  return keys;
}
template <class M>
std::vector<std::string> GetStringIntMapKeys(const M& m) {
  return GetIntMapKeys(m);
}
template <class M>
std::vector<std::string> GetMapKeys(const M& m) {
  return GetIntMapKeys(m);
}

// The number of entries of a concurrent map (any type with a Go-style
// `Range(fn)` whose visitor returns whether to go on), counted by visiting
// each entry once; a snapshot while other threads change the map.
template <class M>
size_t GetSyncMapSize(const M& m) {
  size_t n = 0;
  m.Range([&n](auto&&...) {
    ++n;
    return true;
  });
  return n;
}

struct KeyValue {
  std::string Key;
  int64_t Value = 0;
  lang::Value Payload;
};
DECLARE_RECORD(KeyValue);

struct KV {
  std::string Key;
  std::string Value;
};
DECLARE_RECORD(KV);

// Sorts in place by Value (ascending or descending; equal values end in no
// particular order) and returns the same list.
std::vector<KeyValue>& SortKeyValueArray(std::vector<KeyValue>& items, bool ascending);
// The entries as KeyValue items sorted by Value, largest first.
std::vector<KeyValue> SortMapStrIntToKV(const std::map<std::string, int64_t>& m);

}  // namespace framework::core::util

// MapStr as a member of described records and as a JSON value: written as an
// object (nil as null), decoded from an object (null leaves it nil).
template <>
struct framework::core::lang::TypeTraits<framework::core::util::MapStr, void> {
  static const TypeInfo& Get();
};

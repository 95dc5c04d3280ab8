/*
 * Implements the dotted-path document and the helpers over nested maps. Put, GetValue, HasKey,
 * Delete and FindPath all go through WalkMap, which finds the level that holds the last segment
 * and lets ApplyLastStep act on it. A failed walk comes back as a StepResult, which WalkMissError
 * turns into an error for the callers that return one. Nested maps are reached through shared
 * handles, so a write below the top level changes the stored map in place. The end of the file
 * describes the types for the JSON and record layer.
 */
#include "framework/core/util/mapstr.h"

#include <algorithm>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/mapstr_path.h"
#include "framework/core/util/strings.h"

namespace framework::core::util {
namespace {

namespace errors = framework::core::errors;

const lang::Map& EmptyEntries() {
  // Allocated once and not freed, so references to it stay valid even while static objects are
  // destroyed.
  static const lang::Map* empty = new lang::Map();
  return *empty;
}

[[noreturn]] void PanicNilMap() { throw lang::Panic("assignment to entry in nil map"); }

enum class LastStep { Get, Has, Put, Delete };

// Why a walk stopped short. A miss is only described here: the error is
// built by the callers that return it, so reads that answer a default on a
// miss build none.
enum class WalkMiss { None, NotFound, NotMap };

struct StepResult {
  // The value read by Get, replaced by Put or removed by Delete; it stays null for Has and for a
  // Put on a new key.
  lang::Value value;
  bool has = false;
  WalkMiss miss = WalkMiss::None;
  size_t at = 0;         // length of the path prefix walked up to the miss
  lang::Value mistyped;  // the level that is no map (WalkMiss::NotMap)
};

// The error of a miss, as the walk reported it ("key=<walked>: ...").
lang::error WalkMissError(const StepResult& r, std::string_view path) {
  // The error names the path as far as the walk got. For "a.b.c" with no b under a, at is 3 and
  // the text is "key=a.b: key not found".
  const std::string_view walked = path.substr(0, r.at);
  if (r.miss == WalkMiss::NotMap) {
    return errors::Wrapf(errors::Errorf("expected map but type is %T", r.mistyped), "key=%v", walked);
  }
  return errors::Wrapf(ErrKeyNotFound(), "key=%v", walked);
}

StepResult ApplyLastStep(lang::Map& m, std::string_view key, LastStep op, const lang::Value& value) {
  StepResult r;
  auto it = m.find(key);
  switch (op) {
    case LastStep::Get:
      if (it == m.end()) {
        r.miss = WalkMiss::NotFound;
      } else {
        r.value = it->second;
      }
      break;
    case LastStep::Has:
      // An absent last key is an answer, not a miss, so HasKey gives false without an error.
      r.has = it != m.end();
      break;
    case LastStep::Put:
      if (it == m.end()) {
        m.emplace(std::string(key), value);
      } else {
        r.value = std::move(it->second);
        it->second = value;
      }
      break;
    case LastStep::Delete:
      if (it == m.end()) {
        r.miss = WalkMiss::NotFound;
      } else {
        // The value must be moved out first, because erase invalidates the iterator.
        r.value = std::move(it->second);
        m.erase(it);
      }
      break;
  }
  return r;
}

// The engine of the path operations. `root` may be the nil map only for
// the read-only steps (it then reads as empty). The path's segments are
// those of Split(path, '.'), walked in place.
StepResult WalkMap(const std::shared_ptr<lang::Map>& root, std::string_view path, LastStep op,
                   const lang::Value& value, bool create) {
  if (!root) {
    // Writing needs storage that the caller's handle would see, so a nil root throws. Get, Has and
    // Delete go on with an empty scratch map, which makes Delete on a nil map report "key not
    // found".
    if (create || op == LastStep::Put) PanicNilMap();
    return WalkMap(std::make_shared<lang::Map>(), path, op, value, false);
  }
  // A literal top-level key wins over the walk; a key without a dot is
  // that key alone, looked up once.
  const size_t firstDot = path.find('.');
  // With {"a.b": 1, "a": {"b": 2}} the path "a.b" means the entry 1, for writes and deletes as
  // well as for reads.
  if (firstDot == std::string_view::npos || root->find(path) != root->end()) {
    StepResult r = ApplyLastStep(*root, path, op, value);
    if (r.miss != WalkMiss::None) r.at = path.size();
    return r;
  }

  // A level converted from a list lives only as long as the walk.
  std::shared_ptr<lang::Map> current = root;
  size_t start = 0;
  // Each round handles one segment that is followed by a dot. For "a.b.c" the dots are at 1 and 3,
  // so the loop steps through "a" and "b" and leaves start at 4 for the final "c".
  for (size_t dot = firstDot; dot != std::string_view::npos; dot = path.find('.', start)) {
    const std::string_view segment = path.substr(start, dot - start);
    auto it = current->find(segment);
    if (it != current->end()) {
      const lang::Value& level = it->second;
      if (level.IsMapLike() && level.MapHandle()) {
        // The handle shares the stored map, so the last step acts on the document itself and not
        // on a copy.
        current = level.MapHandle();
      } else if (level.IsList()) {
        // List items are addressed by decimal index, so "hosts.0" reads the first one. ToMapStr
        // cannot fail here because the value is known to be a list.
        current = ToMapStr(level)->storage();
      } else if (level.IsMapLike()) {  // a nil map: nothing below it
        if (create) PanicNilMap();
        StepResult r;
        r.miss = WalkMiss::NotFound;
        r.at = dot;
        return r;
      } else {
        StepResult r;
        r.miss = WalkMiss::NotMap;
        r.at = dot;
        // Kept so that WalkMissError can print the type of the value that blocked the walk.
        r.mistyped = level;
        return r;
      }
    } else if (create) {
      auto made = std::make_shared<lang::Map>();
      // Levels below a new one are missing too, so once a level has been created the walk can no
      // longer meet a value of the wrong type. A Put that fails has therefore added no levels.
      current->emplace(std::string(segment), lang::Value::MapStrOf(made));
      current = std::move(made);
    } else {
      StepResult r;
      r.miss = WalkMiss::NotFound;
      r.at = dot;
      return r;
    }
    start = dot + 1;
  }
  StepResult r = ApplyLastStep(*current, path.substr(start), op, value);
  if (r.miss != WalkMiss::None) r.at = path.size();
  return r;
}

MapStr CloneMap(const lang::Map& m) {
  MapStr out;
  lang::Map& dst = out.entries();
  for (const auto& [k, v] : m) {
    // Lists pass this test as well as maps, so {"a": [5, 6]} becomes {"a": {"0": 5, "1": 6}}. The
    // recursion gives each nested level storage of its own.
    if (lang::Result<MapStr> inner = ToMapStr(v)) {
      dst.emplace_hint(dst.end(), k, CloneMap(inner->entries()).ToValue());
    } else {
      dst.emplace_hint(dst.end(), k, v);
    }
  }
  return out;
}

// Builds the dotted key on the way down: {"a": {"b": 1, "c": [1, 2]}} gives "a.b" = 1 and "a.c" =
// [1, 2]. When a literal key "a.b" and a nested one produce the same name, the one visited later
// wins.
void FlattenInto(const lang::Map& m, const std::string& prefix, lang::Map& result) {
  for (const auto& [k, v] : m) {
    std::string full = prefix.empty() ? k : prefix + "." + k;
    if (v.IsMapLike()) {
      FlattenInto(v.AsMap(), full, result);
    } else {
      result.insert_or_assign(std::move(full), v);
    }
  }
}

// A present nested map: a MapStr or plain map with storage.
bool IsPresentMap(const lang::Value& v) { return v.IsMapLike() && v.MapHandle() != nullptr; }

void DeepUpdateMap(lang::Map& dst, const lang::Map& src) {
  for (const auto& [k, v] : src) {
    // Scalars, lists, nulls and nil maps are not merged; they replace the old entry whole.
    if (!IsPresentMap(v)) {
      dst.insert_or_assign(k, v);
      continue;
    }
    auto it = dst.find(k);
    if (it != dst.end() && IsPresentMap(it->second)) {
      std::shared_ptr<lang::Map> inner = it->second.MapHandle();
      // Merges into the existing storage: {"a": {"x": 1}} updated with {"a": {"y": 2}} gives {"a":
      // {"x": 1, "y": 2}}. Other holders of that inner map see the change too.
      DeepUpdateMap(*inner, v.AsMap());
      // Stores the same map back under the MapStr kind, which matters when it was a plain map
      // before.
      it->second = lang::Value::MapStrOf(std::move(inner));
    } else {
      // The source's nested map is shared, not copied, so later writes through either document
      // show in both. Clone the source first where that is unwanted.
      dst.insert_or_assign(k, lang::Value::MapStrOf(v.MapHandle()));
    }
  }
}

const char* JSONKindName(const lang::Value& v) {
  if (v.IsList()) return "array";
  if (v.IsString()) return "string";
  if (v.IsBool()) return "bool";
  if (v.IsNumeric()) return "number";
  return "value";
}

}  // namespace

const lang::error& ErrKeyNotFound() {
  static const lang::error* err = new lang::error(errors::New("key not found"));
  return *err;
}

// ---- MapStr -------------------------------------------------------------------

MapStr::MapStr() : m_(std::make_shared<Entries>()) {}

MapStr::MapStr(std::initializer_list<std::pair<const std::string, lang::Value>> entries)
    : m_(std::make_shared<Entries>()) {
  // When the list repeats a key, the last value wins.
  for (const auto& [k, v] : entries) m_->insert_or_assign(k, v);
}

lang::Value MapStr::ToValue() const { return m_ ? lang::Value::MapStrOf(m_) : lang::Value(); }

const MapStr::Entries& MapStr::entries() const { return m_ ? *m_ : EmptyEntries(); }

MapStr::Entries& MapStr::entries() {
  if (!m_) PanicNilMap();
  return *m_;
}

// The pointer leads into the map itself, so it must not be used after the entry is removed or the
// storage is gone.
const lang::Value* MapStr::Find(std::string_view key) const {
  if (!m_) return nullptr;
  auto it = m_->find(key);
  return it == m_->end() ? nullptr : &it->second;
}

lang::Value& MapStr::operator[](std::string_view key) {
  Entries& e = entries();
  auto it = e.find(key);
  if (it == e.end()) it = e.emplace(std::string(key), lang::Value()).first;
  return it->second;
}

lang::Result<lang::Value> MapStr::Put(std::string_view path, lang::Value value) {
  // With create set, missing levels are made and a nil map throws, so the one miss left to report
  // is a level that is no map.
  StepResult r = WalkMap(m_, path, LastStep::Put, value, true);
  if (r.miss != WalkMiss::None) return lang::Fail(WalkMissError(r, path));
  return std::move(r.value);
}

lang::Result<lang::Value> MapStr::GetValue(std::string_view path) const {
  // A stored null counts as found and is returned as a null value without an error.
  StepResult r = WalkMap(m_, path, LastStep::Get, lang::Value(), false);
  if (r.miss != WalkMiss::None) return lang::Fail(WalkMissError(r, path));
  return std::move(r.value);
}

ValueFound FindPath(const MapStr& m, std::string_view path) {
  StepResult r = WalkMap(m.storage(), path, LastStep::Get, lang::Value(), false);
  if (r.miss != WalkMiss::None) return {};
  // The flag tells a stored null from a missing entry, since both carry a null value.
  return {std::move(r.value), true};
}

lang::Result<bool> MapStr::HasKey(std::string_view path) const {
  // For {"a": {}}, "a.b" gives false, while "x.b" fails with "key=x: key not found" because the
  // level x is missing.
  StepResult r = WalkMap(m_, path, LastStep::Has, lang::Value(), false);
  if (r.miss != WalkMiss::None) return lang::Fail(WalkMissError(r, path));
  return r.has;
}

bool MapStr::SafetyHasKey(std::string_view path) const {
  // A walk that stops short leaves has at false, so the miss needs no check.
  return WalkMap(m_, path, LastStep::Has, lang::Value(), false).has;
}

lang::error MapStr::Delete(std::string_view path) {
  StepResult r = WalkMap(m_, path, LastStep::Delete, lang::Value(), false);
  return r.miss != WalkMiss::None ? WalkMissError(r, path) : lang::error();
}

lang::error MapStr::CopyFieldsTo(MapStr& target, std::string_view path) const {
  lang::Result<lang::Value> v = GetValue(path);
  if (!v) return v.error();
  lang::Result<lang::Value> put = target.Put(path, std::move(*v));
  return put ? lang::error() : put.error();
}

void MapStr::Update(const MapStr& other) {
  // Tested before entries() is called, so an empty update of a nil map does nothing instead of
  // throwing.
  if (other.empty()) return;
  Entries& dst = entries();
  for (const auto& [k, v] : other.entries()) dst.insert_or_assign(k, v);
}

void MapStr::DeepUpdate(const MapStr& other) {
  if (other.empty()) return;
  DeepUpdateMap(entries(), other.entries());
}

void MapStr::Merge(const lang::Map& other) {
  // A key "a.b" lands in the level "a", which is made when missing. Dropping the result hides path
  // errors, but the panic of a nil map still gets out.
  for (const auto& [k, v] : other) (void)Put(k, v);
}

MapStr MapStr::RemoveNilItems() const {
  MapStr out;
  for (const auto& [k, v] : entries()) {
    if (!v.IsNull()) out.m_->emplace_hint(out.m_->end(), k, v);
  }
  return out;
}

// A nil map reads as empty here, so its clone is an empty map that can be written to.
MapStr MapStr::Clone() const { return CloneMap(entries()); }

MapStr MapStr::Flatten() const {
  MapStr out;
  FlattenInto(entries(), "", *out.m_);
  return out;
}

bool MapStr::Equals(const MapStr& other) const {
  // Comparing flat forms makes nesting irrelevant: {"a": {"b": 1}} equals {"a.b": 1}, and {"a":
  // {}} equals an empty map.
  MapStr a = Flatten();
  MapStr b = other.Flatten();
  if (a.size() != b.size()) return false;
  static const lang::Value kNull;
  for (const auto& [k, v] : a.entries()) {
    const lang::Value* w = b.Find(k);
    if (!(v == (w ? *w : kNull))) return false;
  }
  return true;
}

std::string MapStr::String() const {
  std::string out;
  // On failure the partly written text is dropped and the message is returned in its place, so
  // callers cannot tell from the type that encoding failed.
  if (lang::error err = lang::json::Write(out, ToValue())) return lang::Sprintf("Not valid json: %v", err);
  return out;
}

std::string MapStr::StringToPrint() const {
  std::string out;
  if (lang::error err = lang::json::WriteIndent(out, ToValue(), "", "  ")) {
    return lang::Sprintf("Not valid json: %v", err);
  }
  return out;
}

// ---- free functions -------------------------------------------------------------

lang::Result<MapStr> ToMapStr(const lang::Value& v) {
  // A nil map succeeds too and gives a nil MapStr, so callers that mean to write must check IsNil.
  if (v.IsMapLike()) return MapStr(v.MapHandle());
  if (v.IsList()) {
    MapStr out;
    const lang::List& items = v.AsList();
    for (size_t i = 0; i < items.size(); ++i) out.entries().insert_or_assign(std::to_string(i), items[i]);
    return out;
  }
  return lang::Fail(errors::Errorf("expected map but type is %T", v));
}

lang::error MergeFields(MapStr target, const MapStr& fields, bool underRoot) {
  if (target.IsNil() || fields.empty()) return nullptr;
  // Both are handles to the same storage, so although target is passed by value the caller sees
  // the writes. Merging {"b": 2} into {"a": 1} gives {"a": 1, "b": 2} under the root, and {"a": 1,
  // "fields": {"b": 2}} otherwise.
  MapStr dst = target;
  if (!underRoot) {
    if (const lang::Value* existing = target.Find("fields")) {
      lang::Result<MapStr> converted = ToMapStr(*existing);
      if (!converted) return converted.error();
      dst = *converted;
    } else {
      dst = MapStr();
      // The new map is linked in while still empty; the entries copied below appear in target
      // because the storage is shared.
      target.entries().insert_or_assign("fields", dst.ToValue());
    }
  }
  for (const auto& [k, v] : fields.entries()) dst.entries().insert_or_assign(k, v);
  return nullptr;
}

ValueFound GetMapValueByKeys(const std::vector<std::string>& keys, const lang::Map& m) {
  if (keys.empty()) return {};
  const lang::Map* current = &m;
  lang::Value hold;  // keeps a nested map alive while we walk it
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = current->find(keys[i]);
    // The last key is answered as it stands: its value may be of any kind, and its absence means
    // not found.
    if (i + 1 == keys.size()) {
      if (it == current->end()) return {};
      return {it->second, true};
    }
    // For keys a, b, c and the map {"b": {"c": 1}}, the missing "a" is skipped and the result is
    // 1.
    if (it == current->end()) continue;
    if (it->second.IsPlainMap()) {
      hold = it->second;
      current = &hold.AsMap();
      continue;
    }
    // The walk ends early here, so keys a, b on {"a": 5} give 5 with found set.
    return {it->second, true};
  }
  return {};
}

std::vector<KeyValue>& SortKeyValueArray(std::vector<KeyValue>& items, bool ascending) {
  if (ascending) {
    std::sort(items.begin(), items.end(), [](const KeyValue& a, const KeyValue& b) { return a.Value < b.Value; });
  } else {
    std::sort(items.begin(), items.end(), [](const KeyValue& a, const KeyValue& b) { return a.Value > b.Value; });
  }
  return items;
}

std::vector<KeyValue> SortMapStrIntToKV(const std::map<std::string, int64_t>& m) {
  std::vector<KeyValue> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) items.push_back(KeyValue{k, v, lang::Value()});
  return SortKeyValueArray(items, false);
}

// A Value of 0 is left out of the JSON, so a reader has to take a missing "value" as 0.
DESCRIBE_RECORD(KeyValue, NO_BASES, (Key, R"(json:"key,omitempty")"), (Value, R"(json:"value,omitempty")"),
                (Payload, R"(json:"payload,omitempty")"));

DESCRIBE_RECORD(KV, NO_BASES, (Key, R"(json:"key,omitempty")"), (Value, R"(json:"value,omitempty")"));

}  // namespace framework::core::util

namespace framework::core::lang {

const TypeInfo& TypeTraits<util::MapStr, void>::Get() {
  // Built once, on first use. The functions receive untyped pointers, which must point to a
  // util::MapStr for the casts to hold.
  static const TypeInfo info = [] {
    TypeInfo t;
    t.repr = Repr::Custom;
    t.kind = Kind::MapStr;
    t.go_type = "util.MapStr";
    t.to_value = [](const void* o) -> Value { return static_cast<const util::MapStr*>(o)->ToValue(); };
    t.from_value = [](void* o, const Value& v) -> error {
      auto& m = *static_cast<util::MapStr*>(o);
      if (v.IsNull()) {
        m = util::MapStr(nullptr);
        return nullptr;
      }
      // The check comes before any assignment, so a failed decode leaves the old map in place. A
      // list gives "json: cannot unmarshal array into Go value of type util.MapStr".
      if (!v.IsMapLike()) {
        return NewError(std::string("json: cannot unmarshal ") + util::JSONKindName(v) +
                        " into Go value of type util.MapStr");
      }
      // Takes over the decoded map's storage without copying, so the MapStr and the source value
      // share entries.
      m = util::MapStr(v.MapHandle());
      return nullptr;
    };
    // Zero means nil, while empty also covers a map without entries: a default-constructed MapStr
    // is empty but not zero.
    t.is_zero = [](const void* o) -> bool { return static_cast<const util::MapStr*>(o)->IsNil(); };
    t.is_empty = [](const void* o) -> bool { return static_cast<const util::MapStr*>(o)->empty(); };
    t.size = [](const void* o) -> size_t { return static_cast<const util::MapStr*>(o)->size(); };
    return t;
  }();
  return info;
}

}  // namespace framework::core::lang

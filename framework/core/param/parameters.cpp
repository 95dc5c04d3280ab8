/*
 * Implements a store of dynamic values that threads can share, made of a data map, a metadata map
 * and a timestamp, with "@metadata" and "@timestamp" routed to their own members by the path
 * functions. Typed getters read through Get, test the kind and report whether a usable value was
 * found; the Must forms throw instead. Prepare makes missing maps on first use and runs before the
 * caller takes l_. Methods built from other methods lock anew for each step. ConfigBinding uses
 * the getters to fill a described record from the data map.
 */
#include "framework/core/param/parameters.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/mapstr_path.h"
#include "framework/core/util/strings.h"

namespace framework::core::param {
namespace {

constexpr std::string_view kTimestampKey = "@timestamp";
constexpr std::string_view kMetadataKey = "@metadata";
constexpr std::string_view kTagsKey = "tags";

// "@metadata.<path>": the path; nullopt for any other key ("@metadata" itself
// included, and keys such as "@metadatax").
std::optional<std::string_view> MetadataPath(std::string_view key) {
  // The size test comes first, so reading the character after the prefix stays in range.
  // "@metadata.a.b" gives "a.b", and "@metadata." gives an empty path, which PutValue takes for
  // the whole metadata.
  if (key.size() > kMetadataKey.size() && key.starts_with(kMetadataKey) && key[kMetadataKey.size()] == '.') {
    return key.substr(kMetadataKey.size() + 1);
  }
  return std::nullopt;
}

// A decoded JSON number is a float64 for every kind test here.
lang::Kind GoKind(const lang::Value& v) {
  return v.kind() == lang::Kind::Number ? lang::Kind::Float64 : v.kind();
}

bool IsStringList(const lang::Value& v) { return v.IsList() && v.elem_kind() == lang::Kind::String; }
// Null as element kind marks a list of mixed values, Go's []interface{}.
bool IsValueList(const lang::Value& v) { return v.IsList() && v.elem_kind() == lang::Kind::Null; }
bool IsTypedMap(const lang::Value& v, lang::Kind elem) {
  return v.kind() == lang::Kind::Map && v.elem_kind() == elem;
}

// Where a key of GetValue reads: a value of its own ("@timestamp",
// "@metadata", and any metadata path while there is no metadata) or a path
// in one of the maps.
struct PathTarget {
  std::optional<lang::Value> direct;
  // Set whenever direct is empty. It points into the Parameters object, so it may be used only
  // while l_ is held.
  const util::MapStr* map = nullptr;
  std::string_view path;
};

// Takes no lock itself; the callers hold l_ from before this call until they have read through the
// result.
PathTarget Locate(const Parameters& p, std::string_view key) {
  if (key == kTimestampKey) return {lang::Value(p.Timestamp), nullptr, {}};
  if (key == kMetadataKey) return {p.Meta.ToValue(), nullptr, {}};
  if (std::optional<std::string_view> path = MetadataPath(key)) {
    // After the metadata is deleted there is no map to search, so a path under it answers the nil
    // map itself.
    if (p.Meta.IsNil()) return {p.Meta.ToValue(), nullptr, {}};
    return {std::nullopt, &p.Meta, *path};
  }
  return {std::nullopt, &p.Data, key};
}

[[noreturn]] void NotFound(ParaKey key) {
  throw lang::Panic(lang::Errorf("%s not found in context", key.key()));
}

// Go's failed v.(int) assertion.
[[noreturn]] void NotAnInt(const lang::Value& v) {
  std::string type = v.IsNull() ? "nil" : v.GoType();
  throw lang::Panic(lang::Sprintf("interface conversion: interface {} is %s, not int", type));
}

// ---- binding helpers --------------------------------------------------------

// Go's reflect Kind names, for "type not handled".
std::string_view ReflectKindName(const lang::TypeInfo& t) {
  if (t.pointer) return "ptr";
  if (t.repr == lang::Repr::Value) return "interface";
  return lang::KindName(t.kind);
}

// Whether a stored value may be assigned to a member of type `t` as it is
// (Go's assignability: same kind and element kind; interface{} takes all).
bool Assignable(const lang::TypeInfo& t, const lang::Value& v) {
  // Comes before the null test, because an interface{} member accepts null too.
  if (t.repr == lang::Repr::Value) return true;
  if (t.pointer || v.IsNull()) return false;
  switch (t.repr) {
    // Element kinds must match exactly: a []string value does not fit a []interface{} member,
    // whose element kind is Null here.
    case lang::Repr::Vector:
      return v.IsList() && t.elem != nullptr &&
             v.elem_kind() == (t.elem->repr == lang::Repr::Value ? lang::Kind::Null : t.elem->kind);
    case lang::Repr::Map:
      if (t.elem != nullptr && t.elem->repr == lang::Repr::Value) return v.IsMapLike();
      return v.kind() == lang::Kind::Map && t.elem != nullptr && v.elem_kind() == t.elem->kind;
    case lang::Repr::Record:
      return v.IsRecord() && v.record_info() == t.record;
    default:
      if (t.kind == lang::Kind::MapStr || t.kind == lang::Kind::Map) return v.IsMapLike();
      // Compared through GoKind, so a decoded JSON 5 fits a float64 target but not an int one.
      return GoKind(v) == t.kind;
  }
}

void AssignStrict(const lang::TypeInfo& t, void* target, const lang::Value& v, std::string_view op) {
  if (!Assignable(t, v)) {
    throw lang::Panic(lang::Sprintf("%s: value of type %s is not assignable to type %s", op,
                                    v.IsNull() ? std::string("<nil>") : v.GoType(), t.go_type));
  }
  // Even an assignable value can be refused by the type's own writer; that error is thrown as
  // well.
  if (lang::error err = t.from_value(target, v)) throw lang::Panic(err);
}

// Keeps the low bits, as a C++20 narrowing cast does: 300 stored as signed char reads 44.
template <class I>
void StoreInteger(void* target, int64_t v) {
  *static_cast<I*>(target) = static_cast<I>(v);
}

}  // namespace

// ---- package conversions ---------------------------------------------------

Lookup<int64_t> GetIntOrDefault(const lang::Value& v, int64_t defaultV) {
  // Unsigned values are reinterpreted, so those above INT64_MAX come out negative. Kinds not
  // listed here, bool and text among them, give the default with found false.
  switch (v.kind()) {
    case lang::Kind::Uint:
    case lang::Kind::Uint64:
      return {static_cast<int64_t>(v.AsUint()), true};
    case lang::Kind::Int64:
    case lang::Kind::Int:
      return {v.AsInt(), true};
    case lang::Kind::Float64:
    case lang::Kind::Float32:
    case lang::Kind::Number: {
      double f = v.AsFloat();
      // Range checks come before the cast, because casting a NaN or an out-of-range double to
      // int64_t is undefined in C++. The upper limit is 2^63, the first double beyond INT64_MAX,
      // hence >=; the lower is -2^63, which still fits, hence <. Inside the range the fraction is
      // cut off: 2.9 gives 2, -2.9 gives -2.
      if (std::isnan(f)) return {0, true};
      if (f >= 9223372036854775808.0) return {INT64_MAX, true};
      if (f < -9223372036854775808.0) return {INT64_MIN, true};
      return {static_cast<int64_t>(f), true};
    }
    default:
      return {defaultV, false};
  }
}

// Stricter than GetIntOrDefault: floats and decoded JSON numbers are refused, so 5.0 gives the
// default with found false. The member getters GetInt64 and GetInt both go through here.
Lookup<int64_t> GetInt64OrDefault(const lang::Value& v, int64_t defaultV) {
  switch (v.kind()) {
    case lang::Kind::Int64:
    case lang::Kind::Int:
      return {v.AsInt(), true};
    case lang::Kind::Uint64:
    case lang::Kind::Uint:
      return {static_cast<int64_t>(v.AsUint()), true};
    default:
      return {defaultV, false};
  }
}

// ---- record ----------------------------------------------------------------

Parameters::Parameters(const Parameters& other) {
  // Holds off writers of the other object, so timestamp, maps and flag belong to one moment. The
  // new object needs no lock, as no other thread knows it yet.
  std::shared_lock lock(other.l_);
  Timestamp = other.Timestamp;
  Data = other.Data;
  Meta = other.Meta;
  inited_.store(other.inited_.load());
}

Parameters& Parameters::operator=(const Parameters& other) {
  if (this == &other) return *this;
  // Everything is gathered under the other object's lock and written after that lock is released.
  // The two locks are not held together, so a = b and b = a on two threads cannot block each
  // other.
  lang::Time ts;
  util::MapStr data, meta;
  bool inited;
  {
    std::shared_lock lock(other.l_);
    ts = other.Timestamp;
    data = other.Data;
    meta = other.Meta;
    inited = other.inited_.load();
  }
  std::unique_lock lock(l_);
  Timestamp = ts;
  Data = std::move(data);
  Meta = std::move(meta);
  inited_.store(inited);
  return *this;
}

// Moving locks nothing, so no other thread may be using the source at that time; move assignment
// locks just its own side.
Parameters::Parameters(Parameters&& other) noexcept
    : Timestamp(other.Timestamp), Data(std::move(other.Data)), Meta(std::move(other.Meta)) {
  inited_.store(other.inited_.load());
}

Parameters& Parameters::operator=(Parameters&& other) noexcept {
  if (this == &other) return *this;
  std::unique_lock lock(l_);
  Timestamp = other.Timestamp;
  Data = std::move(other.Data);
  Meta = std::move(other.Meta);
  inited_.store(other.inited_.load());
  return *this;
}

void Parameters::Prepare() {
  // The acquire load makes later calls cheap, and the flag is read again under the lock because
  // another thread may have finished in between. Call Prepare before taking l_, since it may lock
  // l_ itself.
  if (inited_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(l_);
  if (inited_.load(std::memory_order_relaxed)) return;
  if (Data.IsNil()) Data = util::MapStr();
  if (Meta.IsNil()) Meta = util::MapStr();
  // Set last, with release order, so a thread that sees true also sees the maps set above.
  inited_.store(true, std::memory_order_release);
}

// ---- path access -------------------------------------------------------------

lang::Result<lang::Value> Parameters::GetValue(std::string_view key) {
  Prepare();
  std::shared_lock lock(l_);
  PathTarget t = Locate(*this, key);
  if (t.direct) return std::move(*t.direct);
  return t.map->GetValue(t.path);
}

// Writes by key: "@timestamp" needs a time value, the metadata key needs a map, and other keys are
// paths into Meta or Data. The special keys answer an empty value, while path writes pass on what
// Put returns.
lang::Result<lang::Value> Parameters::PutValue(std::string_view key, lang::Value value) {
  Prepare();
  std::unique_lock lock(l_);
  if (key == kTimestampKey) {
    if (value.kind() != lang::Kind::Time) return lang::Fail(lang::NewError("value is no timestamp"));
    Timestamp = value.AsTime();
    return lang::Value();
  }
  std::optional<std::string_view> path = MetadataPath(key);
  if (key == kMetadataKey || (path && path->empty())) {
    if (!value.IsMapLike()) return lang::Fail(lang::NewError("value is no map[string]interface{} type"));
    Meta = util::MapStr(value.MapHandle());  // the map itself, not a copy
    return lang::Value();
  }
  if (path) {
    // Prepare does not help here: after Delete("@metadata") the flag is still set while Meta is
    // nil, so the map is made on the first write.
    if (Meta.IsNil()) Meta = util::MapStr();
    return Meta.Put(*path, std::move(value));
  }
  return Data.Put(key, std::move(value));
}

lang::error Parameters::Delete(std::string_view key) {
  Prepare();
  std::unique_lock lock(l_);
  if (key == kMetadataKey) {
    // Nil, not empty: until the next metadata write or reset, Locate answers reads below
    // "@metadata" with the nil map.
    Meta = nullptr;
    return nullptr;
  }
  if (std::optional<std::string_view> path = MetadataPath(key)) {
    if (Meta.IsNil()) return nullptr;
    return Meta.Delete(*path);
  }
  return Data.Delete(key);
}

util::MapStr Parameters::CloneData() const {
  std::shared_lock lock(l_);
  return Data.Clone();
}

void Parameters::ResetParameters() {
  std::unique_lock lock(l_);
  Data = util::MapStr();
  Meta = util::MapStr();
  Timestamp = lang::Now();
  // The next access runs Prepare again, which finds both maps present and only sets the flag.
  inited_.store(false, std::memory_order_release);
}

void Parameters::SetErrorWithOption(const util::MapStr& errorMap, bool enabled) {
  if (!enabled) return;
  Prepare();
  std::unique_lock lock(l_);
  Data["error"] = errorMap.ToValue();
}

// ---- keyed access --------------------------------------------------------------

lang::Value Parameters::Get(ParaKey key) {
  // Every typed getter reads through here, mostly flags that are not set:
  // a miss answers null without the error GetValue would build.
  Prepare();
  std::shared_lock lock(l_);
  PathTarget t = Locate(*this, key.key());
  if (t.direct) return std::move(*t.direct);
  return util::FindPath(*t.map, t.path).value;
}

// Drops PutValue's result: a refused value, such as text for "@timestamp", leaves the old one in
// place without a report.
void Parameters::Set(ParaKey key, lang::Value value) { (void)PutValue(key.key(), std::move(value)); }

// Looks in Data alone, without Locate's special keys. A stored null counts as present here, though
// GetOrDefault treats it as missing.
bool Parameters::Has(ParaKey key) {
  Prepare();
  std::unique_lock lock(l_);
  return Data.Find(key.key()) != nullptr;
}

lang::Value Parameters::GetOrDefault(ParaKey key, lang::Value defaultV) {
  Prepare();
  std::unique_lock lock(l_);
  const lang::Value* v = Data.Find(key.key());
  if (v == nullptr || v->IsNull()) return defaultV;
  return *v;
}

// The inner block frees the lock before NotFound throws. A stored null is returned like any other
// value.
lang::Value Parameters::MustGet(ParaKey key) {
  Prepare();
  {
    std::unique_lock lock(l_);
    if (const lang::Value* v = Data.Find(key.key())) return *v;
  }
  NotFound(key);
}

// A key that was not counted yet reads 0. Any kind other than Int throws, which matches the kind
// Increment writes.
int64_t Parameters::Stats(ParaKey key) {
  Prepare();
  std::unique_lock lock(l_);
  const lang::Value* v = Data.Find(key.key());
  if (v == nullptr) return 0;
  if (v->kind() != lang::Kind::Int) NotAnInt(*v);
  return v->AsInt();
}

// Find, add and store happen under one exclusive lock, so parallel increments are not lost. The
// key is a literal top-level name, dots included. On an empty store, adding 2 and then 3 leaves 2
// and then 5.
void Parameters::Increment(ParaKey key, int64_t delta) {
  Prepare();
  std::unique_lock lock(l_);
  lang::Map& entries = Data.entries();
  auto it = entries.find(key.key());
  if (it == entries.end()) {
    entries.emplace(std::string(key.key()), lang::Value::Int(delta));
    return;
  }
  if (it->second.kind() != lang::Kind::Int) NotAnInt(it->second);
  it->second = lang::Value::Int(it->second.AsInt() + delta);
}

// ---- typed getters -------------------------------------------------------------

Lookup<std::string> Parameters::GetString(ParaKey key) {
  lang::Value v = Get(key);
  if (v.IsString()) return {v.AsString(), true};
  return {};
}

std::string Parameters::GetStringOrDefault(ParaKey key, std::string_view defaultV) {
  Lookup<std::string> s = GetString(key);
  // Stored empty text counts as missing, so the default replaces it.
  if (s.found && !s.value.empty()) return std::move(s.value);
  return std::string(defaultV);
}

bool Parameters::GetBool(ParaKey key, bool defaultV) {
  lang::Value v = Get(key);
  // The text "true" is not a bool and gives the default.
  return v.IsBool() ? v.AsBool() : defaultV;
}

Lookup<lang::Time> Parameters::GetTime(ParaKey key) {
  lang::Value v = Get(key);
  if (v.kind() == lang::Kind::Time) return {v.AsTime(), true};
  return {};
}

Lookup<int64_t> Parameters::GetInt64(ParaKey key, int64_t defaultV) {
  // The param:: prefix selects the package function; without it the name would resolve to the
  // member of the same name.
  return param::GetInt64OrDefault(Get(key), defaultV);
}

// Same rules as GetInt64, so a stored float gives the default; GetIntArray instead uses the
// package GetIntOrDefault, which takes floats.
Lookup<int64_t> Parameters::GetInt(ParaKey key, int64_t defaultV) { return GetInt64(key, defaultV); }

int64_t Parameters::GetInt64OrDefault(ParaKey key, int64_t defaultV) { return GetInt64(key, defaultV).value; }

int64_t Parameters::GetIntOrDefault(ParaKey key, int64_t defaultV) { return GetInt(key, defaultV).value; }

Lookup<double> Parameters::GetFloat64(ParaKey key, double defaultV) {
  lang::Value v = Get(key);
  if (v.IsFloat()) return {v.AsFloat(), true};
  return {defaultV, false};
}

Lookup<float> Parameters::GetFloat32(ParaKey key, float defaultV) {
  lang::Value v = Get(key);
  if (v.IsFloat()) return {static_cast<float>(v.AsFloat()), true};
  return {defaultV, false};
}

double Parameters::GetFloat64OrDefault(ParaKey key, double defaultV) { return GetFloat64(key, defaultV).value; }

float Parameters::GetFloat32OrDefault(ParaKey key, float defaultV) { return GetFloat32(key, defaultV).value; }

lang::Duration Parameters::GetDurationOrDefault(ParaKey key, std::string_view defaultText) {
  // Stored text that is empty falls back to the default, but text that does not parse as a
  // duration throws, and so does a bad default.
  std::string text = GetStringOrDefault(key, defaultText);
  lang::Result<lang::Duration> d = lang::Duration::Parse(text);
  if (!d) throw lang::Panic(d.error());
  return *d;
}

Lookup<std::string> Parameters::GetBytes(ParaKey key) {
  lang::Value v = Get(key);
  if (v.IsBytes()) return {v.AsString(), true};
  // Text is read as base64, so "aGk=" gives "hi"; text that does not decode counts as not found.
  if (v.IsString()) {
    std::string decoded;
    if (lang::DecodeBase64(v.AsString(), decoded)) return {std::move(decoded), true};
  }
  return {};
}

Lookup<lang::Value> Parameters::GetMap(ParaKey key) {
  lang::Value v = Get(key);
  if (v.IsPlainMap()) return {std::move(v), true};
  return {};
}

// Accepts a plain map, a map already typed as text, or a list of "key->value" texts, and answers a
// text map in each case. Each form is read through its own locked lookup, so the value may change
// between them.
Lookup<lang::Value> Parameters::GetStringMap(ParaKey key) {
  if (Lookup<lang::Value> m = GetMap(key); m.found) {
    lang::Map out;
    for (const auto& [k, v] : m.value.AsMap()) out.emplace(k, v.IsString() ? v : lang::Value(""));
    // Non-text values read as empty text; the conversion as a whole succeeds.
    return {lang::Value::TypedMap(std::move(out), lang::Kind::String), true};
  }
  lang::Value v = Get(key);
  if (v.IsNull()) return {};
  if (IsTypedMap(v, lang::Kind::String)) return {std::move(v), true};
  Lookup<std::vector<std::string>> items = GetStringArray(key);
  if (!items.found) return {};
  lang::Map out;
  for (const std::string& item : items.value) {
    lang::Result<util::KeyValueText> kv = util::ConvertStringToMap(item, "->");
    if (!kv) throw lang::Panic(kv.error());
    // A key that occurs twice keeps its last value.
    out.insert_or_assign(std::move(kv->key), lang::Value(std::move(kv->value)));
  }
  return {lang::Value::TypedMap(std::move(out), lang::Kind::String), true};
}

Lookup<lang::Value> Parameters::GetIntMapOrInit(ParaKey key) {
  lang::Value v = Get(key);
  if (v.IsNull()) return {};
  if (IsTypedMap(v, lang::Kind::Int)) return {std::move(v), true};
  Set(key, lang::Value::TypedMap(lang::Map(), lang::Kind::Int));
  return {};
}

Lookup<lang::Value> Parameters::GetArray(ParaKey key) {
  lang::Value v = Get(key);
  // An empty list comes with found false, so callers may loop over the value without a check, as
  // GetStringArray does.
  if (v.IsNull()) return {lang::Value::NewList(), false};
  if (IsValueList(v)) return {std::move(v), true};
  if (v.IsList()) {
    switch (v.elem_kind()) {
      case lang::Kind::String:
      case lang::Kind::Int:
      case lang::Kind::Int32:
      case lang::Kind::Int64:
      case lang::Kind::Float32:
      case lang::Kind::Float64:
      case lang::Kind::Uint64:
        // Copied into a list of mixed values, so callers see one list type whatever the stored
        // element type.
        return {lang::Value(lang::List(v.AsList())), true};
      default:
        break;
    }
  } else if (v.IsMapStr()) {
    // Only the map's values are kept, in the map's own order; the keys are dropped.
    lang::List items;
    items.reserve(v.AsMap().size());
    for (const auto& [k, e] : v.AsMap()) items.push_back(e);
    return {lang::Value(std::move(items)), true};
  }
  LOG_WARNF("parameters failed to GetArray, key: %v, type: %v", key.key(), v.GoType());
  return {lang::Value::NewList(), false};
}

Lookup<std::vector<std::string>> Parameters::GetStringArray(ParaKey key) {
  Lookup<lang::Value> arr = GetArray(key);
  Lookup<std::vector<std::string>> out{{}, arr.found};
  for (const lang::Value& e : arr.value.AsList()) {
    // Other kinds are skipped, so the result can be shorter than the stored list; found tells only
    // that an array was read.
    if (e.IsString()) out.value.push_back(e.AsString());
  }
  return out;
}

Lookup<std::vector<int64_t>> Parameters::GetIntArray(ParaKey key) {
  Lookup<lang::Value> arr = GetArray(key);
  Lookup<std::vector<int64_t>> out{{}, arr.found};
  for (const lang::Value& e : arr.value.AsList()) {
    // Uses the package function that takes floats: an integer 1 and a float 2.5 give [1, 2], where
    // GetInt64Array gives [1] because it skips the float.
    if (Lookup<int64_t> n = param::GetIntOrDefault(e, 0); n.found) out.value.push_back(n.value);
  }
  return out;
}

Lookup<std::vector<int64_t>> Parameters::GetInt64Array(ParaKey key) {
  Lookup<lang::Value> arr = GetArray(key);
  Lookup<std::vector<int64_t>> out{{}, arr.found};
  for (const lang::Value& e : arr.value.AsList()) {
    if (Lookup<int64_t> n = param::GetInt64OrDefault(e, 0); n.found) out.value.push_back(n.value);
  }
  return out;
}

Lookup<std::vector<lang::Value>> Parameters::GetMapArray(ParaKey key) {
  lang::Value v = Get(key);
  // Reads the value directly, not through GetArray, so typed lists and maps are not accepted.
  if (!IsValueList(v)) return {};
  Lookup<std::vector<lang::Value>> out{{}, true};
  for (const lang::Value& e : v.AsList()) {
    if (e.IsPlainMap()) out.value.push_back(e);
  }
  return out;
}

// ---- Must getters ----------------------------------------------------------------

lang::Time Parameters::MustGetTime(ParaKey key) {
  Lookup<lang::Time> v = GetTime(key);
  // A value of the wrong kind also ends here, since found is false for it just as for a missing
  // key.
  if (!v.found) NotFound(key);
  return v.value;
}

std::vector<std::string> Parameters::MustGetStringArray(ParaKey key) {
  Lookup<std::vector<std::string>> v = GetStringArray(key);
  if (!v.found) NotFound(key);
  return std::move(v.value);
}

lang::Value Parameters::MustGetArray(ParaKey key) {
  Lookup<lang::Value> v = GetArray(key);
  if (!v.found) NotFound(key);
  return std::move(v.value);
}

std::string Parameters::MustGetBytes(ParaKey key) {
  Lookup<std::string> v = GetBytes(key);
  if (!v.found) NotFound(key);
  return std::move(v.value);
}

int64_t Parameters::MustGetInt(ParaKey key) {
  Lookup<int64_t> v = GetInt(key, 0);
  if (!v.found) NotFound(key);
  return v.value;
}

int64_t Parameters::MustGetInt64(ParaKey key) {
  Lookup<int64_t> v = GetInt64(key, 0);
  if (!v.found) NotFound(key);
  return v.value;
}

lang::Value Parameters::MustGetMap(ParaKey key) {
  Lookup<lang::Value> v = GetMap(key);
  if (!v.found) NotFound(key);
  return std::move(v.value);
}

std::string Parameters::MustGetString(ParaKey key) {
  Lookup<std::string> v = GetString(key);
  if (v.found) return std::move(v.value);
  std::string message;
  {
    // The message prints the whole of Data, so a lock is held while it is built, then released
    // before the throw.
    std::shared_lock lock(l_);
    message = lang::Sprintf("%s not found in context, %v", key.key(), Data);
  }
  throw lang::Panic(lang::NewError(std::move(message)));
}

// ---- tags ----------------------------------------------------------------------

lang::error Parameters::AddTags(const std::vector<std::string>& tags) { return AddTagsWithKey(kTagsKey, tags); }

// Walks down from Data, trying the full remaining key as a literal entry before splitting at its
// first dot. For "x.y.tags" it looks for "x.y.tags", then inside x for "y.tags", then inside y for
// "tags". It ends with target set to an existing value, or with current and rest naming where a
// new list goes.
lang::error Parameters::AddTagsWithKey(std::string_view key, const std::vector<std::string>& tags) {
  if (tags.empty()) return nullptr;
  Prepare();
  std::unique_lock lock(l_);
  lang::Map* current = &Data.entries();
  std::string_view rest = key;
  lang::Value* target = nullptr;
  while (true) {
    auto it = current->find(rest);
    if (it != current->end()) {
      target = &it->second;
      break;
    }
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    std::string_view level = rest.substr(0, dot);
    rest = rest.substr(dot + 1);
    auto next = current->find(level);
    if (next == current->end()) {
      // Later writes go through created.entries(), so this relies on ToValue sharing the map with
      // created rather than copying it.
      util::MapStr created;
      current->emplace(std::string(level), created.ToValue());
      current = &created.entries();
    } else if (next->second.IsMapLike()) {
      current = &next->second.MutableMap();
    } else {
      // Levels made above are empty, so once one is created nothing below it can exist: this
      // error, and the one at the end, leave no new levels behind.
      return lang::Errorf("expected map but type is %T", next->second);
    }
  }
  if (target == nullptr) {
    lang::List items(tags.begin(), tags.end());
    current->emplace(std::string(rest), lang::Value::TypedList(std::move(items), lang::Kind::String));
    return nullptr;
  }
  // A new list with the tags appended (as Go's append assigns one back).
  if (IsStringList(*target) || IsValueList(*target)) {
    // Tags are appended without a check for duplicates, and the list keeps its element kind: ["a"]
    // plus a and b gives ["a", "a", "b"].
    lang::List items = target->AsList();
    items.insert(items.end(), tags.begin(), tags.end());
    *target = lang::Value::TypedList(std::move(items), target->elem_kind());
    return nullptr;
  }
  return lang::Errorf("expected string array by type is %T", *target);
}

Lookup<lang::Value> Parameters::GetTags() { return GetStringMap(kTagsKey); }

bool Parameters::HasTag(std::string_view tag) {
  Lookup<lang::Value> tags = GetTags();
  return tags.found && tags.value.Find(tag) != nullptr;
}

void Parameters::UpdateTags(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  Lookup<lang::Value> tags = GetTags();
  // Work on a copy: the stored map may be read by other threads meanwhile.
  lang::Map entries = tags.found ? tags.value.AsMap() : lang::Map();
  // Each tag maps to itself. Removal runs second, so a tag named in both lists ends up absent.
  for (const std::string& tag : add) entries.insert_or_assign(tag, lang::Value(tag));
  for (const std::string& tag : remove) entries.erase(tag);
  Set(kTagsKey, lang::Value::TypedMap(std::move(entries), lang::Kind::String));
}

// ---- binding -------------------------------------------------------------------

void Parameters::ConfigInto(ParaKey key, const lang::RecordInfo* recordType, void* record) {
  if (record == nullptr) throw lang::Panic("config object can't be nil");
  Lookup<lang::Value> m = GetMap(key);
  if (!m.found) throw lang::Panic(lang::Errorf("no config [%v] found in parameter", key.key()));
  Parameters from;
  // Wrapping the section in its own Parameters makes its entries top-level, which is where
  // ConfigBinding looks up field tags.
  from.Data = util::MapStr(m.value.MapHandle());
  from.ConfigBinding(key.key(), recordType, record);
}

// Fills the members of a record from the entries named by their "config" tags, choosing the getter
// by the member's representation. A missing key leaves the member as it was. For bool, number and
// text members, a present value that the getter refuses writes the fallback, such as 0 or empty
// text; for maps, lists and nested records it changes nothing.
void Parameters::ConfigBinding(std::string_view key, const lang::RecordInfo* recordType, void* record) {
  if (recordType == nullptr || record == nullptr) {
    LOG_ERRORF("invalid config [%v] %v", key, recordType == nullptr ? std::string("<nil>") : recordType->go_type);
    return;
  }
  for (const lang::FieldInfo& field : recordType->fields) {
    std::string_view tag = field.tags.Get("config");
    if (!Has(tag)) continue;
    const lang::TypeInfo& t = field.Type();
    void* target = field.address(record);
    if (t.pointer) {
      LOG_ERRORF("type not handled: [%v]", ReflectKindName(t));
      continue;
    }
    switch (t.repr) {
      case lang::Repr::Bool:
        *static_cast<bool*>(target) = GetBool(tag, false);
        break;
      case lang::Repr::Int8:
        StoreInteger<signed char>(target, GetInt64OrDefault(tag, 0));
        break;
      case lang::Repr::Int16:
        StoreInteger<short>(target, GetInt64OrDefault(tag, 0));
        break;
      case lang::Repr::Int32:
        StoreInteger<int>(target, GetInt64OrDefault(tag, 0));
        break;
      case lang::Repr::Int64:
        StoreInteger<int64_t>(target, GetInt64OrDefault(tag, 0));
        break;
      case lang::Repr::Uint16:
        StoreInteger<unsigned short>(target, GetInt64OrDefault(tag, 0));
        break;
      case lang::Repr::Uint32:
        StoreInteger<unsigned>(target, GetInt64OrDefault(tag, 0));
        break;
      case lang::Repr::Uint64:
        // Goes through int64 and back: the largest uint64 reads as -1 there, and the cast restores
        // it.
        StoreInteger<uint64_t>(target, GetInt64OrDefault(tag, 0));
        break;
      // Expects a number: the text "5s" gives 0 here, unlike in GetDurationOrDefault, which parses
      // it.
      case lang::Repr::Duration:  // an int64 for Go
        *static_cast<lang::Duration*>(target) = lang::Duration(GetInt64OrDefault(tag, 0));
        break;
      case lang::Repr::Float32:
        *static_cast<float*>(target) = static_cast<float>(GetFloat64OrDefault(tag, 0));
        break;
      case lang::Repr::Float64:
        *static_cast<double*>(target) = GetFloat64OrDefault(tag, 0);
        break;
      case lang::Repr::String:
        *static_cast<std::string*>(target) = GetStringOrDefault(tag, "");
        break;
      case lang::Repr::Map: {
        Lookup<lang::Value> m = GetMap(tag);
        if (!m.found) break;
        // Cleared only after a map was found. AssignStrict can throw at a later entry, leaving the
        // earlier ones in the member.
        t.clear(target);
        for (const auto& [k, v] : m.value.AsMap()) {
          AssignStrict(*t.elem, t.emplace(target, k), v, "reflect.Value.SetMapIndex");
        }
        break;
      }
      case lang::Repr::Vector: {
        Lookup<lang::Value> arr = GetArray(tag);
        if (!arr.found) break;
        const lang::List& items = arr.value.AsList();
        t.clear(target);
        t.resize(target, items.size());
        for (size_t i = 0; i < items.size(); ++i) AssignStrict(*t.elem, t.at(target, i), items[i], "reflect.Set");
        break;
      }
      case lang::Repr::Bytes: {
        Lookup<lang::Value> arr = GetArray(tag);
        if (!arr.found) break;
        // Collected aside, so a throw on a wrong element leaves the member unchanged.
        std::vector<uint8_t> bytes;
        for (const lang::Value& e : arr.value.AsList()) {
          if (e.kind() != lang::Kind::Uint8) {
            throw lang::Panic(lang::Sprintf("reflect.Set: value of type %s is not assignable to type uint8",
                                            e.IsNull() ? std::string("<nil>") : e.GoType()));
          }
          bytes.push_back(static_cast<uint8_t>(e.AsUint()));
        }
        *static_cast<std::vector<uint8_t>*>(target) = std::move(bytes);
        break;
      }
      case lang::Repr::Record: {
        Lookup<lang::Value> m = GetMap(tag);
        if (!m.found) break;
        // Recurses the way ConfigInto starts; the tag is passed as the key only for log messages.
        Parameters nested;
        nested.Data = util::MapStr(m.value.MapHandle());
        nested.ConfigBinding(tag, t.record, target);
        break;
      }
      case lang::Repr::Time:
        // A struct without configurable fields of its own.
        break;
      case lang::Repr::Custom:
        // Types of later packages: by their Go kind, through their own writer.
        if (t.kind == lang::Kind::String) {
          AssignStrict(t, target, lang::Value(GetStringOrDefault(tag, "")), "reflect.Set");
        } else if (t.kind == lang::Kind::Bool) {
          AssignStrict(t, target, lang::Value(GetBool(tag, false)), "reflect.Set");
        } else if (t.kind == lang::Kind::MapStr || t.kind == lang::Kind::Map) {
          Lookup<lang::Value> m = GetMap(tag);
          // Passes a copy, so the member does not share its top-level map with the store.
          if (m.found) AssignStrict(t, target, lang::Value(lang::Map(m.value.AsMap())), "reflect.Set");
        } else {
          LOG_ERRORF("type not handled: [%v]", ReflectKindName(t));
        }
        break;
      default:  // uint8, interface{} and the like
        LOG_ERRORF("type not handled: [%v]", ReflectKindName(t));
        break;
    }
  }
}

DESCRIBE_RECORD(Parameters, NO_BASES,
  (Timestamp, ""),
  (Data,      R"(json:"data,omitempty")"),
  (Meta,      R"(json:"-")"));

}  // namespace framework::core::param

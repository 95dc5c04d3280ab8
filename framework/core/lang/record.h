// File: record.h
// The one description of records (Go structs with field tags). A record lists
// its members once, in declaration order, with their tag text copied verbatim;
// JSON, configuration unpacking, validation, ORM mappings, reflection helpers,
// diffs, flattening and %v texts all read records through this description.
//
//   // settings.h: the struct, then the declaration of its description
//   struct Inner { int A = 0; };
//   DECLARE_RECORD(Inner);
//
//   struct Settings : Base {                 // embedded record = base class
//     std::string Name;
//     std::vector<std::string> Hosts;
//     std::optional<Inner> TLS;              // an owned Go pointer
//   };
//   DECLARE_RECORD(Settings);
//
//   // settings.cpp: the description, once per record
//   DESCRIBE_RECORD(Inner, NO_BASES, (A, R"(json:"a")"));
//   DESCRIBE_RECORD(Settings, BASES(Base),
//     (Name,  R"(json:"name,omitempty" config:"name")"),
//     (Hosts, R"(json:"hosts")"),
//     (TLS,   R"(json:"tls,omitempty")"));
//
// Both go at namespace scope in the namespace of the record. DESCRIBE_RECORD
// is a non-inline definition, so the member types are instantiated in one
// file: it goes in a .cpp of the record's package. A record used by one .cpp
// only (a test's) needs no DECLARE_RECORD; a class template has
// `template <class T> DESCRIBE_TEMPLATE_RECORD(X<T>, ...);` in its header. The Go
// package of the record is taken from the path of the file holding
// DESCRIBE_RECORD (a record described in framework/core/util/x.cpp is
// "util.Settings" for %T), so that file sits in the package's own folder.
// An embedded record that is not a base (a Go pointer, or one with its own
// tag) is listed as a member whose tag holds `inline:""`; JSON splices its
// members as Go does for an embedded field, unless its json tag names it.
// Go's rules for clashing JSON names apply: the shallowest member wins, at
// equal depth a single tagged one, otherwise the name is left out.
//
// Record descriptions are built on first use and immutable afterwards; any
// thread may read them. Records must be copyable to travel in a Value by
// copy (FromRecord, TypeInfo::to_value).
//
// Member types are described by TypeTraits<T>; later packages specialise it
// for their own types (SecretString, the configuration tree, ...).
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::core::lang {

// One parsed tag of a field, e.g. json:"name,omitempty".
struct TagValue {
  std::string name;                  // text before the first comma
  std::vector<std::string> options;  // texts after it
  std::string raw;                   // the whole quoted text
  bool HasOption(std::string_view opt) const;
};

// All tags of a field, parsed from Go's tag syntax `key:"value" key2:"v2"`.
class Tags {
 public:
  Tags() = default;
  explicit Tags(std::string_view text);
  // Go's StructTag.Lookup.
  const TagValue* Lookup(std::string_view key) const;
  // The raw value of a tag key, "" when absent (Go's StructTag.Get).
  std::string_view Get(std::string_view key) const;
  std::string_view text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::pair<std::string, TagValue>> entries_;
};

struct TypeInfo;
struct RecordInfo;

// One member of a record.
struct FieldInfo {
  std::string go_name;  // the Go member name ("Username")
  Tags tags;
  // The member's type, resolved on first use (so records may refer to themselves).
  const TypeInfo& (*type_of)() = nullptr;
  const TypeInfo& Type() const { return type_of(); }
  // Address of the member inside an object of the record that declares it.
  void* (*address)(void* object) = nullptr;
  bool IsInline() const { return tags.Lookup("inline") != nullptr; }
};

// An embedded record (a base class).
struct BaseInfo {
  const RecordInfo* info = nullptr;
  void* (*address)(void* object) = nullptr;  // derived -> base
};

// One member as seen from the outermost record, bases spliced in (Go embedding).
struct FlatField {
  const FieldInfo* field = nullptr;
  // Address of the member inside an object of the outermost record.
  void* Address(void* object) const;
  std::vector<void* (*)(void*)> path;  // base casts, outermost first
};

struct RecordInfo {
  std::string name;        // C++/Go type name, "Settings"
  std::string go_package;  // "framework/core/util"
  std::string go_type;     // "util.Settings"
  std::vector<BaseInfo> bases;
  std::vector<FieldInfo> fields;  // own members, declaration order
  // Bases first (recursively), then own members: Go's promoted field order.
  // Members marked `inline` stay single entries here (their readers splice them).
  const std::vector<FlatField>& Flat() const;
  // The record's type descriptor (set by the macro; null for hand-made infos).
  const TypeInfo& (*type_of)() = nullptr;

  // Lazily built, immutable caches (thread-safe; see record.cpp).
  mutable std::vector<FlatField> flat_;
  mutable std::shared_ptr<void> flat_once_;
  // The JSON field plan of json.cpp.
  mutable std::atomic<const void*> json_plan_{nullptr};
};

// The C++ representation behind a TypeInfo, so the JSON writer and reader
// reach the canonical types directly. `Custom` types (SecretString, ...) work
// through to_value / from_value / write_json only.
enum class Repr : uint8_t {
  Custom,
  Bool,
  Int8, Int16, Int32, Int64,
  Uint8, Uint16, Uint32, Uint64,
  Float32, Float64,
  String,     // std::string
  Bytes,      // std::vector<uint8_t> ([]byte)
  Duration,   // lang::Duration
  Time,       // lang::Time
  Value,      // lang::Value (interface{})
  Vector,     // std::vector<T>
  Map,        // std::map<std::string, T>
  Optional,   // std::optional<T>
  SharedPtr,  // std::shared_ptr<T>
  Record,     // a described record
};

// Whether r is a built-in scalar: bool, an integer width, a float, string or
// Duration (what JSON's ",string" option quotes and validators read as a
// Value).
constexpr bool IsScalarRepr(Repr r) {
  switch (r) {
    case Repr::Bool:
    case Repr::Int8:
    case Repr::Int16:
    case Repr::Int32:
    case Repr::Int64:
    case Repr::Uint8:
    case Repr::Uint16:
    case Repr::Uint32:
    case Repr::Uint64:
    case Repr::Float32:
    case Repr::Float64:
    case Repr::String:
    case Repr::Duration: return true;
    default: return false;
  }
}

// How a C++ type behaves as a Go type. One static instance per type, built on
// first use and immutable afterwards.
struct TypeInfo {
  Repr repr = Repr::Custom;
  // Go kind (List for vectors, Map for maps, Record, ...; for pointers the
  // element's kind; Kind::Null for interface{}, i.e. lang::Value).
  Kind kind = Kind::Null;
  std::string go_type;      // "string", "[]string", "map[string]interface {}", "*util.X"
  bool pointer = false;     // std::optional<T> / std::shared_ptr<T>: a Go pointer
  const TypeInfo* elem = nullptr;      // vector/map/optional/shared_ptr element
  const RecordInfo* record = nullptr;  // described records
  // Reads the member as a Value (records give Kind::Record values that own a copy).
  Value (*to_value)(const void* object) = nullptr;
  // Writes a Value into the member with the system's conversions (JSON decode
  // rules: numbers into any numeric width with range checks, strings, lists,
  // maps, nested records); returns the error text the JSON decoder would give.
  error (*from_value)(void* object, const Value& v) = nullptr;
  // Go's reflect IsZero (records: every field zero).
  bool (*is_zero)(const void* object) = nullptr;
  // Go's omitempty test: false, 0, "", empty list or map, absent pointer,
  // null interface; records and times are never empty.
  bool (*is_empty)(const void* object) = nullptr;
  // For pointer kinds: whether present; `ensure` makes it present and returns
  // the element's address; `reset` makes it absent.
  bool (*present)(const void* object) = nullptr;
  void* (*ensure)(void* object) = nullptr;
  void (*reset)(void* object) = nullptr;
  // Lists: element count, element address, resize.
  size_t (*size)(const void* object) = nullptr;
  void* (*at)(void* object, size_t i) = nullptr;
  void (*resize)(void* object, size_t n) = nullptr;
  // Maps: visit entries, find or create an entry by key.
  void (*for_each)(const void* object, void (*fn)(void* ctx, const std::string& key, const void* elem),
                   void* ctx) = nullptr;
  void* (*emplace)(void* object, const std::string& key) = nullptr;
  void (*clear)(void* object) = nullptr;
  // Optional custom JSON writing (types whose JSON is not their Value form,
  // e.g. time.Time as RFC 3339). Appends to `out`.
  void (*write_json)(std::string& out, const void* object) = nullptr;
  // Optional custom text for %v (types with a String() method).
  std::string (*to_string)(const void* object) = nullptr;
  // A copy of the object, and copying one over the object: what the JSON
  // decoder uses to undo a decode it hands to its slower path. Null for
  // types that cannot be copied (and for custom types).
  std::shared_ptr<void> (*clone)(const void* object) = nullptr;
  void (*assign)(void* object, const void* from) = nullptr;
};

// Customisation point: specialise for a type to describe it. The primary
// template covers the built-in kinds, containers and described records.
template <class T, class Enable = void>
struct TypeTraits;

template <class T>
const TypeInfo& TypeOf() {
  return TypeTraits<std::remove_cv_t<T>>::Get();
}

// Whether T is described by DESCRIBE_RECORD.
template <class T>
concept DescribedRecord = requires(const T* t) {
  { ruvo_record_info(t) } -> std::same_as<const RecordInfo&>;
};

template <DescribedRecord T>
const RecordInfo& RecordOf() {
  return ruvo_record_info(static_cast<const T*>(nullptr));
}

// A Kind::Record value owning a copy of the record. Records must be copyable
// to go into Values this way (TypeInfo::to_value of a non-copyable record
// panics); BorrowRecord serves short-lived uses of any record.
template <DescribedRecord T>
Value FromRecord(T record) {
  return Value::RecordOf(std::make_shared<T>(std::move(record)), &RecordOf<T>());
}
// A Kind::Record value that borrows `record` (it must outlive the value).
template <DescribedRecord T>
Value BorrowRecord(const T& record) {
  return Value::RecordOf(std::shared_ptr<void>(std::shared_ptr<void>(), const_cast<T*>(&record)),
                         &RecordOf<T>());
}

namespace internal {
// Builds RecordInfo for the macro; defined in record.cpp.
RecordInfo* NewRecordInfo(std::string_view name, std::string_view header_path);
void AddField(RecordInfo* info, std::string_view go_name, std::string_view tags,
              const TypeInfo& (*type_of)(), void* (*address)(void*));
void AddBase(RecordInfo* info, const RecordInfo* base, void* (*address)(void*));
}  // namespace internal

}  // namespace framework::core::lang

#include "framework/core/lang/record_traits.h"  // TypeTraits for built-in types
#include "framework/core/lang/record_macro.h"   // DESCRIBE_RECORD

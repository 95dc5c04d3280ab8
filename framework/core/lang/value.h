// File: value.h
// The one dynamic value of the system (Go's interface{}). It keeps the Go kind
// of what it holds, because typed getters, kind tests, equality and printing
// branch on it.
//
//   Value v = Value::Map();            // a plain map (a decoded JSON object)
//   v.MutableMap()["a"] = 1;           // Go int
//   Value n = Value::Int32(5);         // explicit widths have named constructors
//   if (v.IsMapLike()) ...
//
// Copying a Value shares its list or map (Go's reference semantics for slices
// and maps); Clone() copies deeply. Strings and bytes are immutable: short
// ones live inside the Value, longer ones are shared between copies. A
// reference from AsString() or NumberText() lives as long as the Value it
// came from.
// A Value may be read by several threads at once; changing a shared list or map
// needs the caller's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/node_alloc.h"

namespace framework::core::lang {

enum class Kind : uint8_t {
  Null,
  Bool,
  Int, Int8, Int16, Int32, Int64,
  Uint, Uint8, Uint16, Uint32, Uint64,
  Float32, Float64,
  // A number decoded from JSON into a value of no declared kind. It behaves as
  // a Float64 in every getter, kind test and comparison, but keeps its exact
  // digits so re-encoding writes them unchanged and integral ones convert exactly.
  Number,
  String,
  Bytes,     // []byte
  Time,      // time.Time
  Duration,  // time.Duration
  List,      // []T; elem_kind() tells T (Kind::Null = []interface{})
  Map,       // map[string]interface{} (what a JSON object decodes into)
  MapStr,    // util.MapStr: a map told apart from a plain one
  Record,    // a described record (see record.h)
  Native,    // an opaque native object (shared pointer + type); never JSON
};

// Go's name of a kind ("int32", "string", "map", "slice", ...).
std::string_view KindName(Kind k);

class Value;
struct RecordInfo;
struct NativeType;
using List = std::vector<Value>;
// Nodes come from NodeAllocator: a decoded map's nodes from its document's
// region, any other from operator new; otherwise a plain std::map.
using Map = std::map<std::string, Value, std::less<>, NodeAllocator<std::pair<const std::string, Value>>>;

// Describes the C++ type behind a Kind::Native value.
struct NativeType {
  std::string_view go_type;  // printed by %T, e.g. "*errors.wrapper"
  // Optional: writes the value for a formatting verb (see format.h). When
  // absent the formatter prints the type name in angle brackets.
  void (*format)(std::string& out, const void* object, const struct FormatSpec& spec) = nullptr;
};

class Value {
 public:
  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(const Value& o) noexcept
      : kind_(o.kind_), elem_(o.elem_), rep_(o.rep_), small_(o.small_), aux_(o.aux_), store_(Store::NoInit{}) {
    CopyStore(o);
  }
  Value(Value&& o) noexcept
      : kind_(o.kind_), elem_(o.elem_), rep_(o.rep_), small_(o.small_), aux_(o.aux_), store_(Store::NoInit{}) {
    MoveStore(o);
    o.kind_ = Kind::Null;
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      Value tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      DestroyStore();
      kind_ = o.kind_;
      elem_ = o.elem_;
      rep_ = o.rep_;
      small_ = o.small_;
      aux_ = o.aux_;
      MoveStore(o);
      o.kind_ = Kind::Null;
    }
    return *this;
  }
  ~Value() { DestroyStore(); }
  Value(bool b) noexcept : kind_(Kind::Bool) { store_.s.num.b = b; }
  // C++ `int` is Go's `int` (the common literal); other widths below.
  Value(int i) noexcept : kind_(Kind::Int) { store_.s.num.i = i; }
  Value(long i) noexcept : kind_(Kind::Int64) { store_.s.num.i = i; }
  Value(long long i) noexcept : kind_(Kind::Int64) { store_.s.num.i = i; }
  Value(unsigned u) noexcept : kind_(Kind::Uint32) { store_.s.num.u = u; }
  Value(unsigned long u) noexcept : kind_(Kind::Uint64) { store_.s.num.u = u; }
  Value(unsigned long long u) noexcept : kind_(Kind::Uint64) { store_.s.num.u = u; }
  Value(float f) noexcept : kind_(Kind::Float32) { store_.s.num.f = f; }
  Value(double f) noexcept : kind_(Kind::Float64) { store_.s.num.f = f; }
  Value(const char* s);
  Value(std::string_view s);
  Value(std::string s);
  Value(lang::Duration d) noexcept : kind_(Kind::Duration) { store_.s.num.i = d.Nanoseconds(); }
  Value(Time t) noexcept;
  Value(List list);
  Value(Map map);

  // Named constructors for the kinds C++ literals cannot tell apart.
  static Value Int(int64_t v) { return Scalar(Kind::Int, v); }
  static Value Int8(int8_t v) { return Scalar(Kind::Int8, v); }
  static Value Int16(int16_t v) { return Scalar(Kind::Int16, v); }
  static Value Int32(int32_t v) { return Scalar(Kind::Int32, v); }
  static Value Int64(int64_t v) { return Scalar(Kind::Int64, v); }
  static Value Uint(uint64_t v) { return UScalar(Kind::Uint, v); }
  static Value Uint8(uint8_t v) { return UScalar(Kind::Uint8, v); }
  static Value Uint16(uint16_t v) { return UScalar(Kind::Uint16, v); }
  static Value Uint32(uint32_t v) { return UScalar(Kind::Uint32, v); }
  static Value Uint64(uint64_t v) { return UScalar(Kind::Uint64, v); }
  static Value Float32(float v) { return Value(v); }
  static Value Float64(double v) { return Value(v); }
  // A decoded JSON number; `digits` is its JSON text (not checked).
  static Value Number(std::string_view digits);
  // The same when the float64 value of the digits is already known.
  static Value Number(std::string_view digits, double value);
  static Value Bytes(std::string bytes);
  // A time shown in a zone `utc_offset_seconds` east of UTC.
  static Value TimeIn(Time t, int32_t utc_offset_seconds);
  // An empty plain map / MapStr / list.
  static Value NewMap();
  static Value NewMapStr();
  static Value NewList(Kind elem_kind = Kind::Null);
  // A list whose Go type is []T for the given element kind (e.g. []string).
  static Value TypedList(List items, Kind elem_kind);
  // A map whose Go type is map[string]T for the given element kind (e.g.
  // map[string]string). Such a map is not a nested map (IsMapLike is false),
  // as in Go only map[string]interface{} and MapStr are.
  static Value TypedMap(lang::Map entries, Kind elem_kind);
  // A map with reference semantics shared with `storage`.
  static Value MapStrOf(std::shared_ptr<lang::Map> storage);
  static Value MapOf(std::shared_ptr<lang::Map> storage);
  static Value ListOf(std::shared_ptr<lang::List> storage, Kind elem_kind = Kind::Null);
  // A described record held by shared pointer (see record.h for FromRecord).
  static Value RecordOf(std::shared_ptr<void> object, const RecordInfo* info);
  static Value NativeOf(std::shared_ptr<const void> object, const NativeType* type);

  Kind kind() const noexcept { return kind_; }
  // List and Map: the element kind of a typed []T / map[string]T
  // (Kind::Null: interface{}).
  Kind elem_kind() const noexcept { return elem_; }
  // The Go type name %T prints: "int", "float64" (also for a Number),
  // "[]interface {}", "[]string", "map[string]interface {}", "util.MapStr",
  // "time.Time", "time.Duration", a record's "util.Settings", a native
  // object's type name, "<nil>" for null.
  std::string GoType() const;
  bool IsNull() const noexcept { return kind_ == Kind::Null; }
  bool IsBool() const noexcept { return kind_ == Kind::Bool; }
  bool IsSignedInt() const noexcept { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool IsUnsignedInt() const noexcept { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool IsInteger() const noexcept { return IsSignedInt() || IsUnsignedInt(); }
  // Float32, Float64 and decoded JSON numbers.
  bool IsFloat() const noexcept {
    return kind_ == Kind::Float32 || kind_ == Kind::Float64 || kind_ == Kind::Number;
  }
  bool IsNumeric() const noexcept { return IsInteger() || IsFloat(); }
  bool IsString() const noexcept { return kind_ == Kind::String; }
  bool IsBytes() const noexcept { return kind_ == Kind::Bytes; }
  bool IsList() const noexcept { return kind_ == Kind::List; }
  // map[string]interface{} (not a typed map such as map[string]string).
  bool IsPlainMap() const noexcept { return kind_ == Kind::Map && elem_ == Kind::Null; }
  bool IsMapStr() const noexcept { return kind_ == Kind::MapStr; }
  // A MapStr or a plain map: what counts as a nested map.
  bool IsMapLike() const noexcept { return IsPlainMap() || kind_ == Kind::MapStr; }
  bool IsRecord() const noexcept { return kind_ == Kind::Record; }
  bool IsNative() const noexcept { return kind_ == Kind::Native; }

  // Typed access. Each requires the matching kind (checked: a wrong kind
  // throws Panic with a Go-like "interface conversion" text, e.g.
  // "interface conversion: interface {} is string, not bool"); none converts text.
  bool AsBool() const;
  int64_t AsInt() const;       // any signed integer kind
  uint64_t AsUint() const;     // any unsigned integer kind
  double AsFloat() const;      // Float32, Float64, Number
  // The exact digits of a Number (empty for other kinds).
  std::string_view NumberText() const;
  // A Number that is integral and fits: its exact integer value.
  bool NumberToInt64(int64_t& out) const;
  bool NumberToUint64(uint64_t& out) const;
  const std::string& AsString() const;  // String or Bytes
  lang::Duration AsDuration() const;
  Time AsTime() const;
  int32_t TimeOffset() const;  // zone offset in seconds east of UTC
  const lang::List& AsList() const;
  lang::List& MutableList() const;  // shared storage
  const std::shared_ptr<lang::List>& ListHandle() const;
  const lang::Map& AsMap() const;   // Map or MapStr
  lang::Map& MutableMap() const;    // shared storage
  const std::shared_ptr<lang::Map>& MapHandle() const;
  const RecordInfo* record_info() const;  // Record only
  void* record_object() const;            // Record only
  const NativeType* native_type() const;  // Native only
  const void* native_object() const;      // Native only
  const std::shared_ptr<const void>& native_handle() const;

  // Map lookups (Map or MapStr); nullptr when absent or not a map.
  const Value* Find(std::string_view key) const;
  // Number of entries of a list or map, length of a string or bytes, else 0.
  size_t Size() const;

  // Deep copy: lists and maps are copied at every depth; scalars, strings,
  // records and natives are shared.
  Value Clone() const;

  // Go's reflect.DeepEqual over values: same kind (a Number equals a Float64
  // of the same value), same content; lists element by element, maps by keys.
  friend bool operator==(const Value& a, const Value& b);

  // Go's zero value test for the held kind (0, "", false, empty list/map, null).
  bool IsZero() const;

 private:
  static Value Scalar(Kind k, int64_t v) { Value x; x.kind_ = k; x.store_.s.num.i = v; return x; }
  static Value UScalar(Kind k, uint64_t v) { Value x; x.kind_ = k; x.store_.s.num.u = v; return x; }
  // How store_ is used: a shared handle (with num), a short string kept
  // inline, or a Number's digits kept inline.
  enum Rep : uint8_t { kShared = 0, kInlineString = 1, kInlineDigits = 2 };
  static constexpr size_t kInlineStringMax = 15;  // std::string's own buffer
  static constexpr size_t kInlineDigitsMax = 23;

  void CopyStore(const Value& o) noexcept {
    switch (o.rep_) {
      case kShared: new (&store_.s) Store::Shared(o.store_.s); break;
      case kInlineString: new (&store_.str) std::string(o.store_.str); break;  // no allocation
      default: __builtin_memcpy(&store_.d, &o.store_.d, sizeof(store_.d));
    }
  }
  void MoveStore(Value& o) noexcept {
    switch (o.rep_) {
      case kShared: new (&store_.s) Store::Shared(std::move(o.store_.s)); break;
      case kInlineString: new (&store_.str) std::string(std::move(o.store_.str)); break;
      default: __builtin_memcpy(&store_.d, &o.store_.d, sizeof(store_.d));
    }
  }
  void DestroyStore() noexcept {
    if (rep_ == kShared) store_.s.~Shared();
    else if (rep_ == kInlineString) store_.str.~basic_string();
  }
  // Replaces the (null) shared handle of a fresh value with a short string.
  void SetInlineString(std::string_view s) {
    store_.s.~Shared();
    new (&store_.str) std::string(s);
    rep_ = kInlineString;
  }

  union Num {
    bool b;
    int64_t i;
    uint64_t u;
    double f;   // also the float64 value of a Number
    const void* p;  // RecordInfo* / NativeType*
  };
  // String/Bytes: std::string (inline when short); Number: its digits
  // (inline when short); List: lang::List; Map/MapStr: lang::Map; Record: the
  // object; Native: the object.
  union Store {
    struct NoInit {};
    struct Shared {
      Num num{.i = 0};
      std::shared_ptr<const void> ptr;
    };
    // The same handle seen with its element type (GCC allows reading a union
    // through another member; every shared_ptr has one layout).
    struct Lists {
      Num num;
      std::shared_ptr<lang::List> list;
    };
    struct Maps {
      Num num;
      std::shared_ptr<lang::Map> map;
    };
    struct Digits {
      double f;
      char text[kInlineDigitsMax + 1];
    };
    Store() noexcept : s() {}
    explicit Store(NoInit) noexcept {}
    ~Store() {}
    Shared s;
    Lists l;
    Maps m;
    Digits d;
    std::string str;
  };

  Kind kind_ = Kind::Null;
  Kind elem_ = Kind::Null;
  uint8_t rep_ = kShared;
  uint8_t small_ = 0;  // length of inline digits
  int32_t aux_ = 0;    // time zone offset
  Store store_;
};

namespace internal {
// The Panic of a typed getter called on a value of another kind.
[[noreturn]] void KindPanic(const Value& v, std::string_view want);
}  // namespace internal

// The hot getters are inline; a wrong kind panics out of line.
inline bool Value::AsBool() const {
  if (kind_ != Kind::Bool) [[unlikely]] internal::KindPanic(*this, "bool");
  return store_.s.num.b;
}
inline int64_t Value::AsInt() const {
  if (!IsSignedInt()) [[unlikely]] internal::KindPanic(*this, "int64");
  return store_.s.num.i;
}
inline uint64_t Value::AsUint() const {
  if (!IsUnsignedInt()) [[unlikely]] internal::KindPanic(*this, "uint64");
  return store_.s.num.u;
}
inline double Value::AsFloat() const {
  if (!IsFloat()) [[unlikely]] internal::KindPanic(*this, "float64");
  return store_.s.num.f;
}
inline std::string_view Value::NumberText() const {
  if (kind_ != Kind::Number) return {};
  if (rep_ == kInlineDigits) return std::string_view(store_.d.text, small_);
  return *static_cast<const std::string*>(store_.s.ptr.get());
}
inline const std::string& Value::AsString() const {
  if (kind_ != Kind::String && kind_ != Kind::Bytes) [[unlikely]] internal::KindPanic(*this, "string");
  if (rep_ == kInlineString) return store_.str;
  return *static_cast<const std::string*>(store_.s.ptr.get());
}
inline const lang::List& Value::AsList() const {
  if (kind_ != Kind::List) [[unlikely]] internal::KindPanic(*this, "[]interface {}");
  return *static_cast<const lang::List*>(store_.s.ptr.get());
}
inline lang::List& Value::MutableList() const { return const_cast<lang::List&>(AsList()); }
inline const lang::Map& Value::AsMap() const {
  if (kind_ != Kind::Map && kind_ != Kind::MapStr) [[unlikely]] internal::KindPanic(*this, "map[string]interface {}");
  return *static_cast<const lang::Map*>(store_.s.ptr.get());
}
inline lang::Map& Value::MutableMap() const { return const_cast<lang::Map&>(AsMap()); }

}  // namespace framework::core::lang

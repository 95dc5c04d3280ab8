// File: record_traits.h
// TypeTraits<T> for the built-in member types: bool, every integer width,
// float, double, std::string, []byte (std::vector<uint8_t>), Duration, Time,
// Value (interface{}), std::vector<T>, std::map<std::string, T>,
// std::optional<T> and std::shared_ptr<T> (Go pointers), enums (as their
// underlying integer) and described records. Included by record.h; not meant
// to be included alone.
//
// A package describes a type of its own by specialising TypeTraits with a
// static `Get()` returning a TypeInfo that lives forever, e.g.
//
//   template <> struct lang::TypeTraits<SecretString> {
//     static const lang::TypeInfo& Get();   // Repr::Custom, kind String,
//   };                                      // to_value/from_value/write_json set
//
// C++ `int` is Go's `int` (so int32_t, the same type, also prints as "int");
// `long`/`int64_t` is int64; `unsigned` is uint32; `size_t`/`uint64_t` uint64.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace framework::core::lang {

namespace internal {
// Writes `v` into the object described by `type` with the JSON decoder's
// conversions (json.cpp). Errors use Go's "into Go value of type T" form.
error DecodeInto(void* object, const TypeInfo& type, const Value& v);
// Go's reflect IsZero of a record: every field zero (record.cpp).
bool RecordIsZero(const void* object, const RecordInfo& info);
// The panic for to_value of a record that cannot be copied (record.cpp).
[[noreturn]] void PanicNotCopyable(const RecordInfo& info);

template <class T>
error DecodeThunk(void* object, const Value& v) {
  return DecodeInto(object, TypeOf<T>(), v);
}

// Whether T can be copied; containers ask their elements (a vector's copy
// constructor exists even when its elements cannot be copied).
template <class T>
inline constexpr bool kCopyable = std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T>;
template <class E, class A>
inline constexpr bool kCopyable<std::vector<E, A>> = kCopyable<E>;
template <class K, class E, class C, class A>
inline constexpr bool kCopyable<std::map<K, E, C, A>> = kCopyable<E>;
template <class E>
inline constexpr bool kCopyable<std::optional<E>> = kCopyable<E>;

template <class T>
TypeInfo BaseInfoFor(Repr repr, Kind kind, std::string go_type) {
  TypeInfo t;
  t.repr = repr;
  t.kind = kind;
  t.go_type = std::move(go_type);
  t.from_value = &DecodeThunk<T>;
  if constexpr (kCopyable<T>) {
    t.clone = [](const void* o) -> std::shared_ptr<void> { return std::make_shared<T>(*static_cast<const T*>(o)); };
    t.assign = [](void* o, const void* from) { *static_cast<T*>(o) = *static_cast<const T*>(from); };
  }
  return t;
}

template <class T>
struct ScalarTraits {
  static const TypeInfo& Make(Repr repr, Kind kind, const char* go_type) {
    static const TypeInfo info = [&] {
      TypeInfo t = BaseInfoFor<T>(repr, kind, go_type);
      t.to_value = [](const void* o) -> Value {
        const T& x = *static_cast<const T*>(o);
        if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T> ||
                      std::is_same_v<T, std::string> || std::is_same_v<T, Duration> ||
                      std::is_same_v<T, Time> || std::is_same_v<T, Value>) {
          return Value(x);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return Value::Bytes(std::string(x.begin(), x.end()));
        } else {
          return IntegerValue(x);
        }
      };
      t.is_zero = [](const void* o) -> bool { return IsZeroScalar(*static_cast<const T*>(o)); };
      t.is_empty = [](const void* o) -> bool {
        if constexpr (std::is_same_v<T, Time>) {
          return false;  // a struct in Go: never empty
        } else if constexpr (std::is_same_v<T, Value>) {
          return static_cast<const Value*>(o)->IsNull();
        } else {
          return IsZeroScalar(*static_cast<const T*>(o));
        }
      };
      return t;
    }();
    return info;
  }

  static bool IsZeroScalar(const T& x) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
      return x.empty();
    } else if constexpr (std::is_same_v<T, Duration>) {
      return x.Nanoseconds() == 0;
    } else if constexpr (std::is_same_v<T, Time>) {
      return x == Time();
    } else if constexpr (std::is_same_v<T, Value>) {
      return x.IsNull();
    } else {
      return x == T{};
    }
  }

  template <class I>
  static Value IntegerValue(I x) {
    if constexpr (std::is_same_v<I, int>) return Value::Int(x);
    else if constexpr (std::is_same_v<I, signed char>) return Value::Int8(x);
    else if constexpr (std::is_same_v<I, short>) return Value::Int16(x);
    else if constexpr (std::is_same_v<I, long> || std::is_same_v<I, long long>) return Value::Int64(x);
    else if constexpr (std::is_same_v<I, unsigned char>) return Value::Uint8(x);
    else if constexpr (std::is_same_v<I, unsigned short>) return Value::Uint16(x);
    else if constexpr (std::is_same_v<I, unsigned>) return Value::Uint32(x);
    else return Value::Uint64(x);
  }
};

}  // namespace internal

#define RUVO_SCALAR_TRAITS(T, repr, kind, go)                                        \
  template <>                                                                        \
  struct TypeTraits<T> {                                                             \
    static const TypeInfo& Get() { return internal::ScalarTraits<T>::Make(repr, kind, go); } \
  };
RUVO_SCALAR_TRAITS(bool, Repr::Bool, Kind::Bool, "bool")
RUVO_SCALAR_TRAITS(signed char, Repr::Int8, Kind::Int8, "int8")
RUVO_SCALAR_TRAITS(short, Repr::Int16, Kind::Int16, "int16")
RUVO_SCALAR_TRAITS(int, Repr::Int32, Kind::Int, "int")
RUVO_SCALAR_TRAITS(long, Repr::Int64, Kind::Int64, "int64")
RUVO_SCALAR_TRAITS(long long, Repr::Int64, Kind::Int64, "int64")
RUVO_SCALAR_TRAITS(unsigned char, Repr::Uint8, Kind::Uint8, "uint8")
RUVO_SCALAR_TRAITS(unsigned short, Repr::Uint16, Kind::Uint16, "uint16")
RUVO_SCALAR_TRAITS(unsigned, Repr::Uint32, Kind::Uint32, "uint32")
RUVO_SCALAR_TRAITS(unsigned long, Repr::Uint64, Kind::Uint64, "uint64")
RUVO_SCALAR_TRAITS(unsigned long long, Repr::Uint64, Kind::Uint64, "uint64")
RUVO_SCALAR_TRAITS(float, Repr::Float32, Kind::Float32, "float32")
RUVO_SCALAR_TRAITS(double, Repr::Float64, Kind::Float64, "float64")
RUVO_SCALAR_TRAITS(std::string, Repr::String, Kind::String, "string")
RUVO_SCALAR_TRAITS(std::vector<uint8_t>, Repr::Bytes, Kind::Bytes, "[]uint8")
RUVO_SCALAR_TRAITS(Duration, Repr::Duration, Kind::Duration, "time.Duration")
RUVO_SCALAR_TRAITS(Time, Repr::Time, Kind::Time, "time.Time")
RUVO_SCALAR_TRAITS(Value, Repr::Value, Kind::Null, "interface {}")
#undef RUVO_SCALAR_TRAITS

// Enums travel as their underlying integer.
template <class T>
  requires std::is_enum_v<T>
struct TypeTraits<T, void> {
  static const TypeInfo& Get() {
    static_assert(sizeof(T) == sizeof(std::underlying_type_t<T>));
    return TypeOf<std::underlying_type_t<T>>();
  }
};

// []T
template <class E, class A>
struct TypeTraits<std::vector<E, A>, std::enable_if_t<!std::is_same_v<E, uint8_t>>> {
  using V = std::vector<E, A>;
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      const TypeInfo& elem = TypeOf<E>();
      TypeInfo t = internal::BaseInfoFor<V>(Repr::Vector, Kind::List, "[]" + elem.go_type);
      t.elem = &elem;
      t.to_value = [](const void* o) -> Value {
        const V& v = *static_cast<const V*>(o);
        const TypeInfo& et = TypeOf<E>();
        List items;
        items.reserve(v.size());
        for (const E& e : v) items.push_back(et.to_value(&e));
        return Value::TypedList(std::move(items), et.kind);
      };
      t.is_zero = [](const void* o) -> bool { return static_cast<const V*>(o)->empty(); };
      t.is_empty = t.is_zero;
      t.size = [](const void* o) -> size_t { return static_cast<const V*>(o)->size(); };
      t.at = [](void* o, size_t i) -> void* { return &(*static_cast<V*>(o))[i]; };
      t.resize = [](void* o, size_t n) {
        if constexpr (std::is_default_constructible_v<E>) static_cast<V*>(o)->resize(n);
      };
      t.clear = [](void* o) { static_cast<V*>(o)->clear(); };
      return t;
    }();
    return info;
  }
};

// map[string]T
template <class E, class C, class A>
struct TypeTraits<std::map<std::string, E, C, A>, void> {
  using M = std::map<std::string, E, C, A>;
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      const TypeInfo& elem = TypeOf<E>();
      TypeInfo t = internal::BaseInfoFor<M>(Repr::Map, Kind::Map, "map[string]" + elem.go_type);
      t.elem = &elem;
      t.to_value = [](const void* o) -> Value {
        const M& m = *static_cast<const M*>(o);
        const TypeInfo& et = TypeOf<E>();
        lang::Map entries;
        for (const auto& [k, e] : m) entries.emplace_hint(entries.end(), k, et.to_value(&e));
        return Value::TypedMap(std::move(entries), et.kind);
      };
      t.is_zero = [](const void* o) -> bool { return static_cast<const M*>(o)->empty(); };
      t.is_empty = t.is_zero;
      t.size = [](const void* o) -> size_t { return static_cast<const M*>(o)->size(); };
      t.for_each = [](const void* o, void (*fn)(void*, const std::string&, const void*), void* ctx) {
        for (const auto& [k, e] : *static_cast<const M*>(o)) fn(ctx, k, &e);
      };
      t.emplace = [](void* o, const std::string& key) -> void* {
        auto& m = *static_cast<M*>(o);
        auto it = m.find(key);
        if (it == m.end()) it = m.emplace(key, E{}).first;
        return &it->second;
      };
      t.clear = [](void* o) { static_cast<M*>(o)->clear(); };
      return t;
    }();
    return info;
  }
};

namespace internal {
template <class P, class E>
TypeInfo PointerInfo(Repr repr) {
  const TypeInfo& elem = TypeOf<E>();
  TypeInfo t = BaseInfoFor<P>(repr, elem.kind, "*" + elem.go_type);
  t.pointer = true;
  t.elem = &elem;
  t.record = elem.record;
  t.to_value = [](const void* o) -> Value {
    const P& p = *static_cast<const P*>(o);
    if (!p) return Value();
    return TypeOf<E>().to_value(&*p);
  };
  t.is_zero = [](const void* o) -> bool { return !*static_cast<const P*>(o); };
  t.is_empty = t.is_zero;
  t.present = [](const void* o) -> bool { return static_cast<bool>(*static_cast<const P*>(o)); };
  t.reset = [](void* o) { static_cast<P*>(o)->reset(); };
  return t;
}
}  // namespace internal

// *T owned by the record.
template <class E>
struct TypeTraits<std::optional<E>, void> {
  using P = std::optional<E>;
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t = internal::PointerInfo<P, E>(Repr::Optional);
      t.ensure = [](void* o) -> void* {
        P& p = *static_cast<P*>(o);
        if constexpr (std::is_default_constructible_v<E>) {
          if (!p) p.emplace();
        }
        return p ? &*p : nullptr;
      };
      return t;
    }();
    return info;
  }
};

// *T shared between owners.
template <class E>
struct TypeTraits<std::shared_ptr<E>, void> {
  using P = std::shared_ptr<E>;
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t = internal::PointerInfo<P, std::remove_const_t<E>>(Repr::SharedPtr);
      t.ensure = [](void* o) -> void* {
        P& p = *static_cast<P*>(o);
        if constexpr (std::is_default_constructible_v<E> && !std::is_const_v<E> && !std::is_abstract_v<E>) {
          if (!p) p = std::make_shared<E>();
          return p.get();
        } else {
          return nullptr;
        }
      };
      return t;
    }();
    return info;
  }
};

namespace internal {
// The TypeInfo of a described record. It lives in an unconstrained function
// template: GCC gives the members of constrained partial specialisations that
// differ only in their constraints (enums, records) internal linkage, which
// would make one TypeInfo per translation unit instead of one per type.
// DESCRIBE_RECORD instantiates it once, in the file that holds the
// description, and stores it in RecordInfo::type_of.
template <class T>
const TypeInfo& DescribedRecordType() {
  static const TypeInfo info = [] {
    const RecordInfo& ri = RecordOf<T>();
    TypeInfo t = BaseInfoFor<T>(Repr::Record, Kind::Record, ri.go_type);
    t.record = &ri;
    t.to_value = [](const void* o) -> Value {
      if constexpr (std::is_copy_constructible_v<T>) {
        return FromRecord<T>(*static_cast<const T*>(o));
      } else {
        PanicNotCopyable(RecordOf<T>());
      }
    };
    t.is_zero = [](const void* o) -> bool { return RecordIsZero(o, RecordOf<T>()); };
    t.is_empty = [](const void*) -> bool { return false; };
    return t;
  }();
  return info;
}
}  // namespace internal

// Described records.
template <class T>
  requires DescribedRecord<T>
struct TypeTraits<T, void> {
  static const TypeInfo& Get() { return RecordOf<T>().type_of(); }
};

}  // namespace framework::core::lang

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

}  // namespace internal

// The built-in scalars; their descriptors are built in record_traits.cpp, so
// files that use them instantiate nothing.
#define RUVO_SCALAR_TRAITS(T)     \
  template <>                     \
  struct TypeTraits<T> {          \
    static const TypeInfo& Get(); \
  };
RUVO_SCALAR_TRAITS(bool)
RUVO_SCALAR_TRAITS(signed char)
RUVO_SCALAR_TRAITS(short)
RUVO_SCALAR_TRAITS(int)
RUVO_SCALAR_TRAITS(long)
RUVO_SCALAR_TRAITS(long long)
RUVO_SCALAR_TRAITS(unsigned char)
RUVO_SCALAR_TRAITS(unsigned short)
RUVO_SCALAR_TRAITS(unsigned)
RUVO_SCALAR_TRAITS(unsigned long)
RUVO_SCALAR_TRAITS(unsigned long long)
RUVO_SCALAR_TRAITS(float)
RUVO_SCALAR_TRAITS(double)
RUVO_SCALAR_TRAITS(std::string)
RUVO_SCALAR_TRAITS(std::vector<uint8_t>)
RUVO_SCALAR_TRAITS(Duration)
RUVO_SCALAR_TRAITS(Time)
RUVO_SCALAR_TRAITS(Value)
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

// The descriptors of containers are built by out-of-line function templates,
// so the common ones can be instantiated once (record_traits.cpp, see the
// extern declarations below) instead of in every file that describes a
// record with such a member.
namespace internal {
template <class V>
const TypeInfo& VectorInfo();
template <class M>
const TypeInfo& MapInfo();
template <class P>
const TypeInfo& OptionalInfo();
template <class P>
const TypeInfo& SharedPtrInfo();
}  // namespace internal

// []T
template <class E, class A>
struct TypeTraits<std::vector<E, A>, std::enable_if_t<!std::is_same_v<E, uint8_t>>> {
  static const TypeInfo& Get() { return internal::VectorInfo<std::vector<E, A>>(); }
};

// map[string]T
template <class E, class C, class A>
struct TypeTraits<std::map<std::string, E, C, A>, void> {
  static const TypeInfo& Get() { return internal::MapInfo<std::map<std::string, E, C, A>>(); }
};

// *T owned by the record.
template <class E>
struct TypeTraits<std::optional<E>, void> {
  static const TypeInfo& Get() { return internal::OptionalInfo<std::optional<E>>(); }
};

// *T shared between owners.
template <class E>
struct TypeTraits<std::shared_ptr<E>, void> {
  static const TypeInfo& Get() { return internal::SharedPtrInfo<std::shared_ptr<E>>(); }
};

namespace internal {

template <class V>
const TypeInfo& VectorInfo() {
  using E = typename V::value_type;
  static const TypeInfo info = [] {
    const TypeInfo& elem = TypeOf<E>();
    TypeInfo t = BaseInfoFor<V>(Repr::Vector, Kind::List, "[]" + elem.go_type);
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

template <class M>
const TypeInfo& MapInfo() {
  using E = typename M::mapped_type;
  static const TypeInfo info = [] {
    const TypeInfo& elem = TypeOf<E>();
    TypeInfo t = BaseInfoFor<M>(Repr::Map, Kind::Map, "map[string]" + elem.go_type);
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

template <class P>
const TypeInfo& OptionalInfo() {
  using E = typename P::value_type;
  static const TypeInfo info = [] {
    TypeInfo t = PointerInfo<P, E>(Repr::Optional);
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

template <class P>
const TypeInfo& SharedPtrInfo() {
  using E = typename P::element_type;
  static const TypeInfo info = [] {
    TypeInfo t = PointerInfo<P, std::remove_const_t<E>>(Repr::SharedPtr);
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

// The containers most records hold, built in record_traits.cpp.
extern template const TypeInfo& VectorInfo<std::vector<std::string>>();
extern template const TypeInfo& VectorInfo<List>();
extern template const TypeInfo& VectorInfo<std::vector<lang::Map>>();
extern template const TypeInfo& VectorInfo<std::vector<int>>();
extern template const TypeInfo& VectorInfo<std::vector<float>>();
extern template const TypeInfo& MapInfo<lang::Map>();
extern template const TypeInfo& MapInfo<std::map<std::string, std::string>>();
extern template const TypeInfo& MapInfo<std::map<std::string, Value>>();
extern template const TypeInfo& MapInfo<std::map<std::string, int64_t>>();
extern template const TypeInfo& OptionalInfo<std::optional<Time>>();
extern template const TypeInfo& OptionalInfo<std::optional<std::string>>();
extern template const TypeInfo& OptionalInfo<std::optional<Value>>();
extern template const TypeInfo& OptionalInfo<std::optional<std::vector<std::string>>>();

}  // namespace internal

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

// File: hooks.h
// The hooks a type gives configuration unpacking, found with concepts:
//
//   void InitDefaults();          // called before the members are filled
//   lang::error Validate();       // called once the value is complete
//   lang::error Unpack(X arg);    // the type reads the value itself, where X is
//                                 // lang::Value (any value), bool, int64_t,
//                                 // uint64_t, double, std::string, ConfigPtr,
//                                 // or a type constructible from ConfigPtr
//   static constexpr bool kConfigEmbeddedAsSections = true;
//                                 // its embedded bases are read from sub-sections
//                                 // named after them in lower case, as for any
//                                 // untagged member, instead of at its own level
//
// Unpacking reaches member types only through their lang::TypeInfo, so a
// type's hooks are kept in a registry keyed by its TypeInfo. The type given
// to Unpack is registered by Unpack itself; every other type with hooks (a
// nested record, a map type, a custom scalar) is registered once with
// CONFIG_TYPE beside its description:
//
//   struct TLS { bool Enabled = false; lang::error Validate(); };
//   DECLARE_RECORD(TLS);     // described in the package's .cpp
//   CONFIG_TYPE(TLS);
//
// Registration may happen on any thread (also during static initialisation);
// lookups are locked reads.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/lib/cfgtree/config.h"

namespace framework::lib::cfgtree {

// Which argument an `Unpack` hook takes, in the order of precedence of the
// unpacker interfaces.
enum class unpackerKind : uint8_t { None, Any, Bool, Int, Uint, Float, String, Config };

struct typeHooks {
  void (*initDefaults)(void* object) = nullptr;
  lang::error (*validate)(void* object) = nullptr;
  unpackerKind unpacker = unpackerKind::None;
  // Calls Unpack. `arg` carries the converted value (bool, Int64, Uint64,
  // Float64, String or the natural form) and `tree` the tree for Config.
  lang::error (*unpack)(void* object, const lang::Value& arg, const ConfigPtr& tree) = nullptr;
  // Resets the object to a value-initialised T (the zero value an unpacker fills).
  void (*reset)(void* object) = nullptr;
  // Exchanges two objects of the type (used to move list elements).
  void (*swap)(void* a, void* b) = nullptr;
  // The record's embedded bases are read from sub-sections keyed by their
  // type names in lower case.
  bool embeddedAsSections = false;
};

// The hooks registered for `type`, or null.
const typeHooks* hooksOf(const lang::TypeInfo& type);
// Registers the hooks of `type`; a type registered already keeps its first hooks.
void registerHooks(const lang::TypeInfo& type, const typeHooks& hooks);

namespace internal {

template <class T>
concept HasInitDefaults = requires(T& t) { t.InitDefaults(); };

template <class T>
concept HasEmbeddedAsSections = requires { requires T::kConfigEmbeddedAsSections; };

template <class T>
concept HasValidate = requires(T& t) {
  { t.Validate() } -> std::convertible_to<lang::error>;
};

template <class M>
struct unpackMethod {
  static constexpr bool ok = false;
};
template <class C, class A>
struct unpackMethod<lang::error (C::*)(A)> {
  static constexpr bool ok = true;
  using arg = std::remove_cvref_t<A>;
};
template <class C, class A>
struct unpackMethod<lang::error (C::*)(A) const> : unpackMethod<lang::error (C::*)(A)> {};
template <class C, class A>
struct unpackMethod<lang::error (C::*)(A) noexcept> : unpackMethod<lang::error (C::*)(A)> {};

// One non-overloaded member `lang::error Unpack(X)`; the tree itself never is one.
template <class T>
concept HasUnpack = !std::is_same_v<T, ConfigPtr> && requires { &T::Unpack; } &&
                    unpackMethod<decltype(&T::Unpack)>::ok;

template <class T>
constexpr unpackerKind unpackerKindOf() {
  if constexpr (!HasUnpack<T>) {
    return unpackerKind::None;
  } else {
    using A = typename unpackMethod<decltype(&T::Unpack)>::arg;
    if constexpr (std::is_same_v<A, lang::Value>) return unpackerKind::Any;
    else if constexpr (std::is_same_v<A, bool>) return unpackerKind::Bool;
    else if constexpr (std::is_same_v<A, int64_t>) return unpackerKind::Int;
    else if constexpr (std::is_same_v<A, uint64_t>) return unpackerKind::Uint;
    else if constexpr (std::is_same_v<A, double>) return unpackerKind::Float;
    else if constexpr (std::is_same_v<A, std::string> || std::is_same_v<A, std::string_view>)
      return unpackerKind::String;
    else if constexpr (std::is_same_v<A, Config> || std::is_constructible_v<A, ConfigPtr>)
      return unpackerKind::Config;
    else return unpackerKind::None;
  }
}

template <class T>
lang::error callUnpack(void* object, const lang::Value& arg, const ConfigPtr& tree) {
  T& t = *static_cast<T*>(object);
  using A = typename unpackMethod<decltype(&T::Unpack)>::arg;
  constexpr unpackerKind k = unpackerKindOf<T>();
  if constexpr (k == unpackerKind::Any) return t.Unpack(arg);
  else if constexpr (k == unpackerKind::Bool) return t.Unpack(arg.AsBool());
  else if constexpr (k == unpackerKind::Int) return t.Unpack(arg.AsInt());
  else if constexpr (k == unpackerKind::Uint) return t.Unpack(arg.AsUint());
  else if constexpr (k == unpackerKind::Float) return t.Unpack(arg.AsFloat());
  else if constexpr (k == unpackerKind::String) return t.Unpack(A(arg.AsString()));
  else if constexpr (std::is_same_v<A, Config>) return t.Unpack(*tree);
  else return t.Unpack(A(tree));
}

}  // namespace internal

// The hooks of T as its members declare them.
template <class T>
typeHooks makeHooks() {
  typeHooks h;
  if constexpr (internal::HasInitDefaults<T>) {
    h.initDefaults = [](void* o) { static_cast<T*>(o)->InitDefaults(); };
  }
  if constexpr (internal::HasValidate<T>) {
    h.validate = [](void* o) -> lang::error { return static_cast<T*>(o)->Validate(); };
  }
  constexpr unpackerKind k = internal::unpackerKindOf<T>();
  if constexpr (k != unpackerKind::None) {
    h.unpacker = k;
    h.unpack = &internal::callUnpack<T>;
  }
  if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>) {
    h.reset = [](void* o) { *static_cast<T*>(o) = T{}; };
  }
  if constexpr (internal::HasEmbeddedAsSections<T>) h.embeddedAsSections = true;
  if constexpr (std::is_swappable_v<T>) {
    h.swap = [](void* a, void* b) {
      using std::swap;
      swap(*static_cast<T*>(a), *static_cast<T*>(b));
    };
  }
  return h;
}

template <class T>
bool RegisterConfigType() {
  registerHooks(lang::TypeOf<T>(), makeHooks<T>());
  return true;
}

}  // namespace framework::lib::cfgtree

// Registers the configuration hooks of `Type`; place it at namespace scope
// beside the type's record declaration, with a trailing semicolon.
#define CONFIG_TYPE(Type)                                   \
  [[maybe_unused]] inline const bool ruvo_config_type_##Type = \
      ::framework::lib::cfgtree::RegisterConfigType<Type>()

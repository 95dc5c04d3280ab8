// File: config_traits.h
// Member types of described records that the bottom package cannot know:
//   - ConfigPtr (Go's *cfgtree.Config): a record member that receives a
//     sub-tree when unpacked (the source sub-tree itself, not a copy);
//   - std::array<T, N> (Go's fixed-length arrays [N]T).
// Include this header (unpack.h does) before describing a record that has
// such members.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/config.h"

// A tree member: a Go pointer to a tree. It travels as ConfigValue (so
// merging a record keeps the tree) and is written to JSON as Go writes a
// tree, which has no public members: null when absent, else {}.
template <>
struct framework::core::lang::TypeTraits<framework::lib::cfgtree::ConfigPtr, void> {
  static const framework::core::lang::TypeInfo& Get();
};

namespace framework::lib::cfgtree {
// Whether `type` describes a fixed-length array (see below).
bool isFixedArray(const lang::TypeInfo& type);
}  // namespace framework::lib::cfgtree

// [N]T: kind List with a fixed size (no `resize`), JSON as a list; reading a
// shorter JSON list zeroes the rest, a longer one drops the extra items.
template <class E, std::size_t N>
struct framework::core::lang::TypeTraits<std::array<E, N>, void> {
  using A = std::array<E, N>;
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      const TypeInfo& elem = TypeOf<E>();
      TypeInfo t;
      t.repr = Repr::Custom;
      t.kind = Kind::List;
      t.go_type = "[" + std::to_string(N) + "]" + elem.go_type;
      t.elem = &elem;
      t.to_value = [](const void* o) -> Value {
        const A& a = *static_cast<const A*>(o);
        const TypeInfo& et = TypeOf<E>();
        List items;
        items.reserve(N);
        for (const E& e : a) items.push_back(et.to_value(&e));
        return Value::TypedList(std::move(items), et.kind);
      };
      t.from_value = [](void* o, const Value& v) -> error {
        if (v.IsNull()) return nullptr;
        if (!v.IsList()) return NewError("json: cannot unmarshal " + std::string(KindName(v.kind())) +
                                         " into Go value of type " + TypeOf<A>().go_type);
        A& a = *static_cast<A*>(o);
        const TypeInfo& et = TypeOf<E>();
        const List& items = v.AsList();
        for (std::size_t i = 0; i < N; i++) {
          if (i < items.size()) {
            if (error err = et.from_value(&a[i], items[i])) return err;
          } else {
            a[i] = E{};
          }
        }
        return nullptr;
      };
      t.is_zero = [](const void* o) -> bool {
        const A& a = *static_cast<const A*>(o);
        const TypeInfo& et = TypeOf<E>();
        for (const E& e : a) {
          if (!et.is_zero(&e)) return false;
        }
        return true;
      };
      t.is_empty = [](const void*) -> bool { return N == 0; };
      t.size = [](const void*) -> size_t { return N; };
      t.at = [](void* o, size_t i) -> void* { return &(*static_cast<A*>(o))[i]; };
      return t;
    }();
    return info;
  }
};

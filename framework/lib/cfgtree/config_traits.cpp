/*
 * Lets generic value code handle tree pointers by describing them with a table of functions, and
 * recognises list types of fixed length.
 */
#include "framework/lib/cfgtree/config_traits.h"

namespace framework::lib::cfgtree {

// A custom list that can report its size and reach its elements but has no resize function.
bool isFixedArray(const lang::TypeInfo& type) {
  return type.repr == lang::Repr::Custom && type.kind == lang::Kind::List && type.size != nullptr &&
         type.at != nullptr && type.resize == nullptr;
}

}  // namespace framework::lib::cfgtree

namespace framework::core::lang {

const TypeInfo& TypeTraits<framework::lib::cfgtree::ConfigPtr, void>::Get() {
  using framework::lib::cfgtree::ConfigFromValue;
  using framework::lib::cfgtree::ConfigPtr;
  using framework::lib::cfgtree::ConfigValue;
  // Built once, on the first call, and shared by later ones.
  static const TypeInfo info = [] {
    TypeInfo t;
    t.repr = Repr::Custom;
    t.kind = Kind::Native;
    t.go_type = "*cfgtree.Config";
    t.to_value = [](const void* o) -> Value { return ConfigValue(*static_cast<const ConfigPtr*>(o)); };
    t.from_value = [](void* o, const Value& v) -> error {
      ConfigPtr& p = *static_cast<ConfigPtr*>(o);
      if (v.IsNull()) {
        p.reset();
        return nullptr;
      }
      // A wrapped tree is shared, not copied.
      if (ConfigPtr c = ConfigFromValue(v)) {
        p = std::move(c);
        return nullptr;
      }
      // Other values build a new tree with default options, so "a.b" stays one key. On failure the
      // target keeps its old tree.
      auto c = framework::lib::cfgtree::Config::NewFrom(v);
      if (!c) return c.error();
      p = std::move(*c);
      return nullptr;
    };
    // Tests for a null pointer; a tree without entries is neither zero nor empty.
    t.is_zero = [](const void* o) -> bool { return !*static_cast<const ConfigPtr*>(o); };
    t.is_empty = t.is_zero;
    t.write_json = [](std::string& out, const void* o) { out += *static_cast<const ConfigPtr*>(o) ? "{}" : "null"; };
    return t;
  }();
  return info;
}

}  // namespace framework::core::lang

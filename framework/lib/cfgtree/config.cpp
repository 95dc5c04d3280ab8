/*
 * Implements how a configuration tree is created, inspected and carried inside a generic value.
 * Key listing recurses through sub-trees and takes each leaf's path from the place recorded in the
 * value itself. Wrapping a tree shares ownership instead of copying it, so changes made through an
 * unwrapped tree show in the original.
 */
#include "framework/lib/cfgtree/config.h"

#include <algorithm>

#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/value.h"

namespace framework::lib::cfgtree {

namespace {

// Its address is the identity that ConfigFromValue checks, so both directions must use this one
// object.
const lang::NativeType kConfigNativeType{"*cfgtree.Config", nullptr};

lang::error flattenInto(const Config& cfg, const Options& list, options& opts, const std::string& sep,
                        std::vector<std::string>& keys) {
  auto visit = [&](const valuePtr& v) -> lang::error {
    // A value that does not convert to a tree counts as a leaf, and the conversion error is not
    // passed on. An empty sub-tree adds no keys.
    if (auto sub = v->toConfig(opts)) {
      // The inner keys are already full paths such as "a.b", so no prefix is added. The original
      // list is passed on and the inner call builds its own options from it.
      auto inner = (*sub)->FlattenedKeys(list);
      if (!inner) return inner.error();
      keys.insert(keys.end(), inner->begin(), inner->end());
    } else {
      keys.push_back(v->Context().path(sep));
    }
    return nullptr;
  };
  if (cfg.fields_.d) {
    for (const auto& [key, v] : *cfg.fields_.d) {
      if (lang::error err = visit(v)) return err;
    }
  } else if (cfg.fields_.a) {
    for (const valuePtr& v : *cfg.fields_.a) {
      if (lang::error err = visit(v)) return err;
    }
  }
  return nullptr;
}

}  // namespace

ConfigPtr Config::New() { return std::make_shared<Config>(Private{}); }

// The tree must be held by a shared_ptr, as New() ensures; otherwise shared_from_this throws.
valuePtr Config::asValue() { return std::make_shared<cfgSub>(shared_from_this()); }

std::vector<std::string> Config::GetFields() const {
  std::vector<std::string> names;
  if (fields_.d) {
    names.reserve(fields_.d->size());
    for (const auto& [key, v] : *fields_.d) names.push_back(key);
  }
  return names;
}

bool Config::HasField(std::string_view name) const { return fields_.d && fields_.d->contains(name); }

std::string Config::Path(std::string_view sep) const { return ctx_.path(sep); }

std::string Config::PathOf(std::string_view field, std::string_view sep) const { return ctx_.pathOf(field, sep); }

// Also null when the enclosing tree has been released, since the link is weak.
ConfigPtr Config::Parent() const { return ctx_.getParent(); }

lang::Result<std::vector<std::string>> Config::FlattenedKeys(const Options& list) const {
  options opts = makeOptions(list);
  const std::string sep = opts.pathSep.empty() ? std::string(".") : opts.pathSep;
  std::vector<std::string> keys;
  if (lang::error err = flattenInto(*this, list, opts, sep, keys)) return lang::Fail(err);
  // Sorts as text, so "a.10" comes before "a.2".
  std::sort(keys.begin(), keys.end());
  return keys;
}

lang::Value ConfigValue(const ConfigPtr& cfg) {
  if (!cfg) return lang::Value();
  return lang::Value::NativeOf(std::shared_ptr<const void>(cfg), &kConfigNativeType);
}

ConfigPtr ConfigFromValue(const lang::Value& v) {
  if (!v.IsNative() || v.native_type() != &kConfigNativeType) return nullptr;
  // Dropping const is valid because New() creates trees as non-const objects.
  return std::const_pointer_cast<Config>(std::static_pointer_cast<const Config>(v.native_handle()));
}

}  // namespace framework::lib::cfgtree

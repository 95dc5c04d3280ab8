// Building a condition from its configuration tree: the key order, the
// flattening of Fields operands and the combinators.
#include "framework/core/conditions/conditions.h"

#include <utility>

#include "framework/core/errors/errors.h"
#include "framework/lib/cfgtree/unpack.h"

namespace framework::core::conditions {

namespace cfgtree = framework::lib::cfgtree;

namespace {

void flattenInto(lang::Map& out, const std::string& key, const lang::Value& v) {
  if (v.IsMapLike()) {
    for (const auto& [k, sub] : v.AsMap()) flattenInto(out, key + "." + k, sub);
  } else if (v.IsList()) {
    const lang::List& items = v.AsList();
    for (size_t i = 0; i < items.size(); i++) {
      if (items[i].IsNull()) continue;
      flattenInto(out, key + "." + std::to_string(i), items[i]);
    }
  } else {
    out[key] = v;
  }
}

lang::Result<std::vector<Config>> unpackAll(const std::vector<lang::Value>& trees) {
  std::vector<Config> out;
  out.reserve(trees.size());
  for (const lang::Value& t : trees) {
    auto c = UnpackConfig(t);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

lang::error Fields::Unpack(const lang::Value& value) {
  if (!value.IsMapLike()) return lang::NewError("wrong type, expect map");
  lang::Map flat;
  for (const auto& [k, v] : value.AsMap()) flattenInto(flat, k, v);
  fields = std::move(flat);
  return nullptr;
}

lang::Result<Config> UnpackConfig(const lang::Value& tree) {
  auto cfg = cfgtree::Config::NewFrom(tree);
  if (!cfg) return std::unexpected(cfg.error());
  Config out;
  if (lang::error err = cfgtree::Unpack(*cfg, &out)) return std::unexpected(err);
  return out;
}

lang::Result<ConditionPtr> NewCondition(const Config* config) {
  if (config == nullptr) return std::unexpected(lang::NewError("missing condition config"));
  const Config& c = *config;
  if (c.Equals) return NewEqualsCondition(*c.Equals);
  if (c.Length) return NewArrayLengthEqualsCondition(*c.Length);
  if (c.In) return NewInArrayCondition(*c.In);
  if (c.Contains) return NewMatcherCondition("contains", *c.Contains);
  if (c.Prefix) return NewPrefixCondition(*c.Prefix);
  if (c.Suffix) return NewSuffixCondition(*c.Suffix);
  if (c.Regexp) return NewMatcherCondition("regexp", *c.Regexp);
  if (c.Range) return NewRangeCondition(*c.Range);
  if (c.Exists) return NewExistsCondition(*c.Exists);
  if (c.QueueHasLag) return NewQueueHasLagCondition(*c.QueueHasLag);
  if (c.ConsumerHasLag) return NewConsumerHasLagCondition(*c.ConsumerHasLag);
  if (c.ClusterAvailable) return NewClusterAvailableCondition(*c.ClusterAvailable);
  if (!c.Network.empty()) return NewNetworkCondition(c.Network);
  if (!c.OR.empty() || !c.AND.empty()) {
    auto subs = unpackAll(c.OR.empty() ? c.AND : c.OR);
    if (!subs) return std::unexpected(subs.error());
    return c.OR.empty() ? NewAndCondition(*subs) : NewOrCondition(*subs);
  }
  if (c.NOT) {
    auto inner = UnpackConfig(*c.NOT);
    if (!inner) return std::unexpected(inner.error());
    return NewNotCondition(&*inner);
  }
  return std::unexpected(lang::NewError("missing or invalid condition"));
}

lang::Result<std::vector<ConditionPtr>> NewConditionList(const std::vector<Config>& configs) {
  std::vector<ConditionPtr> out;
  out.reserve(configs.size());
  for (const Config& c : configs) {
    auto cond = NewCondition(&c);
    if (!cond) return std::unexpected(cond.error());
    out.push_back(std::move(*cond));
  }
  return out;
}

lang::Result<ConditionPtr> NewConditionFromValue(const lang::Value& tree) {
  auto cfg = UnpackConfig(tree);
  if (!cfg) return std::unexpected(cfg.error());
  return NewCondition(&*cfg);
}

}  // namespace framework::core::conditions

namespace framework::core::lang {

const TypeInfo& TypeTraits<framework::core::conditions::Fields, void>::Get() {
  using framework::core::conditions::Fields;
  static const TypeInfo info = [] {
    TypeInfo t;
    t.repr = Repr::Custom;
    t.kind = Kind::Map;
    t.go_type = "conditions.Fields";
    t.to_value = [](const void* o) -> Value { return Value(static_cast<const Fields*>(o)->fields); };
    t.from_value = [](void* o, const Value& v) -> error {
      if (v.IsNull()) return nullptr;
      return static_cast<Fields*>(o)->Unpack(v);
    };
    t.is_zero = [](const void* o) -> bool { return static_cast<const Fields*>(o)->fields.empty(); };
    t.is_empty = t.is_zero;
    return t;
  }();
  return info;
}

}  // namespace framework::core::lang

// Building a condition from its configuration tree: the key order, the
// flattening of Fields operands and the combinators.
#include "framework/core/conditions/conditions.h"

#include <utility>

#include "framework/core/conditions/internal.h"
#include "framework/lib/cfgtree/unpack.h"

namespace framework::core::conditions {

namespace cfgtree = framework::lib::cfgtree;

namespace {

// Walks the operand depth first and writes one entry per leaf, with the path so far as its key:
// "l" with ["p", null, {"q":2}] gives "l.0" = "p" and "l.2.q" = 2. An empty map or list adds
// nothing. A null inside a map is a leaf and is kept, so the constructors get to see it. When two
// paths come out equal, the one visited later replaces the other.
void flattenInto(lang::Map& out, const std::string& key, const lang::Value& v) {
  if (v.IsMapLike()) {
    for (const auto& [k, sub] : v.AsMap()) flattenInto(out, key + "." + k, sub);
  } else if (v.IsList()) {
    const lang::List& items = v.AsList();
    for (size_t i = 0; i < items.size(); i++) {
      // The index still advances past a null, so the elements after it keep their position in the
      // list.
      if (items[i].IsNull()) continue;
      flattenInto(out, key + "." + std::to_string(i), items[i]);
    }
  } else {
    out[key] = v;
  }
}

// Unpacks one level only. Config keeps its sub-trees as plain values, and deeper ones are unpacked
// when NewCondition reaches them.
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

// `or` and `and`: the sub-conditions in order, stopping at the first that
// decides.
class Junction : public Condition {
 public:
  Junction(bool any, std::vector<ConditionPtr> subs) : any_(any), subs_(std::move(subs)) {}

  bool Check(ValuesMap& event) const override {
    for (const ConditionPtr& c : subs_) {
      // any_ is both the kind and the deciding result: `or` (true) ends at the first true child,
      // `and` (false) at the first false one.
      if (c->Check(event) == any_) return any_;
    }
    // No child decided. With no children at all, `or` is therefore false and `and` is true.
    return !any_;
  }
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < subs_.size(); i++) {
      // Nested junctions are joined without brackets, so the text does not show the grouping.
      if (i > 0) out += any_ ? " or " : " and ";
      out += subs_[i]->String();
    }
    return out;
  }

 private:
  bool any_;
  std::vector<ConditionPtr> subs_;
};

// Inverts whatever the inner check returned, also when that was false because a field is missing:
// {"not":{"equals":{"a":1}}} holds for an event without "a".
class Not : public Condition {
 public:
  explicit Not(ConditionPtr inner) : inner_(std::move(inner)) {}
  bool Check(ValuesMap& event) const override { return !inner_->Check(event); }
  std::string String() const override { return "!" + inner_->String(); }

 private:
  ConditionPtr inner_;
};

}  // namespace

// All sub-conditions are built before the junction exists, so an error in a later one fails the
// whole, even if Check would seldom get that far.
lang::Result<ConditionPtr> NewOrCondition(const std::vector<Config>& configs) {
  auto subs = NewConditionList(configs);
  if (!subs) return lang::Fail(subs.error());
  return internal::Make<Junction>(true, std::move(*subs));
}

lang::Result<ConditionPtr> NewAndCondition(const std::vector<Config>& configs) {
  auto subs = NewConditionList(configs);
  if (!subs) return lang::Fail(subs.error());
  return internal::Make<Junction>(false, std::move(*subs));
}

lang::Result<ConditionPtr> NewNotCondition(const Config* config) {
  // Tested here to give its own message; NewCondition would report a null as "missing condition
  // config".
  if (config == nullptr) return lang::Fail(lang::NewError("empty not conditions are not allowed"));
  auto inner = NewCondition(config);
  if (!inner) return lang::Fail(inner.error());
  return internal::Make<Not>(std::move(*inner));
}

// Ties the configuration keys to the members. Precedence between keys comes from the order of the
// tests in NewCondition, not from this list, so a new operator needs a member, an entry here and a
// branch there.
DESCRIBE_RECORD(Config, NO_BASES,
                (Equals, R"(config:"equals")"),
                (Length, R"(config:"length")"),
                (In, R"(config:"in")"),
                (Contains, R"(config:"contains")"),
                (Prefix, R"(config:"prefix")"),
                (Suffix, R"(config:"suffix")"),
                (Regexp, R"(config:"regexp")"),
                (Range, R"(config:"range")"),
                (Exists, R"(config:"exists")"),
                (QueueHasLag, R"(config:"queue_has_lag")"),
                (ConsumerHasLag, R"(config:"consumer_has_lag")"),
                (ClusterAvailable, R"(config:"cluster_available")"),
                (Network, R"(config:"network")"),
                (OR, R"(config:"or")"),
                (AND, R"(config:"and")"),
                (NOT, R"(config:"not")"));
// The configuration library calls Fields::Unpack for every Fields operand.
CONFIG_TYPE(Fields);

lang::error Fields::Unpack(const lang::Value& value) {
  // The configuration library hands an empty map over as null.
  if (value.IsNull()) {
    fields.clear();
    return nullptr;
  }
  if (!value.IsMapLike()) return lang::NewError("wrong type, expect map");
  // Flattened into a separate map and moved in at the end, so unpacking again replaces the old
  // entries instead of merging with them.
  lang::Map flat;
  // Top-level keys are taken as written, so {"n.gte":1} and {"n":{"gte":1}} end up under the same
  // path.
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

// The order of the tests is the precedence. An optional operand counts as soon as it is present,
// even when empty, so {"exists":[]} is built as `exists`.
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
  // Network, OR and AND are plain containers, so being empty stands for being absent, and an empty
  // one lets the later keys have their turn.
  if (!c.Network.empty()) return NewNetworkCondition(c.Network);
  if (!c.OR.empty() || !c.AND.empty()) {
    // With entries under both keys, `or` is built and `and` is ignored.
    auto subs = unpackAll(c.OR.empty() ? c.AND : c.OR);
    if (!subs) return std::unexpected(subs.error());
    return c.OR.empty() ? NewAndCondition(*subs) : NewOrCondition(*subs);
  }
  if (c.NOT) {
    auto inner = UnpackConfig(*c.NOT);
    if (!inner) return std::unexpected(inner.error());
    // The pointer is to a local that lives until the call returns; Not keeps the built condition,
    // not the Config.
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
  // A null tree becomes a null pointer to get the message for an absent config; "{}" is unpacked
  // and ends in "missing or invalid condition".
  if (tree.IsNull()) return NewCondition(nullptr);
  auto cfg = UnpackConfig(tree);
  if (!cfg) return std::unexpected(cfg.error());
  return NewCondition(&*cfg);
}

}  // namespace framework::core::conditions

namespace framework::core::lang {

const TypeInfo& TypeTraits<framework::core::conditions::Fields, void>::Get() {
  using framework::core::conditions::Fields;
  // Built on the first call; the language makes that initialization thread-safe, and later calls
  // return the same object.
  static const TypeInfo info = [] {
    TypeInfo t;
    t.repr = Repr::Custom;
    t.kind = Kind::Map;
    t.go_type = "conditions.Fields";
    t.to_value = [](const void* o) -> Value { return Value(static_cast<const Fields*>(o)->fields); };
    t.from_value = [](void* o, const Value& v) -> error {
      // A null leaves the target as it is, whereas Fields::Unpack clears it.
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

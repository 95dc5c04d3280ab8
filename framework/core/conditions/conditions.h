// File: conditions.h
// The condition language of pipelines: a condition is written in the
// configuration as a small tree with one operator key at the top and its
// operands below; NewCondition turns it into an immutable object that is
// checked against a source of field values and has a short text for logs.
//
//   conditions::Config cfg;
//   if (lang::error err = cfgtree::Unpack(tree, &cfg)) return err;   // or:
//   auto c = conditions::NewConditionFromValue(lang::Value(...));    // a map tree
//   auto cond = conditions::NewCondition(&cfg);
//   if (!cond) return cond.error();
//   if ((*cond)->Check(ctx)) ...          // ctx: any ValuesMap (the pipeline context)
//   LOG_DEBUG((*cond)->String());         // "equals: map[a:5]"
//
// Of the sixteen operator keys only the first present one, in the order of
// the members of Config below, is built; the others are ignored.
//
// Threads: conditions hold no mutable state after construction and may be
// checked from many threads at once. The lag and availability operators read
// the queue facade and the cluster registry, which lock themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::conditions {

namespace lang = framework::core::lang;

// A source of field values. `key` is a field path with dots between the
// levels; an error means the field does not exist.
class ValuesMap {
 public:
  virtual ~ValuesMap() = default;
  virtual lang::Result<lang::Value> GetValue(std::string_view key) = 0;
};

// A built condition. Check never fails: missing fields and values of the
// wrong type make it false (with warnings in debug mode). Exceptions: the
// `length` check raises a Panic in debug mode for a value without length,
// and `consumer_has_lag` raises when a committed offset cannot be read.
class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Check(ValuesMap& event) const = 0;
  virtual std::string String() const = 0;
};
using ConditionPtr = std::shared_ptr<const Condition>;

// A map from field path to expected value, flattened from the operand tree:
// nested maps add their entries under "key.sub", lists add each non-empty
// element under "key.N"; other values are kept under their key.
struct Fields {
  lang::Map fields;

  // Called by configuration unpacking with the operand; the value must be a
  // map (null counts as the empty map), else "wrong type, expect map".
  lang::error Unpack(const lang::Value& value);
};

}  // namespace framework::core::conditions

// Fields as a member of described records: kind map, written and printed as
// its flattened map, read from a map by flattening it.
template <>
struct framework::core::lang::TypeTraits<framework::core::conditions::Fields, void> {
  static const framework::core::lang::TypeInfo& Get();
};

namespace framework::core::conditions {

// The configuration tree of one condition.
struct Config {
  std::optional<Fields> Equals;                              // "equals"
  std::optional<Fields> Length;                              // "length"
  std::optional<lang::Map> In;                               // "in": field -> list
  std::optional<Fields> Contains;                            // "contains"
  std::optional<lang::Map> Prefix;                           // "prefix": one field
  std::optional<lang::Map> Suffix;                           // "suffix": one field
  std::optional<Fields> Regexp;                              // "regexp"
  std::optional<Fields> Range;                               // "range"
  std::optional<std::vector<std::string>> Exists;            // "exists"
  std::optional<std::vector<std::string>> QueueHasLag;       // "queue_has_lag"
  std::optional<Fields> ConsumerHasLag;                      // "consumer_has_lag"
  std::optional<std::vector<std::string>> ClusterAvailable;  // "cluster_available"
  lang::Map Network;                                         // "network": field -> name(s)
  // Sub-trees in their natural form (maps); each is unpacked as a Config
  // when the condition is built.
  std::vector<lang::Value> OR;                               // "or"
  std::vector<lang::Value> AND;                              // "and"
  std::optional<lang::Value> NOT;                            // "not"
};

// Builds the condition of the first key present (see Config). Errors: an
// absent config "missing condition config", none of the keys "missing or
// invalid condition", and each kind's construction error.
lang::Result<ConditionPtr> NewCondition(const Config* config);
// Each in order; the first error is returned and no list.
lang::Result<std::vector<ConditionPtr>> NewConditionList(const std::vector<Config>& configs);

// Unpacks a condition tree in its natural form (a map, e.g. decoded JSON or
// YAML) into a Config, with the configuration library's errors.
lang::Result<Config> UnpackConfig(const lang::Value& tree);
// UnpackConfig followed by NewCondition; a null tree is an absent config.
lang::Result<ConditionPtr> NewConditionFromValue(const lang::Value& tree);

// The constructors of the single kinds, as NewCondition calls them.
lang::Result<ConditionPtr> NewEqualsCondition(const Fields& fields);
lang::Result<ConditionPtr> NewArrayLengthEqualsCondition(const Fields& fields);
lang::Result<ConditionPtr> NewInArrayCondition(const lang::Map& fields);
// `name` is "contains" or "regexp".
lang::Result<ConditionPtr> NewMatcherCondition(std::string_view name, const Fields& fields);
lang::Result<ConditionPtr> NewPrefixCondition(const lang::Map& fields);
lang::Result<ConditionPtr> NewSuffixCondition(const lang::Map& fields);
lang::Result<ConditionPtr> NewRangeCondition(const Fields& fields);
lang::Result<ConditionPtr> NewExistsCondition(const std::vector<std::string>& fields);
lang::Result<ConditionPtr> NewQueueHasLagCondition(const std::vector<std::string>& queues);
lang::Result<ConditionPtr> NewConsumerHasLagCondition(const Fields& fields);
lang::Result<ConditionPtr> NewClusterAvailableCondition(const std::vector<std::string>& clusters);
lang::Result<ConditionPtr> NewNetworkCondition(const lang::Map& fields);
lang::Result<ConditionPtr> NewOrCondition(const std::vector<Config>& configs);
lang::Result<ConditionPtr> NewAndCondition(const std::vector<Config>& configs);
// A null inner condition: "empty not conditions are not allowed".
lang::Result<ConditionPtr> NewNotCondition(const Config* config);

DECLARE_RECORD(Config);

}  // namespace framework::core::conditions

// Placeholder constructors until the kinds are built.
#include "framework/core/conditions/conditions.h"

namespace framework::core::conditions {
namespace {
// Stands in for the constructors of the condition kinds without building anything. Each one
// ignores its arguments and returns the result of notYet, a failed Result with one fixed error, so
// callers take their normal error path and never receive a null condition.
lang::Result<ConditionPtr> notYet() { return std::unexpected(lang::NewError("missing or invalid condition")); }
}  // namespace
// A program can link only one definition of each constructor, so this file cannot be linked
// together with field_conditions.cpp, which defines the equals to exists constructors with the
// same signatures.
lang::Result<ConditionPtr> NewEqualsCondition(const Fields&) { return notYet(); }
lang::Result<ConditionPtr> NewArrayLengthEqualsCondition(const Fields&) { return notYet(); }
lang::Result<ConditionPtr> NewInArrayCondition(const lang::Map&) { return notYet(); }
lang::Result<ConditionPtr> NewMatcherCondition(std::string_view, const Fields&) { return notYet(); }
lang::Result<ConditionPtr> NewPrefixCondition(const lang::Map&) { return notYet(); }
lang::Result<ConditionPtr> NewSuffixCondition(const lang::Map&) { return notYet(); }
lang::Result<ConditionPtr> NewRangeCondition(const Fields&) { return notYet(); }
lang::Result<ConditionPtr> NewExistsCondition(const std::vector<std::string>&) { return notYet(); }
lang::Result<ConditionPtr> NewQueueHasLagCondition(const std::vector<std::string>&) { return notYet(); }
lang::Result<ConditionPtr> NewConsumerHasLagCondition(const Fields&) { return notYet(); }
lang::Result<ConditionPtr> NewClusterAvailableCondition(const std::vector<std::string>&) { return notYet(); }
lang::Result<ConditionPtr> NewNetworkCondition(const lang::Map&) { return notYet(); }
lang::Result<ConditionPtr> NewOrCondition(const std::vector<Config>&) { return notYet(); }
lang::Result<ConditionPtr> NewAndCondition(const std::vector<Config>&) { return notYet(); }
lang::Result<ConditionPtr> NewNotCondition(const Config*) { return notYet(); }
}  // namespace framework::core::conditions

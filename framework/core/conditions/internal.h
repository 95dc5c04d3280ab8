// Helpers shared by the condition kinds (not part of the interface).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "framework/core/conditions/conditions.h"
#include "framework/core/lang/format.h"

namespace framework::core::conditions::internal {

// The value of `field`, or null with the debug warning "'%s' does not exist: %s"
// (only in debug mode, and only when `warn` is set).
bool LookUp(ValuesMap& event, const std::string& field, lang::Value& out, bool warn = true);

// A built condition as a Result.
template <class T, class... A>
lang::Result<ConditionPtr> Make(A&&... args) {
  return ConditionPtr(std::make_shared<const T>(std::forward<A>(args)...));
}

}  // namespace framework::core::conditions::internal

// File: superset.h
// The superset test of two hash sets, used by the security module to check
// that a role's permissions cover what a request needs.
//
//   std::unordered_set<std::string> granted = ..., needed = ...;
//   if (util::IsSuperset(granted, needed)) ...
//
// Touches only its arguments; may run on any thread (the sets must not be
// changed meanwhile).
#pragma once

namespace framework::core::util {

// Whether every member of `b` is a member of `a` (true for an empty `b`).
// Works for any set type with `contains` (std::set, std::unordered_set, ...).
template <class SetA, class SetB>
bool IsSuperset(const SetA& a, const SetB& b) {
  for (const auto& member : b) {
    if (!a.contains(member)) return false;
  }
  return true;
}

}  // namespace framework::core::util

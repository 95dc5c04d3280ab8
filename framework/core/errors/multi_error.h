// File: multi_error.h
// A list of errors reported as one.
//
//   errors::Errors errs;
//   for (auto& item : items) if (lang::error e = Check(item)) errs.push_back(e);
//   return errs.Err();   // null when nothing failed
#pragma once

#include <string>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::core::errors {

// A list of errors.
class Errors : public std::vector<lang::error> {
 public:
  using std::vector<lang::error>::vector;

  // Null for an empty list; otherwise a new MultiError holding the whole
  // list, also when it holds a single error.
  lang::error Err() const;
};

// Several errors as one. Its text is "1 error: " and the one text, or
// "%d errors: " with the count and all texts joined by "; ". It has no
// renderings of its own: every verb prints its text as a plain error does.
class MultiError final : public lang::ErrorObject {
 public:
  explicit MultiError(errors::Errors errs) : Errors(std::move(errs)) {}

  std::string Error() const override;
  std::string TypeName() const override { return "*errors.MultiError"; }

  const errors::Errors Errors;
};

}  // namespace framework::core::errors

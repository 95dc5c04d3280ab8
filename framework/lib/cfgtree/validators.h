// File: validators.h
// Validation rules named in a record member's `validate` tag
// (`validate:"required,min=1"`), the process-wide validator registry with the
// built-ins "nonzero", "positive", "min", "max" and "required", the Validate
// hook and the recursive validation that unpacking runs on values the tree
// did not mention.
//
// Validators see a value as an object plus its type description. Pointers
// (std::optional, std::shared_ptr) are seen as pointers; a lang::Value
// member is seen as the value it holds, as Go passes the contents of an
// interface{}.
//
// The registry is filled with the built-ins on first use; RegisterValidator
// may add more (its map is locked, so any thread may use it).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/options.h"

namespace framework::lib::cfgtree {

// A value handed to validators: an object and the type describing it, or
// nothing at all (both null).
struct validatorValue {
  void* object = nullptr;
  const lang::TypeInfo* type = nullptr;
  // An empty list or map that stands for Go's nil slice or map: a member the
  // configuration never set. Unpacked lists and maps are never nil.
  bool emptyIsNil = false;
};

// A validator: the value and the parameter text after "=" (empty when none);
// returns no error when the value passes.
using ValidatorCallback = std::function<lang::error(const validatorValue& value, std::string_view param)>;

// Adds a validator; a name registered already changes nothing and gives
// ReasonDuplicateValidator.
lang::error RegisterValidator(std::string name, ValidatorCallback cb);

// One parsed rule.
struct validatorTag {
  std::string name;
  ValidatorCallback cb;
  std::string param;
};

// Splits the tag at ",", each piece once at "="; names and parameters are
// trimmed of blanks, tabs, CR and LF. An unregistered name fails with
// "unknown validator '<name>'".
lang::Result<std::vector<validatorTag>> parseValidatorTags(std::string_view tag);
// Runs the rules in order; the first error is returned.
lang::error runValidators(const validatorValue& value, const std::vector<validatorTag>& list);
// Calls the value's Validate hook (pointers followed; a null pointer is skipped).
lang::error tryValidate(void* object, const lang::TypeInfo& type);
// The rules, then every element, entry and member (with their own rules),
// then the Validate hook. `emptyIsNil` as in validatorValue, for the value itself.
lang::error tryRecursiveValidate(void* object, const lang::TypeInfo& type, const options& opts,
                                 const std::vector<validatorTag>& list, bool emptyIsNil);

}  // namespace framework::lib::cfgtree

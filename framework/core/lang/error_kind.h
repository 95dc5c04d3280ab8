// File: error_kind.h
// An error with a given text that lang::Is recognises as a kind: a sentinel
// made once, such as `ErrSegmentMissing()`. For a caller that decides on the
// kind of a failure whose text must stay word for word what it is, instead of
// searching that text:
//
//   return lang::NewErrorOfKind(file + " not found ...", ErrSegmentMissing());
//   if (lang::Is(err, ErrSegmentMissing())) ...
#pragma once

#include <string>

#include "framework/core/lang/error.h"

namespace framework::core::lang {

// An *errors.errorString with exactly `text` (neither its text nor its wrap
// chain shows `kind`) for which lang::Is(err, t) holds when lang::Is(kind, t)
// does. A null `kind` makes a plain error.
error NewErrorOfKind(std::string text, error kind);

}  // namespace framework::core::lang

// File: args.h
// Internal: argument checks shared by the built-in functions and the
// function library, with Go's texts for a wrong count or type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::lib::texttemplate::internal {

namespace lang = framework::core::lang;
using Args = std::span<const lang::Value>;

// "wrong number of args for NAME: want N got M" unless `args` has `n`.
lang::error WantArgs(std::string_view name, Args args, size_t n);
// The same with "want at least N".
lang::error WantAtLeast(std::string_view name, Args args, size_t n);

// A text argument (a string or bytes value).
lang::Result<std::string> StringArg(const lang::Value& v);
// An integer argument: any integer kind, or a float without a fraction.
lang::Result<int64_t> IntArg(const lang::Value& v);

// Go's html/js/urlquery argument rule: one text as it is, anything else
// printed as Sprint prints it (a null value as "<no value>").
std::string EvalArgs(Args args);

}  // namespace framework::lib::texttemplate::internal

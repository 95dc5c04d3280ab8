// File: starlark.h
// A Starlark expression evaluator: one expression (not a program of
// statements) over literals (integers of any size, floats, strings, lists,
// tuples, dicts), comprehensions, the conditional expression, the unary,
// binary and comparison operators, indexing and slicing, the universe
// built-ins and a set of predeclared names, with Starlark's semantics and
// its printed form of values.
//
//   auto out = starlark::EvalExpr("input", "sqrt(16) * 3", starlark::MathGlobals());
//   // *out == "12.0"; failures read "input:LINE:COL: MESSAGE"
//
// Evaluation is bounded: every node evaluated and every element a built-in
// walks is a step, and every string, list, tuple, dict entry and large
// integer produced counts against a byte budget, so hostile input cannot
// exhaust time or memory. Nothing is shared between calls; any number of
// threads may evaluate at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace quillmesh::tools::internal::starlark {

namespace lang = framework::core::lang;

struct Limits {
  int64_t max_steps = 1'000'000;
  int64_t max_bytes = 1 << 20;  // strings, lists, tuples, dicts and big integers produced
};

// Names predeclared for an evaluation, beside the universe built-ins.
enum class Globals {
  kNone,
  // The members of Starlark's math module as plain names: ceil, copysign,
  // fabs, floor, mod, pow, remainder, round, exp, sqrt, acos, asin, atan,
  // atan2, cos, hypot, sin, tan, degrees, radians, acosh, asinh, atanh,
  // cosh, sinh, tanh, log, gamma, e and pi.
  kMath,
};

// Evaluates `source` as one expression and returns the printed form of its
// value (strings in quotes, "12.0", "True"). Syntax, name and runtime errors
// read "FILENAME:LINE:COL: MESSAGE"; going beyond a limit reads the same way
// with the limit as the message.
lang::Result<std::string> EvalExpr(std::string_view filename, std::string_view source, Globals globals,
                                   const Limits& limits = {});

}  // namespace quillmesh::tools::internal::starlark

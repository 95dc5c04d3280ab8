// File: parse.h
// Typed text parsing: turns a piece of text (a resolver's answer, an
// evaluated configuration expression) into a typed value. Six flags in a
// Config decide what the text may hold beyond a single primitive.
//
//   auto v = parse::ValueWithConfig("[1, 2]", parse::StructuredParseConfig);
//   // v: a list of two unsigned integers
//   auto p = parse::ValueWithConfig("8080", parse::LiteralParseConfig);
//   // p: the unsigned integer 8080
//
// Results are lang::Values of these kinds: null (no value), Bool, Uint64,
// Int64, Float64, String, List (of such values) and Map (text keys).
// Every function is safe to call from any number of threads at once.
#pragma once

#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::lib::cfgtree::parse {

namespace lang = framework::core::lang;

// How a text is read. The flags keep their declaration order.
struct Config {
  bool Array = false;         // "[" opens a list
  bool Object = false;        // "{" opens a dictionary (needs Array)
  bool StringDQuote = false;  // a leading '"' opens a string with backslash escapes
  bool StringSQuote = false;  // a leading '\'' opens a string without escapes
  bool IgnoreCommas = false;  // commas at top level do not split the text
  bool TrimSpace = false;     // white space around the text and between top-level items is dropped

  friend bool operator==(const Config&, const Config&) = default;
};

// Lists, dictionaries and both quote forms, commas kept, spaces kept.
inline constexpr Config StructuredParseConfig{true, true, true, true, true, false};
// A literal: only commas are ignored, so the whole text is one primitive.
inline constexpr Config LiteralParseConfig{false, false, false, false, true, false};

// Reads `text` under `cfg`. One top-level value is the result, two or more
// (split at commas unless IgnoreCommas) form a list; an empty text, "null",
// "[]" and "{}" give the null value. Errors read "<reason> when parsing
// '<text>'", except the flag check "cfg.Array cannot be disabled when
// cfg.Object is enabled", which is returned as it stands.
lang::Result<lang::Value> ValueWithConfig(std::string_view text, const Config& cfg);

}  // namespace framework::lib::cfgtree::parse

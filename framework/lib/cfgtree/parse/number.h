// File: number.h
// Number and boolean text readers with the integer-literal and float syntax
// the configuration library accepts everywhere (typed text parsing, text
// conversions of tree values, path elements):
//
//   ParseUint("0x1F")  -> 31        ParseInt("-0b101") -> -5
//   ParseUint("010")   -> 8 (octal)  ParseUint("1_000") -> 1000
//   ParseFloat("1e3")  -> 1000       ParseFloat("-Inf") -> -inf
//   ParseBool("T")     -> true       ParseBool("yes")   -> error
//
// Integers: optional sign (ParseInt only), then "0x"/"0X" hexadecimal,
// "0b"/"0B" binary, "0o"/"0O" or a leading "0" octal, else decimal; a single
// underscore may stand between two digits and after a base prefix. Floats:
// decimal or hexadecimal-mantissa notation ("0x1.8p1") with optional sign,
// fraction and exponent, or "inf"/"infinity"/"nan" in any letter case ("inf"
// with an optional sign); underflow gives 0, a value beyond the double range
// fails. Error texts name the function and the input, e.g.
// `strconv.ParseInt: parsing "08": invalid syntax` and
// `strconv.ParseUint: parsing "99999999999999999999": value out of range`.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::lib::cfgtree::parse {

namespace lang = framework::core::lang;

lang::Result<uint64_t> ParseUint(std::string_view text);
lang::Result<int64_t> ParseInt(std::string_view text);
lang::Result<double> ParseFloat(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
lang::Result<bool> ParseBool(std::string_view text);

}  // namespace framework::lib::cfgtree::parse

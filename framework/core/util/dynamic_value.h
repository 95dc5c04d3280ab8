// File: dynamic_value.h
// Functions over values whose kind is known only at run time: the typed
// extractors of the pipeline conditions, integer views of numbers of any
// kind, kind tests and type names. All of them decide by the Go kind a
// lang::Value keeps; none converts between text, numbers and booleans beyond
// what each one states. A decoded JSON number (Kind::Number) behaves as a
// float64 throughout.
//
//   lang::Result<int64_t> n = util::ExtractInt(v);   // 4.0 -> 4, 4.5 -> error
//   if (util::TypeIsMap(hits["total"])) ...
//
// Every function touches only its arguments; all may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

// Integers as float64, float32 widened, float64 itself, text parsed as a
// float64 (the parser's error, e.g. `strconv.ParseFloat: parsing "abc":
// invalid syntax`); anything else: "unknown type %T passed to ExtractFloat".
// The neutral result of a failure is NaN.
lang::Result<double> ExtractFloat(const lang::Value& v);

// Signed integers as they are, unsigned ones as their bits (so 2^64-1 is -1),
// floats without a fractional part as that whole number; anything else
// (fractions, non-finite or out-of-range floats, text, booleans, null):
// "unknown type %T passed to ExtractInt". The neutral result is 0.
lang::Result<int64_t> ExtractInt(const lang::Value& v);

// The text of a text value, else "unknown type %T passed to ExtractString".
lang::Result<std::string> ExtractString(const lang::Value& v);

// The boolean of a boolean value, else "unknown type %T passed to ExtractBool".
lang::Result<bool> ExtractBool(const lang::Value& v);

// Signed integers (durations included: their Go kind is int64) as they are,
// unsigned ones as their bits, floats truncated toward zero; 0 for every
// other kind and for null.
int64_t InterfaceToInt(const lang::Value& v);

// False when either is null; true when both are of the same type and equal
// (numbers, text, booleans); otherwise whether InterfaceToInt of both agrees,
// so 3 and 3.7 are equal and so are any two non-numbers.
bool CompareInteger(const lang::Value& a, const lang::Value& b);

// A text is found when some item is an equal text (other items are passed
// over); any other value when CompareInteger with some item is true.
bool ContainsAnyInAnyIntArray(const lang::Value& v, const lang::List& items);

// By exact type: float64/float32 truncated toward zero; int64, int32 and int
// as they are; uint64, uint32 and uint as their bits; -1 for every other type.
int64_t GetInt64Value(const lang::Value& v);

// Whether `v` is a []interface{} (the list kind JSON decoding produces).
bool TypeIsArray(const lang::Value& v);

// Whether `v` is a plain map[string]interface{}; a MapStr does not count.
bool TypeIsMap(const lang::Value& v);

// The package path and the declared type name of a value's type.
struct TypeAndPackageName {
  std::string Package;  // "framework/core/util", "time", "" for built-in types
  std::string Name;     // "Settings", "int", "" for unnamed composite types
};

// Looks through one reference; the name is lower-cased when `lowerCase` is set.
TypeAndPackageName GetTypeAndPackageName(const lang::Value& v, bool lowerCase);
TypeAndPackageName GetTypeAndPackageName(const lang::RecordInfo& info, bool lowerCase);
template <lang::DescribedRecord T>
TypeAndPackageName GetTypeAndPackageName(const T& /*record*/, bool lowerCase) {
  return GetTypeAndPackageName(lang::RecordOf<T>(), lowerCase);
}

namespace internal {
// Go's strconv.ParseFloat(s, 64) with its error texts.
lang::Result<double> ParseFloat64(std::string_view s);
// Go's reflect Type.Name() for a type text: the part after the last "." of a
// named type ("util.MapStr" -> "MapStr", "string"), "" for unnamed composite
// types ("[]string", "*util.X", "map[string]int", "interface {}").
std::string NamedTypeName(std::string_view go_type);
}  // namespace internal

}  // namespace framework::core::util

// File: json.h
// JSON for Values and described records, with the system's rules: compact,
// map keys in ascending byte order, records in declaration order under their
// json names (omitempty, "-", "string"), "<" ">" "&" U+2028 U+2029 escaped,
// invalid UTF-8 written as \ufffd, bytes as standard Base64, floats as Go
// writes them (plain for 1e-6 <= |x| < 1e21, else "1e+21", "1e-7"), a decoded
// Number as its digits, time.Time as RFC 3339 with nanoseconds, durations as
// integer nanoseconds. Decoding: one value with optional white space around
// it, numbers of no declared kind become Kind::Number (exact digits),
// objects plain maps, arrays lists; unknown keys ignored; record keys matched
// by json name, then case-insensitively (ASCII); the last of duplicate keys
// wins; invalid UTF-8 and unpaired surrogate escapes inside strings become
// U+FFFD. Error texts are those of Go's decoder ("unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value", "invalid
// character '%c' after top-level value", "json: cannot unmarshal string into
// Go struct field Settings.port of type int", ...).
//
//   auto v = json::Parse(body);                 // Result<Value>
//   std::string out;
//   if (lang::error e = json::Write(out, *v)) ...
//   Settings s;
//   if (lang::error e = json::Decode(body, s)) ...
//   auto text = json::Encode(s);                // Result<std::string>
//
// Differences from Go that follow from C++ types: an empty std::vector or
// std::map is written as [] / {} (Go writes null for a nil slice or map; use
// std::optional for a member that must read null), an empty byte vector as
// "". Typed decoding gives what decoding the parsed Value would (most texts
// are read straight into the object, without the Value), so when an object
// holds several keys that match one member (keys differing only in case),
// they are applied in byte order of the keys rather than in document order.
// All functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::lang::json {

// One JSON document into a Value (see above for kinds and errors).
Result<Value> Parse(std::string_view text);
// Appends the encoding of `v`; an unrepresentable value (non-finite float,
// a native object, a cycle) is an error (Go's texts, e.g.
// "json: unsupported value: NaN", "json: unsupported type: func()",
// "json: unsupported value: encountered a cycle via map[string]interface {}");
// on an error `out` is left as it was.
error Write(std::string& out, const Value& v);
// Indented form: `prefix` before every line after the first, `indent` per level.
error WriteIndent(std::string& out, const Value& v, std::string_view prefix, std::string_view indent);

// Any type with a TypeInfo (records, containers, scalars). ReadTyped decodes
// into the existing object as Go's Unmarshal does: members absent from the
// text keep their values, a type error is reported after the rest of the
// text has been decoded (the first such error is returned).
error WriteTyped(std::string& out, const void* object, const TypeInfo& type);
error ReadTyped(std::string_view text, void* object, const TypeInfo& type);

template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  if (error e = WriteTyped(out, &v, TypeOf<T>())) return Fail(e);
  return out;
}
template <class T>
error Decode(std::string_view text, T& target) {
  return ReadTyped(text, &target, TypeOf<T>());
}

}  // namespace framework::core::lang::json

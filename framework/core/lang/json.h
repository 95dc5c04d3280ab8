// File: json.h
// JSON for Values and described records, with the system's rules: compact,
// map keys in ascending byte order, records in declaration order under their
// json names (omitempty, "-", "string"), "<" ">" "&" U+2028 U+2029 escaped,
// invalid UTF-8 written as U+FFFD, bytes as standard Base64, floats as Go
// writes them. Decoding: one value with optional white space around it,
// numbers of no declared kind become Kind::Number (exact digits), objects
// plain maps, arrays lists; unknown keys ignored; record keys matched by json
// name, then case-insensitively; the last of duplicate keys wins; invalid
// UTF-8 inside strings becomes U+FFFD. Error texts are those of Go's decoder
// ("unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character '%c' after top-level value", ...).
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::lang::json {

Result<Value> Parse(std::string_view text);
// Appends the encoding of `v`; an unrepresentable value (non-finite float,
// a native object, a cycle) is an error (Go's texts, e.g.
// "json: unsupported value: NaN", "json: unsupported type: func()").
error Write(std::string& out, const Value& v);
// Indented form: `prefix` before every line after the first, `indent` per level.
error WriteIndent(std::string& out, const Value& v, std::string_view prefix, std::string_view indent);

// Any type with a TypeInfo (records, containers, scalars).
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

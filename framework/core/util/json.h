// File: json.h
// The system's common way to turn values into JSON and back, with the rules
// of lang::json (compact, map keys sorted, records in declaration order
// under their json names, "<" ">" "&" escaped; decoding ignores unknown keys
// and matches record keys case-insensitively as a fallback).
//
//   std::string body = util::MustToJSON(request);      // throws lang::Panic on failure
//   Settings s;
//   if (lang::error err = util::FromJSONBytes(data, s)) return err;
//
// JSON bytes are held in std::string. T is anything lang's TypeOf<T>
// describes (described records, containers, scalars), lang::Value or MapStr.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/core/lang/error.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

namespace internal {
template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<std::optional<T>> : std::true_type {};
template <class T>
struct IsNullable<std::shared_ptr<T>> : std::true_type {};

// Whether `v` is Go's nil (ToJson answers "" for it).
template <class T>
bool IsNullValue(const T& v) {
  if constexpr (std::is_same_v<T, lang::Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, MapStr>) {
    return v.IsNil();
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return true;
  } else if constexpr (IsNullable<T>::value || std::is_pointer_v<T>) {
    return !v;
  } else {
    return false;
  }
}

// The Value form of `v` for the indented writer (borrowing where it can).
template <class T>
lang::Value AsValue(const T& v) {
  if constexpr (std::is_same_v<T, lang::Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, MapStr>) {
    return v.ToValue();
  } else if constexpr (lang::DescribedRecord<T>) {
    return lang::BorrowRecord(v);
  } else {
    return lang::TypeOf<T>().to_value(&v);
  }
}

// ToJson's engine: runs under the one process-wide ToJson lock; "" on error.
std::string ToJsonLocked(const lang::Value& v, bool indent);
}  // namespace internal

// The JSON encoding of the value, or the encoder's error.
template <class T>
lang::Result<std::string> ToJSONBytes(const T& v) {
  if constexpr (std::is_same_v<T, lang::Value> || std::is_same_v<T, MapStr>) {
    std::string out;
    if (lang::error err = lang::json::Write(out, internal::AsValue(v))) return lang::Fail(err);
    return out;
  } else {
    return lang::json::Encode(v);
  }
}

// ToJSONBytes; an encoding error throws lang::Panic with that error.
template <class T>
std::string MustToJSONBytes(const T& v) {
  lang::Result<std::string> r = ToJSONBytes(v);
  if (!r) throw lang::Panic(r.error());
  return std::move(*r);
}

// The text of MustToJSONBytes.
template <class T>
std::string MustToJSON(const T& v) {
  return MustToJSONBytes(v);
}

// Empty input: no error and the target is left untouched; otherwise the
// decoding of the bytes into the target (the decoder's error unchanged).
template <class T>
lang::error FromJSONBytes(std::string_view data, T& target) {
  if (data.empty()) return nullptr;
  return lang::json::Decode(data, target);
}

// FromJSONBytes; on an error logs "data:" and the input at error level, then
// throws lang::Panic with the decoding error.
template <class T>
void MustFromJSONBytes(std::string_view data, T& target) {
  if (lang::error err = FromJSONBytes(data, target)) {
    LOG_ERRORF("data:%s", data);
    throw lang::Panic(err);
  }
}

// The decoding of the text into the target; an empty text is a decoding
// error ("unexpected end of JSON input").
template <class T>
lang::error FromJson(std::string_view text, T& target) {
  return lang::json::Decode(text, target);
}

// "" for a null value. Otherwise the compact encoding, or with `indent` the
// encoding laid out over lines, each line after the first starting with one
// blank plus one blank per nesting level. Encoding errors give "". All
// calls run one at a time under one process-wide lock.
template <class T>
std::string ToJson(const T& v, bool indent) {
  if (internal::IsNullValue(v)) return "";
  return internal::ToJsonLocked(internal::AsValue(v), indent);
}

template <class T>
std::string ToIndentJson(const T& v) {
  return ToJson(v, true);
}

}  // namespace framework::core::util

// File: json_internal.h
// Pieces of the JSON code shared by the json_*.cpp files; not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::lang::json::internal {

// The blanks JSON allows between tokens.
constexpr bool IsJSONSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One step from a record to the record that declares a field: a base cast or
// an `inline` member. For a pointer member (optional / shared_ptr) `pointer`
// is its TypeInfo and the step goes through the pointee.
struct PathStep {
  void* (*address)(void*) = nullptr;
  const TypeInfo* pointer = nullptr;
};

// One JSON member of a record after Go's embedding rules.
struct JsonField {
  std::string name;    // JSON key
  std::string key;     // the encoded key with its colon: "\"name\":"
  std::string folded;  // ASCII-lower-cased name for the case-insensitive match
  const FieldInfo* field = nullptr;
  const TypeInfo* type = nullptr;
  std::vector<PathStep> path;
  bool omitempty = false;
  bool quoted = false;  // the `string` option on a bool, number or string member
  // The member's address in `object`; null when an inline pointer on the way
  // is absent (and `create` is false).
  void* Address(void* object, bool create) const;
};

struct JsonPlan {
  std::vector<JsonField> fields;  // declaration order
  std::unordered_map<std::string_view, size_t> exact;
  std::unordered_map<std::string, size_t> folded;
  // The field for an object key: exact name first, then case-insensitive.
  const JsonField* Find(std::string_view key) const;
};

const JsonPlan& PlanOf(const RecordInfo& info);

// Whether s is valid UTF-8 (simdjson's validator, vectorised).
bool ValidUTF8(std::string_view s);

// Appends s as a JSON string with the system's escapes.
void AppendString(std::string& out, std::string_view s);

// Go's scanner over the whole text: null when `text` is one valid JSON value
// with optional white space, else the decoder's syntax error.
error SyntaxCheck(std::string_view text);

// The Go-compatible parser that serves every text simdjson rejects (exposed
// for tests that compare both paths).
Result<Value> ParseGoCompatible(std::string_view text);

// Typed decoding straight from the parser (json_decode.cpp): true when it
// decoded the whole text into `object` without an error; false when the
// text, the type or the outcome needs the Value path, and then `object` is
// as it was before the call.
bool DecodeDirect(std::string_view text, void* object, const TypeInfo& type);
// The Value path of ReadTyped: Parse, then the Value into the object
// (exposed for tests that compare both paths).
error DecodeThroughValue(std::string_view text, void* object, const TypeInfo& type);
// A member with the ",string" option from its Value (Go's texts for it).
error DecodeQuoted(void* object, const TypeInfo& type, const Value& v);

// Parsers kept between calls: each thread keeps one for texts of up to
// kThreadParserBytes (padding included); texts of up to kPooledParserBytes
// share at most kParserPoolSize idle parsers; larger texts get a parser that
// is freed after the call. A kept parser's builder stacks are freed when they
// grew beyond kParserScratchValues entries.
inline constexpr size_t kThreadParserBytes = 64 << 10;
inline constexpr size_t kPooledParserBytes = 4 << 20;
inline constexpr size_t kParserPoolSize = 2;
inline constexpr size_t kParserScratchValues = 4096;

// What the kept parsers are sized for, seen from the calling thread.
struct ParserCacheUse {
  size_t thread_bytes = 0;           // text capacity of this thread's parser
  size_t thread_scratch_values = 0;  // entries of its builder stacks
  size_t pooled_parsers = 0;         // idle parsers in the shared pool
  size_t pooled_bytes = 0;           // the largest text capacity among them
};
ParserCacheUse ParserCacheInUse();

// The writer's per-thread buffer keeps at most this many bytes between
// calls; WriteBufferKept tells what the calling thread's keeps.
inline constexpr size_t kWriteBufferKeep = 64 << 10;
size_t WriteBufferKept();

// Go's JSON value name for an UnmarshalTypeError ("string", "number", ...).
std::string_view JsonKindName(const Value& v);

// RFC 3339 with nanoseconds, as time.Time marshals ("2006-01-02T15:04:05.999999999Z07:00").
bool AppendTime(std::string& out, int64_t unix_nanos, int32_t offset_seconds);

// Go's float encoding for JSON (no quotes); false for NaN / Inf.
bool AppendFloat(std::string& out, double f, int bits);

}  // namespace framework::core::lang::json::internal

// File: json_parser_internal.h
// What the two readers of JSON text share: the parsers kept between calls,
// and the builder of Values over simdjson's On-Demand iteration. Included
// only by json_parse.cpp (text -> Value) and json_decode.cpp (text -> typed
// object), since it brings in simdjson.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "framework/core/lang/json_internal.h"

namespace framework::core::lang::json::internal {

namespace ondemand = simdjson::ondemand;

// Scratch stacks of the builder: members and elements of the containers
// being built, innermost last.
struct BuildScratch {
  struct KeyRef {
    std::string_view key;
    uint64_t prefix;  // the first 8 bytes, big-endian, zero-padded: most keys differ there
    uint32_t val;     // index into vals; also the order of appearance
  };
  std::vector<KeyRef> keys;
  std::vector<Value> vals;
  std::vector<uint8_t> unescaped;  // a string with escapes, unescaped
};

// A parser with its padded copy of the text and the builder's scratch.
struct ParserSlot {
  ondemand::parser parser;
  std::unique_ptr<char[]> buf;
  size_t buf_cap = 0;
  BuildScratch scratch;
  bool busy = false;  // a thread's own slot while a text is being read with it

  // Frees scratch stacks that a deeply nested or wide text made large.
  void TrimScratch();
  // Copies `text` into the padded buffer and starts iterating it; false when
  // simdjson rejects the text at once.
  bool Start(std::string_view text, ondemand::document& doc);
};

// The parser for one text of `bytes` bytes, as the file comment of
// json_parse.cpp describes. A thread's own parser is taken only when it is
// not in use already: a typed decode calls into code (a custom type's
// from_value, a ",string" member) that may read JSON again.
class ParserLease {
 public:
  explicit ParserLease(size_t bytes);
  ~ParserLease();
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  ParserSlot& slot() { return *slot_; }

 private:
  ParserSlot* slot_ = nullptr;
  std::unique_ptr<ParserSlot> owned_;
  bool pooled_ = false;
};

// Builds Values from On-Demand iteration. Every method returns false on an
// error simdjson reports (or nesting beyond kMaxDepth); the caller then lets
// Go's scanner decide. `depth` is the number of containers around the value.
class Builder {
 public:
  // On-Demand does not bound nesting, and the recursion must stay shallow:
  // deeper texts go to Go's scanner (which allows 10000 levels) and the
  // Go-compatible parser.
  static constexpr int kMaxDepth = 1024;
  // Lists at fewer levels than this are counted before they are filled.
  static constexpr int kCountDepth = 3;

  // `parser` has the text being read; strings are read straight from its
  // padded copy of the text when they hold no escape.
  Builder(BuildScratch& scratch, const ondemand::parser& parser)
      : keys_(scratch.keys), vals_(scratch.vals), unescaped_(scratch.unescaped), parser_(parser) {}

  bool Build(ondemand::value v, Value& out, int depth);
  // The members of an object at `depth` into the empty map `out` (the last
  // of duplicate keys wins).
  bool BuildMembers(ondemand::object obj, lang::Map& out, int depth);
  // Walks a value as Build does, checking it the same way, and keeps nothing.
  bool Skip(ondemand::value v, int depth);
  // A number as a Kind::Number with the text's digits.
  static bool BuildNumber(ondemand::value v, Value& out);

 private:
  using KeyRef = BuildScratch::KeyRef;
  static constexpr size_t kInPlaceElements = 1 << 16;
  static constexpr size_t kExactDigits = 19;

  // The string whose raw form (after its opening quote) is `raw`, as a
  // view of the raw bytes when it holds no escape (else false).
  static bool PlainText(ondemand::raw_json_string raw, std::string_view& out);
  // The same, or when it holds escapes the unescaped bytes in unescaped_
  // (valid until the next string); false on an invalid escape.
  bool Text(ondemand::raw_json_string raw, std::string_view& out);
  static uint64_t Prefix(std::string_view key);
  static bool KeyLess(const KeyRef& a, const KeyRef& b);
  static void SortKeys(KeyRef* first, KeyRef* last);

  std::vector<KeyRef>& keys_;
  std::vector<Value>& vals_;
  std::vector<uint8_t>& unescaped_;
  const ondemand::parser& parser_;
};

// Whether the whole document has been read (anything after the root value
// is left over, and the text is rejected).
inline bool AtEnd(ondemand::document& doc) { return doc.current_location().error() == simdjson::OUT_OF_BOUNDS; }

bool HasBom(std::string_view text);

}  // namespace framework::core::lang::json::internal

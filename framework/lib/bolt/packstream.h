// File: packstream.h
// PackStream, the value encoding of the Bolt protocol: null, booleans,
// 64-bit integers, floats, strings, bytes, lists, maps and the structures a
// graph database answers with (nodes, relationships, paths, temporal and
// spatial values). Unknown structures are kept as a tag and its fields.
//
//   std::string out;
//   bolt::Encode(out, bolt::Value(bolt::Map{{"limit", bolt::Value(int64_t{500})}}));
//   auto v = bolt::Decode(out);            // error on truncated or malformed input
//
// Decoding treats its input as hostile: no size read from the input is
// reserved before the bytes it claims are there, nesting is bounded, and a
// structure with the wrong number or kind of fields is an error. Date-times
// are read in the UTC form of Bolt 5 (and Bolt 4.4 with the "utc" patch);
// the older offset form is converted to UTC; the older zone-id form cannot
// be converted without a time-zone database and is refused.
// Values are plain copyable data; nothing here is shared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::lib::bolt {

namespace lang = ::framework::core::lang;

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// Bytes, told apart from text.
struct Bytes {
  std::string data;
};

struct Node {
  int64_t Id = 0;
  std::string ElementId;  // empty before Bolt 5
  std::vector<std::string> Labels;
  Map Props;
};

struct Relationship {
  int64_t Id = 0;
  std::string ElementId;
  int64_t StartId = 0;
  std::string StartElementId;
  int64_t EndId = 0;
  std::string EndElementId;
  std::string Type;
  Map Props;
};

// A relationship inside a path: its ends are given by the path's order.
struct UnboundRelationship {
  int64_t Id = 0;
  std::string ElementId;
  std::string Type;
  Map Props;
};

// A path as the nodes visited and the relationships between them, each
// relationship bound to the nodes it joins, in the path's direction.
struct Path {
  std::vector<Node> Nodes;
  std::vector<Relationship> Relationships;
};

struct Date {
  int64_t Days = 0;  // since 1970-01-01
};
struct Time {
  int64_t Nanos = 0;  // since midnight
  int64_t TzOffsetSeconds = 0;
};
struct LocalTime {
  int64_t Nanos = 0;
};
// An instant with the offset it was written in.
struct DateTime {
  int64_t Seconds = 0;  // since the epoch, UTC
  int64_t Nanos = 0;
  int64_t TzOffsetSeconds = 0;
};
struct DateTimeZoneId {
  int64_t Seconds = 0;  // since the epoch, UTC
  int64_t Nanos = 0;
  std::string TzId;
};
struct LocalDateTime {
  int64_t Seconds = 0;  // since the epoch, read as UTC
  int64_t Nanos = 0;
};
struct Duration {
  int64_t Months = 0;
  int64_t Days = 0;
  int64_t Seconds = 0;
  int64_t Nanos = 0;
};
struct Point2D {
  int64_t SpatialRefId = 0;
  double X = 0;
  double Y = 0;
};
struct Point3D {
  int64_t SpatialRefId = 0;
  double X = 0;
  double Y = 0;
  double Z = 0;
};
// A structure this codec does not know.
struct Structure {
  uint8_t Tag = 0;
  List Fields;
};

struct Value {
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, List, Map, Node,
                               Relationship, UnboundRelationship, Path, Date, Time, LocalTime, DateTime,
                               DateTimeZoneId, LocalDateTime, Duration, Point2D, Point3D, Structure>;
  Storage v;

  Value() = default;
  template <class T>
    requires std::is_constructible_v<Storage, T&&> && (!std::is_same_v<std::decay_t<T>, Value>)
  explicit Value(T&& x) : v(std::forward<T>(x)) {}
  explicit Value(const char* s) : v(std::string(s)) {}
  explicit Value(int i) : v(int64_t{i}) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v);
  }
};

bool operator==(const Value& a, const Value& b);

// Structure tags.
inline constexpr uint8_t kNodeTag = 'N';
inline constexpr uint8_t kRelationshipTag = 'R';
inline constexpr uint8_t kUnboundRelationshipTag = 'r';
inline constexpr uint8_t kPathTag = 'P';
inline constexpr uint8_t kDateTag = 'D';
inline constexpr uint8_t kTimeTag = 'T';
inline constexpr uint8_t kLocalTimeTag = 't';
inline constexpr uint8_t kDateTimeTag = 'I';
inline constexpr uint8_t kDateTimeZoneIdTag = 'i';
inline constexpr uint8_t kLegacyDateTimeTag = 'F';
inline constexpr uint8_t kLegacyDateTimeZoneIdTag = 'f';
inline constexpr uint8_t kLocalDateTimeTag = 'd';
inline constexpr uint8_t kDurationTag = 'E';
inline constexpr uint8_t kPoint2DTag = 'X';
inline constexpr uint8_t kPoint3DTag = 'Y';

// Deeper nesting than this is refused by Decode.
inline constexpr int kMaxDepth = 64;

// Appends the encoding of `value` (Bolt 5 forms: element ids, UTC
// date-times). A path is written in the wire form: distinct nodes, unbound
// relationships and the index sequence. Fails only for a path whose
// relationships do not join its nodes in order.
lang::error Encode(std::string& out, const Value& value);
// Appends a structure header: the marker for `fields` fields and the tag.
void EncodeStructHeader(std::string& out, uint8_t tag, size_t fields);

// Reads values one after another from a buffer.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}
  // The next value; errors name what was wrong ("packstream: ...").
  lang::Result<Value> Next();
  bool AtEnd() const { return pos_ == data_.size(); }
  size_t Offset() const { return pos_; }

  // Reads a structure header: the tag and the field count.
  lang::error StructHeader(uint8_t* tag, size_t* fields);

 private:
  lang::Result<Value> Read(int depth);
  lang::Result<Value> ReadStruct(uint8_t tag, size_t fields, int depth);
  lang::error Need(size_t n) const;
  uint64_t Big(size_t n);

  std::string_view data_;
  size_t pos_ = 0;
};

// The one value that makes up all of `data`.
lang::Result<Value> Decode(std::string_view data);

}  // namespace framework::lib::bolt

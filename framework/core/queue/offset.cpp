/*
 * Turns queue positions into text and back, and compares them. All parsing runs through
 * ExtendConvertOffset, which splits at commas and gives each part to ParsePart; ConvertOffset and
 * DecodeFromString are thin layers over it. Wrong structure throws, whereas a malformed number
 * inside a well-formed text quietly becomes 0 or a limit.
 */
#include "framework/core/queue/offset.h"

#include <charconv>
#include <limits>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/panic.h"

namespace framework::core::queue {

namespace {

// Decimal int64 as the offset texts use it: an optional sign, digits, no
// blanks. Not a number reads as 0; out of range as the limit on its side.
int64_t ParsePart(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Covers both an empty part and a lone sign.
  if (digits.empty()) return 0;
  for (char c : digits) {
    // A second sign is caught here too: "+-5" leaves "-5" after the first sign is removed, and its
    // '-' is no digit, so the part reads as 0.
    if (c < '0' || c > '9') return 0;
  }
  int64_t value = 0;
  // std::from_chars takes a leading minus but no plus, so the sign is stripped above and only a
  // minus is put back: "+4" is parsed as "4", "-7" as "-7".
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // On overflow from_chars leaves `value` untouched at 0, so the limit has to be chosen by sign.
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return 0;
  return value;
}

}  // namespace

bool Offset::Equals(const Offset& other) const {
  if (Segment != other.Segment) return false;
  // Zero and negative positions count as the same place: 0 and -1 in segment 1 are equal.
  if (Position <= 0 && other.Position <= 0) return true;
  return Position == other.Position;
}

bool Offset::LatestThan(const Offset& other) const {
  // The version outranks the rest: segment 2, position 0, version 1 is later than segment 9,
  // position 9, version 0. Identical offsets are not later than each other.
  if (Version != other.Version) return Version > other.Version;
  if (Segment != other.Segment) return Segment > other.Segment;
  return Position > other.Position;
}

// Leaves the version out, so decoding this text gives version 0.
std::string Offset::String() const { return lang::Sprintf("%v,%v", Segment, Position); }

std::string Offset::EncodeToString() const { return lang::Sprintf("%v,%v,%v", Segment, Position, Version); }

Offset NewOffset(int64_t segment, int64_t position) { return Offset{segment, position, 0}; }

Offset NewOffsetWithVersion(int64_t segment, int64_t position, int64_t version) {
  return Offset{segment, position, version};
}

Offset ExtendConvertOffset(std::string_view text) {
  if (text.empty()) throw lang::Panic(errors::New("offset can't be empty"));
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      // The rest after the last comma is a part even when empty, so "," splits into two empty
      // parts and parses as 0,0.
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) throw lang::Panic(errors::Errorf("invalid offset: %v", text));
  Offset offset{ParsePart(parts[0]), ParsePart(parts[1]), 0};
  if (parts.size() == 3) offset.Version = ParsePart(parts[2]);
  return offset;
}

SegmentPosition ConvertOffset(std::string_view text) {
  Offset offset = ExtendConvertOffset(text);
  return SegmentPosition{offset.Segment, offset.Position};
}

Offset DecodeFromString(std::string_view text) { return ExtendConvertOffset(text); }

lang::Value ToFormatArg(const Offset& offset) { return lang::BorrowRecord(offset); }

lang::Value ToFormatArg(const Offset* offset) {
  // A null pointer formats as a null value rather than being dereferenced.
  if (offset == nullptr) return lang::Value();
  return lang::Value(offset->String());
}

DESCRIBE_RECORD(Offset, NO_BASES,
                (Segment, R"(json:"segment")"),
                (Position, R"(json:"position")"),
                (Version, R"(json:"version")"));

}  // namespace framework::core::queue

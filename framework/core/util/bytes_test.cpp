/*
 * Checks the byte helpers and the two size formatters with small tables of inputs and expected
 * results. The rows concentrate on edges: empty input, too many bytes, overlapping matches, the
 * scan limit, and values just below a unit boundary.
 */
#include "framework/core/util/bytes.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/util/byte_size.h"

namespace framework::core::util {
namespace {

using namespace std::string_literals;

TEST(BytesTest, IntegerConversions) {
  struct Row {
    std::string in;
    uint32_t want;
  } rows[] = {
      {"\x01\x02"s, 258},
      {"\x01\x02\x03\x04\x05"s, 33752069},
      {"", 0},
      {"\xff\xff\xff\xff"s, 0xffffffffu},
  };
  for (const auto& row : rows) EXPECT_EQ(BytesToUint32(row.in), row.want) << row.in.size();

  uint8_t four[4] = {};
  Uint32toBytes(four, 0x01020304);
  EXPECT_EQ(four[0], 1);
  EXPECT_EQ(four[3], 4);
  EXPECT_EQ(Int64ToBytes(0x0102030405060708ULL), "\x01\x02\x03\x04\x05\x06\x07\x08"s);
  EXPECT_EQ(BytesToInt64(Int64ToBytes(0x0102030405060708ULL)), 0x0102030405060708LL);
  EXPECT_EQ(BytesToInt64(""), 0);
  // Only the first eight bytes are read, here all ones and so -1, and "tail" is ignored.
  // BytesToUint32 differs: of the five-byte row above it keeps the last four.
  EXPECT_EQ(BytesToInt64(Int64ToBytes(~0ULL) + "tail"), -1);
}

TEST(BytesTest, Views) {
  std::string s = "abc";
  std::span<const uint8_t> b = UnsafeStringToBytes(s);
  // Compares addresses, not contents, because a copy would hold equal text and go unnoticed.
  EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(s.data()));
  EXPECT_EQ(UnsafeBytesToString(b).data(), s.data());
  std::span<const uint8_t> empty = UnsafeStringToBytes("");
  EXPECT_NE(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(BytesTest, ReplaceAndEdges) {
  struct Row {
    const char *data, *old, *with, *want;
  } rows[] = {
      {"aaa", "aa", "b", "ba"},
      {"a.b.c", ".", "::", "a::b::c"},
      {"abc", "x", "y", "abc"},
      {"ab", "", "-", "-a-b-"},
  };
  // In the first row the scan takes "aa" and has one "a" left, giving "ba". The empty old text in
  // the last row puts "-" before each character and at the end.
  for (const auto& row : rows) EXPECT_EQ(ReplaceByte(row.data, row.old, row.with), row.want) << row.data;

  struct Edge {
    const char *data, *part;
    bool prefix, suffix;
  } edges[] = {
      {"ab", "", false, false}, {"", "a", false, false}, {"ab", "a", true, false},
      {"ab", "b", false, true}, {"abc", "ab", true, false}, {"abc", "bc", false, true},
  };
  // Each row is tried both as prefix and as suffix, so a swapped comparison would show.
  for (const auto& e : edges) {
    EXPECT_EQ(BytesHasPrefix(e.data, e.part), e.prefix) << e.data << " " << e.part;
    EXPECT_EQ(BytesHasSuffix(e.data, e.part), e.suffix) << e.data << " " << e.part;
  }

  std::string text = "a-b-c";
  WalkBytesAndReplace(text, '-', '_');
  EXPECT_EQ(text, "a_b_c");
}

TEST(BytesTest, LimitedBytesSearch) {
  struct Row {
    const char *data, *term;
    int64_t limit;
    bool want;
  } rows[] = {
      {"ab", "ab", 10, false},  // no byte follows the match
      {"abx", "ab", 2, true},
      {"abx", "ab", 1, false},
      {"aabx", "ab", 10, false},  // the second "a" is not retried as a start
      {"xaby", "ab", 10, true},
      {"axb", "ab", 10, false},
      {"abc", "", 10, false},
      {R"({"took":3,"errors":true,"items":[]})", R"("errors":true)", 64, true},
      {R"({"took":3,"errors":false,"items":[]})", R"("errors":true)", 64, false},
  };
  // The two "abx" rows differ only in limit: the match is confirmed at index 2, so limit 2
  // succeeds and limit 1 stops the scan first.
  for (const auto& row : rows) {
    EXPECT_EQ(LimitedBytesSearch(row.data, row.term, row.limit), row.want)
        << row.data << " / " << row.term << " / " << row.limit;
  }
}

TEST(ByteSizeTest, ByteSizeTable) {
  struct Row {
    uint64_t in;
    const char* want;
  } rows[] = {
      {0, "0"},          {1, "1B"},          {500, "500B"},      {1023, "1023B"},
      {1024, "1K"},      {1536, "1.5K"},     {1048575, "1024K"}, {1ULL << 20, "1M"},
      {3ULL << 29, "1.5G"}, {1ULL << 40, "1T"}, {1ULL << 50, "1024T"},
  };
  // 1048575 is one byte short of 1M, so its unit stays K, yet 1023.999 rounds to 1024.0 and prints
  // as "1024K".
  for (const auto& row : rows) EXPECT_EQ(ByteSize(row.in), row.want) << row.in;
}

TEST(ByteSizeTest, FormatBytesTable) {
  struct Row {
    double size;
    int precision;
    const char* want;
  } rows[] = {
      {0, 2, "0b"},
      {-5, 2, "0b"},
      {1000, 2, "1000b"},
      {1536, 2, "1.5kb"},
      {1.999 * (1 << 20), 1, "1.9mb"},
      {1.999 * (1 << 20), 0, "1mb"},
      {3.0 * static_cast<double>(1ULL << 60), 2, "3072pb"},
      {1023.999, 2, "1023.99b"},
  };
  // The last row shows the truncation: 1023.999 is below 1024 and keeps the unit b, then 102399.9
  // is cut to 102399 and gives 1023.99.
  for (const auto& row : rows) EXPECT_EQ(FormatBytes(row.size, row.precision), row.want) << row.size;
}

}  // namespace
}  // namespace framework::core::util

/*
 * Checks the UTF-8 helpers with tables of inputs and expected results. Encoding is tested by
 * decoding its output again from both ends, and malformed input by the pair of U+FFFD and width 1.
 * Because U+FFFD can also be real text, the tests compare widths as well as code points.
 */
#include "framework/core/lang/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace lang = framework::core::lang;

// The last two rows, a surrogate and a value past U+10FFFF, must come out as the three bytes of
// U+FFFD.
TEST(Utf8, RoundTripsAndReplacesWhatCannotBeEncoded) {
  struct {
    char32_t r;
    std::string want;
  } rows[] = {
      {U'a', "a"}, {0xE9, "\xc3\xa9"}, {0x20AC, "\xe2\x82\xac"}, {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& row : rows) {
    std::string out;
    lang::AppendRune(out, row.r);
    EXPECT_EQ(out, row.want) << static_cast<uint32_t>(row.r);
    size_t width = 0;
    EXPECT_EQ(lang::DecodeRune(out, width), row.r > 0x10FFFF || row.r == 0xD800 ? 0xFFFD : row.r);
    // Replaced rows have width 3 here, since an encoded U+FFFD is a valid sequence; width 1 would
    // mean a decoding error.
    EXPECT_EQ(width, out.size());
    // The leading x makes the backward scan stop at the right start byte and not merely at the
    // start of the text.
    EXPECT_EQ(lang::DecodeLastRune("x" + out, width), lang::DecodeRune(out, width));
    EXPECT_EQ(width, out.size());
  }
}

TEST(Utf8, InvalidSequencesDecodeAsOneReplacementByte) {
  struct {
    std::string input;
    bool last;  // decode from the end
    char32_t want;
    size_t width;
  } rows[] = {
      {"", false, 0xFFFD, 1},
      {"", true, 0xFFFD, 1},
      {"\xc3", false, 0xFFFD, 1},
      {"\xe0\x80\xaf", false, 0xFFFD, 1},       // overlong
      {"\xed\xa0\x80", false, 0xFFFD, 1},       // surrogate
      {"\xf4\x90\x80\x80", false, 0xFFFD, 1},   // beyond U+10FFFF
      {"a\xa9", true, 0xFFFD, 1},               // stray continuation byte
      {"\xc3\xa9\xa9", true, 0xFFFD, 1},        // sequence ends before the text does
      {"\x80\x80\x80\x80\x80", true, 0xFFFD, 1},
      {"ab\xc2\xa0", true, 0xA0, 2},
  };
  for (const auto& row : rows) {
    size_t width = 0;
    char32_t r = row.last ? lang::DecodeLastRune(row.input, width) : lang::DecodeRune(row.input, width);
    EXPECT_EQ(r, row.want) << row.input;
    EXPECT_EQ(width, row.width) << row.input;
  }
}

TEST(Utf8, IsSpaceAsGo) {
  for (char32_t r : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                     char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
                     char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(lang::IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // 0x200B lies just past the 0x2000 to 0x200A range, so it guards the upper bound.
  for (char32_t r : {U'a', char32_t{0}, char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF}, char32_t{0xFFFD}}) {
    EXPECT_FALSE(lang::IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

TEST(Utf8, IsLetterBeyondASCII) {
  // The letters above ASCII pass only where the C.UTF-8 locale can be loaded.
  for (char32_t r : {U'a', U'Z', U'\u00e9', U'\u4e2d', U'\u0416', U'\u03a9'}) {
    EXPECT_TRUE(lang::IsLetter(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'_', U'1', U' ', U'-', U'\u2028', char32_t{0xFFFD}}) {
    EXPECT_FALSE(lang::IsLetter(r)) << static_cast<uint32_t>(r);
  }
}

// An encoded U+FFFD gives 3 while broken input gives 0, so callers can tell the two apart.
TEST(Utf8, ValidRuneWidth) {
  struct {
    std::string input;
    size_t want;
  } rows[] = {
      {"", 0}, {"a\xff", 1}, {"\xc3\xa9x", 2}, {"\xef\xbf\xbd", 3}, {"\xf0\x9f\x98\x80", 4},
      {"\xc3", 0}, {"\xe0\x80\xaf", 0}, {"\xed\xa0\x80", 0}, {"\xf4\x90\x80\x80", 0}, {"\xa9", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(lang::ValidRuneWidth(row.input), row.want) << row.input;
}

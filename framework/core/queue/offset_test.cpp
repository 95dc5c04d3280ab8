/*
 * Pins down the text forms and the comparison rules of offsets with tables of cases. Decoding is
 * checked against each field and against the encoded text, bad structure against the exact panic
 * text. Ordering cases check Equals and LatestThan side by side, because the two treat versions
 * differently.
 */
#include "framework/core/queue/offset.h"

#include <gtest/gtest.h>

#include <limits>

#include "framework/core/lang/panic.h"

namespace framework::core::queue {
namespace {

// Malformed numbers are expected to decode without a throw: "1x,2" gives segment 0, not 1, since a
// part is taken whole or not at all.
TEST(OffsetTest, DecodeAndEncode) {
  struct {
    const char* name;
    std::string input;
    Offset want;
    std::string want_encoded;
  } rows[] = {
      {"two parts", "3,100", {3, 100, 0}, "3,100,0"},
      {"three parts", "3,100,2", {3, 100, 2}, "3,100,2"},
      {"bad segment reads as zero", "a,5", {0, 5, 0}, "0,5,0"},
      {"blank is not trimmed", " 1,2", {0, 2, 0}, "0,2,0"},
      {"trailing garbage", "1x,2", {0, 2, 0}, "0,2,0"},
      {"signs", "+4,-7,-1", {4, -7, -1}, "4,-7,-1"},
      {"empty parts", ",", {0, 0, 0}, "0,0,0"},
      {"too large", "99999999999999999999,1", {std::numeric_limits<int64_t>::max(), 1, 0},
       "9223372036854775807,1,0"},
      {"too small", "-99999999999999999999,1", {std::numeric_limits<int64_t>::min(), 1, 0},
       "-9223372036854775808,1,0"},
  };
  for (const auto& row : rows) {
    Offset got = DecodeFromString(row.input);
    EXPECT_EQ(got.Segment, row.want.Segment) << row.name;
    EXPECT_EQ(got.Position, row.want.Position) << row.name;
    EXPECT_EQ(got.Version, row.want.Version) << row.name;
    EXPECT_EQ(got.EncodeToString(), row.want_encoded) << row.name;
    // Decoding the encoded text must reproduce it, including the clamped limits, which have to
    // parse again without overflowing.
    Offset again = DecodeFromString(got.EncodeToString());
    EXPECT_EQ(again.EncodeToString(), row.want_encoded) << row.name << " round trip";
    // ConvertOffset must agree on segment and position for the same input; it has no version to
    // compare.
    SegmentPosition sp = ConvertOffset(row.input);
    EXPECT_EQ(sp.Segment, row.want.Segment) << row.name;
    EXPECT_EQ(sp.Position, row.want.Position) << row.name;
  }
}

TEST(OffsetTest, ParseFailures) {
  struct {
    const char* name;
    std::string input;
    std::string want;
  } rows[] = {
      {"empty", "", "offset can't be empty"},
      {"one part", "3", "invalid offset: 3"},
      {"four parts", "1,2,3,4", "invalid offset: 1,2,3,4"},
  };
  for (const auto& row : rows) {
    try {
      // Reaching the next line means nothing was thrown, which is reported without ending the
      // loop.
      ExtendConvertOffset(row.input);
      ADD_FAILURE() << row.name << ": no panic";
    } catch (const lang::Panic& p) {
      // The panic must hold an error value and not just text, so that is asserted before the
      // wording.
      ASSERT_TRUE(p.Error()) << row.name << ": panic must carry an error";
      EXPECT_EQ(p.Text(), row.want) << row.name;
    }
  }
}

// The first and last rows expect both results to be true: Equals ignores the version, while
// LatestThan looks at it first, so offsets can be "equal" and still ordered.
TEST(OffsetTest, Ordering) {
  struct {
    const char* name;
    Offset a, b;
    bool want_equals;
    bool want_latest;  // a.LatestThan(b)
  } rows[] = {
      {"non-positive positions are equal", {1, 0, 5}, {1, -1, 0}, true, true},
      {"positions differ", {1, 5, 0}, {1, 6, 0}, false, false},
      {"later position", {1, 6, 0}, {1, 5, 0}, false, true},
      {"version wins over segment", {2, 0, 1}, {9, 9, 0}, false, true},
      {"lower version loses", {9, 9, 0}, {2, 0, 1}, false, false},
      {"segments differ", {2, 5, 0}, {1, 5, 0}, false, true},
      {"identical", {3, 100, 2}, {3, 100, 2}, true, false},
      {"version ignored by Equals", {3, 100, 2}, {3, 100, 0}, true, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.a.Equals(row.b), row.want_equals) << row.name;
    EXPECT_EQ(row.a.LatestThan(row.b), row.want_latest) << row.name;
  }
}

TEST(OffsetTest, TextForms) {
  Offset o = NewOffsetWithVersion(3, 100, 2);
  EXPECT_EQ(o.String(), "3,100");
  EXPECT_EQ(o.EncodeToString(), "3,100,2");
  // The value and the pointer pick different ToFormatArg overloads: the value prints all three
  // fields, the pointer only segment and position.
  EXPECT_EQ(lang::Sprintf("%v", o), "{3 100 2}");
  EXPECT_EQ(lang::Sprintf("%v", &o), "3,100");
  EXPECT_EQ(lang::Sprintf("%v", NewOffset(0, 0)), "{0 0 0}");
}

}  // namespace
}  // namespace framework::core::queue

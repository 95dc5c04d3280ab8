/*
 * Runs the integer parsers, the default helpers and the version comparison over tables of inputs,
 * checking error texts in full as well as values.
 */
#include "framework/core/util/numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace framework::core::util {
namespace {

// to_int picks ToInt over ToInt64, and want is ignored when err is set. The two 19-digit rows sit
// on the edge of the range: the magnitude 2^63 is accepted with a minus sign and refused without
// one.
TEST(NumbersTest, ParsingTable) {
  struct Row {
    const char* in;
    bool to_int;
    int64_t want;
    std::string err;
  } rows[] = {
      {"12.7", true, 12, ""},
      {"-3.9", true, -3, ""},
      {"7", true, 7, ""},
      {".5", true, 0, R"(strconv.Atoi: parsing ".5": invalid syntax)"},
      {"", true, 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"+42", false, 42, ""},
      {"-9223372036854775808", false, INT64_MIN, ""},
      {"9223372036854775808", false, 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {" 1", false, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1.5", false, 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
  };
  for (const auto& row : rows) {
    lang::Result<int64_t> got = row.to_int ? ToInt(row.in) : ToInt64(row.in);
    if (row.err.empty()) {
      ASSERT_TRUE(got) << row.in << ": " << got.error().Error();
      EXPECT_EQ(*got, row.want) << row.in;
    } else {
      ASSERT_FALSE(got) << row.in;
      EXPECT_EQ(got.error().Error(), row.err) << row.in;
    }
  }
  EXPECT_EQ(IntToString(-15), "-15");
  EXPECT_EQ(GetIntOrDefault(0, 5), 5);
  EXPECT_EQ(GetIntOrDefault(3, 5), 3);
  EXPECT_EQ(GetFloat64OrDefault(-1, 2.5), 2.5);
  EXPECT_EQ(GetFloat64OrDefault(0.5, 2.5), 0.5);
}

// "1.0.0-2" against "1.0.0-10" needs a numeric comparison, since as text "2" would sort after
// "10".
TEST(NumbersTest, VersionCompare) {
  struct Row {
    const char *a, *b;
    int want;
  } rows[] = {
      {"1.2.3", "1.2.3", 0},
      {"v1.2", "1.2.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"7.10", "8", -1},
      {"1.0.0-rc1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0+build5", "1.0.0", 0},
      {"2.0.0", "10.0.0", -1},
  };
  for (const auto& row : rows) {
    lang::Result<int> got = VersionCompare(row.a, row.b);
    ASSERT_TRUE(got) << row.a << " " << row.b;
    EXPECT_EQ(*got, row.want) << row.a << " " << row.b;
  }
  // Each text fails at a different point: nothing at all, a segment without digits, an empty
  // middle segment, an empty pre-release, and nothing left after the "v".
  for (const char* bad : {"", "x.y", "1..2", "1.2-", "v"}) {
    lang::Result<int> got = VersionCompare(bad, "1.0");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Error(), std::string("Malformed version: ") + bad);
  }
}

}  // namespace
}  // namespace framework::core::util

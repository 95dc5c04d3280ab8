/*
 * Checks ParseByteRange, which turns a Range header value and a content length into an inclusive
 * start and end. One table holds values that must parse, one holds values that must fail with an
 * exact message, and one compares number errors with those of ParseUint. The rows are independent
 * of each other, and the value is streamed into the checks so that a failure names its row.
 */
#include <gtest/gtest.h>

#include "framework/lib/briskhttp/fs.h"

#include "framework/lib/briskhttp/bytesconv.h"

namespace framework::lib::briskhttp {
namespace {

// Ends are clamped to length - 1, so bytes=500-5000 of 1000 gives 500 to 999. A suffix counts back
// from the end: -100 starts at 1000 - 100 = 900, and one longer than the content starts at 0. The
// twenty-digit numbers do not fit int64_t and must be clamped too, not rejected.
TEST(ParseByteRange, Ranges) {
  struct {
    std::string_view value;
    int64_t length;
    int64_t start, end;
  } rows[] = {
      {"bytes=0-99", 1000, 0, 99},      {"bytes=-100", 1000, 900, 999}, {"bytes=-5000", 1000, 0, 999},
      {"bytes=900-", 1000, 900, 999},   {"bytes=500-5000", 1000, 500, 999}, {"bytes=999-999", 1000, 999, 999},
      {"bytes=0-0", 1, 0, 0},
      {"Bytes=0-1", 1000, 0, 1},        {"bytes=0-18446744073709551615", 1000, 0, 999},
      {"bytes=-18446744073709551616", 1000, 0, 999},
  };
  for (const auto& row : rows) {
    auto r = ParseByteRange(row.value, row.length);
    ASSERT_TRUE(r.has_value()) << row.value << ": " << r.error().Error();
    EXPECT_EQ(r->start, row.start) << row.value;
    EXPECT_EQ(r->end, row.end) << row.value;
  }
}

TEST(ParseByteRange, Errors) {
  struct {
    std::string_view value;
    int64_t length;
    std::string_view want;
  } rows[] = {
      {"bytes=1000-", 1000, "the start position of byte range cannot exceed 999. byte range \"bytes=1000-\""},
      {"bytes=5-3", 1000, "the start position of byte range cannot exceed the end position. byte range \"bytes=5-3\""},
      {"items=0-1", 1000, "unsupported range units: \"items=0-1\". Expecting \"bytes\""},
      {"bytes 0-1", 1000, "missing byte range in \"bytes 0-1\""},
      {"bytes=5", 1000, "missing the end position of byte range in \"bytes=5\""},
      {"bytes=0-1,5-6", 1000, "unexpected trailing char found. Expecting 0-9"},
      // A suffix of zero bytes selects nothing, as does any range of an
      // empty content.
      {"bytes=-0", 1000, "the start position of byte range cannot exceed 999. byte range \"bytes=-0\""},
      {"bytes=-10", 0, "the start position of byte range cannot exceed -1. byte range \"bytes=-10\""},
      {"bytes=0-", 0, "the start position of byte range cannot exceed -1. byte range \"bytes=0-\""},
  };
  for (const auto& row : rows) {
    auto r = ParseByteRange(row.value, row.length);
    // Stops the test here on an unexpected success, because the next check reads the error.
    ASSERT_FALSE(r.has_value()) << row.value;
    EXPECT_EQ(r.error().Error(), row.want) << row.value;
  }
}

// The wanted errors are not spelled out: ParseUint is run on the bare number, so its wording can
// change without touching this table. The number keeps its leading space in the first row.
TEST(ParseByteRange, NumberErrorsAreTheIntegerReaders) {
  struct {
    std::string_view value, number;
  } rows[] = {
      {"bytes= 0-1", " 0"},
      {"bytes=x-1", "x"},
      {"bytes=0-y", "y"},
      {"bytes=-z", "z"},
  };
  for (const auto& row : rows) {
    auto r = ParseByteRange(row.value, 1000);
    ASSERT_FALSE(r.has_value()) << row.value;
    EXPECT_EQ(r.error(), ParseUint(row.number).error()) << row.value;
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp

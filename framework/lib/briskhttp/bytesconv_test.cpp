/*
 * Checks the number, date and escaping conversions with tables of inputs and expected results.
 * Rows that may fail carry a pointer to the expected error or its full text, and a null pointer or
 * an ok flag marks those that must succeed. The hex tests run through real buffered readers and
 * writers over an in-memory source and sink, so they also cover what stays in the buffer
 * afterwards.
 */
#include "framework/lib/briskhttp/bytesconv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/io_test_support.h"

namespace framework::lib::briskhttp {
namespace {

using testing::ChunkReader;
using testing::StringWriter;

TEST(AppendUint, Digits) {
  struct {
    int64_t n;
    // The last row is the largest int64_t, the longest output the function can produce.
    std::string want;
  } rows[] = {{0, "0"}, {7, "7"}, {10, "10"}, {9223372036854775807, "9223372036854775807"}};
  for (const auto& row : rows) {
    // Starting with "x" shows that digits are added after existing content and do not replace it.
    std::string dst = "x";
    EXPECT_EQ(AppendUint(dst, row.n), "x" + row.want) << row.n;
  }
  std::string dst;
  EXPECT_THROW(AppendUint(dst, -1), lang::Panic);
  // The call above already proves that a Panic is thrown, so this block only needs to check its
  // text. On its own it would pass if nothing were thrown.
  try {
    AppendUint(dst, -1);
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "BUG: int must be positive");
  }
}

// Bad first characters and values that are too large expect the trailing-character error, because
// ParseUint compares the length read with the input length before it looks at the error. Callers
// that need the exact reason have to use parseUintBuf.
TEST(ParseUint, Values) {
  struct {
    std::string_view in;
    int64_t want;
    const lang::error* err;
  } rows[] = {
      {"", -1, &errEmptyInt()},
      {"007", 7, nullptr},
      {"12a", -1, &errUnexpectedTrailingChar()},
      {"a", -1, &errUnexpectedTrailingChar()},
      {"+1", -1, &errUnexpectedTrailingChar()},
      {" 1", -1, &errUnexpectedTrailingChar()},
      {"9223372036854775807", 9223372036854775807, nullptr},
      {"9223372036854775808", -1, &errUnexpectedTrailingChar()},
      {"92233720368547758070", -1, &errUnexpectedTrailingChar()},
  };
  for (const auto& row : rows) {
    auto got = ParseUint(row.in);
    if (row.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << row.in << ": " << got.error().Error();
      EXPECT_EQ(*got, row.want) << row.in;
    } else {
      ASSERT_FALSE(got.has_value()) << row.in;
      EXPECT_EQ(got.error(), *row.err) << row.in << ": " << got.error().Error();
    }
  }
}

TEST(ParseUintBuf, Prefix) {
  UintPrefix r = parseUintBuf("404 Not Found");
  EXPECT_EQ(r.v, 404);
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  r = parseUintBuf("x1");
  EXPECT_EQ(r.v, -1);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, errUnexpectedFirstChar());
  // Twenty nines exceed int64_t, and here the overflow error is visible, unlike through ParseUint.
  r = parseUintBuf("99999999999999999999");
  EXPECT_EQ(r.v, -1);
  EXPECT_EQ(r.err, errTooLongInt());
}

// The rows without any digit, "." and "e5", fix the lenient result 0. For failing rows want is a
// filler that is not compared.
TEST(ParseUfloat, Values) {
  struct {
    std::string_view in;
    double want;
    const lang::error* err;
  } rows[] = {
      {"", -1, &errEmptyFloat()},
      {"1.5e3", 1500, nullptr},
      {"0.25", 0.25, nullptr},
      {".5", 0.5, nullptr},
      {"1.", 1, nullptr},
      {".", 0, nullptr},
      {"e5", 0, nullptr},
      {"1e-2", 0.01, nullptr},
      {"1E+2", 100, nullptr},
      {"1e", -1, &errUnexpectedFloatEnd()},
      {"1e+", -1, &errInvalidFloatExponent()},
      {"1e5x", -1, &errInvalidFloatExponent()},
      {"1.2.3", -1, &errDuplicateFloatPoint()},
      {"-1", -1, &errUnexpectedFloatChar()},
  };
  for (const auto& row : rows) {
    auto got = ParseUfloat(row.in);
    if (row.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << row.in;
      EXPECT_DOUBLE_EQ(*got, row.want) << row.in;
    } else {
      ASSERT_FALSE(got.has_value()) << row.in;
      EXPECT_EQ(got.error(), *row.err) << row.in;
    }
  }
  // The power of ten is beyond the range of double, so the result is infinity and not an error.
  auto huge = ParseUfloat("1e400");
  ASSERT_TRUE(huge.has_value());
  EXPECT_TRUE(std::isinf(*huge));
}

// Upper and lower case digits are both accepted, and end of input counts as a terminator only
// after a digit. Fifteen 'f' digits are the largest value that fits; "1000000000000000" has
// sixteen digits and fails. The rest column is compared only for rows that succeed.
TEST(ReadHexInt, Values) {
  struct {
    std::string_view in;
    int64_t want;
    const lang::error* err;
    std::string_view rest;
  } rows[] = {
      {"1a\r\n", 26, nullptr, "\r\n"},
      {"1A;x", 26, nullptr, ";x"},
      {"\r\n", -1, &errEmptyHexNum(), ""},
      {"fffffffffffffff;", (int64_t(1) << 60) - 1, nullptr, ";"},
      {"1000000000000000", -1, &errTooLargeHexNum(), ""},
      {"ff", 255, nullptr, ""},
      {"", -1, &ErrEOF(), ""},
  };
  for (const auto& row : rows) {
    ChunkReader src(std::string(row.in));
    BufferedReader br(&src, 64);
    auto got = readHexInt(br);
    if (row.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << row.in;
      EXPECT_EQ(*got, row.want) << row.in;
      // Asks for exactly what is held, so the check sees the terminator that was put back without
      // needing more bytes from the source.
      auto rest = br.Peek(br.Buffered());
      EXPECT_EQ(std::string_view(rest.bytes.data(), rest.bytes.size()), row.rest) << row.in;
    } else {
      ASSERT_FALSE(got.has_value()) << row.in;
      EXPECT_EQ(got.error(), *row.err) << row.in << ": " << got.error().Error();
    }
  }
}

TEST(WriteHexInt, Values) {
  struct {
    int64_t n;
    std::string_view want;
  } rows[] = {{0, "0"}, {255, "ff"}, {4096, "1000"}, {(int64_t(1) << 60) - 1, "fffffffffffffff"}};
  for (const auto& row : rows) {
    StringWriter sink;
    BufferedWriter bw(&sink, 64);
    ASSERT_FALSE(writeHexInt(bw, row.n));
    // The output is shorter than the 64-byte buffer, so nothing reaches the sink before this
    // flush.
    ASSERT_FALSE(bw.Flush());
    EXPECT_EQ(sink.out, row.want) << row.n;
  }
  StringWriter sink;
  BufferedWriter bw(&sink);
  // The sign is checked before anything is written.
  EXPECT_THROW(writeHexInt(bw, -5), lang::Panic);
}

TEST(HTTPDate, FormatAndParse) {
  using namespace std::chrono;
  // The calendar types give midnight UTC, so adding 23 hours gives the expected clock time
  // directly.
  const lang::Time t = sys_days(year(2009) / November / 10) + hours(23);
  std::string dst;
  EXPECT_EQ(AppendHTTPDate(dst, t), "Tue, 10 Nov 2009 23:00:00 GMT");
  EXPECT_EQ(dst.size(), 29u);
  // Sub-second parts are dropped and the instant survives to the second.
  const lang::Time odd = sys_days(year(2024) / February / 29) + hours(7) + minutes(5) + seconds(9) + milliseconds(700);
  dst.clear();
  AppendHTTPDate(dst, odd);
  EXPECT_EQ(dst, "Thu, 29 Feb 2024 07:05:09 GMT");
  auto back = ParseHTTPDate(dst);
  ASSERT_TRUE(back.has_value()) << back.error().Error();
  // The 700 ms are lost in the text, so the parsed value equals the instant rounded down to the
  // second.
  EXPECT_EQ(*back, floor<seconds>(odd));
  dst.clear();
  EXPECT_EQ(AppendHTTPDate(dst, lang::Time{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Zone names other than GMT count as zero offset, so the PST row gives the same instant as the GMT
// one, and day and month names match in either case. "Tuesday" matches as "Tue", which is why its
// error starts at "sday". 31 November is refused only after the whole text has been read.
TEST(HTTPDate, ParseForms) {
  using namespace std::chrono;
  const lang::Time want = sys_days(year(2009) / November / 10) + hours(23);
  struct {
    std::string_view in;
    bool ok;
    std::string_view err;
  } rows[] = {
      {"Tue, 10 Nov 2009 23:00:00 GMT", true, ""},
      {"Tue, 10 Nov 2009 23:00:00 UTC", true, ""},
      {"tue, 10 nov 2009 23:00:00 PST", true, ""},
      {"Tuesday, 10-Nov-09 23:00:00 GMT", false,
       R"(parsing time "Tuesday, 10-Nov-09 23:00:00 GMT" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "sday, 10-Nov-09 23:00:00 GMT" as ", ")"},
      {"Tue Nov 10 23:00:00 2009", false,
       R"(parsing time "Tue Nov 10 23:00:00 2009" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse " Nov 10 23:00:00 2009" as ", ")"},
      {"tomorrow", false, R"(parsing time "tomorrow" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "tomorrow" as "Mon")"},
      {"Tue, 31 Nov 2009 23:00:00 GMT", false, R"(parsing time "Tue, 31 Nov 2009 23:00:00 GMT": day out of range)"},
      {"Tue, 10 Nov 2009 24:00:00 GMT", false, R"(parsing time "Tue, 10 Nov 2009 24:00:00 GMT": hour out of range)"},
      {"Tue, 10 Nov 2009 23:00:00 GMTx", false,
       R"(parsing time "Tue, 10 Nov 2009 23:00:00 GMTx": extra text: "x")"},
  };
  for (const auto& row : rows) {
    auto got = ParseHTTPDate(row.in);
    if (row.ok) {
      ASSERT_TRUE(got.has_value()) << row.in << ": " << got.error().Error();
      EXPECT_EQ(*got, want) << row.in;
    } else {
      ASSERT_FALSE(got.has_value()) << row.in;
      EXPECT_EQ(got.error().Error(), row.err) << row.in;
    }
  }
}

// The same input goes through both escapers to show where they differ: a space, '&', '/', '+',
// ';', '=' and a lone "*". The last row is one two-byte UTF-8 character, escaped byte by byte.
TEST(Quoting, ArgAndPath) {
  struct {
    std::string_view in, arg, path;
  } rows[] = {
      {"a b&c/d", "a+b%26c%2Fd", "a%20b&c/d"},
      {"%", "%25", "%25"},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"*", "%2A", "*"},
      {"/a b", "%2Fa+b", "/a%20b"},
      {"/a+b;c=d", "%2Fa%2Bb%3Bc%3Dd", "/a+b;c=d"},
      {"\xc3\xa4", "%C3%A4", "%C3%A4"},
  };
  for (const auto& row : rows) {
    // The leading ">" must survive, both when the text is appended unchanged and when it is
    // escaped.
    std::string a = ">", p = ">";
    EXPECT_EQ(AppendQuotedArg(a, row.in), std::string(">") + std::string(row.arg)) << row.in;
    EXPECT_EQ(appendQuotedPath(p, row.in), std::string(">") + std::string(row.path)) << row.in;
  }
}

TEST(Lowercase, OnlyASCIILetters) {
  // 0xC4 and 0xD6 are capital letters in Latin-1 but must stay as they are, since changing them
  // would damage UTF-8 text.
  std::string s = "AbC-\xC4\xD6\x80Z";
  lowercaseBytes(s);
  EXPECT_EQ(s, "abc-\xC4\xD6\x80z");
}

}  // namespace
}  // namespace framework::lib::briskhttp

/*
 * Checks the five escape functions in two ways: against a table of exact outputs, and by
 * unescaping their results back to the input. The table shows where the forms differ, while the
 * round trip shows that no bytes are lost.
 */
#include "framework/core/util/url_escape.h"

#include <gtest/gtest.h>

#include "framework/core/util/url_unescape.h"

namespace framework::core::util {
namespace {

// Each form on the bytes where the forms part: the reserved characters, a
// blank, "%", a NUL, UTF-8, and the dot segments.
TEST(URLEscape, EachFormKeepsItsOwnBytes) {
  // The input is a string_view with a given length because a plain literal would end "a\0b" at its
  // NUL and test just "a".
  struct Case {
    std::string_view in;
    const char *query, *path, *segment, *pathChars, *unreserved;
  } cases[] = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~", "aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b", "a+b", "a%20b", "a%20b", "a%20b", "a%20b"},
      {"/?#%", "%2F%3F%23%25", "%2F%3F%23%25", "%2F%3F%23%25", "%2F%3F%23%25", "%2F%3F%23%25"},
      {"$&+=:@", "%24%26%2B%3D%3A%40", "$&+=:@", "$&+=:@", "$&+=:@", "%24%26%2B%3D%3A%40"},
      {",;", "%2C%3B", ",;", "%2C%3B", ",;", "%2C%3B"},
      {"!'()*", "%21%27%28%29%2A", "%21%27%28%29%2A", "%21%27%28%29%2A", "!'()*", "%21%27%28%29%2A"},
      {std::string_view("a\0b", 3), "a%00b", "a%00b", "a%00b", "a%00b", "a%00b"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {".", ".", ".", "%2E", ".", "."},
      {"..", "..", "..", "%2E%2E", "..", ".."},
      {"...", "...", "...", "...", "...", "..."},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeSegment(c.in), c.segment) << c.in;
    EXPECT_EQ(EscapePathChars(c.in), c.pathChars) << c.in;
    EXPECT_EQ(EscapeUnreserved(c.in), c.unreserved) << c.in;
  }
}

// What is escaped reads back as the text it came from.
TEST(URLEscape, RoundTripsThroughUnescape) {
  // The first text mixes a blank with a real "+", which must stay distinct: the query form writes
  // "a+b%2Bc" for "a b+c". The second ends in 0xff, which is not valid UTF-8, so bytes must pass
  // through unvalidated.
  const std::string_view texts[] = {"a b+c&d=e/f?g#h%i", "\xe4\xb8\xad\xe6\x96\x87 \xff", ".."};
  for (std::string_view t : texts) {
    // QueryEscape pairs with QueryUnescape because it writes a blank as "+"; the other four write
    // "%20" and go through PathUnescape.
    EXPECT_EQ(QueryUnescape(QueryEscape(t)), std::string(t)) << t;
    EXPECT_EQ(PathUnescape(PathEscape(t)), std::string(t)) << t;
    EXPECT_EQ(PathUnescape(EscapeSegment(t)), std::string(t)) << t;
    EXPECT_EQ(PathUnescape(EscapePathChars(t)), std::string(t)) << t;
    EXPECT_EQ(PathUnescape(EscapeUnreserved(t)), std::string(t)) << t;
  }
}

}  // namespace
}  // namespace framework::core::util

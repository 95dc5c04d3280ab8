/*
 * Checks the pure helpers of the REST client, with no request sent. Tables of named cases go
 * through the `Link` header, path encoding and rate-limit functions, and a failing case prints its
 * name or input. The rewrite test goes through a process-wide table, so it has to empty that table
 * before it ends. The last test looks up an HTTP status through a wrapped error.
 */
#include "plugins/connectors/common/rest/rest.h"

#include <gtest/gtest.h>

namespace plugins::connectors::common::rest {
namespace {

// Only a well-formed link with the relation "next" counts. `REL="prev next"` holds two relation
// types and still gives 3, the comma in title="a, b" does not split the link, and a target without
// angle brackets is skipped, which gives 0 like a missing header.
TEST(RestLinkTest, NextPageOfLinkHeaders) {
  struct Case {
    const char* name;
    Header header;
    int want;
  } cases[] = {
      {"none", {}, 0},
      {"next and last",
       {{"Link", R"(<https://api.example/x?page=2&per_page=100>; rel="next", )"
                 R"(<https://api.example/x?page=5>; rel="last")"}},
       2},
      {"last only", {{"Link", R"(<https://api.example/x?page=5>; rel="last")"}}, 0},
      {"name case and several rel types", {{"link", R"(<https://a/x?page=3>; REL="prev next")"}}, 3},
      {"comma inside a quoted parameter", {{"Link", R"(<https://a/x?page=9>; title="a, b"; rel="next")"}}, 9},
      {"second header value",
       {{"Link", R"(<https://a/x?page=1>; rel="prev")"}, {"Link", "<https://a/x?page=4>; rel=next"}},
       4},
      {"not a number", {{"Link", R"(<https://a/x?page=abc>; rel="next")"}}, 0},
      {"negative", {{"Link", R"(<https://a/x?page=-2>; rel="next")"}}, 0},
      {"malformed target", {{"Link", R"(https://a/x?page=2; rel="next")"}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(NextPage(c.header), c.want) << c.name;
  // The page parameter is found by name, not by position: limit=50 comes first and the result is
  // still 7.
  EXPECT_EQ(NextPage({{"Link", R"(<https://a/x?limit=50&page=7>; rel="next")"}}, "page"), 7);
}

TEST(RestLinkTest, EverySegmentIsEncoded) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"acme", "acme"},
      {"group/sub", "group%2Fsub"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"v1.2_x-y~z", "v1.2_x-y~z"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeSegment(c.in), c.want) << c.in;
  // The slash inside "../admin" becomes %2F, so the segment stays one segment and its dots cannot
  // climb out of /repos/acme.
  EXPECT_EQ(Path({"repos", "acme", "../admin", "issues"}), "/repos/acme/..%2Fadmin/issues");
}

TEST(RestRateLimitTest, WaitOfRateLimitAnswers) {
  // A fixed clock at epoch second 1000 makes the waits exact: a reset at 1030 gives 30 seconds,
  // and one at 900 gives 0 rather than a negative wait.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  struct Case {
    const char* name;
    int status;
    Header header;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"429 with Retry-After", 429, {{"Retry-After", "7"}}, std::chrono::seconds(7)},
      {"403 exhausted with reset", 403, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1030"}},
       std::chrono::seconds(30)},
      {"reset in the past", 429, {{"X-RateLimit-Reset", "900"}}, std::chrono::seconds(0)},
      {"403 without rate-limit headers", 403, {{"X-RateLimit-Remaining", "12"}}, std::nullopt},
      {"401 with Retry-After", 401, {{"Retry-After", "1"}}, std::nullopt},
      {"429 naming no time", 429, {}, std::nullopt},
      {"Retry-After as a date", 429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RateLimitWait(c.status, c.header, now), c.want) << c.name;
}

TEST(RestRewriteTest, OnlyTheNamedHostIsSentElsewhere) {
  SetHostRewriteForTest("api.github.com", "http://127.0.0.1:9/");
  EXPECT_EQ(internal::Rewrite("https://api.github.com/users/x?a=1"), "http://127.0.0.1:9/users/x?a=1");
  EXPECT_EQ(internal::Rewrite("https://API.github.com"), "http://127.0.0.1:9");
  // The whole host has to match; a longer host that merely begins with the registered name is left
  // alone.
  EXPECT_EQ(internal::Rewrite("https://api.github.com.evil/users"), "https://api.github.com.evil/users");
  EXPECT_EQ(internal::Rewrite("https://gitlab.com/api/v4/"), "https://gitlab.com/api/v4/");
  // The table outlives the test, so an entry left behind would redirect later tests in the same
  // process. EXPECT does not abort, so this line is reached even after a mismatch above.
  ClearHostRewritesForTest();
  EXPECT_EQ(internal::Rewrite("https://api.github.com/users/x"), "https://api.github.com/users/x");
}

TEST(RestErrorTest, StatusIsFoundThroughWrapping) {
  lang::error err(std::make_shared<StatusError>("GET", "https://a/users/x", 401, "Bad credentials"));
  EXPECT_EQ(err.Error(), "GET https://a/users/x: 401 Bad credentials");
  // The %w verb keeps the wrapped error in the chain, which is what StatusOf walks; an error with
  // no StatusError in it gives 0.
  EXPECT_EQ(StatusOf(lang::Errorf("failed: %w", err)), 401);
  EXPECT_EQ(StatusOf(lang::Errorf("plain")), 0);
}

}  // namespace
}  // namespace plugins::connectors::common::rest

/*
 * Tests the parts of the review step that need no GitLab server: quoting, arguments and output
 * parsing of the curl route, then the text, URL, title and project helpers, and one refusal by
 * New. Most are tables of cases whose name is printed on failure. The tests share no state and can
 * run in any order. Two of them use port 1 of the local host as an endpoint where no answer is
 * expected.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "plugins/processors/gitlab_review/curl_route.h"
#include "plugins/processors/gitlab_review/gitlab_review.h"

namespace plugins::processors::gitlab_review {
namespace {

// A curl config holds one option per line, so a line break inside a value could start an option of
// its own. Values with control characters must be refused, while quotes and backslashes are
// escaped and kept.
TEST(CurlConfigTest, QuotesAndRefusesControlCharacters) {
  struct {
    const char* name;
    std::string value;
    bool ok;
    std::string want;
  } cases[] = {
      {"plain", "PRIVATE-TOKEN: abc", true, R"("PRIVATE-TOKEN: abc")"},
      {"quote and backslash", R"(a"b\c)", true, R"("a\"b\\c")"},
      {"newline starts another option", "x\"\noutput = evil.txt", false, ""},
      {"carriage return", "x\r", false, ""},
      {"tab", "a\tb", false, ""},
      {"delete", "a\x7f", false, ""},
  };
  for (const auto& c : cases) {
    auto got = QuoteCurlConfigValue(c.value);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // The refusal has to reach the caller: one bad header value makes the whole config fail instead
  // of being dropped.
  CurlRequest req;
  req.Header = {{"X-Evil", "\"\noutput = evil.txt"}};
  EXPECT_FALSE(CurlConfig(req, {}).has_value());
}

// Command-line arguments can show up in process listings, so token and key password belong in the
// config text, which "--config -" has curl read from standard input.
TEST(CurlConfigTest, CredentialsGoToTheConfigNotTheArguments) {
  CurlRequest req;
  // Lower case on purpose: the expected arguments below hold "POST".
  req.Method = "post";
  req.URL = "http://gitlab.test/api/v4/x";
  req.Header = {{"PRIVATE-TOKEN", "tok-123"}, {"Content-Type", "application/json"}};
  CurlTLS tls{"c.pem", "k.pem", "pass-456", false};
  auto config = CurlConfig(req, tls);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, "header = \"PRIVATE-TOKEN: tok-123\"\nheader = \"Content-Type: application/json\"\n"
                     "pass = \"pass-456\"\n");
  auto args = CurlArguments(req, tls, "/tmp/b.tmp");
  for (const auto& a : args) {
    EXPECT_EQ(a.find("tok-123"), std::string::npos) << a;
    EXPECT_EQ(a.find("pass-456"), std::string::npos) << a;
  }
  const std::vector<std::string> want = {
      "-s", "--connect-timeout", "30", "-X", "POST", "--config", "-", "--cert", "c.pem", "--key", "k.pem",
      "--data-binary", "@/tmp/b.tmp", "http://gitlab.test/api/v4/x", "-w",
      "\nCURL_STATUS_CODE:%{http_code}\nCURL_RESPONSE_TIME:%{time_total}"};
  // Compares the full list, so order counts too. The trailing -w format writes the marker that
  // ParseCurlOutput looks for.
  EXPECT_EQ(args, want);
  tls.SkipInsecureVerify = true;
  req.Method = "GET";
  auto insecure = CurlArguments(req, tls, "");
  // Index 3 follows "-s", "--connect-timeout" and "30", the place where "-X" stood in the POST
  // case. A GET must not carry "-X" at all.
  EXPECT_EQ(insecure[3], "-k");
  EXPECT_EQ(std::count(insecure.begin(), insecure.end(), "-X"), 0);
}

// The last marker counts, since a body may contain the same text: in the second case the first
// marker stays in the body and 404 is read from the later one, with its spaces ignored.
TEST(CurlOutputTest, StatusMarker) {
  struct {
    const char* name;
    std::string output;
    bool ok;
    int status;
    std::string body;
  } cases[] = {
      {"ok", "{\"a\":1}\nCURL_STATUS_CODE:200\nCURL_RESPONSE_TIME:0.01", true, 200, "{\"a\":1}"},
      {"body holding the marker text", "x\nCURL_STATUS_CODE:1\ny\nCURL_STATUS_CODE: 404 \nCURL_RESPONSE_TIME:1", true,
       404, "x\nCURL_STATUS_CODE:1\ny"},
      {"no marker", "{\"a\":1}", false, 0, ""},
      {"not a number", "b\nCURL_STATUS_CODE:abc\n", false, 0, ""},
      {"empty", "b\nCURL_STATUS_CODE:\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseCurlOutput(c.output);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    // For refused output there is no result to look into, so status and body are compared only
    // after a successful parse.
    if (!c.ok) continue;
    EXPECT_EQ(got->StatusCode, c.status) << c.name;
    EXPECT_EQ(got->Body, c.body) << c.name;
  }
}

TEST(CurlRouteTest, FailedRunReportsCurlsError) {
  CurlRequest req;
  req.URL = "http://127.0.0.1:1/none";  // nothing listens on port 1
  auto got = ExecuteRequestViaCurl(lang::Background(), req, {});
  ASSERT_FALSE(got.has_value());
  // Checks just the prefix, as the rest of the message depends on how the run failed.
  EXPECT_NE(got.error().Error().find("curl request failed: "), std::string::npos) << got.error().Error();
}

// In the four-byte case with n = 3, bytes 3, 2 and 1 are continuation bytes, so the cut backs off
// to 0 and only the dots remain. In the last case byte 2 is "z", so the cut stays at 2 and the
// letter survives.
TEST(GitlabReviewTest, CutToBudgetKeepsCodePoints) {
  struct {
    const char* name;
    std::string text;
    int64_t n;
    std::string want;
  } cases[] = {
      {"short", "abc", 5, "abc"},
      {"exact", "abc", 3, "abc"},
      {"cut", "abcdef", 3, "abc..."},
      {"inside a two-byte letter", "a\xc3\xa9z", 2, "a..."},
      {"inside a four-byte letter", "\xf0\x9f\x98\x80x", 3, "..."},
      {"after a whole letter", "\xc3\xa9z", 2, "\xc3\xa9..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CutToBudget(c.text, c.n), c.want) << c.name;
}

TEST(GitlabReviewTest, JoinAPIURL) {
  EXPECT_EQ(JoinAPIURL("http://g.test//", "//api/v4/version", {}), "http://g.test/api/v4/version");
  // The pairs are given with "ref" first but come out sorted by key, and a space becomes %20
  // rather than a plus sign.
  EXPECT_EQ(JoinAPIURL("http://g.test", "api/v4/x", {{"ref", "a b&c"}, {"page", "2"}}),
            "http://g.test/api/v4/x?page=2&ref=a%20b%26c");
}

TEST(GitlabReviewTest, TitleByAction) {
  struct {
    std::string action;
    std::string want;
  } cases[] = {
      {"open", "[alice] Created MR: Fix"},
      {"close", "[alice] Closed MR: Fix"},
      {"reopen", "[alice] Reopened MR: Fix"},
      {"update", "[alice] Updated MR: Fix"},
      {"merge", "[alice] Perform [merge] on MR: Fix"},
  };
  for (const auto& c : cases) {
    MergeRequestEvent e;
    e.User.Name = "alice";
    e.ObjectAttributes.Title = "Fix";
    e.ObjectAttributes.Action = c.action;
    EXPECT_EQ(TitleFor(e), c.want) << c.action;
  }
}

TEST(GitlabReviewTest, AllowedProjects) {
  EventProject p{42, "team/app"};
  EXPECT_TRUE(ProjectAllowed({"42"}, p));
  EXPECT_TRUE(ProjectAllowed({"x", "team/app"}, p));
  EXPECT_FALSE(ProjectAllowed({}, p));
  // Partial matches must fail: "4" is the start of the id 42 and "team" the start of the path.
  EXPECT_FALSE(ProjectAllowed({"4", "team"}, p));
  // Both the entry and the project's path are empty here, and the two must not count as equal.
  EXPECT_FALSE(ProjectAllowed({""}, EventProject{42, ""}));
}

// The error must name max_batch_size, which shows that the check ran before the version request;
// otherwise the dead endpoint would have produced a different error.
TEST(GitlabReviewTest, ConstructionRefusesBatchSizeBelowOne) {
  auto cfg = config::NewConfigWithYAML("max_batch_size: 0\nendpoint: http://127.0.0.1:1\n", "test.yml");
  ASSERT_TRUE(cfg.has_value());
  auto p = Processor::New(*cfg);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Error().find("max_batch_size"), std::string::npos);
}

}  // namespace
}  // namespace plugins::processors::gitlab_review

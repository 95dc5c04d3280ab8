/*
 * Checks how the scraper picks an address out of raw input, what it starts with by default, how it
 * words refusals, and that an ended context stops a crawl. The first two tests need no server:
 * they compare fixed inputs with exact strings. The last one crawls a local Python site, in both
 * the threaded and the sequential mode.
 */
#include "quillmesh/tools/scraper/scraper.h"

#include <gtest/gtest.h>

#include "framework/core/util/testing/child_process.h"

namespace quillmesh::tools::scraper {
namespace {

namespace testing = framework::core::util::testing;

TEST(ExtractURLTest, Forms) {
  // Each row pairs an input with the exact address expected. The row with an empty "url" and a
  // filled "Url" shows that an empty text does not end the search through the keys.
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"  https://example.com/a \n", "https://example.com/a"},
      {R"({"url": "  https://example.com/a  "})", "https://example.com/a"},
      {R"({"URL": "https://example.com/b"})", "https://example.com/b"},
      {R"({"url": "", "Url": "https://example.com/c"})", "https://example.com/c"},
      // Not all texts: found by the prefix, cut at the closing quote.
      {R"({"url": "https://example.com/d", "n": 1})", "https://example.com/d"},
      // The quote is tried before the comma, so a comma in the query stays.
      {R"({"link": "https://example.com/e?a=1,b=2"})", "https://example.com/e?a=1,b=2"},
      {R"({"link": "http://example.com/f"})", "http://example.com/f"},
      {"{https://example.com/g}", "https://example.com/g"},
      {"{https://example.com/h", "https://example.com/h"},
      {"{no address}", "{no address}"},
      // Plain text is not searched.
      {"read https://example.com/i please", "read https://example.com/i please"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractURL(c.input), c.want) << c.input;
}

TEST(ScraperTest, DefaultsAndFailures) {
  Scraper s = New();
  EXPECT_EQ(s.MaxDepth, 1);
  EXPECT_EQ(s.Parallels, 2);
  EXPECT_EQ(s.Delay, 3);
  EXPECT_TRUE(s.Async);
  EXPECT_EQ(s.MaxPages, 0);
  EXPECT_EQ(s.Name(), "Web Scraper");
  const std::string prefix = "scraper could not read URL, or scraping is not allowed for provided URL: ";
  EXPECT_EQ(s.Call(lang::Background(), "page.html").error().Error(), prefix + "parse \"page.html\": invalid URI for request");
  // No networks are admitted here, so a private and a loopback address are both refused.
  EXPECT_EQ(s.Call(lang::Background(), "http://10.0.0.1/").error().Error(), prefix + "address not allowed");
  EXPECT_EQ(s.Call(lang::Background(), "http://[::1]:1/").error().Error(), prefix + "address not allowed");
}

TEST(ScraperTest, EndedContextIsTheError) {
  testing::ChildProcess site({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/website/site.py", "--port", "0"});
  ASSERT_GT(site.port(), 0);
  // The site listens on loopback, which must be admitted or the crawl would end with "address not
  // allowed" instead of the deadline.
  auto net = internal::crawler::ParseCIDR("127.0.0.0/8");
  for (bool async : {true, false}) {
    auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Milliseconds(500));
    // The default delay of 3 s keeps the crawl going past the deadline.
    Scraper s = New({WithAsync(async), WithAllowedNetworks({*net})});
    auto out = s.Call(ctx, "http://127.0.0.1:" + std::to_string(site.port()) + "/");
    ASSERT_FALSE(out) << async;
    // The context's own error comes back, without the prefix that other failures carry.
    EXPECT_EQ(out.error(), ctx.Err()) << async << ": " << out.error().Error();
    cancel();
  }
}

}  // namespace
}  // namespace quillmesh::tools::scraper

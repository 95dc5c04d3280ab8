/*
 * Covers the two pure helpers behind the crawl, link resolving and entry conversion, without any
 * network access.
 */
#include "plugins/connectors/hugo_site/hugo_site.h"

#include <gtest/gtest.h>

namespace plugins::connectors::hugo_site {
namespace {

TEST(HugoSiteTest, FullURLHangsFromTheSiteRoot) {
  // In the third case ".." cannot climb above the root, so "../b/./c" becomes "/b/c"; the port
  // stays because it belongs to the host, while "/sub/dir" and "?x=1" are gone.
  struct Case {
    const char* seed;
    const char* page;
    const char* want;
  } cases[] = {
      {"http://site.example/sub/index.json", "docs/a", "http://site.example/docs/a"},
      {"http://site.example/sub/index.json", "/docs/a", "http://site.example/docs/a"},
      {"http://site.example:8080/sub/dir/index.json?x=1", "../b/./c", "http://site.example:8080/b/c"},
      {"http://site.example/sub/index.json", "  https://other.example/p?q=1  ", "https://other.example/p?q=1"},
      {"http://site.example/sub/index.json", "   ", ""},
      {"http://site.example/sub/index.json", "", ""},
      {"https://u:p@site.example/sub/index.json?k=1#f", "a b/../c?x#y", "https://site.example/c?x#y"},
      {"http://site.example/sub/index.json", "//cdn.example/p", "http://cdn.example/p"},
      {"http://site.example/sub/index.json", "?page=2", "http://site.example/?page=2"},
  };
  for (const Case& c : cases) {
    lang::Result<std::string> got = getFullURL(c.seed, c.page);
    ASSERT_TRUE(got.has_value()) << c.page << ": " << got.error().Error();
    EXPECT_EQ(*got, c.want) << c.page;
  }
  lang::Result<std::string> bad = getFullURL("not a url", "docs/a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Error().rfind("invalid seed URL: ", 0), 0u) << bad.error().Error();
  // The seed is valid this time, so the error must come from the page URL: "%zz" is not a hex
  // escape.
  bad = getFullURL("http://site.example/", "http://h/%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Error(), R"(invalid document URL "http://h/%zz": parse "http://h/%zz": invalid URL escape "%zz")");
}

TEST(HugoSiteTest, EntryTimesAreReadIndependently) {
  core::Connector connector;
  connector.ID = "c";
  core::DataSource ds;
  ds.ID = "d";
  HugoDocument entry;
  // One unreadable and one readable time in the same entry show that the first does not discard
  // the second.
  entry.Created = "yesterday";
  entry.Updated = "2024-05-01T10:00:00+02:00";
  core::Document doc = MakeDocument(entry, "", connector, ds);
  EXPECT_FALSE(doc.Created.has_value());
  ASSERT_TRUE(doc.Updated.has_value());
  // 10:00 at +02:00 and 08:00 UTC are the same instant, so the offset must have been applied.
  EXPECT_EQ(*ParseTimestamp("2024-05-01T08:00:00Z"), *doc.Updated);
  EXPECT_FALSE(ParseTimestamp("2024-05-01 08:00:00").has_value());
  EXPECT_EQ(doc.Type, "web_page");
  EXPECT_EQ(doc.Icon, "web");
}

}  // namespace
}  // namespace plugins::connectors::hugo_site

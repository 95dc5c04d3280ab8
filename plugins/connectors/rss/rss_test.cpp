/*
 * Exercises the feed parser and the document mapping on literal text, without a download. The date
 * table covers accepted and refused forms, a second test follows RSS and Atom items through to
 * their documents, and the last one covers input that must be refused and an external entity that
 * must not be read.
 */
#include "plugins/connectors/rss/rss.h"

#include <gtest/gtest.h>

namespace plugins::connectors::rss {
namespace {

// Dereferences the parse result without a check, so it is meant only for valid RFC 3339 literals.
lang::Time At(const char* rfc3339) { return *lang::ParseTime(lang::kRFC3339, rfc3339); }

TEST(RSSTest, FeedDates) {
  struct Case {
    const char* text;
    const char* want;  // null: no time
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02T15:04:05Z"},
      {"Mon, 02 Jan 2006 15:04:05 +0200", "2006-01-02T13:04:05Z"},
      {"Tue, 3 Jan 2006 15:04:05 -0530", "2006-01-03T20:34:05Z"},
      {"02 Jan 06 15:04 EST", "2006-01-02T20:04:00Z"},
      {"  Mon, 02 Jan 2006 15:04:05 pdt ", "2006-01-02T22:04:05Z"},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T10:00:00.250Z", "2024-05-01T10:00:00.25Z"},
      {"Mon, 31 Feb 2006 15:04:05 GMT", nullptr},
      {"Mon, 02 Foo 2006 15:04:05 GMT", nullptr},
      {"Mon, 02 Jan 2006 25:04:05 GMT", nullptr},
      {"Mon, 02 Jan 2006 15:04:05 XYZ", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  // Comparison is between points in time, not text, so a zone offset has to be applied: 15:04:05
  // -0530 must equal 20:34:05Z on the same day.
  for (const Case& c : cases) {
    std::optional<lang::Time> got = ParseFeedTime(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      // ASSERT stops here on a missing time, because the next line dereferences it.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, At(c.want)) << c.text;
    }
  }
}

TEST(RSSTest, ParsesRSSAndAtomItems) {
  const char* rssText = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/" xmlns:dc="http://purl.org/dc/elements/1.1/">
<channel><title>c</title>
<item><title>One</title><description>d1</description><content:encoded><![CDATA[<p>full</p>]]></content:encoded>
<link>https://b.example/1</link><guid>g1</guid><pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate>
<dc:creator>ann</dc:creator><category>a</category><category>b</category></item>
<item><title>Two</title><link>https://b.example/2</link></item>
</channel></rss>)";
  lang::Result<Feed> rss = ParseFeed(rssText);
  ASSERT_TRUE(rss.has_value()) << rss.error().Error();
  ASSERT_EQ(rss->Items.size(), 2u);
  const FeedItem& one = rss->Items[0];
  // The markup arrives as plain text because CDATA sections are merged into text nodes.
  EXPECT_EQ(one.Content, "<p>full</p>");
  EXPECT_EQ(one.Categories, (std::vector<std::string>{"a", "b"}));
  // The name comes from dc:creator, which is matched by its local name.
  EXPECT_EQ(one.Authors, (std::vector<std::string>{"ann"}));
  EXPECT_EQ(one.Published, At("2006-01-02T15:04:05Z"));
  EXPECT_FALSE(one.Updated.has_value());

  core::Connector connector;
  connector.ID = "c";
  core::DataSource ds;
  ds.ID = "d";
  core::Document doc = MakeDocument(one, connector, ds);
  // This item has no update time, so the document takes over the publication time.
  EXPECT_EQ(doc.Updated, doc.Created);
  EXPECT_EQ(doc.Owner->UserName, "ann");
  EXPECT_FALSE(MakeDocument(rss->Items[1], connector, ds).Owner.has_value());
  EXPECT_NE(MakeDocument(rss->Items[1], connector, ds).ID, doc.ID);

  // The edit link is placed first on purpose: a reader that simply took the first link would fail
  // the URL check below.
  const char* atomText = R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>t</title>
<entry><id>urn:a</id><title>A</title><summary>s</summary><content>c</content>
<link rel="edit" href="https://a.example/edit"/><link href="https://a.example/a"/>
<published>2024-01-01T00:00:00Z</published><updated>2024-02-01T00:00:00Z</updated>
<author><name>bo</name></author><category term="x"/></entry></feed>)";
  lang::Result<Feed> atom = ParseFeed(atomText);
  ASSERT_TRUE(atom.has_value()) << atom.error().Error();
  ASSERT_EQ(atom->Items.size(), 1u);
  core::Document entry = MakeDocument(atom->Items[0], connector, ds);
  EXPECT_EQ(entry.URL, "https://a.example/a");
  EXPECT_EQ(entry.Updated, At("2024-02-01T00:00:00Z"));
  EXPECT_EQ(entry.Created, At("2024-01-01T00:00:00Z"));
  EXPECT_EQ(entry.Tags, (std::vector<std::string>{"x"}));
}

TEST(RSSTest, RefusesWhatIsNoFeedAndExpandsNoEntities) {
  // This is well-formed XML, so it is the unknown root element that gets it refused. The next
  // input already fails in the XML parser.
  EXPECT_FALSE(ParseFeed("<html><body>oops</body></html>").has_value());
  EXPECT_FALSE(ParseFeed("not xml at all").has_value());
  const char* external = R"(<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<rss><channel><item><title>&x;</title><guid>g</guid></item></channel></rss>)";
  lang::Result<Feed> feed = ParseFeed(external);
  // Both outcomes are accepted, a refused document or a parsed one. If it parses, the title must
  // not contain text from the referenced file.
  if (feed.has_value()) {
    ASSERT_EQ(feed->Items.size(), 1u);
    EXPECT_EQ(feed->Items[0].Title.find("root:"), std::string::npos);
  }
}

}  // namespace
}  // namespace plugins::connectors::rss

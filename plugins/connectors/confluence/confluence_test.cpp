/*
 * Checks two conversions of the Confluence connector: page HTML into a single line of plain text,
 * and a content record into a document, here only for a type that must be refused.
 */
#include "plugins/connectors/confluence/confluence.h"

#include <gtest/gtest.h>

namespace plugins::connectors::confluence {
namespace {

// One row carries the warning and the note class together, with a line break inside the class
// attribute, and the label must be the note's. Another has only a kind class without the base
// macro class, so its text stays unlabelled.
TEST(ConfluenceTest, HtmlToTextFollowsTheMacroAndBlockRules) {
  struct Case {
    const char* name;
    const char* html;
    const char* want;
  } cases[] = {
      {"blocks are separated", "<p>one</p><p>two</p><ul><li>a</li><li>b</li></ul>", "one two a b"},
      {"inline elements join", "<p>wo<b>rd</b></p>", "word"},
      {"note wins over warning", R"(<div class="confluence-information-macro confluence-information-macro-warning
          confluence-information-macro-note">careful</div>)",
       "Note: careful"},
      {"macro without a kind has no label", R"(<div class="confluence-information-macro">plain</div>)", "plain"},
      {"a macro class alone is not a macro", R"(<div class="confluence-information-macro-tip">x</div>)", "x"},
      {"code panel on one line", "<div class=\"code panel\"><div><pre>a\n  b\n</pre></div></div>after", "a b after"},
      {"script, style and drawio data are skipped",
       R"(<script>s()</script><style>p{}</style><div id="drawio-macro-data-7">d</div><span>kept</span>)", "kept"},
      {"empty input", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlToText(c.html), c.want) << c.name;
}

TEST(ConfluenceTest, UnsupportedContentTypeIsRejected) {
  core::DataSource ds;
  ds.ID = "ds";
  Content c;
  c.ID = "1";
  c.Type = "comment";
  lang::Result<core::Document> doc = transformToDocument(c, "http://wiki", ds);
  // Stops the test here if a document came back, because there would be no error to read below.
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Error(), "unsupported content type: comment");
}

}  // namespace
}  // namespace plugins::connectors::confluence

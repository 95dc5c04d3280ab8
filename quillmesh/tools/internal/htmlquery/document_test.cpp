/*
 * Checks parsing, selection, text and serialisation of HTML documents against one small page,
 * kPage, and against generated markup with very many tags. Selection results are turned into a
 * short string by Tags, so a case reads as a selector and the expected list. Several expectations
 * rest on details of the page, such as its doubled blanks, its duplicate attribute and the order
 * of its elements, so a change to kPage can touch more than one test.
 */
#include "quillmesh/tools/internal/htmlquery/document.h"

#include <gtest/gtest.h>

namespace quillmesh::tools::internal::htmlquery {
namespace {

constexpr std::string_view kPage = R"(<!DOCTYPE html><html><head><title>T &amp; U</title>
<meta name="description" content="about"></head>
<body><div id="main" class="a  b"><p class="x">one <b>two</b></p><ul><li><a href="/1">1</a></li></ul></div>
<div class="b"><p>three</p><a name="anchor">no href</a><a href='/2' href='/dup'>2</a></div>
<script>if (a < b) {}</script><img src="i.png" alt='say "hi"'></body></html>)";

// An element with no href adds its bare tag: the page's three links read "a/1,a,a/2".
std::string Tags(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& n : nodes) out += (out.empty() ? "" : ",") + n.Tag() + n.Attr("href").value_or("");
  return out;
}

TEST(SelectTest, SelectorForms) {
  Document doc = Parse(kPage);
  struct {
    const char* selector;
    const char* want;
  } cases[] = {
      {"a", "a/1,a,a/2"},
      {"a[href]", "a/1,a/2"},
      {"a[href=\"/2\"]", "a/2"},
      {"a[href='/1']", "a/1"},
      {"#main p", "p"},
      {"div.b > a", "a,a/2"},
      {"div > a", "a,a/2"},
      {".a.b li > a", "a/1"},
      {"div.b p, title", "title,p,p"},
      {"meta[name=description]", "meta"},
      {"h1, h2", ""},
      {"*[alt]", "img"},
      {"DIV#main", "div"},
  };
  for (const auto& c : cases) {
    auto sel = Compile(c.selector);
    ASSERT_TRUE(sel) << c.selector << ": " << sel.error().Error();
    // A comma list still gives document order, so "div.b p, title" yields title first.
    EXPECT_EQ(Tags(doc.Root().Select(*sel)), c.want) << c.selector;
  }
  for (const char* bad : {"", "a,", "[href", "a >", ".", "a:hover", "a[=x]"}) {
    auto sel = Compile(bad);
    ASSERT_FALSE(sel) << "[" << bad << "]";
    EXPECT_EQ(sel.error().Error().rfind("invalid selector \"" + std::string(bad) + "\": ", 0), 0u) << sel.error().Error();
  }
}

TEST(SelectTest, SelectLooksBelowTheNodeOnly) {
  Document doc = Parse(kPage);
  Node main = doc.Root().SelectFirst(MustCompile("#main"));
  ASSERT_TRUE(main.valid());
  EXPECT_EQ(Tags(main.Select(MustCompile("div a"))), "a/1");  // the ancestor "div" is main itself
  EXPECT_EQ(Tags(main.Select(MustCompile("div"))), "");
}

TEST(TextTest, TextAndSerialisation) {
  Document doc = Parse(kPage);
  EXPECT_EQ(doc.Root().SelectFirst(MustCompile("title")).Text(), "T & U");
  EXPECT_EQ(doc.Root().SelectFirst(MustCompile("p.x")).Text(), "one two");
  // The main div has class b as well, so index 1 is the second div. The duplicate href is gone, as
  // the parser keeps the first.
  EXPECT_EQ(doc.Root().Select(MustCompile("div.b"))[1].InnerHTML(),
            R"(<p>three</p><a name="anchor">no href</a><a href="/2">2</a>)");
  EXPECT_EQ(doc.Root().SelectFirst(MustCompile("script")).OuterHTML(), "<script>if (a < b) {}</script>");
  EXPECT_EQ(doc.Root().SelectFirst(MustCompile("img")).OuterHTML(), R"(<img src="i.png" alt="say &quot;hi&quot;">)");
  EXPECT_EQ(Parse("<p>a &lt; b&nbsp;&amp;</p>").Root().SelectFirst(MustCompile("p")).InnerHTML(), "a &lt; b&nbsp;&amp;");
}

TEST(ParseTest, HostileNestingIsCutWhereItGoesTooDeep) {
  struct {
    const char* name;
    std::string open;
    size_t count;
    size_t want_elements;
  } cases[] = {
      {"divs", "<div>", 200000, 512},
      {"formatting", "<b><i>", 200000, 512},
  };
  for (const auto& c : cases) {
    std::string html;
    for (size_t i = 0; i < c.count; ++i) html += c.open;
    html += "deep";
    Document doc = Parse(html);
    // The second case holds 400000 start tags, of which 256 b and 256 i elements remain.
    EXPECT_EQ(doc.Root().Select(MustCompile("div, b, i")).size(), c.want_elements) << c.name;
    // The word "deep" follows the last tag, so an empty text shows that the cut fell before it.
    EXPECT_EQ(doc.Root().Text(), "") << c.name;
  }
  // Tags that close themselves, and raw text that looks like tags, do not count.
  std::string list = "<ul>";
  for (int i = 0; i < 2000; ++i) list += "<li><p>x";
  list += "<script>" + std::string(1000, '<') + "</script><style><div><div></style>end";
  Document doc = Parse(list);
  EXPECT_EQ(doc.Root().Select(MustCompile("li")).size(), 2000u);
  // The word at the very end survives only if nothing before it was counted as too deep.
  EXPECT_TRUE(doc.Root().Text().ends_with("end"));
}

}  // namespace
}  // namespace quillmesh::tools::internal::htmlquery

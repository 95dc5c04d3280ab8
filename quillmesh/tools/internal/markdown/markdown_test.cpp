/*
 * Checks Convert mainly by the structure it yields: the Markdown is read back with cmark-gfm and
 * the tree is flattened to text, so a case fixes what a reader would see and not one spelling of
 * the Markdown. MD converts with a fixed scheme and host and turns a failure into text, and
 * Structure then parses and prints the tree. A second group compares the exact output where
 * spacing, list markers or error text matter, and calls Convert directly when it needs another
 * domain.
 */
#include "quillmesh/tools/internal/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

namespace quillmesh::tools::internal::markdown {
namespace {

// The tree cmark-gfm (with the table extension) reads from `md`, as
// "(type detail children...)" with text literals, heading levels, list
// types and link or image addresses.
std::string Structure(const std::string& md) {
  // Registration has to come before the lookups by name below, which find an extension only once
  // it is registered. Repeating it for later cases does no harm.
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::string out;
  // A lambda cannot name itself, so it is passed in as self to recurse. The document root adds no
  // brackets of its own, which is why a page with nothing visible is expected to give an empty
  // string.
  auto walk = [&](cmark_node* n, auto&& self) -> void {
    std::string type = cmark_node_get_type_string(n);
    if (type != "document") out += "(" + type;
    if (type == "heading") out += " " + std::to_string(cmark_node_get_heading_level(n));
    if (type == "list") out += cmark_node_get_list_type(n) == CMARK_ORDERED_LIST ? " ordered" : " bullet";
    if (type == "link" || type == "image") out += std::string(" ") + cmark_node_get_url(n);
    if (type == "text" || type == "code" || type == "code_block") out += " \"" + std::string(cmark_node_get_literal(n)) + "\"";
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) self(c, self);
    if (type != "document") out += ")";
  };
  walk(doc, walk);
  // The finished tree belongs to the caller and is freed apart from the parser. The text was
  // copied into out during the walk, so nothing returned points into the tree.
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// A failed conversion comes back as "ERR ..." so that it shows up as a plain mismatch in the
// comparison, without reading a value that the result does not hold.
std::string MD(std::string_view html) {
  auto r = Convert(html, "https://example.com");
  return r ? *r : "ERR " + r.error().Error();
}

TEST(ConvertTest, StructureSurvives) {
  struct {
    const char* html;
    const char* want;  // the cmark-gfm tree of the output
  } cases[] = {
      {"<h1>Title</h1><p>One <b>bold</b> and <em>soft</em> word.</p>",
       R"((heading 1(text "Title"))(paragraph(text "One ")(strong(text "bold"))(text " and ")(emph(text "soft"))(text " word.")))"},
      {"<p>See <a href='/docs/a b'>the docs</a> and <a href='https://other.org/x#y'>this</a></p>",
       R"((paragraph(text "See ")(link https://example.com/docs/a%20b(text "the docs"))(text " and ")(link https://other.org/x#y(text "this"))))"},
      {"<img src='img/p.png' alt='a pic'>",
       R"((paragraph(image https://example.com/img/p.png(text "a pic"))))"},
      {"<ul><li>one</li><li>two<ul><li>deep</li></ul></li></ul><ol start='3'><li>three</li></ol>",
       R"((list bullet(item(paragraph(text "one")))(item(paragraph(text "two"))(list bullet(item(paragraph(text "deep"))))))(list ordered(item(paragraph(text "three")))))"},
      {"<blockquote><p>quoted</p><p>twice</p></blockquote>",
       R"((block_quote(paragraph(text "quoted"))(paragraph(text "twice"))))"},
      {"<p>inline <code>a`b</code></p><pre><code class='language-go'>x := 1\n\ny()\n</code></pre>",
       "(paragraph(text \"inline \")(code \"a`b\"))(code_block \"x := 1\n\ny()\n\")"},
      {"<p>line<br>next</p><hr><p>after</p>",
       R"((paragraph(text "line")(linebreak)(text "next"))(thematic_break)(paragraph(text "after")))"},
      {"<p>*not* [a](b) # _x_ 1. &amp;copy; a|b</p>",
       R"((paragraph(text "*not* [a](b) # _x_ 1. &copy; a|b")))"},
      {"<p># not a heading</p><p>- not a list</p><p>2. nor this</p>",
       R"((paragraph(text "# not a heading"))(paragraph(text "- not a list"))(paragraph(text "2. nor this")))"},
      {"<div><script>var x;</script><style>p{}</style><template><p>t</p></template></div>", ""},
      {"<table><thead><tr><th>Name</th><th>Price</th></tr></thead><tbody><tr><td>Tea | hot</td><td><a href='/t'>3</a></td></tr>"
       "<tr><td>Cake</td></tr></tbody></table>",
       R"((table(table_header(table_cell(text "Name"))(table_cell(text "Price")))(table_row(table_cell(text "Tea | hot"))(table_cell(link https://example.com/t(text "3"))))(table_row(table_cell(text "Cake"))(table_cell))))"},
  };
  for (const auto& c : cases) {
    std::string md = MD(c.html);
    // EXPECT lets the later cases run after a mismatch. The HTML and the Markdown are printed too,
    // because the tree alone does not tell whether the converter or the expected text is off.
    EXPECT_EQ(Structure(md), c.want) << c.html << "\n--- markdown:\n" << md;
  }
}

TEST(ConvertTest, TextForm) {
  EXPECT_EQ(MD("<h2>A  \n b</h2><p>x</p>"), "## A b\n\nx");
  // The second paragraph of an item needs a blank line before it and an indent of two, the width
  // of "- ", or CommonMark would read it as a paragraph outside the list.
  EXPECT_EQ(MD("<ul><li>a</li><li><p>b</p><p>c</p></li></ul>"), "- a\n- b\n\n  c");
  EXPECT_EQ(*Convert("<a href='/x'>rel</a>", ""), "[rel](/x)");
  EXPECT_EQ(Convert("<p>x</p>", "not a domain").error().Error(), "invalid domain \"not a domain\"");
  // Nesting deeper than the converter walks is kept as text.
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "<div>";
  EXPECT_EQ(MD(deep + "end"), "end");
}

}  // namespace
}  // namespace quillmesh::tools::internal::markdown

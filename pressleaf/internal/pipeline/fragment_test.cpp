/*
 * Checks the HTML that MarkdownToFragment makes from short Markdown texts. The table test looks
 * for a typical piece of the output, and a separate test covers a heading made of nothing but an
 * id attribute.
 */
#include "pressleaf/internal/pipeline/fragment.h"

#include <gtest/gtest.h>

namespace pressleaf::pipeline {
namespace {

TEST(MarkdownToFragment, Extensions) {
  struct {
    const char* name;
    std::string markdown;
    std::string want;  // a piece of the output
  } cases[] = {
      {"heading id in braces", "## Intro {#intro-1}\n", "<h2 id=\"intro-1\">Intro</h2>"},
      {"automatic heading id", "## Two Words\n", "<h2 id=\"two-words\">Two Words</h2>"},
      {"repeated automatic ids", "# A\n\n# A\n", "<h1 id=\"a-1\">A</h1>"},
      {"absolute link", "[x](https://x.org/a?b=1&c=2 \"T\")",
       "<a href=\"https://x.org/a?b=1&amp;c=2\" title=\"T\" target=\"_blank\">x</a>"},
      {"relative link", "[x](/attachment/1)", "<a href=\"/attachment/1\">x</a>"},
      {"autolink", "see https://example.com now", "<a href=\"https://example.com\" target=\"_blank\">"},
      {"unsafe scheme is blanked", "[x](javascript:alert(1))", "<a href=\"\">x</a>"},
      {"smart quotes and dashes", "\"quoted\" -- and --- it's", "“quoted” – and — it’s"},
      {"definition list", "Term\n: first\n: second\n",
       "<dl>\n<dt>Term</dt>\n<dd>first</dd>\n<dd>second</dd>\n</dl>"},
      {"not a definition list", "Line\nnext: x\n", "<p>Line\nnext: x</p>"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n", "<td>1</td>"},
      {"strikethrough", "~~gone~~", "<del>gone</del>"},
      {"raw html is dropped", "<script>x()</script>\n", "<!-- raw HTML omitted -->"},
      {"backslash line break", "a\\\nb", "a<br />\nb"},
  };
  for (const auto& c : cases) {
    auto got = MarkdownToFragment(c.markdown);
    // The assertion stops the whole test, because got must hold a value before it is read below; a
    // wrong piece only fails its own case and the loop goes on.
    ASSERT_TRUE(got) << c.name;
    EXPECT_NE(got->find(c.want), std::string::npos) << c.name << ":\n" << *got;
    // A fragment must have no page frame, whichever case is run.
    EXPECT_EQ(got->find("<html"), std::string::npos) << c.name;
  }
}

TEST(MarkdownToFragment, AttributeOnlyHeadingKeepsItsText) {
  auto got = MarkdownToFragment("## {#only}\n");
  ASSERT_TRUE(got);
  // Taking the attribute away would leave an empty heading, so the braces stay as text. The id
  // that the heading receives is not checked.
  EXPECT_NE(got->find("{#only}</h2>"), std::string::npos) << *got;
}

}  // namespace
}  // namespace pressleaf::pipeline

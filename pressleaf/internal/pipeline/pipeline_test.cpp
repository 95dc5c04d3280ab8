/*
 * Checks the stages that turn Markdown into a finished page: preprocessing, conversion under
 * different options, rewriting of relative paths, and the injection of CSS, table of contents,
 * cover and signature. The Markdown cases go through Body, which chains preprocessing, conversion
 * and the replacement of highlight placeholders, then cuts out the page body. Many tests are
 * tables of an input and a piece of the expected output, so an unrelated change elsewhere in the
 * output does not break them, and the case name and whole body are printed on failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pressleaf/internal/pipeline/fragment.h"
#include "pressleaf/internal/pipeline/stages.h"

namespace pressleaf::pipeline {
namespace {

// Preprocessing puts these two in place of a "==" pair, and ConvertMarkPlaceholders makes them
// <mark> tags after conversion. Tags written straight into the Markdown would be dropped as raw
// HTML.
const std::string kMarkOpen = "\xEE\x80\x80";
const std::string kMarkClose = "\xEE\x80\x81";

// Runs the stages in the order they depend on: the placeholders must exist before conversion and
// be replaced after it. Without a second argument the converter gets the default options.
std::string Body(const std::string& markdown, const MarkdownOptions& options = {}) {
  CommonMarkPreprocessor pre;
  auto html =
      NewMarkdownConverter(options)->ToHTML(lang::Background(), pre.PreprocessMarkdown(lang::Background(), markdown));
  EXPECT_TRUE(html) << (html ? "" : html.error().Error());
  // EXPECT_TRUE does not stop the function, so a failed result has to be caught here before it is
  // dereferenced. The empty string then fails the caller's search as well.
  if (!html) return "";
  std::string doc = ConvertMarkPlaceholders(*html);
  // 7 is the length of "<body>\n", so the returned text starts at the first byte of the content.
  size_t start = doc.find("<body>\n") + 7;
  return doc.substr(start, doc.find("\n</body>") - start);
}

// Each case aims at one pass and compares the whole text. In "c ====" the four signs are an
// opening and a closing mark with nothing between, so both placeholders come out side by side.
// Front matter is removed only at the very start; the same fence further down is content.
TEST(Preprocess, FourPassesInOrder) {
  CommonMarkPreprocessor pre;
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"line endings", "a\r\nb\rc", "a\nb\nc"},
      {"front matter at the start", "---\ntitle: x\n---\n# T", "# T"},
      {"a fenced block later stays", "text\n\n---\nx: 1\n---\nmore", "text\n\n---\nx: 1\n---\nmore"},
      {"highlight pairs", "a ==b== c ====", "a " + kMarkOpen + "b" + kMarkClose + " c " + kMarkOpen + kMarkClose},
      {"highlight stays on its line", "==a\nb==", "==a\nb=="},
      {"blank runs", "a\n\n\n\n\nb", "a\n\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(pre.PreprocessMarkdown(lang::Background(), c.in), c.want) << c.name;

  // PreprocessMarkdown returns plain text and has no way to report an error, so with an ended
  // context it is expected to hand back its input unchanged, "\r\n" and "==" included.
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  cancel();
  EXPECT_EQ(pre.PreprocessMarkdown(ctx, "a\r\n==b=="), "a\r\n==b==");
}

// All cases use the default options. "$$x$$" is no fence because text follows the first "$$", so
// the inline rule matches each "$$" as an empty formula and leaves x between two empty spans. The
// blank lines inside the code fence shrink because preprocessing works on the raw text before any
// fence is recognised. The same order explains why "==" in code still becomes a mark.
TEST(MarkdownToHTML, MathHighlightsAndSafety) {
  struct Case {
    const char* name;
    const char* markdown;
    // Searched for as a substring, so it must be specific enough not to turn up by accident.
    const char* want;  // a piece of the body
  } cases[] = {
      {"inline formula", "see $x^2$ here", "<span class=\"math-inline\">x^2</span>"},
      {"prices stay text", "costs $5 and $10.", "<p>costs $5 and $10.</p>"},
      {"digit before", "2$x$", "<p>2$x$</p>"},
      {"digit after", "$x$5", "<p>$x$5</p>"},
      {"escaped dollar inside", "$a\\$b$", "<span class=\"math-inline\">a\\$b</span>"},
      {"formula not read as Markdown", "$a*b*c$", "<span class=\"math-inline\">a*b*c</span>"},
      {"one-line $$ is inline", "$$x$$", "<span class=\"math-inline\"></span>x<span class=\"math-inline\"></span>"},
      {"block", "$$\na<b\n$$", "<div class=\"math-block\">a&lt;b\n</div>"},
      {"block interrupts a paragraph", "text\n$$\nx\n$$", "<p>text</p>\n<div class=\"math-block\">x\n</div>"},
      {"unclosed block runs to the end", "$$\nx\n\ny", "<div class=\"math-block\">x\n\ny\n</div>"},
      {"indented $$ is code", "    $$\n", "<pre class=\"chroma\"><code>$$\n</code></pre>"},
      {"mark in code", "```\na == b == c\n```", "a <mark> b </mark> c"},
      {"blank runs in code shrink", "```\na\n\n\n\n\nb\n```", "<code>a\n\nb\n</code>"},
      {"raw HTML is dropped", "<script>alert(1)</script>", "<!-- raw HTML omitted -->"},
      {"heading ids", "# Hello World\n\n## Hello World", "<h1 id=\"hello-world\">Hello World</h1>\n<h2 id=\"hello-world-1\">"},
      {"hard breaks", "a\nb", "<p>a<br />\nb</p>"},
      {"tables", "|a|\n|-|\n|1|", "<td>1</td>"},
      {"footnotes", "x[^1]\n\n[^1]: n", "class=\"footnotes\""},
      {"highlighting", "```go\nfunc f() {}\n```",
       "<code class=\"language-go\"><span class=\"k\">func</span> <span class=\"nf\">f</span>"},
  };
  for (const Case& c : cases) {
    std::string body = Body(c.markdown);
    EXPECT_NE(body.find(c.want), std::string::npos) << c.name << "\n" << body;
  }
}

// A research report as the report writer composes it.
const char kReport[] =
    "# The \"Report\" {#custom}\n\n"
    "## Summary\n\n"
    "Term\n: what it \"means\" -- roughly\n\n"
    "See [the source](https://example.org/a?b=1&c=2) and [an attachment](/attachment/1).\n"
    "Next line, it's ==marked== with $x^2$.\n\n"
    "```go\nfunc f() {}\n```\n";

// Renders one report with two option sets and states for each piece where it must appear. The
// heading shows the difference well: with the report set "{#custom}" becomes the id and leaves the
// text, while the default set keeps it as text and makes the id "the-report-custom" from the whole
// line.
TEST(MarkdownToHTML, ReportExtensionsInTheDocument) {
  const std::string withReport = Body(kReport, WithReportExtensions());
  const std::string plain = Body(kReport);
  struct Case {
    const char* name;
    std::string piece;
    // False demands absence, so an extension that leaks into the default set fails the test as
    // much as one that is missing from the report set.
    bool inReport, inPlain;
  } cases[] = {
      {"definition list", "<dl>\n<dt>Term</dt>\n<dd>what it “means” – roughly</dd>\n</dl>", true, false},
      {"heading id in braces after quotes", "<h1 id=\"custom\">The “Report”</h1>", true, false},
      {"brace mark stays text", "<h1 id=\"the-report-custom\">The &quot;Report&quot; {#custom}</h1>", false, true},
      {"automatic heading id", "<h2 id=\"summary\">Summary</h2>", true, true},
      {"curly apostrophe", "it’s", true, false},
      {"straight quotes", "it's", false, true},
      {"external link in a new tab", "<a href=\"https://example.org/a?b=1&amp;c=2\" target=\"_blank\">the source</a>",
       true, false},
      {"relative link stays", "<a href=\"/attachment/1\">an attachment</a>", true, true},
      {"hard break", "attachment</a>.<br />\nNext line", true, true},
      {"mark", "<mark>marked</mark>", true, true},
      {"inline math", "<span class=\"math-inline\">x^2</span>", true, true},
      {"highlighted code", "<span class=\"k\">func</span>", true, true},
  };
  for (const Case& c : cases) {
    // Compares two booleans, which lets one line check presence and absence alike.
    EXPECT_EQ(withReport.find(c.piece) != std::string::npos, c.inReport) << c.name << "\n" << withReport;
    EXPECT_EQ(plain.find(c.piece) != std::string::npos, c.inPlain) << c.name << "\n" << plain;
  }
}

// Each case starts from the defaults and changes only what its function sets, so the result can be
// put down to that option. For fractions, "11/2", "1/25" and "1/2/3" stay because a digit or slash
// touches the match. For ids, "{#b}" on the first heading is reserved before automatic ids are
// made, so the later "# B" gets "b-1".
TEST(MarkdownToHTML, EachOptionSwitchesItsPart) {
  struct Case {
    const char* name;
    // Takes the options by reference because one case replaces the whole set with
    // WithReportExtensions.
    std::function<void(MarkdownOptions&)> set;
    const char* markdown;
    const char* want;  // a piece of the body
  } cases[] = {
      {"no math", [](MarkdownOptions& o) { o.Math = false; }, "a $x$ b\n\n$$\ny\n$$", "<p>a $x$ b</p>\n<p>$$<br />\ny<br />\n$$</p>"},
      {"no highlighting", [](MarkdownOptions& o) { o.Highlight = false; }, "```go\nfunc f()\n```",
       "<pre><code class=\"language-go\">func f()\n</code></pre>"},
      {"no hard breaks", [](MarkdownOptions& o) { o.HardBreaks = false; }, "a\nb", "<p>a\nb</p>"},
      {"no tables", [](MarkdownOptions& o) { o.Tables = false; }, "|a|\n|-|\n|1|", "<p>|a|<br />"},
      {"no task lists", [](MarkdownOptions& o) { o.TaskLists = false; }, "- [ ] x", "<li>[ ] x</li>"},
      {"task lists", [](MarkdownOptions&) {}, "- [ ] x", "type=\"checkbox\""},
      {"no heading ids", [](MarkdownOptions& o) { o.HeadingIDs = false; }, "# A\n\n## B", "<h1>A</h1>\n<h2>B</h2>"},
      {"only ids in braces",
       [](MarkdownOptions& o) {
         // With automatic ids off and braces on, "## B" must come out without an id: the two
         // options work independently.
         o.HeadingIDs = false;
         o.HeadingAttributes = true;
       },
       "# A {#a1}\n\n## B", "<h1 id=\"a1\">A</h1>\n<h2>B</h2>"},
      {"a hyphen in an id in braces survives smart punctuation",
       [](MarkdownOptions& o) {
         // Both options act on the same heading text: "--" has to become an en dash while the
         // single hyphens in "q-and-a" reach the id unchanged.
         o.HeadingAttributes = true;
         o.SmartPunctuation = true;
       },
       "## Q -- A {#q-and-a}", "<h2 id=\"q-and-a\">Q – A</h2>"},
      {"an id in braces is taken before made ones", [](MarkdownOptions& o) { o.HeadingAttributes = true; },
       "# A {#b}\n\n# B", "<h1 id=\"b\">A</h1>\n<h1 id=\"b-1\">B</h1>"},
      {"unsafe link gets no new tab", [](MarkdownOptions& o) { o.ExternalLinksInNewTab = true; },
       "[x](javascript:alert(1)) [y](//host/p)", "<a href=\"\">x</a> <a href=\"//host/p\" target=\"_blank\">y</a>"},
      {"fractions standing alone", [](MarkdownOptions& o) { o.SmartPunctuation = true; },
       "1/2 cup, 3/4 done, 11/2 and 1/25 and 1/2/3 kept, `1/4` code", "<p>½ cup, ¾ done, 11/2 and 1/25 and 1/2/3 kept, <code>1/4</code> code</p>"},
      {"no fractions without smart punctuation", [](MarkdownOptions&) {}, "1/2", "<p>1/2</p>"},
      {"no emphasis inside words", [](MarkdownOptions& o) { o.NoIntrawordEmphasis = true; },
       "snake*case*name, x**y** and *own* word", "<p>snake*case*name, x**y** and <em>own</em> word</p>"},
      {"emphasis inside words by default", [](MarkdownOptions&) {}, "snake*case*name", "<p>snake<em>case</em>name</p>"},
      {"raw HTML stays dropped with every extension",
       [](MarkdownOptions& o) { o = WithReportExtensions(o); }, "<b>x</b>\n", "<!-- raw HTML omitted -->"},
  };
  for (const Case& c : cases) {
    // Made anew in each round, so no case inherits the settings of the one before.
    MarkdownOptions options;
    c.set(options);
    std::string body = Body(c.markdown, options);
    EXPECT_NE(body.find(c.want), std::string::npos) << c.name << "\n" << body;
  }
}

// The first "==" stands before y, outside the string, and the second between a and b, inside it,
// so the mark and the string's span overlap without either containing the other.
TEST(MarkdownToHTML, MarksInsideATokenNestProperly) {
  // The second marker falls inside a string token: the span is split so the
  // mark element closes where the span does.
  std::string body = Body("```go\nx ==y \"a== b\"\n```");
  // One string yields two spans of class "s", one inside the mark and one after it. The quotes are
  // expected as "&#34;" in highlighted code, unlike the "&quot;" that headings use.
  EXPECT_NE(body.find("<mark>y <span class=\"s\">&#34;a</span></mark><span class=\"s\"> b&#34;</span>"),
            std::string::npos)
      << body;
}

// A caller has to be able to tell a cancelled run from Markdown that could not be converted, so
// the context's error must come through and not the general conversion error.
TEST(MarkdownToHTML, EndedContextIsItsOwnError) {
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  cancel();
  auto html = NewMarkdownConverter()->ToHTML(ctx, "# x");
  // ASSERT rather than EXPECT, because error() is read on the next line and needs a failed result.
  ASSERT_FALSE(html);
  EXPECT_TRUE(lang::Is(html.error(), lang::Canceled()));
}

TEST(RelativePaths, InsideTheSourceFolderOnly) {
  // Already absolute and normalised, so the expected URLs do not depend on the directory the test
  // runs in.
  const std::string base = "/srv/docs";
  auto out = RewriteRelativePaths(
      "<p><img src=\"img/a.png\"><img src=\"../secret.png\"><a href=\"https://x.test/\">w</a><a href=\"#top\">t</a>"
      "<img src=\"data:image/png;base64,AA\"><a href=\"mailto:a@b\">m</a><img src=\"/etc/x.png\"></p>",
      base);
  ASSERT_TRUE(out) << out.error().Error();
  EXPECT_NE(out->find("src=\"file:///srv/docs/img/a.png\""), std::string::npos) << *out;
  EXPECT_NE(out->find("src=\"../secret.png\""), std::string::npos) << *out;
  // The web address, the fragment and the data URL below are left alone because of their prefixes,
  // before any path is joined.
  EXPECT_NE(out->find("href=\"https://x.test/\""), std::string::npos);
  EXPECT_NE(out->find("href=\"#top\""), std::string::npos);
  EXPECT_NE(out->find("src=\"data:image/png;base64,AA\""), std::string::npos);
  EXPECT_NE(out->find("href=\"file:///srv/docs/mailto:a@b\""), std::string::npos) << *out;
  // An absolute path is not taken as relative to the base, so it stays as written and gets no file
  // URL.
  EXPECT_NE(out->find("src=\"/etc/x.png\""), std::string::npos);

  // Exact equality on a full document shows that parsing and rendering keep the doctype and the
  // empty head, and that only the image path changes. The space in the name becomes "%20" in the
  // URL.
  auto doc = RewriteRelativePaths("<!DOCTYPE html><html><head></head><body><img src=\"a b.png\"></body></html>", base);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, "<!DOCTYPE html><html><head></head><body><img src=\"file:///srv/docs/a%20b.png\"></body></html>");
}

// A "</style>" inside the CSS would end the element early, so it is expected as "<\/style>". The
// head is found whatever its letter case, and the style goes in just before its closing tag.
TEST(Injections, CSSGoesIntoTheHeadSanitised) {
  CSSInjection css;
  auto ctx = lang::Background();
  EXPECT_EQ(css.InjectCSS(ctx, "<html><HEAD></HEAD><body></body></html>", "a{}</style><b>"),
            "<html><HEAD><style>a{}<\\/style><b></style></HEAD><body></body></html>");
  // Without a head the style follows the opening body tag, attributes included; with neither tag,
  // as in the next check, it goes in front of the text.
  EXPECT_EQ(css.InjectCSS(ctx, "<body class=x>t", "p{}"), "<body class=x><style>p{}</style>t");
  EXPECT_EQ(css.InjectCSS(ctx, "plain", "p{}"), "<style>p{}</style>plain");
  // Empty CSS must not leave an empty style element behind.
  EXPECT_EQ(css.InjectCSS(ctx, "plain", ""), "plain");
}

TEST(Injections, TableOfContentsNumbersAndIndents) {
  const std::string doc =
      "<body><h2 id=\"a\">A</h2><h3 id=\"b\">B</h3><h3 id=\"c\">C</h3><h2 id=\"d\">D &amp; <em>x</em></h2>"
      "<h4 id=\"e\">E</h4><h2>no id</h2></body>";
  TOCInjection toc;
  // Levels 2 to 4 are listed, with a title and numbering. Numbers follow nesting rather than
  // heading level: the h4 directly under D becomes "2.1", with no gap for the missing h3. The last
  // h2 has no id to link to and is left out.
  auto numbered = toc.InjectTOC(lang::Background(), doc, TOCData{"Contents", 2, 4, true});
  ASSERT_TRUE(numbered);
  EXPECT_NE(numbered->find("<body><nav class=\"toc\"><h2 class=\"toc-title\">Contents</h2><div class=\"toc-list\">"
                           "<div class=\"toc-item\"><a href=\"#a\">1. A</a></div>"
                           "<div class=\"toc-item\" style=\"padding-left:1.5em\"><a href=\"#b\">1.1. B</a></div>"
                           "<div class=\"toc-item\" style=\"padding-left:1.5em\"><a href=\"#c\">1.2. C</a></div>"
                           "<div class=\"toc-item\"><a href=\"#d\">2. D &amp; x</a></div>"
                           "<div class=\"toc-item\" style=\"padding-left:1.5em\"><a href=\"#e\">2.1. E</a></div>"
                           "</div></nav>"),
            std::string::npos)
      << *numbered;
  // Without numbering the indent follows the heading level itself: 1.5em for h2, 3.0em for h3 and
  // 4.5em for h4. The numbered list above indents by depth, so its h2 entries have no padding and
  // its h4 only 1.5em.
  auto plain = toc.InjectTOC(lang::Background(), doc, TOCData{"", 2, 4, false});
  ASSERT_TRUE(plain);
  for (const char* piece : {"padding-left:1.5em\"><a href=\"#a\">A<", "padding-left:3.0em\"><a href=\"#b\">B<",
                            "padding-left:4.5em\"><a href=\"#e\">E<"}) {
    EXPECT_NE(plain->find(piece), std::string::npos) << piece << "\n" << *plain;
  }
  // An empty title leaves out the title element altogether.
  EXPECT_EQ(plain->find("toc-title"), std::string::npos);

  // The first listed heading sets depth 1, whatever its level.
  auto shallow = toc.InjectTOC(lang::Background(), "<body><h3 id=\"x\">X</h3><h2 id=\"y\">Y</h2></body>",
                               TOCData{"", 2, 3, true});
  ASSERT_TRUE(shallow);
  // The h2 cannot rise above depth 1, so it becomes a sibling of the h3 before it, numbered 2 and
  // without padding.
  EXPECT_NE(shallow->find("<a href=\"#x\">1. X</a></div><div class=\"toc-item\"><a href=\"#y\">2. Y</a>"),
            std::string::npos)
      << *shallow;

  // Nothing qualifies: unchanged.
  auto none = toc.InjectTOC(lang::Background(), doc, TOCData{"", 4, 3, true});
  // The lowest level, 4, lies above the highest, 3, so no heading can match, and the document must
  // come back without an empty nav.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, doc);
}

// Covers both template injections, from parsing to the two kinds of failure. Values are escaped
// for the place they stand in: the title as text, the logo as a URL.
TEST(Injections, CoverAndSignatureFromTheirTemplates) {
  auto cover = NewCoverInjection(
      "<section class=\"cover\"><div class=\"cover-page\"><p>{{.Title}}</p><img src=\"{{.Logo}}\"></div></section>\n"
      "<span data-cover-end></span>");
  ASSERT_TRUE(cover);
  CoverData data;
  data.Title = "<Report>";
  // A script URL in an image source is replaced by "#ZgotmplZ", the value Go's html/template puts
  // in for content it refuses.
  data.Logo = "javascript:alert(1)";
  auto withCover = (*cover)->InjectCover(lang::Background(), "<body><h2 id=\"a\">A</h2></body>", data);
  ASSERT_TRUE(withCover);
  EXPECT_NE(withCover->find("<p>&lt;Report&gt;</p><img src=\"#ZgotmplZ\">"), std::string::npos) << *withCover;

  // The table of contents follows the cover's end marker.
  TOCInjection toc;
  // Takes the output of the cover step as its input, since the contents list can follow the end
  // marker only if the cover is already in place.
  auto withTOC = toc.InjectTOC(lang::Background(), *withCover, TOCData{"", 2, 3, true});
  ASSERT_TRUE(withTOC);
  EXPECT_NE(withTOC->find("<span data-cover-end></span><nav class=\"toc\">"), std::string::npos) << *withTOC;

  auto signature = NewSignatureInjection("<div class=\"sig\">{{.Name}}</div>");
  ASSERT_TRUE(signature);
  SignatureData sig;
  sig.Name = "Ann & Bob";
  auto signed_ = (*signature)->InjectSignature(lang::Background(), "<body>x</BODY>", sig);
  ASSERT_TRUE(signed_);
  // The signature goes in before the closing body tag, which is matched in any letter case and
  // keeps its own.
  EXPECT_EQ(*signed_, "<body>x<div class=\"sig\">Ann &amp; Bob</div></BODY>");
  // With no body tag to aim at, the signature goes at the end of the text.
  auto appended = (*signature)->InjectSignature(lang::Background(), "x", sig);
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended, "x<div class=\"sig\">Ann &amp; Bob</div>");

  // "{{if}}" has no condition, so it fails on parsing: the error comes from creating the
  // injection, before any document is involved.
  auto broken = NewCoverInjection("{{if}}");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Error().starts_with("parsing cover template: ")) << broken.error().Error();
  // This one parses, so creation succeeds. It fails only when run, because "Ann & Bob" has 9 bytes
  // and index 50 is out of range.
  auto failing = NewSignatureInjection("{{index .Name 50}}");
  ASSERT_TRUE(failing);
  auto failed = (*failing)->InjectSignature(lang::Background(), "x", sig);
  ASSERT_FALSE(failed);
  // Matched by identity rather than by text, so the wording of the underlying template error may
  // change.
  EXPECT_TRUE(lang::Is(failed.error(), kSignatureRenderingFailed));
}

}  // namespace
}  // namespace pressleaf::pipeline

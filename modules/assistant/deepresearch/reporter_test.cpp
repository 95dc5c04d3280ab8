/*
 * Checks how chapter materials turn into a finished report, from the labels and the materials
 * section of a prompt up to the numbered references, the title and the HTML. The small tests call
 * one function with a table of cases; the larger ones fill a State, let a ScriptedModel answer
 * each request by the text of its prompt, and compare the rendered report. The model also records
 * its prompts, so a test can check that a prompt and the report number a material alike.
 * reportState and reportModel belong together: the script's failing rule names a chapter title
 * that the state defines.
 */
#include <gtest/gtest.h>

#include "modules/assistant/deepresearch/report.h"
#include "modules/assistant/deepresearch/state.h"
#include "modules/assistant/deepresearch/test_support.h"

namespace modules::assistant::deepresearch {
namespace {

using testsupport::ScriptedModel;

// The letter case of the tag does not matter and a hyphenated subtag is accepted, so "ZH" and
// "zh-Hant" give Chinese labels. The underscore form "zh_CN" and the empty tag get the English
// ones.
TEST(ReportI18n, ChineseOnlyForZhTags) {
  struct {
    const char* tag;
    bool chinese;
  } cases[] = {{"zh-CN", true}, {"ZH", true}, {"zh-Hant", true}, {"zh_CN", false}, {"en-US", false}, {"", false}};
  for (const auto& c : cases) {
    ReportI18n got = getReportI18n(c.tag);
    EXPECT_EQ(got.Summary, c.chinese ? "摘要" : "Summary") << c.tag;
    EXPECT_EQ(got.References, c.chinese ? "参考文献" : "References") << c.tag;
  }
}

MaterialReference material(std::string title, std::string url, std::string source = "internal") {
  MaterialReference m;
  m.Title = std::move(title);
  m.URL = std::move(url);
  m.Source = std::move(source);
  // Reads m.Title because `title` has been moved from by now; using the parameter here could yield
  // just "s".
  m.Summary = "s" + m.Title;
  m.Relevance = 0.6;
  return m;
}

// The second argument maps a URL to its reference number. M1's URL maps to 7 and prints as
// Material[7], while a URL absent from the map prints as 0. Of twelve materials ten are written
// out, and the closing line counts the other 12 - 10 = 2.
TEST(BuildMaterialsInfo, FirstTenThenCount) {
  std::vector<MaterialReference> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(material("M" + std::to_string(i), "https://m/" + std::to_string(i)));
  std::string got = buildMaterialsInfo(twelve, {{"https://m/1", 7}});
  EXPECT_TRUE(got.starts_with("## Research Materials Summary\n\n### Material[7]: M1\n- Source: internal (Relevance: "
                              "0.60)\n- Link: https://m/1\n- Content Summary: sM1\n\n### Material[0]: M2\n"))
      << got;
  EXPECT_TRUE(got.ends_with("### Material[0]: M10\n- Source: internal (Relevance: 0.60)\n- Link: https://m/10\n"
                            "- Content Summary: sM10\n\n\n... and 2 other related materials\n"))
      << got;
  EXPECT_EQ(got.find("M11"), std::string::npos);
  // Without materials the heading still stands, and no "... and" line follows.
  EXPECT_EQ(buildMaterialsInfo({}, {}), "## Research Materials Summary\n\n");
}

MaterialReference indexed(std::string title, std::string url, std::string documentID, std::string source = "internal") {
  MaterialReference m = material(std::move(title), std::move(url), std::move(source));
  m.DocumentID = std::move(documentID);
  return m;
}

// The page link needs both the source "internal" and a document ID; otherwise the URL is used as
// it is, even for a web result that carries an ID. The ID is percent-encoded as one path segment:
// in "a b/(c)#" the space becomes %20, the slash %2F, the parentheses %28 and %29, and the hash
// %23, while the characters of "d_2.x~" pass unchanged.
TEST(MaterialLink, IndexedDocumentsLinkToTheirPage) {
  struct {
    const char* name;
    MaterialReference m;
    std::string want;
  } cases[] = {
      {"indexed file", indexed("Handbook", "/srv/docs/handbook.pdf", "d-1"), "/#/document/d-1"},
      {"indexed without a URL", indexed("Notes", "", "d_2.x~"), "/#/document/d_2.x~"},
      {"odd identifier", indexed("Odd", "/srv/a", "a b/(c)#"), "/#/document/a%20b%2F%28c%29%23"},
      {"indexed, no identifier", indexed("Old", "/srv/old.txt", ""), "/srv/old.txt"},
      {"web page", indexed("Site", "https://w.example/p", "d-3", "duckduckgo"), "https://w.example/p"},
      {"nothing", material("None", ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(materialLink(c.m), c.want) << c.name;
}

// Duplicates are found by the resulting link, not by the raw URL. The three indexed materials
// share one file path, yet d-1 and d-2 stay two references, and the second d-1 entry folds into
// the first and keeps the title "Handbook". Four materials therefore give three numbers.
TEST(Report, ReferencesOfIndexedDocumentsOpenTheirPages) {
  State s;
  s.Request.Query = "q";
  s.ChapterOutline = {{"chapter_1", "Works", "", 5, "", {}, {1}}};
  s.initializeChapterContent("chapter_1");
  s.ChapterContents["chapter_1"]->Materials = {
      indexed("Handbook", "/srv/docs/handbook.pdf", "d-1"), indexed("Same file again", "/srv/docs/handbook.pdf", "d-1"),
      indexed("Guide", "/srv/docs/handbook.pdf", "d-2"), material("Site", "https://w.example/p", "duckduckgo")};
  ScriptedModel model({
      {"You are a professional report writer.", "Body [1] [2] [3]"},
      {"Extract 3-5", "- Point"},
      {"You are a professional report title writer.", "T"},
  });
  ASSERT_FALSE(s.generateChapterBasedReport(lang::Background(), model));
  EXPECT_TRUE(
      s.MarkdownReport.ends_with("## References\n\n[1] [Handbook](/#/document/d-1)\n"
                                 "[2] [Guide](/#/document/d-2)\n[3] [Site](https://w.example/p)\n\n"))
      << s.MarkdownReport;
  // The stored file path must not reach the reader, since each indexed document here has a page to
  // link to.
  EXPECT_EQ(s.MarkdownReport.find("/srv/docs"), std::string::npos);
  // Guide is third in the list but has number 2, because the repeated d-1 took no number of its
  // own. The prompt has to show the same numbers as the reference list, or the citations in the
  // body would point at the wrong entries.
  EXPECT_NE(model.prompts[0].find("### Material[2]: Guide\n- Source: internal (Relevance: 0.60)\n"
                                  "- Link: /#/document/d-2\n"),
            std::string::npos);
}

State reportState() {
  State s;
  s.Request.Query = "q";
  s.ChapterOutline = {{"chapter_1", "Works", "", 5, "", {}, {1}}, {"chapter_2", "Fails", "", 3, "", {}, {2}}};
  s.initializeChapterContent("chapter_1");
  s.initializeChapterContent("chapter_2");
  s.ChapterContents["chapter_1"]->Materials = {material("A", "https://a"), material("NoLink", "")};
  s.ChapterContents["chapter_2"]->Materials = {material("A again", "https://a"), material("B", "https://b")};
  return s;
}

// The rule for the chapter "Fails" has to stand before the general writer rule, as its prompt fits
// both. The third field makes a rule fail, with the answer as the error message.
ScriptedModel reportModel(std::string title) {
  return ScriptedModel({
      {"You are a professional report writer.\n\nResearch topic: q\nChapter title: Fails", "model down", true},
      {"You are a professional report writer.", "```markdown\n### Part\nBody [1]\n```"},
      {"Extract 3-5", "- Point A\n-  spaced\nnot a point"},
      {"You are a professional report title writer.", std::move(title)},
  });
}

TEST(Report, MarkdownLayout) {
  State s = reportState();
  ScriptedModel model = reportModel("  Report Title \n");
  ASSERT_FALSE(s.generateChapterBasedReport(lang::Background(), model));
  EXPECT_EQ(s.ReportTitle, "Report Title");
  // One failed chapter does not fail the report: its error text takes the place of the body. The
  // code fence around the other body is removed. A summary line counts only if it starts with a
  // dash; the dash is replaced by "- " and the rest kept, so "- Point A" becomes "-  Point A" with
  // two spaces. In the references "A again" merges into number 1, and the unlinked material is
  // listed as 0.
  EXPECT_EQ(s.MarkdownReport,
            "# Report Title\n\n"
            "## Summary\n\n-  Point A\n-   spaced\n\n"
            "## Table of Contents\n\n1. Works\n2. Fails\n"
            "\n---\n\n"
            "## Works\n\n### Part\nBody [1]\n\n"
            "## Fails\n\nContent generation failed for 'Fails': model down\n\n"
            "## References\n\n[0] NoLink\n[1] [A](https://a)\n[2] [B](https://b)\n\n");
  EXPECT_EQ(s.ChapterContents["chapter_1"]->Status, "completed");
  EXPECT_EQ(s.ChapterContents["chapter_2"]->Status, "error");
  // reportState sets no report format, so neither of the other renderings is made.
  EXPECT_TRUE(s.HTMLReport.empty());
  EXPECT_TRUE(s.PDFReport.empty());
  // The first chapter's prompt numbers its materials by first appearance.
  EXPECT_NE(model.prompts[0].find("### Material[1]: A\n- Source: internal (Relevance: 0.60)\n- Link: https://a\n"),
            std::string::npos);
  // With an empty URL the Link line is left out, and the content summary follows the source
  // directly.
  EXPECT_NE(model.prompts[0].find("### Material[0]: NoLink\n- Source: internal (Relevance: 0.60)\n- Content Summary"),
            std::string::npos);
  // The title is asked from the summary, the body and the references.
  EXPECT_NE(model.prompts.back().find("Report content:\n## Summary\n\n-  Point A\n"), std::string::npos);
  EXPECT_EQ(model.prompts.back().find("## Table of Contents"), std::string::npos);
}

// Only one leading hash is removed, so "## Two Hashes" keeps its second one. A fenced answer is
// unwrapped, and a blank answer or a failed call falls back to the query "q".
TEST(Report, TitleCleaning) {
  struct {
    const char* answer;
    bool fail;
    const char* want;
  } cases[] = {
      {"## Two Hashes", false, "# Two Hashes"},
      {"```markdown\nFenced\n```", false, "Fenced"},
      {"   ", false, "q"},
      {"down", true, "q"},
  };
  for (const auto& c : cases) {
    State s;
    s.Request.Query = "q";
    ScriptedModel model({{"You are a professional report title writer.", c.answer, c.fail}});
    EXPECT_EQ(s.generateReportTitle(lang::Background(), model, "text"), c.want) << c.answer;
  }
}

// The chosen language also applies to the text put in for a failed chapter, not just to the
// headings. The model's own error message stays as it came.
TEST(Report, ChineseLabelsAndHTML) {
  State s = reportState();
  s.Config.ReportLang = "zh-CN";
  s.Config.ReportFormat = "html";
  ScriptedModel model = reportModel("标题");
  ASSERT_FALSE(s.generateChapterBasedReport(lang::Background(), model));
  EXPECT_NE(s.MarkdownReport.find("## 摘要\n\n"), std::string::npos);
  EXPECT_NE(s.MarkdownReport.find("## 参考文献\n\n"), std::string::npos);
  EXPECT_NE(s.MarkdownReport.find("'Fails' 内容生成失败：model down"), std::string::npos);
  EXPECT_NE(s.HTMLReport.find("<a href=\"https://a\" target=\"_blank\">A</a>"), std::string::npos) << s.HTMLReport;
  EXPECT_NE(s.HTMLReport.find(">参考文献</h2>"), std::string::npos);
}

// The PDF's page and the HTML report carry the same report extensions.
TEST(Report, PDFPageReadsAsTheHTMLReport) {
  // The sample has one case for each extension: a custom heading ID, a definition list,
  // typographic quotes and dashes, and links. The absolute link opens in a new tab, while the
  // local one gets no target.
  const std::string markdown =
      "# Title {#custom}\n\nTerm\n: it's \"defined\" -- here\n\nSee [A](https://a) and [local](/attachment/1).\n";
  auto converter = pressleaf::NewConverter(reportPDFOptions());
  ASSERT_TRUE(converter) << converter.error().Error();
  pressleaf::ConvertInput in;
  in.Markdown = markdown;
  in.HTMLOnly = true;
  auto page = (*converter)->Convert(lang::Background(), in);
  (void)(*converter)->Close();
  ASSERT_TRUE(page) << page.error().Error();
  const std::string html = renderReportHTML(markdown);
  // Each piece is looked for in both outputs, so a renderer option changed on one side alone makes
  // this fail.
  for (const char* piece : {"<dl>\n<dt>Term</dt>\n<dd>it’s “defined” – here</dd>\n</dl>", "<h1 id=\"custom\">Title</h1>",
                            "<a href=\"https://a\" target=\"_blank\">A</a>", "<a href=\"/attachment/1\">local</a>"}) {
    EXPECT_NE(page->HTML.find(piece), std::string::npos) << piece << "\n" << page->HTML;
    EXPECT_NE(html.find(piece), std::string::npos) << piece << "\n" << html;
  }
  // This text is checked in the PDF's page alone.
  EXPECT_NE(page->HTML.find("academic theme"), std::string::npos);
}

TEST(Report, NoOutlineFailsTheNode) {
  State s;
  s.Config.ReportModel.ProviderID = "p";
  s.Config.ReportModel.Name = "m";
  // A working getter rules out a missing model as the cause, so the error can only come from the
  // empty outline.
  s.GetLLM = [](const core::ModelConfig&) -> lang::Result<std::shared_ptr<llms::Model>> {
    return std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Rule>{});
  };
  testsupport::RecordingSender sender;
  s.Sender = &sender;
  lang::error err = ReporterNode(lang::Background(), s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "no chapter outline available for report generation");
  // The start chunk goes out before the outline is checked, so a failed run still shows it, both
  // in the State and at the sender.
  ASSERT_EQ(s.Chunks.size(), 1u);
  EXPECT_EQ(s.Chunks[0].ChunkType, "research_reporter_start");
  EXPECT_EQ(sender.chunks.size(), 1u);
}

}  // namespace
}  // namespace modules::assistant::deepresearch

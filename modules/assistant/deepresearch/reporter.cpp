// The reporter node: chapters, key points, title and the report layout.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unistd.h>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/deepresearch/report.h"
#include "modules/assistant/deepresearch/state.h"
#include "modules/assistant/llmchain/llm_factory.h"

namespace modules::assistant::deepresearch {

namespace util = framework::core::util;

namespace {

// Limits the materials shown in one chapter prompt; those beyond it are only counted there, but
// still get numbers and appear in the references.
constexpr size_t kMaterialsShown = 10;

// Shared by the chapter, key point and title requests, so all three prompts carry the current
// time.
lang::Result<std::string> ask(const lang::Context& ctx, llms::Model& model, const std::string& prompt) {
  return llms::GenerateFromSinglePrompt(ctx, model, llmchain::PromptWithCurrentTime(prompt), {});
}

// Debug aid: the Markdown report in a temporary file; skipped silently when
// no file can be made.
void writeDebugCopy(const std::string& markdown) {
  std::string path = "/tmp/deep_research_XXXXXX.md";
  // mkstemps replaces the six X in place, which is why the path is a writable string; 3 is the
  // length of the ".md" suffix it must leave alone.
  int fd = mkstemps(path.data(), 3);
  if (fd < 0) return;
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from where the last call stopped
  // and ends on an error.
  while (done < markdown.size()) {
    ssize_t n = write(fd, markdown.data() + done, markdown.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  LOG_DEBUGF("markdown report written to %s", path);
}

}  // namespace

ReportI18n getReportI18n(std::string_view reportLang) {
  // Without a "-" find returns npos and the whole tag is used, so "zh", "ZH" and "zh-CN" all
  // select the Chinese labels.
  const std::string tag = lang::ToLowerASCII(reportLang.substr(0, reportLang.find('-')));
  if (tag == "zh") {
    return {"摘要", "目录", "参考文献", "本研究按照系统性分析方法，对主题进行了深入调研。", "'%s' 内容生成失败：%v"};
  }
  return {"Summary", "Table of Contents", "References",
          "This research conducted a systematic and in-depth analysis of the topic.",
          "Content generation failed for '%s': %v"};
}

std::string formatCitation(int number, std::string_view title, std::string_view url) {
  if (url.empty()) return lang::Sprintf("[%d] %s", number, title);
  return lang::Sprintf("[%d] [%s](%s)", number, title, url);
}

// The link doubles as the identity of a material: the registry, the citation numbers and the
// reference list all key on it, so a change here affects all three. Internal materials with a
// document identifier link to the document page, the others use their URL, which may be empty.
std::string materialLink(const MaterialReference& m) {
  if (m.Source != "internal" || m.DocumentID.empty()) return m.URL;
  std::string link = "/#/document/";
  // Bytes outside the unreserved URL characters are percent-encoded: "a b/c" becomes "a%20b%2Fc".
  // The unsigned type matters because isalnum is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  for (unsigned char c : m.DocumentID) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      link += static_cast<char>(c);
    } else {
      link += lang::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return link;
}

// Lists the first ten materials in the order they were assigned, not by relevance. The bracketed
// numbers are the ones the model is asked to cite, so they must come from the same map that
// numbers the references.
std::string buildMaterialsInfo(const std::vector<MaterialReference>& materials,
                               const std::map<std::string, int>& materialNumbers) {
  std::string out = "## Research Materials Summary\n\n";
  for (size_t i = 0; i < materials.size() && i < kMaterialsShown; ++i) {
    const MaterialReference& m = materials[i];
    std::string link = materialLink(m);
    auto it = materialNumbers.find(link);
    // A material without a link, or with one that is not in the map, is shown as number 0; real
    // numbers start at 1.
    int number = link.empty() || it == materialNumbers.end() ? 0 : it->second;
    out += lang::Sprintf("### Material[%d]: %s\n", number, m.Title);
    out += lang::Sprintf("- Source: %s (Relevance: %.2f)\n", m.Source, m.Relevance);
    if (!link.empty()) out += lang::Sprintf("- Link: %s\n", link);
    out += lang::Sprintf("- Content Summary: %s\n", m.Summary);
    out += "\n";
  }
  // With 12 materials the closing line reads "... and 2 other related materials".
  if (materials.size() > kMaterialsShown) {
    out += lang::Sprintf("\n... and %d other related materials\n", static_cast<int>(materials.size() - kMaterialsShown));
  }
  return out;
}

// Numbers the distinct links from 1 in outline order, then in the order of each chapter's
// materials. If chapter one holds a and b and chapter two holds b and c, the result is a=1, b=2,
// c=3. Contents whose chapter is not in the outline get no number.
std::map<std::string, int> State::buildMaterialIndexMap() const {
  std::map<std::string, int> numbers;
  int next = 1;
  for (const auto& chapter : ChapterOutline) {
    auto it = ChapterContents.find(chapter.ID);
    if (it == ChapterContents.end()) continue;
    for (const auto& m : it->second->Materials) {
      std::string link = materialLink(m);
      if (link.empty() || numbers.contains(link)) continue;
      numbers[link] = next++;
    }
  }
  return numbers;
}

// Keeps only the answer lines that start with a dash, so introductory text is dropped. An answer
// without such lines is a success with an empty list; only a failed request is an error.
lang::Result<std::vector<std::string>> State::extractKeyPoints(const lang::Context& ctx, llms::Model& model,
                                                               std::string_view text) {
  std::string prompt = lang::Sprintf(
      "Extract 3-5 of the most important points/key takeaways from the following content, each point should be "
      "concise and clear:\n"
      "\n"
      "Content:\n"
      "%s\n"
      "\n"
      "Return format:\n"
      "- Point 1\n"
      "- Point 2\n"
      "- Point 3...\n"
      "\n"
      "Do not add other text. Respond in %s.",
      text, reportLang(Config.ReportLang));
  auto answer = ask(ctx, model, prompt);
  if (!answer) return lang::Fail(answer.error());
  std::vector<std::string> points;
  for (const std::string& raw : util::Split(*answer, '\n')) {
    std::string line = util::TrimSpaces(raw);
    if (line.starts_with("-")) points.push_back(line.substr(1));
  }
  return points;
}

// Falls back to the user's query when the request fails or nothing is left after cleaning, so a
// missing title never stops the report.
std::string State::generateReportTitle(const lang::Context& ctx, llms::Model& model, std::string_view text) {
  std::string prompt = lang::Sprintf(
      "You are a professional report title writer. Based on the following research report content, generate a "
      "concise, professional title (5-10 words). Return ONLY the title text, no quotes, no markdown, no extra "
      "explanation.\n"
      "\n"
      "Report content:\n"
      "%s\n"
      "\n"
      "Write the title in %s.",
      text, reportLang(Config.ReportLang));
  auto answer = ask(ctx, model, prompt);
  if (!answer) {
    LOG_WARNF("failed to generate report title: %v, falling back to query", answer.error());
    return Request.Query;
  }
  // Spaces are trimmed first because the heading marks are only looked for at the very start.
  std::string title = util::TrimSpaces(*answer);
  title = util::TrimLeftStr(title, "#");
  title = stripFence(title, "markdown");
  return title.empty() ? Request.Query : title;
}

// Writes the chapters one after another, including those that already have text. A failed request
// marks its own chapter and the loop goes on, so one failure does not cost the other chapters. The
// numbers passed in must be those used for the references, or the citations in the text would
// point to the wrong entries.
void State::generateChapterContent(const lang::Context& ctx, llms::Model& model,
                                   const std::map<std::string, int>& materialNumbers) {
  LOG_INFO("Starting chapter content generation...");
  ReportI18n labels = getReportI18n(Config.ReportLang);
  for (const auto& chapter : ChapterOutline) {
    // A chapter that received no materials has no contents yet; it gets an empty draft here so
    // that it is still written.
    if (!ChapterContents.contains(chapter.ID)) initializeChapterContent(chapter.ID);
    auto it = ChapterContents.find(chapter.ID);
    if (it == ChapterContents.end()) continue;  // an outline entry without an id
    ChapterContent& content = *it->second;
    content.Status = "generating";
    std::string materials = buildMaterialsInfo(content.Materials, materialNumbers);
    LOG_INFOF("Generating content for chapter %s with %d materials", chapter.Title,
              static_cast<int>(content.Materials.size()));
    std::string prompt = lang::Sprintf(
        "You are a professional report writer.\n"
        "\n"
        "Research topic: %s\n"
        "Chapter title: %s\n"
        "\n"
        "Based on the following intelligently categorized research materials, write a detailed professional report "
        "for this chapter:\n"
        "\n"
        "%s\n"
        "\n"
        "Requirements:\n"
        "1. Content must be based on provided materials, do not add fictional information\n"
        "2. Maintain academic and professional style\n"
        "3. Integrate all relevant materials with in-depth analysis and insights\n"
        "4. Use clear Markdown format with reasonable hierarchy (start from H3 ###, not H1 # or H2 ##)\n"
        "5. Organize content logically, from basic to in-depth\n"
        "6. Cite relevant material sources after each key point (e.g., [1], [2])\n"
        "7. Word count: 1000-2000 words\n"
        "8. Write in %s\n"
        "9. Do NOT append a references or bibliography section at the end of the chapter; citations in the body are "
        "sufficient\n"
        "10. Do NOT include the chapter title as a heading at the start of your output; the report formatter will "
        "add it\n"
        "\n"
        "Generate the chapter content directly, do not add explanatory text.",
        Request.Query, chapter.Title, materials, reportLang(Config.ReportLang));
    auto answer = ask(ctx, model, prompt);
    if (!answer) {
      LOG_WARNF("Failed to generate chapter content for %s: %v", chapter.ID, answer.error());
      // The label takes the title and then the error. The message becomes the chapter's text, so
      // it shows up in the report, and a later run no longer sees this chapter as missing.
      content.Content = lang::Sprintf(labels.ChapterFailed, chapter.Title, answer.error());
      content.Status = "error";
    } else {
      content.Content = stripFence(*answer, "markdown");
      content.Status = "completed";
      // Key points are optional: if extracting them fails, the chapter still counts as completed.
      if (auto points = extractKeyPoints(ctx, model, content.Content)) content.KeyPoints = std::move(*points);
    }
    content.LastUpdated = localTimestamp();
  }
  LOG_INFO("Chapter content generation completed");
}

// Numbers the materials, writes the chapters if needed, then assembles summary, contents, chapters
// and references. The title is requested last because the model reads the assembled text. Failures
// in a chapter, the title or the PDF do not make the method return an error; they are recorded in
// the state or replaced by fallback text.
lang::error State::generateChapterBasedReport(const lang::Context& ctx, llms::Model& model) {
  ReportI18n labels = getReportI18n(Config.ReportLang);
  // Taken before the chapters are written and valid afterwards, because writing only adds chapter
  // contents without materials.
  std::map<std::string, int> numbers = buildMaterialIndexMap();
  // One chapter without text is enough to have the whole outline written again.
  bool missing = std::any_of(ChapterOutline.begin(), ChapterOutline.end(), [&](const auto& c) {
    auto it = ChapterContents.find(c.ID);
    return it == ChapterContents.end() || it->second->Content.empty();
  });
  if (missing) generateChapterContent(ctx, model, numbers);

  auto contentOf = [&](const std::string& id) -> const ChapterContent* {
    auto it = ChapterContents.find(id);
    return it == ChapterContents.end() ? nullptr : it->second.get();
  };

  std::string summary = lang::Sprintf("## %s\n\n", labels.Summary);
  bool anyPoints = false;
  for (const auto& chapter : ChapterOutline) {
    const ChapterContent* c = contentOf(chapter.ID);
    if (!c) continue;
    for (const auto& p : c->KeyPoints) {
      summary += lang::Sprintf("- %s\n", p);
      anyPoints = true;
    }
  }
  // The stock sentence stands in only when no chapter has a key point.
  summary += anyPoints ? "\n" : labels.DefaultSummary + "\n\n";

  std::string contents = lang::Sprintf("## %s\n\n", labels.TableOfContents);
  for (size_t i = 0; i < ChapterOutline.size(); ++i) {
    contents += lang::Sprintf("%d. %s\n", static_cast<int>(i + 1), ChapterOutline[i].Title);
  }

  std::string body;
  for (const auto& chapter : ChapterOutline) {
    const ChapterContent* c = contentOf(chapter.ID);
    if (!c || c->Content.empty()) continue;
    body += lang::Sprintf("## %s\n\n", chapter.Title) + c->Content + "\n\n";
  }

  // Points into the chapters' material lists, so those lists must not change until the references
  // are written.
  std::vector<const MaterialReference*> cited;
  std::map<std::string, bool> taken;
  for (const auto& chapter : ChapterOutline) {
    const ChapterContent* c = contentOf(chapter.ID);
    if (!c) continue;
    for (const auto& m : c->Materials) {
      std::string link = materialLink(m);
      // A link shared by several materials is listed once, under the title of the first one met in
      // outline order.
      if (taken.contains(link)) continue;
      taken[link] = true;
      cited.push_back(&m);
    }
  }
  auto numberOf = [&](const MaterialReference* m) {
    auto it = numbers.find(materialLink(*m));
    return it == numbers.end() ? 0 : it->second;
  };
  // Puts the references in the order of the numbers cited in the text. Materials without a number
  // count as 0 and come first, and the stable sort keeps equal ones in outline order.
  std::stable_sort(cited.begin(), cited.end(),
                   [&](const auto* a, const auto* b) { return numberOf(a) < numberOf(b); });
  std::string references;
  if (!cited.empty()) {
    references = lang::Sprintf("## %s\n\n", labels.References);
    for (const MaterialReference* m : cited)
      references += formatCitation(numberOf(m), m->Title, materialLink(*m)) + "\n";
    references += "\n";
  }

  // Leaves out the title and the contents list: the title does not exist yet, and the PDF gets
  // both through its cover and its own table of contents.
  std::string main = summary + body + references;
  ReportTitle = generateReportTitle(ctx, model, main);
  MarkdownReport = lang::Sprintf("# %s\n\n", ReportTitle) + summary + contents + "\n---\n\n" + body + references;
  if (lang::DebugMode()) writeDebugCopy(MarkdownReport);

  // The Markdown report is made in any case; "pdf" and "html" add one more form, and other values
  // add none.
  if (Config.ReportFormat == "pdf") {
    PDFReport = renderPDF(ctx, main, ReportTitle, labels.TableOfContents, &PDFError);
    // Ensures that an empty PDF comes with a reason, even when the renderer reported no error.
    if (PDFReport.empty() && !PDFError) PDFError = lang::NewError("the renderer produced no bytes");
  } else if (Config.ReportFormat == "html") {
    HTMLReport = renderReportHTML(MarkdownReport);
  }
  return nullptr;
}

// Runs after the outline has been generated and the materials distributed. An empty outline is
// refused here, since the assembly would otherwise give a report without chapters.
lang::error ReporterNode(const lang::Context& ctx, State& state) {
  state.sendAndCollect("research_reporter_start", "");
  auto model = state.stageModel("report", state.Config.ReportModel);
  if (!model) return model.error();
  if (state.ChapterOutline.empty()) return lang::NewError("no chapter outline available for report generation");
  return state.generateChapterBasedReport(ctx, **model);
}

}  // namespace modules::assistant::deepresearch

/*
 * Checks the chapter bookkeeping of State: relevance scores, materials made from search results,
 * their assignment to chapters, progress counts and the two prompts involved. Most material tests
 * follow the order of a research step, converting a collection first and then distributing the
 * result, with the registry and chapter contents of one State carrying over between calls. Model
 * answers come from ScriptedModel, which pairs a piece of prompt text with a fixed answer and
 * records the prompts it was given.
 */
#include <gtest/gtest.h>

#include "modules/assistant/deepresearch/search.h"
#include "modules/assistant/deepresearch/state.h"
#include "modules/assistant/deepresearch/test_support.h"

namespace modules::assistant::deepresearch {
namespace {

using testsupport::ScriptedModel;

// The first case hits one of two keywords and the title, so (1 + 0.8) / 3 = 0.6. The second covers
// the early return for no terms, and the third an empty keyword, which counts as a full hit: 1 /
// 1.
TEST(CalculateRelevance, KeywordsAndTitles) {
  struct {
    const char* name;
    std::string text;
    std::vector<std::string> keywords, titles;
    double want;
  } cases[] = {
      {"keyword and title hit", "About Vector Search Engines today", {"vector", "index"}, {"Search Engines"}, 0.6},
      {"nothing to match", "text", {}, {}, 0},
      {"empty keyword always occurs", "abc", {""}, {}, 1.0},
      {"no hit", "abc", {"x"}, {"y"}, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(calculateRelevance(c.text, c.keywords, c.titles), c.want, 1e-9) << c.name;
}

// Both chapters carry the keyword "alpha" and neither title occurs in the test texts, so a text
// with "alpha" scores the same for both and the tie rule decides.
State stateWithOutline() {
  State s;
  s.ChapterOutline = {{"chapter_1", "Basics", "", 5, "", {"alpha"}, {1}},
                      {"chapter_2", "Details", "", 3, "", {"alpha"}, {2}}};
  return s;
}

SearchResultCollection collectionOf(std::vector<SearchResult> results) {
  SearchResultCollection c;
  c.Results = std::move(results);
  return c;
}

TEST(Materials, RegistryAndSummary) {
  State s = stateWithOutline();
  // The braces fill source, title, URL, content, score and document identifier. Contents of 301
  // and 300 bytes lie on either side of the summary limit.
  auto first = s.convertToMaterials(collectionOf({{"internal", "A", "https://a", std::string(301, 'a'), 0.8, ""},
                                                  {"duckduckgo", "B", "https://b", std::string(300, 'b'), 0.6, ""},
                                                  {"duckduckgo", "NoURL1", "", "x", 0.6, ""},
                                                  {"duckduckgo", "NoURL2", "", "y", 0.6, ""}}),
                                    1);
  ASSERT_EQ(first.size(), 3u);  // the second result without URL shares "material_"
  EXPECT_EQ(first[0].ID, "material_https://a");
  EXPECT_EQ(first[0].Summary, std::string(300, 'a') + "...");
  EXPECT_EQ(first[1].Summary, std::string(300, 'b'));
  EXPECT_EQ(first[0].StepNumber, 1);
  EXPECT_DOUBLE_EQ(first[0].Confidence, 0.8);
  // Title, content and step differ, but the URL is already registered, and only the link decides.
  auto again = s.convertToMaterials(collectionOf({{"internal", "A again", "https://a", "z", 0.8, ""}}), 2);
  EXPECT_TRUE(again.empty());
  // Indexed documents are told apart by their identifier, not by the path they came from.
  auto indexed = s.convertToMaterials(collectionOf({{"internal", "C", "/srv/c.pdf", "c", 0.8, "d-c"},
                                                    {"internal", "C copy", "/srv/c.pdf", "c", 0.8, "d-c2"},
                                                    {"external", "W", "https://w", "w", 0.6, "d-w"}}),
                                      3);
  // All three are kept although the first two share a path, since their document identifiers give
  // different links.
  ASSERT_EQ(indexed.size(), 3u);
  EXPECT_EQ(indexed[0].ID, "material_/#/document/d-c");
  EXPECT_EQ(indexed[1].DocumentID, "d-c2");
  // A result that is not internal loses its document identifier and stays keyed by its URL.
  EXPECT_EQ(indexed[2].DocumentID, "");
}

TEST(Materials, AssignmentTiesDropsAndProgress) {
  State s = stateWithOutline();
  auto materials = s.convertToMaterials(collectionOf({{"internal", "T", "https://1", "alpha one", 0.8, ""},
                                                      {"external", "T", "https://2", "nothing here", 0.6, ""}}),
                                        1);
  auto assigned = s.distributeMaterialsToChapters(materials);
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(assigned[0].ChapterID, "chapter_1");  // equal scores: the earlier chapter
  // One keyword hit over two terms, the keyword and the title: 1 / 2.
  EXPECT_DOUBLE_EQ(assigned[0].Relevance, 0.5);
  ASSERT_TRUE(s.ChapterContents.contains("chapter_1"));
  // Contents exist only for a chapter that received something.
  EXPECT_FALSE(s.ChapterContents.contains("chapter_2"));
  // A dropped material does not come back when found again.
  EXPECT_TRUE(s.convertToMaterials(collectionOf({{"external", "T", "https://2", "alpha", 0.6, ""}}), 2).empty());

  std::vector<MaterialReference> five;
  // Two internal and three other materials; whatever is not "internal" counts as external.
  for (int i = 0; i < 5; ++i) {
    MaterialReference m;
    m.ChapterID = "chapter_1";
    m.Source = i < 2 ? "internal" : "duckduckgo";
    five.push_back(m);
  }
  State p = stateWithOutline();
  p.initializeChapterContent("chapter_1");
  // One source first, then the other four in a second call, which shows that counts add up across
  // calls: 1 gives "some_material", 5 passes the threshold of 3.
  p.updateChapterProgress(0, {five[0]});
  EXPECT_EQ(p.ChapterContents["chapter_1"]->Status, "some_material");
  p.updateChapterProgress(0, {five.begin() + 1, five.end()});
  const ChapterContent& c = *p.ChapterContents["chapter_1"];
  EXPECT_EQ(c.InternalSources, 2);
  EXPECT_EQ(c.ExternalSources, 3);
  EXPECT_EQ(c.SourceCount, 5);
  EXPECT_EQ(c.Status, "well_researched");
}

// With an empty outline the material comes back unassigned instead of being dropped, unlike one
// that scores 0 against an existing outline.
TEST(Materials, WithoutOutlineNothingIsAssigned) {
  State s;
  s.initializeChapterContent("chapter_9");  // not in the outline: nothing made
  EXPECT_TRUE(s.ChapterContents.empty());
  auto materials = s.convertToMaterials(collectionOf({{"internal", "T", "https://1", "alpha", 0.8, ""}}), 1);
  auto out = s.distributeMaterialsToChapters(materials);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ChapterID, "");
  EXPECT_TRUE(s.ChapterContents.empty());
}

// The 150-byte summary must appear cut to 100 bytes with no dots added. The second prompt, without
// materials, must keep exactly one blank line before the requirements.
TEST(AnalysisPrompt, ListsAssignedMaterials) {
  State s;
  s.Config.ReportLang = "de-DE";
  MaterialReference m;
  m.Title = "Doc";
  m.Summary = std::string(150, 's');
  std::string with = s.generateChapterAwareAnalysisPrompt("step one", {m});
  EXPECT_NE(with.find("Research step: step one\nSearch results details: searched results\n\nAllocated materials:\n- Doc (" +
                      std::string(100, 's') + ")\n\nRequirements:\n"),
            std::string::npos)
      << with;
  EXPECT_NE(with.find("3. Respond in de-DE\n"), std::string::npos);
  std::string without = s.generateChapterAwareAnalysisPrompt("step one", {});
  EXPECT_NE(without.find("searched results\n\nRequirements:\n"), std::string::npos) << without;
}

TEST(ChapterOutline, ParsesFencedAnswerAndRejectsComments) {
  State s;
  s.Request.Query = "q";
  // The empty plan is refused before the model is asked, so the model needs no rules.
  EXPECT_EQ(s.generateChapterOutline(lang::Background(), *std::make_shared<ScriptedModel>(
                                                             std::vector<ScriptedModel::Rule>{}))
                .Error(),
            "no research plan available");
  s.Plan = {"a", "b"};
  ScriptedModel good(std::vector<ScriptedModel::Rule>{
      {"Based on the following research query",
       "```json\n[{\"id\":\"chapter_1\",\"title\":\"T\",\"keywords\":[\"k\"],\"related_steps\":[1]}]\n```"}});
  ASSERT_FALSE(s.generateChapterOutline(lang::Background(), good));
  ASSERT_EQ(s.ChapterOutline.size(), 1u);
  EXPECT_EQ(s.ChapterOutline[0].Keywords, std::vector<std::string>{"k"});
  EXPECT_NE(good.prompts[0].find("Research query: q\nResearch plan:\na\nb\n"), std::string::npos);

  // A "//" comment inside the JSON, like the one in the prompt's own sample, makes decoding fail,
  // and the error must carry the parse prefix.
  ScriptedModel commented(
      std::vector<ScriptedModel::Rule>{{"Based", "[{\"id\": \"c\", \"priority\": 5, // 1-5 importance level\n}]"}});
  lang::error err = s.generateChapterOutline(lang::Background(), commented);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Error().starts_with("failed to parse chapter outline: ")) << err.Error();
}

}  // namespace
}  // namespace modules::assistant::deepresearch

/*
 * Checks parsing, redirect decoding, scoring, formatting and engine selection by calling each
 * function directly with small handmade inputs. SearchWithConfig, which joins them, isn't called
 * here. The table-driven tests attach a case name to each expectation, so a failure shows which
 * row broke.
 */
#include "modules/assistant/deepresearch/search.h"

#include <gtest/gtest.h>

namespace modules::assistant::deepresearch {
namespace {

TEST(ParseResults, ReadsBlocksAndKeepsOneContentLine) {
  // Each part exercises one rule: a title before any marker, content running over several lines, a
  // block without a title, and a block with padded labels. Three blocks therefore give two
  // results.
  std::string text =
      "preamble line\nTitle: ignored\n"
      "[Result 1]\nTitle: First\nID: doc-1\nURL: https://a.example/1\nContent: line one\nline two\nline three\n"
      "\n---\n[Result 2]\nURL: https://a.example/untitled\nContent: dropped\n"
      "\n---\n[Result 3]\n  Title:   Third  \nContent: c3\n";
  auto got = parseResults(text, "external", 0.6);
  // An assertion rather than an expectation, because the lines below index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Title, "First");
  EXPECT_EQ(got[0].URL, "https://a.example/1");
  EXPECT_EQ(got[0].DocumentID, "doc-1");
  EXPECT_EQ(got[0].Content, "line one");
  EXPECT_EQ(got[0].Source, "external");
  EXPECT_DOUBLE_EQ(got[0].Score, 0.6);
  EXPECT_EQ(got[1].Title, "Third");
  // The third block has no URL or ID, so empty values show that nothing carries over from the
  // first block.
  EXPECT_EQ(got[1].URL, "");
  EXPECT_EQ(got[1].DocumentID, "");
  EXPECT_EQ(got[1].Content, "c3");
}

// The first case decodes %3F and %3D within the target and drops the "rut" pair that follows. The
// last one carries a "uddg" pair on another host and must stay untouched.
TEST(DecodeDDGRedirectURL, UnwrapsOnlyRedirects) {
  struct {
    const char* name;
    std::string link;
    std::string want;
  } cases[] = {
      {"encoded target", "https://duckduckgo.com/l/?uddg=https%3A%2F%2Fex.com%2Fa%3Fb%3D1&rut=9",
       "https://ex.com/a?b=1"},
      {"protocol relative", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fex.com%2F", "https://ex.com/"},
      {"no uddg", "https://duckduckgo.com/l/?kh=-1", "https://duckduckgo.com/l/?kh=-1"},
      {"empty uddg", "https://duckduckgo.com/l/?uddg=", "https://duckduckgo.com/l/?uddg="},
      {"bad escape", "https://duckduckgo.com/l/?uddg=%zz", "https://duckduckgo.com/l/?uddg=%zz"},
      {"plain link", "https://example.org/?uddg=https%3A%2F%2Fx", "https://example.org/?uddg=https%3A%2F%2Fx"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeDDGRedirectURL(c.link), c.want) << c.name;
}

// Builds a hit with an exact content size, so the byte thresholds can be tested on either side;
// the title and filler are arbitrary.
SearchResult result(std::string source, double score, size_t bytes) {
  return SearchResult{std::move(source), "t", "", std::string(bytes, 'x'), score, ""};
}

// The mixed case works out as 2.2 / 3 = 0.7333, plus 0.1 and 0.05, giving 0.8833. The three
// wikipedia hits reach 0.75 + 0.05 = 0.8 with 15000 bytes, yet fail "exhaustive" on count. The
// capped case would be 1.15.
TEST(SearchQuality, ConfidenceAndSufficiency) {
  struct {
    const char* name;
    std::vector<SearchResult> results;
    std::string depth;
    double confidence;
    bool sufficient;
  } cases[] = {
      {"none", {}, "basic", 0, false},
      {"mixed with bonus for size",
       {result("internal", 0.8, 1000), result("internal", 0.8, 1000), result("duckduckgo", 0.6, 500)},
       "comprehensive", (0.8 + 0.8 + 0.6) / 3 + 0.1 + 0.05, true},
      {"basic at 500 bytes", {result("duckduckgo", 0.6, 500)}, "basic", 0.6, true},
      {"basic at 499 bytes", {result("duckduckgo", 0.6, 499)}, "basic", 0.6, false},
      {"exhaustive needs four",
       {result("wikipedia", 0.75, 5000), result("wikipedia", 0.75, 5000), result("wikipedia", 0.75, 5000)},
       "exhaustive", 0.8, false},
      {"capped at one", {result("internal", 1.0, 3000), result("external", 1.0, 1)}, "", 1.0, true},
      {"default depth needs two", {result("internal", 0.8, 5000)}, "", 0.85, false},
  };
  for (auto& c : cases) {
    SearchResultCollection col;
    col.Results = c.results;
    col.evaluateSearchQuality();
    // Compared with a tolerance since the sums are built from fractions that binary floating point
    // can't hold exactly.
    EXPECT_NEAR(col.Confidence, c.confidence, 1e-9) << c.name;
    EXPECT_EQ(isContentSufficient(col, c.depth), c.sufficient) << c.name;
  }
}

// Confidence and sufficiency are set by hand to test the layout apart from the scoring. The second
// hit has no URL, so its "Link:" line must be missing.
TEST(FormatResultsForLLM, Layout) {
  SearchResultCollection col;
  EXPECT_EQ(col.FormatResultsForLLM(), "");
  col.Query = "q";
  col.Results = {{"internal", "A", "https://a", "ca", 0.8, ""}, {"wikipedia", "B", "", "cb", 0.75, ""}};
  col.Confidence = 0.8833;
  col.IsSufficient = false;
  EXPECT_EQ(col.FormatResultsForLLM(),
            "Search results for 'q' (total 2 items):\n\n"
            "[1] A\nSource: internal\nLink: https://a\nContent: ca\n\n"
            "[2] B\nSource: wikipedia\nContent: cb\n\n"
            "Search quality: confidence=88.3%, content=insufficient");
}

TEST(RunExternalEngine, EngineNamesMatchExactly) {
  core::DeepResearchConfig cfg;
  SearchHosts hosts;
  // All hosts point at the local machine, so an engine name matched by mistake would not reach a
  // public service.
  hosts.Tavily = hosts.DuckDuckGo = hosts.Wikipedia = "http://127.0.0.1:9";
  // Covers a known name in the wrong case, an empty name and an unknown name; each must come back
  // quoted in the error.
  for (const char* engine : {"Tavily", "", "bing"}) {
    cfg.ExternalSearch.Engine = engine;
    auto got = runExternalEngine(lang::Background(), cfg, "q", hosts);
    ASSERT_FALSE(got) << engine;
    EXPECT_EQ(got.error().Error(), std::string("unknown external search engine: \"") + engine + "\"");
  }
  cfg.ExternalSearch.Engine = "tavily";  // no key: fails before any request
  auto got = runExternalEngine(lang::Background(), cfg, "q", hosts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Error(), "tavily search failed: TAVILY_API_KEY not set");
}

}  // namespace
}  // namespace modules::assistant::deepresearch

// File: search.h
// The search of one research query: the indexed documents (the enterprise
// search tool) and one web engine (tavily, duckduckgo or wikipedia), their
// text answers parsed back into results, the collection's confidence and
// whether it is enough for the research depth. The search never fails as a
// whole: a source that fails is logged and adds nothing.
//
// Engine hosts come from the settings "deep_research.search.hosts"
// (tavily, duckduckgo, wikipedia), the public hosts by default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/assistant.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace modules::assistant::deepresearch {

namespace lang = framework::core::lang;

struct SearchResult {
  std::string Source;  // "internal", "external" (tavily), "duckduckgo", "wikipedia"
  std::string Title;
  std::string URL;
  std::string Content;
  double Score = 0;
  std::string DocumentID;  // the indexed document's identifier ("ID:" of an internal hit)
};
DECLARE_RECORD(SearchResult);

struct SearchResultCollection {
  std::vector<SearchResult> Results;
  std::string Query;
  bool IsSufficient = false;
  double Confidence = 0;

  // Mean score, +0.1 for internal mixed with other sources, +0.05 above
  // 2000 content bytes, at most 1; 0 without results.
  void evaluateSearchQuality();
  std::string FormatResultsForLLM() const;
};

// The hosts of the web engines.
struct SearchHosts {
  std::string Tavily = "https://api.tavily.com";
  std::string DuckDuckGo = "https://html.duckduckgo.com";
  std::string Wikipedia = "https://en.wikipedia.org";
};
DECLARE_RECORD(SearchHosts);
// Read from the settings on each call.
SearchHosts searchHosts();

inline constexpr std::string_view kResearchUserAgent = "Mozilla/5.0 (compatible; RuvoResearch/1.0)";

// The error result is always empty.
lang::Result<SearchResultCollection> SearchWithConfig(const lang::Context& ctx, std::string_view query,
                                                      const core::DeepResearchConfig& config, bool internalFirst);
lang::Result<std::vector<SearchResult>> runExternalEngine(const lang::Context& ctx,
                                                          const core::DeepResearchConfig& config,
                                                          std::string_view query, const SearchHosts& hosts);

// "[Result n]" blocks (enterprise search, Tavily): Title, ID, URL, Content.
std::vector<SearchResult> parseResults(std::string_view text, std::string_view source, double score);
// "Title:/Description:/URL:" blocks separated by empty lines (DuckDuckGo).
std::vector<SearchResult> parseDDGResults(std::string_view text, std::string_view source, double score);
// The "uddg" target of a DuckDuckGo redirect link, else the link.
std::string decodeDDGRedirectURL(std::string_view link);
bool isContentSufficient(const SearchResultCollection& collection, std::string_view researchDepth);

}  // namespace modules::assistant::deepresearch

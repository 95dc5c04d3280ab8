/*
 * Runs a query against the internal document search and one configured web engine, then judges
 * what came back. SearchWithConfig calls the two sources in the requested order, and each appends
 * SearchResult entries to a shared collection. Internal and tavily text goes through parseResults,
 * duckduckgo text through parseDDGResults, and wikipedia text becomes a single entry. Once both
 * sources have run, evaluateSearchQuality derives the confidence from scores, source mix and size,
 * and isContentSufficient compares count and bytes with the research depth.
 */
#include "modules/assistant/deepresearch/search.h"

#include <algorithm>

#include "framework/core/env/env.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url.h"
#include "framework/core/util/url_unescape.h"
#include "modules/assistant/tools/enterprise_search_tool.h"
#include "modules/assistant/tools/tavily_search_tool.h"
#include "quillmesh/tools/duckduckgo/duckduckgo.h"
#include "quillmesh/tools/wikipedia/wikipedia.h"

namespace modules::assistant::deepresearch {

namespace util = framework::core::util;
namespace env = framework::core::env;

// These keys also shape the hits in the researcher's progress chunks. An empty document_id is left
// out, the other fields are written even when empty.
DESCRIBE_RECORD(SearchResult, NO_BASES,
  (Source,     R"(json:"source")"),
  (Title,      R"(json:"title")"),
  (URL,        R"(json:"url")"),
  (Content,    R"(json:"content")"),
  (Score,      R"(json:"score")"),
  (DocumentID, R"(json:"document_id,omitempty")"));
DESCRIBE_RECORD(SearchHosts, NO_BASES,
  (Tavily,     R"(config:"tavily")"),
  (DuckDuckGo, R"(config:"duckduckgo")"),
  (Wikipedia,  R"(config:"wikipedia")"));

namespace {

// Scores are fixed per kind of source and say nothing about how well a single hit matches, so the
// mean confidence reflects where the hits came from.
constexpr double kInternalScore = 0.8;
constexpr double kWebScore = 0.6;
constexpr double kWikipediaScore = 0.75;

// Minimum number of results and minimum content bytes summed over them; a collection must reach
// both.
struct DepthRule {
  size_t results;
  size_t bytes;
};

// A depth other than "basic" or "exhaustive", the empty string included, gets the middle rule of 2
// results and 1000 bytes.
DepthRule depthRule(std::string_view depth) {
  if (depth == "basic") return {1, 500};
  if (depth == "exhaustive") return {4, 2000};
  return {2, 1000};
}

// Counts bytes, not characters, so UTF-8 text outside ASCII reaches the thresholds with fewer
// characters.
size_t contentBytes(const std::vector<SearchResult>& results) {
  size_t n = 0;
  for (const auto& r : results) n += r.Content.size();
  return n;
}

// The line must start with the prefix, which the callers test first; only the length of the prefix
// is used here.
std::string rest(std::string_view line, std::string_view prefix) {
  return util::TrimSpaces(line.substr(prefix.size()));
}

// Lets the caller append "/wiki/" without doubling the slash, however many the configured host
// ends with.
std::string trimTrailingSlash(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

}  // namespace

// A settings error is ignored, and each host falls back on its own: a blank duckduckgo entry takes
// the default while a custom tavily entry stays.
SearchHosts searchHosts() {
  SearchHosts hosts;
  (void)env::ParseConfig("deep_research.search.hosts", &hosts);
  SearchHosts defaults;
  if (hosts.Tavily.empty()) hosts.Tavily = defaults.Tavily;
  if (hosts.DuckDuckGo.empty()) hosts.DuckDuckGo = defaults.DuckDuckGo;
  if (hosts.Wikipedia.empty()) hosts.Wikipedia = defaults.Wikipedia;
  return hosts;
}

// Reads the text line by line, with a block open from one "[Result" line to the next or to the
// end. Text before the first marker is ignored and a block without a title is dropped. A field
// takes only the rest of its own line, so further content lines are skipped unless they start with
// a known label. Source and score are stamped on by the caller.
std::vector<SearchResult> parseResults(std::string_view text, std::string_view source, double score) {
  std::vector<SearchResult> out;
  SearchResult current;
  bool open = false;
  // Called at each new marker and once after the loop; without that last call the final block
  // would be lost.
  auto close = [&] {
    if (open && !current.Title.empty()) out.push_back(current);
    open = false;
  };
  for (const std::string& raw : util::Split(text, '\n')) {
    std::string line = util::TrimSpaces(raw);
    if (line.empty()) continue;
    std::string_view l = line;
    if (l.starts_with("[Result")) {
      close();
      current = SearchResult{std::string(source), "", "", "", score, ""};
      open = true;
    } else if (open) {
      if (l.starts_with("Title:")) {
        current.Title = rest(l, "Title:");
      } else if (l.starts_with("ID:")) {
        current.DocumentID = rest(l, "ID:");
      } else if (l.starts_with("URL:")) {
        current.URL = rest(l, "URL:");
      } else if (l.starts_with("Content:")) {
        current.Content = rest(l, "Content:");
      }
    }
  }
  close();
  return out;
}

// There is no marker here: the first non-empty line opens a block, and unlabelled lines are
// skipped.
std::vector<SearchResult> parseDDGResults(std::string_view text, std::string_view source, double score) {
  std::vector<SearchResult> out;
  SearchResult current;
  bool open = false;
  for (const std::string& raw : util::Split(text, '\n')) {
    std::string line = util::TrimSpaces(raw);
    if (line.empty()) {
      // A blank line ends a block only once it has a title. For "Header", blank line, "Title: A",
      // the header opens the block, the blank line leaves it open, and the title still lands in
      // it.
      if (open && !current.Title.empty()) {
        out.push_back(current);
        open = false;
      }
      continue;
    }
    if (!open) {
      current = SearchResult{std::string(source), "", "", "", score, ""};
      open = true;
    }
    std::string_view l = line;
    if (l.starts_with("Title:")) {
      current.Title = rest(l, "Title:");
    } else if (l.starts_with("URL:")) {
      current.URL = decodeDDGRedirectURL(rest(l, "URL:"));
    } else if (l.starts_with("Description:")) {
      current.Content = rest(l, "Description:");
    } else if (l.starts_with("Content:")) {
      current.Content = rest(l, "Content:");
    }
  }
  // The last block needs no blank line after it.
  if (open && !current.Title.empty()) out.push_back(current);
  return out;
}

// Falls back to the link as given whenever it isn't a redirect, can't be parsed, or has no usable
// target, so callers need no error path.
std::string decodeDDGRedirectURL(std::string_view link) {
  if (link.find("duckduckgo.com/l/") == std::string_view::npos) return std::string(link);
  auto parsed = util::ParseURL(link);
  if (!parsed) return std::string(link);
  // The query is split before unescaping, so an encoded %26 inside the target stays part of it
  // instead of starting a new pair.
  for (const std::string& pair : util::Split(parsed->RawQuery, '&')) {
    std::string_view p = pair;
    size_t eq = p.find('=');
    auto key = util::QueryUnescape(p.substr(0, eq));
    if (!key || *key != "uddg") continue;
    // Must come before the next substr: npos + 1 wraps to 0, and a bare "uddg" would be returned
    // as its own value.
    if (eq == std::string_view::npos) return std::string(link);
    auto value = util::QueryUnescape(p.substr(eq + 1));
    if (value && !value->empty()) return *value;
    return std::string(link);
  }
  return std::string(link);
}

// Count is tested first, then size. At the default depth, one result of 5000 bytes fails, while
// two results totalling 1000 bytes pass.
bool isContentSufficient(const SearchResultCollection& collection, std::string_view researchDepth) {
  DepthRule rule = depthRule(researchDepth);
  if (collection.Results.size() < rule.results) return false;
  return contentBytes(collection.Results) >= rule.bytes;
}

// Computes Confidence from scratch, so it can be repeated whenever Results changes, and leaves
// IsSufficient alone. Two tavily hits with 2400 bytes in total give 0.6 + 0.05 = 0.65.
void SearchResultCollection::evaluateSearchQuality() {
  // Also keeps the mean below from dividing by zero.
  if (Results.empty()) {
    Confidence = 0;
    return;
  }
  double sum = 0;
  bool internal = false, other = false;
  for (const auto& r : Results) {
    sum += r.Score;
    (r.Source == "internal" ? internal : other) = true;
  }
  double c = sum / static_cast<double>(Results.size());
  if (internal && other) c += 0.1;
  if (contentBytes(Results) > 2000) c += 0.05;
  Confidence = std::min(c, 1.0);
}

// Prints Confidence and IsSufficient as stored, so they must be set beforehand. An empty
// collection gives an empty string, without header or quality line.
std::string SearchResultCollection::FormatResultsForLLM() const {
  if (Results.empty()) return "";
  std::string out = lang::Sprintf("Search results for '%s' (total %d items):\n\n", Query,
                                  static_cast<int>(Results.size()));
  for (size_t i = 0; i < Results.size(); ++i) {
    const auto& r = Results[i];
    out += lang::Sprintf("[%d] %s\nSource: %s\n", static_cast<int>(i + 1), r.Title, r.Source);
    if (!r.URL.empty()) out += lang::Sprintf("Link: %s\n", r.URL);
    out += lang::Sprintf("Content: %s\n\n", r.Content);
  }
  out += lang::Sprintf("Search quality: confidence=%.1f%%, content=%s", Confidence * 100,
                       IsSufficient ? "sufficient" : "insufficient");
  return out;
}

// Engine names match exactly, case included, and an empty name is an error like an unknown one.
// Engine failures are wrapped with the engine's name.
lang::Result<std::vector<SearchResult>> runExternalEngine(const lang::Context& ctx,
                                                          const core::DeepResearchConfig& config,
                                                          std::string_view query, const SearchHosts& hosts) {
  const std::string& engine = config.ExternalSearch.Engine;
  // Zero or a negative MaxResults means 5. The limit reaches tavily and duckduckgo; the wikipedia
  // branch doesn't use it.
  int limit = config.MaxResults > 0 ? config.MaxResults : 5;
  if (engine == "tavily") {
    tools::TavilySearchTool tool(config.ExternalSearch.APIKey.Get(), limit);
    tool.BaseURL = hosts.Tavily;
    auto text = tool.Call(ctx, query);
    if (!text) return lang::Fail(lang::Errorf("tavily search failed: %w", text.error()));
    return parseResults(*text, "external", kWebScore);
  }
  if (engine == "wikipedia") {
    namespace wikipedia = quillmesh::tools::wikipedia;
    auto tool = wikipedia::New(std::string(kResearchUserAgent), {wikipedia::WithURLPattern(hosts.Wikipedia)});
    auto text = tool.Call(ctx, query);
    if (!text) return lang::Fail(lang::Errorf("wikipedia search failed: %w", text.error()));
    // The whole answer becomes one result titled with the query, and "solar wind" links to
    // "/wiki/solar_wind". A single result can satisfy only the "basic" depth; the others need more
    // hits from the internal search.
    std::string title(query);
    std::string page = title;
    std::replace(page.begin(), page.end(), ' ', '_');
    return std::vector<SearchResult>{
        {"wikipedia", title, trimTrailingSlash(hosts.Wikipedia) + "/wiki/" + page, *text, kWikipediaScore, ""}};
  }
  if (engine == "duckduckgo") {
    namespace duckduckgo = quillmesh::tools::duckduckgo;
    auto tool = duckduckgo::New(limit, std::string(kResearchUserAgent), {duckduckgo::WithBaseURL(hosts.DuckDuckGo)});
    auto text = tool->Call(ctx, query);
    if (!text) return lang::Fail(lang::Errorf("duckduckgo search failed: %w", text.error()));
    return parseDDGResults(*text, "duckduckgo", kWebScore);
  }
  return lang::Fail(lang::Errorf("unknown external search engine: %q", engine));
}

// Both sources run one after the other even if the first already found enough. The order decides
// the position of hits in the list, not how many there are.
lang::Result<SearchResultCollection> SearchWithConfig(const lang::Context& ctx, std::string_view query,
                                                      const core::DeepResearchConfig& config, bool internalFirst) {
  SearchResultCollection collection;
  collection.Query = std::string(query);
  LOG_INFOF("Starting search for query: %s", query);
  auto internal = [&] {
    tools::EnterpriseSearchTool tool(config.InternalSearch.DatasourceIDs);
    // Starts as a failure because the variable needs a value before the try block; either path
    // then overwrites it.
    lang::Result<std::string> text = lang::Fail(lang::NewError("internal search did not run"));
    // A lang::Panic from the tool becomes an ordinary failure, so it can't keep the web search
    // from running.
    try {
      text = tool.Call(ctx, query);
    } catch (const lang::Panic& p) {
      text = lang::Fail(p.Error() ? p.Error() : lang::NewError(p.Text()));
    }
    if (!text) {
      LOG_WARNF("Internal search failed for query '%s': %v", query, text.error());
      return;
    }
    auto found = parseResults(*text, "internal", kInternalScore);
    collection.Results.insert(collection.Results.end(), found.begin(), found.end());
    LOG_INFOF("Internal search yielded %d results", static_cast<int>(found.size()));
  };
  auto external = [&] {
    const std::string& engine = config.ExternalSearch.Engine;
    auto found = runExternalEngine(ctx, config, query, searchHosts());
    if (!found) {
      LOG_WARNF("External search (%s) failed for query '%s': %v", engine, query, found.error());
      return;
    }
    collection.Results.insert(collection.Results.end(), found->begin(), found->end());
    LOG_INFOF("External search (%s) yielded %d results", engine, static_cast<int>(found->size()));
  };
  if (internalFirst) {
    internal();
    external();
  } else {
    external();
    internal();
  }
  // Both judgements read the whole list and so must follow both sources. Sufficiency doesn't
  // depend on the confidence.
  collection.evaluateSearchQuality();
  collection.IsSufficient = isContentSufficient(collection, config.ResearchDepth);
  LOG_INFOF("Search completed. Total results: %d, Sufficient: %t, Confidence: %.2f",
            static_cast<int>(collection.Results.size()), collection.IsSufficient, collection.Confidence);
  return collection;
}

}  // namespace modules::assistant::deepresearch

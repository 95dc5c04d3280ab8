/*
 * Sends one search request to the Tavily API as JSON and renders the decoded results as text
 * blocks. The internal records define the wire format, and Call does the rest in order: check the
 * key, encode, post, read, check the status, decode, render. Failures along the way come back as
 * errors with a prefix naming the stage.
 */
#include "modules/assistant/tools/tavily_search_tool.h"

#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"

namespace modules::assistant::tools {

namespace httputil = quillmesh::httputil;
namespace json = lang::json;

namespace {
constexpr auto kSearchTimeout = lang::Duration::Seconds(30);
}  // namespace

namespace internal {

struct TavilySearchRequest {
  std::string APIKey;
  int MaxResults = 0;
  std::string Query;
};

struct TavilySearchResult {
  std::string Title;
  std::string URL;
  std::string Content;
  double Score = 0;
};

struct TavilySearchResponse {
  std::vector<TavilySearchResult> Results;
};

DECLARE_RECORD(TavilySearchRequest);
DECLARE_RECORD(TavilySearchResult);
DECLARE_RECORD(TavilySearchResponse);
// The tags are the key names on the wire, so renaming one changes the request the service gets;
// the C++ names are free.
DESCRIBE_RECORD(TavilySearchRequest, NO_BASES,
  (APIKey,     R"(json:"api_key")"),
  (MaxResults, R"(json:"max_results")"),
  (Query,      R"(json:"query")"));
DESCRIBE_RECORD(TavilySearchResult, NO_BASES,
  (Title,   R"(json:"title")"),
  (URL,     R"(json:"url")"),
  (Content, R"(json:"content")"),
  (Score,   R"(json:"score")"));
DESCRIBE_RECORD(TavilySearchResponse, NO_BASES,
  (Results, R"(json:"results")"));

}  // namespace internal

using internal::TavilySearchRequest;
using internal::TavilySearchResponse;

std::string TavilySearchTool::Description() const {
  return "A web search engine. Useful for when you need to answer questions about current events. Input should be "
         "a search query.";
}

lang::Result<std::string> TavilySearchTool::Call(const lang::Context& ctx, std::string_view query) {
  LOG_INFO(std::string("start call TavilySearchTool:") + std::string(query));
  if (APIKey.empty()) return lang::Fail(lang::NewError("TAVILY_API_KEY not set"));

  // A limit of 0 or -2 is sent as 5, while 3 stays 3.
  TavilySearchRequest body{APIKey, MaxResults > 0 ? MaxResults : 5, std::string(query)};
  auto encoded = json::Encode(body);
  if (!encoded) return lang::Fail(lang::Errorf("failed to marshal request: %w", encoded.error()));

  // From here on the timer must be released by cancel() on the way out; a new early return needs
  // its own call.
  auto [callCtx, cancel] = lang::WithTimeout(ctx, kSearchTimeout);
  httputil::Request req;
  req.Method = "POST";
  std::string base = BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.URL = base + "/search";
  req.Body = std::move(*encoded);
  req.Context = callCtx;
  req.Header.Set("Content-Type", "application/json");
  // The cast gives both branches of the conditional the same pointer type.
  auto client = httpClient ? httpClient : std::static_pointer_cast<httputil::Doer>(httputil::DefaultClient());
  auto res = client->Do(req);
  if (!res) {
    cancel();
    return lang::Fail(lang::Errorf("search request failed: %w", res.error()));
  }
  // Read before the status check, because the error for a bad status quotes the body. The time
  // limit still covers this read, so cancel() has to wait until it is done.
  auto text = res->ReadAll();
  if (res->Body) res->Body->Close();
  cancel();
  if (!text) return lang::Fail(lang::Errorf("failed to read response: %w", text.error()));
  if (res->StatusCode != 200) {
    return lang::Fail(lang::Errorf("search API returned status %d: %s", res->StatusCode, *text));
  }
  // A reply without "results" leaves the list empty, and the call then succeeds with an empty
  // text.
  TavilySearchResponse parsed;
  if (lang::error err = json::Decode(*text, parsed)) {
    return lang::Fail(lang::Errorf("failed to parse response: %w", err));
  }
  std::vector<std::string> blocks;
  blocks.reserve(parsed.Results.size());
  for (size_t i = 0; i < parsed.Results.size(); ++i) {
    const auto& r = parsed.Results[i];
    blocks.push_back(lang::Sprintf("[Result %d]\nTitle: %s\nURL: %s\nContent: %s\n", static_cast<int>(i + 1),
                                   r.Title, r.URL, r.Content));
  }
  if (lang::DebugMode()) {
    if (auto list = json::Encode(blocks)) LOG_TRACE(*list);
  }
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += "\n---\n";
    out += blocks[i];
  }
  return out;
}

}  // namespace modules::assistant::tools

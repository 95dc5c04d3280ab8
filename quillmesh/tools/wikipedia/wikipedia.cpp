/*
 * Answers a query in two stages over HTTP: one search request yields page ids, then one request
 * per hit fetches that page's extract. Both stages go through the same templated helper, which
 * builds the address, sends the request, checks the status and decodes the JSON into the record it
 * is given. The first failure ends the whole call and drops the text gathered so far. The public
 * call wraps this in callback notices, and options only change a tool's fields before it is used.
 */
#include "quillmesh/tools/wikipedia/wikipedia.h"

#include <map>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url.h"
#include "framework/core/util/url_escape.h"

namespace quillmesh::tools::wikipedia {

namespace util = framework::core::util;
namespace json = framework::core::lang::json;

namespace {

// MediaWiki answers are small; a larger body is not one.
constexpr size_t kMaxBody = 10 << 20;

// One entry of the search list. The search uses only PageID.
struct SearchHit {
  int NS = 0;
  std::string Title;
  int64_t PageID = 0;
  int64_t Size = 0;
  int64_t WordCount = 0;
  std::string Snippet;
  lang::Time Timestamp;
};
DESCRIBE_RECORD(SearchHit, NO_BASES, (NS, R"(json:"ns")"), (Title, R"(json:"title")"), (PageID, R"(json:"pageid")"),
                (Size, R"(json:"size")"), (WordCount, R"(json:"wordcount")"), (Snippet, R"(json:"snippet")"),
                (Timestamp, R"(json:"timestamp")"));
// The nesting follows the JSON: {"query":{"search":[...]}}.
struct SearchQuery {
  std::vector<SearchHit> Search;
};
DESCRIBE_RECORD(SearchQuery, NO_BASES, (Search, R"(json:"search")"));
struct SearchResponse {
  SearchQuery Query;
};
DESCRIBE_RECORD(SearchResponse, NO_BASES, (Query, R"(json:"query")"));

struct Page {
  std::string Title;
  std::string Extract;
};
DESCRIBE_RECORD(Page, NO_BASES, (Title, R"(json:"title")"), (Extract, R"(json:"extract")"));
struct PageQuery {
  // Keyed by the page id written as text, which is why the search turns PageID into a string
  // before looking it up.
  std::map<std::string, Page> Pages;
};
DESCRIBE_RECORD(PageQuery, NO_BASES, (Pages, R"(json:"pages")"));
struct PageResponse {
  PageQuery Query;
};
DESCRIBE_RECORD(PageResponse, NO_BASES, (Query, R"(json:"query")"));

// The form encoding of parameters sorted by name (Go's url.Values.Encode).
std::string Encode(const std::map<std::string, std::string>& params) {
  std::string out;
  // The map iterates in key order, so the same parameters give the same address.
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += util::QueryEscape(k) + "=" + util::QueryEscape(v);
  }
  return out;
}

// The longest prefix of at most `max` bytes that does not cut a UTF-8
// sequence in two (an extract cut mid-character would make every JSON
// writer after it replace the broken byte).
std::string_view CutAtCharBoundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[max] exists because the shorter case has returned. For "aé" (bytes 61 C3 A9) and max 2, s[2]
  // is the continuation byte A9, so end steps back to 1 and the result is "a".
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

template <class T>
lang::error Get(const Tool& tool, const lang::Context& ctx, const std::map<std::string, std::string>& params, T& out) {
  std::string base = tool.URLPattern;
  // Only the first "%s" is replaced.
  if (size_t at = base.find("%s"); at != std::string::npos) base.replace(at, 2, tool.LanguageCode);
  std::string address = base + "/w/api.php?" + Encode(params);
  // Parsing only validates the address; the request takes the string itself.
  if (auto parsed = util::ParseURL(address); !parsed) {
    return lang::Errorf("creating request in wikipedia: %w ", parsed.error());
  }
  httputil::Request req;
  req.URL = address;
  req.Context = ctx;
  req.Header.Set("User-Agent", tool.UserAgent);
  // The conditional yields a temporary shared pointer; binding it to a const reference keeps it
  // alive until the function returns.
  const std::shared_ptr<httputil::Doer>& client =
      tool.httpClient ? tool.httpClient : std::static_pointer_cast<httputil::Doer>(httputil::DefaultClient());
  auto res = client->Do(req);
  if (!res) return lang::Errorf("doing response in wikipedia: %w", res.error());
  // An error status answers with a page that is no result; decoding it as one would hide the failure.
  if (res->StatusCode != 200) {
    return lang::Errorf("doing response in wikipedia: %w", lang::Errorf("unexpected status %d", res->StatusCode));
  }
  auto body = res->ReadAtMost(kMaxBody);
  if (!body) return lang::Errorf("coping data in wikipedia: %w", body.error());
  if (lang::error e = json::Decode(*body, out)) return lang::Errorf("unmarshal data in wikipedia: %w", e);
  return nullptr;
}

// With the default TopK of 2 and two hits, this makes three requests, one after another.
lang::Result<std::string> Search(const Tool& tool, const lang::Context& ctx, std::string_view input) {
  SearchResponse search;
  if (lang::error e = Get(tool, ctx,
                          {{"action", "query"},
                           {"format", "json"},
                           {"list", "search"},
                           {"srlimit", std::to_string(tool.TopK)},
                           {"srsearch", std::string(input)}},
                          search)) {
    return lang::Fail(e);
  }
  // Finding nothing is a successful answer, not an error.
  if (search.Query.Search.empty()) return std::string("no wikipedia pages found");
  std::string out;
  for (const SearchHit& hit : search.Query.Search) {
    std::string id = std::to_string(hit.PageID);
    PageResponse page;
    if (lang::error e = Get(tool, ctx,
                            {{"action", "query"}, {"format", "json"}, {"pageids", id}, {"prop", "extracts"}}, page)) {
      return lang::Fail(e);
    }
    auto it = page.Query.Pages.find(id);
    if (it == page.Query.Pages.end()) return lang::Fail(ErrUnexpectedAPIResult());
    // A negative DocMaxChars counts as 0; cast directly, -1 would become a huge size and switch
    // the cut off. Extracts are joined with no separator.
    out += CutAtCharBoundary(it->second.Extract, static_cast<size_t>(std::max(tool.DocMaxChars, 0)));
  }
  return out;
}

}  // namespace

// The static is built once, on first use, and every caller gets the same error object.
const lang::error& ErrUnexpectedAPIResult() {
  static const lang::error e = lang::NewError("unexpected result from wikipedia api");
  return e;
}

// The handler may be null and is checked before each notice. It sees the same error that the
// caller receives.
lang::Result<std::string> Tool::Call(const lang::Context& ctx, std::string_view input) {
  if (CallbacksHandler) CallbacksHandler->HandleToolStart(ctx, input);
  auto text = Search(*this, ctx, input);
  if (!text) {
    if (CallbacksHandler) CallbacksHandler->HandleToolError(ctx, text.error());
    return lang::Fail(text.error());
  }
  if (CallbacksHandler) CallbacksHandler->HandleToolEnd(ctx, *text);
  return *text;
}

// Asks for plain text because the input goes unchanged into the search parameter.
std::string Tool::Description() const {
  return "A wrapper around Wikipedia. Useful for when you need to answer general questions about people, places, "
         "companies, facts, historical events, or other subjects.\n"
         "Input should be a plain-text search query string (not JSON), e.g. Albert Einstein.\n"
         "Returns plain-text excerpts from the top matching Wikipedia pages.";
}

Option WithURLPattern(std::string pattern) {
  // The client and pattern options copy their captured value when applied, so one Option can
  // configure several tools.
  return [pattern = std::move(pattern)](Tool& t) { t.URLPattern = pattern; };
}

Option WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](Tool& t) { t.httpClient = client; };
}

Tool New(std::string user_agent, const std::vector<Option>& options) {
  Tool t;
  t.UserAgent = std::move(user_agent);
  // Options run after the user agent is set, and a later option overrides an earlier one on the
  // same field.
  for (const Option& o : options) o(t);
  return t;
}

}  // namespace quillmesh::tools::wikipedia

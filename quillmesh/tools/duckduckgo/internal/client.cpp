/*
 * Builds the query address, fetches the result page through a replaceable HTTP client and reduces
 * the HTML to plain text blocks. Data goes from the response body to a parsed document, then to
 * Result values, then to one string. Search keeps its working data in locals and changes no
 * member, while the setters write members without a lock, so they belong before any shared use.
 */
#include "quillmesh/tools/duckduckgo/internal/client.h"

#include "framework/core/lang/format.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url.h"
#include "framework/core/util/url_escape.h"
#include "framework/core/util/url_unescape.h"
#include "quillmesh/tools/internal/htmlquery/document.h"

namespace quillmesh::tools::duckduckgo::internal {

namespace util = framework::core::util;
namespace htmlquery = tools::internal::htmlquery;

namespace {

// Result pages are tens of kilobytes; a body beyond this is not a result page.
constexpr size_t kMaxBody = 10 << 20;
constexpr std::string_view kRedirectPrefix = "/l/?kh=-1&uddg=";

// Go's url.QueryUnescape with its error text: `invalid URL escape "%zz"`.
lang::Result<std::string> QueryUnescape(std::string_view s) {
  // Checked first because this error names the bad escape; the fixed text below is just the
  // fallback if decoding fails all the same.
  if (lang::error e = util::CheckEscapes(s)) return lang::Fail(e);
  if (auto out = util::QueryUnescape(s)) return *out;
  return lang::Fail(lang::NewError("invalid URL escape"));
}

}  // namespace

const lang::error& ErrNoGoodResult() {
  static const lang::error e = lang::NewError("no good search results found");
  return e;
}

Client::Client(int max_results, std::string user_agent)
    : maxResults(max_results == 0 ? 1 : max_results), userAgent(std::move(user_agent)) {
  auto client = std::make_shared<httputil::Client>();
  client->Transport = httputil::DefaultTransport();
  httpClient = std::move(client);
}

Client New(int max_results, std::string user_agent) { return Client(max_results, std::move(user_agent)); }

lang::Result<std::string> Client::Search(const lang::Context& ctx, std::string_view query) const {
  std::string address = baseURL_ + "/html/?q=" + util::QueryEscape(query);
  // The parsed value is dropped: parsing serves to reject a malformed base address before a
  // request is made. The request itself carries the string.
  if (auto parsed = util::ParseURL(address); !parsed) {
    return lang::Fail(lang::Errorf("creating duckduckgo request: %w", parsed.error()));
  }
  httputil::Request req;
  req.URL = address;
  req.Context = ctx;
  if (!userAgent.empty()) req.Header.Set("User-Agent", userAgent);
  auto res = httpClient->Do(req);
  if (!res) return lang::Fail(lang::Errorf("get %s error: %w", address, res.error()));
  if (res->StatusCode != 200) {
    // If the body can't be read either, the error still reports the status, with empty text after
    // it.
    std::string body = res->ReadAtMost(kMaxBody).value_or("");
    return lang::Fail(lang::Errorf("duckduckgo api responded with %d: %s", res->StatusCode, body));
  }
  auto body = res->ReadAtMost(kMaxBody);
  if (!body) return lang::Fail(lang::Errorf("new document error: %w", body.error()));
  htmlquery::Document doc = htmlquery::Parse(*body);

  static const htmlquery::Selector kResult = htmlquery::MustCompile(".web-result");
  static const htmlquery::Selector kTitle = htmlquery::MustCompile(".result__a");
  static const htmlquery::Selector kSnippet = htmlquery::MustCompile(".result__snippet");
  std::vector<Result> results;
  for (const htmlquery::Node& block : doc.Root().Select(kResult)) {
    // Compared before a block is taken: with a maximum of 2 the loop ends on reaching the third
    // block. A negative maximum never equals the size, so it sets no bound.
    if (static_cast<int>(results.size()) == maxResults) break;
    Result r;
    std::vector<htmlquery::Node> titles = block.Select(kTitle);
    for (const htmlquery::Node& t : titles) r.Title += t.Text();
    for (const htmlquery::Node& s : block.Select(kSnippet)) r.Info += s.Text();
    // A block without a title link is still kept, with an empty Title and Ref, and counts towards
    // the maximum.
    if (!titles.empty()) {
      std::string href = titles.front().Attr("href").value_or("");
      std::string_view link = href;
      if (link.starts_with(kRedirectPrefix)) link.remove_prefix(kRedirectPrefix.size());
      auto unescaped = QueryUnescape(link);
      // One link that can't be unescaped fails the whole search, and the blocks collected so far
      // are dropped.
      if (!unescaped) return lang::Fail(unescaped.error());
      r.Ref = std::move(*unescaped);
    }
    results.push_back(std::move(r));
  }
  if (results.empty()) return lang::Fail(ErrNoGoodResult());
  std::string out;
  for (const Result& r : results) out += lang::Sprintf("Title: %s\nDescription: %s\nURL: %s\n\n", r.Title, r.Info, r.Ref);
  return out;
}

}  // namespace quillmesh::tools::duckduckgo::internal

// File: client.h
// The DuckDuckGo client: asks the HTML result page for a query and turns its
// ".web-result" blocks into "Title: ...\nDescription: ...\nURL: ...\n\n"
// texts. A client is not changed by Search and may serve several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "quillmesh/httputil/http.h"

namespace quillmesh::tools::duckduckgo::internal {

namespace lang = framework::core::lang;

inline constexpr std::string_view kDefaultBaseURL = "https://html.duckduckgo.com";

struct Result {
  std::string Title;
  std::string Info;  // the snippet
  std::string Ref;   // the link
};

// "no good search results found".
const lang::error& ErrNoGoodResult();

class Client {
 public:
  // A maximum of 0 becomes 1; the HTTP client is one over the toolkit's
  // default transport.
  Client(int max_results, std::string user_agent);

  void SetHTTPClient(std::shared_ptr<httputil::Doer> client) { httpClient = std::move(client); }
  // Stored unchanged: 0 takes no result, below 0 takes every result.
  void SetMaxResults(int n) { maxResults = n; }
  // Where the result page is asked for ("https://html.duckduckgo.com").
  void SetBaseURL(std::string url) { baseURL_ = std::move(url); }

  // GET BASE/html/?q=QUERY. Fails with "creating duckduckgo request: %w",
  // "get %s error: %w", "duckduckgo api responded with %d: %s" (status and
  // body), "new document error: %w", an unescaping error of a link, or
  // ErrNoGoodResult when no result was taken.
  lang::Result<std::string> Search(const lang::Context& ctx, std::string_view query) const;

 private:
  int maxResults;
  std::string userAgent;
  std::shared_ptr<httputil::Doer> httpClient;
  std::string baseURL_ = std::string(kDefaultBaseURL);
};

// The inner package's constructor, as a function.
Client New(int max_results, std::string user_agent);

}  // namespace quillmesh::tools::duckduckgo::internal

// File: rest.h
// The thin JSON-over-HTTP client the connectors of hosted services (code
// hosting, trackers, wikis) build their service clients on: one base URL,
// the service's authentication headers on every request, every path segment
// percent-encoded, replies read up to a limit, the RFC 8288 `Link` header
// parsed, a rate-limit answer waited out once and a failing server (5xx)
// retried a few times, all inside the caller's context.
//
//   rest::Client api(httpclient::GetHttpClient("github"), "https://api.github.com",
//                    {{"Authorization", "Bearer " + token}});
//   auto page = api.Get(ctx, rest::Path({"repos", owner, repo, "issues"}), {{"state", "all"}, {"per_page", "100"}});
//   if (!page) return page.error();                 // a StatusError for a non-2xx answer
//   int next = rest::NextPage(page->Header);        // 0: no further page
//
// Requests go through a named HTTP client of the framework, whose time-outs,
// TLS and proxy settings apply; the context aborts a transfer and any wait.
//
// Tests only: SetHostRewriteForTest sends every request for a host to
// another base URL (a stand-in), so that services with a fixed public host
// can be reached; there is no setting for it.
//
// Threads: a Client may be used from several threads; the rewrite table is
// locked.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/json.h"

namespace plugins::connectors::common::rest {

namespace lang = framework::core::lang;
namespace httpclient = framework::core::api::httpclient;

using Header = std::vector<std::pair<std::string, std::string>>;
using Query = std::vector<std::pair<std::string, std::string>>;

// The most a reply body may hold.
inline constexpr size_t kMaxReplyBytes = 32 << 20;
// A rate-limit answer is waited out once when it asks for at most this.
inline constexpr std::chrono::seconds kMaxRateLimitWait{60};
// A 5xx answer or a failed transfer is tried again this many times.
inline constexpr int kServerErrorRetries = 2;

// A reply outside 2xx: its text is "%s %s: %d %s" (method, URL, status, the
// service's message or the body's start).
class StatusError final : public lang::ErrorObject {
 public:
  StatusError(std::string method, std::string url, int status, std::string message)
      : method_(std::move(method)), url_(std::move(url)), status_(status), message_(std::move(message)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "*rest.StatusError"; }
  int Status() const { return status_; }

 private:
  std::string method_;
  std::string url_;
  int status_;
  std::string message_;
};

// The HTTP status of the first StatusError in the error's chain; 0 when
// there is none.
int StatusOf(const lang::error& err);

namespace internal {
lang::error InvalidJSON(std::string_view url, const lang::error& err);
}  // namespace internal

struct Response {
  int StatusCode = 0;
  ::plugins::connectors::common::rest::Header Header;
  std::string Body;
};

// Decodes a reply's JSON body into `target`; "invalid JSON from %s: %v"
// (the URL, the decoder's error) when it does not fit.
template <class T>
lang::error DecodeBody(const Response& res, std::string_view url, T& target) {
  if (lang::error err = lang::json::Decode(res.Body, target)) return internal::InvalidJSON(url, err);
  return nullptr;
}

// One RFC 8288 link: its target and its relation types (lower case).
struct Link {
  std::string Target;
  std::vector<std::string> Rel;
};

// The links of every `Link` header value (several values and several links
// per value); malformed links are skipped.
std::vector<Link> ParseLinkHeader(const Header& header);
// The target of the first link with the relation "next"; empty when none.
std::string NextLink(const Header& header);
// The page number (`param`, default "page") of the "next" link; 0 when
// there is none or it names no positive number.
int NextPage(const Header& header, std::string_view param = "page");

// One path segment percent-encoded as util::EscapeSegment writes it, so
// "/", "?", "#" and "%" inside a name cannot reshape the URL and "." and
// ".." are never dot segments.
std::string EscapeSegment(std::string_view segment);
// "/" followed by the escaped segments joined with "/".
std::string Path(std::initializer_list<std::string_view> segments);

// The value of a header (names compared without case); null when absent.
const std::string* FindHeader(const Header& header, std::string_view name);

// How long a rate-limit answer asks to wait (`Retry-After` seconds, else
// `X-RateLimit-Reset` epoch seconds from `now`); none when the answer is not
// a rate limit (429, or 403 with `Retry-After` or `X-RateLimit-Remaining`
// 0) or names no time.
std::optional<std::chrono::seconds> RateLimitWait(int status, const Header& header,
                                                  std::chrono::system_clock::time_point now);

class Client {
 public:
  // `baseURL` without a trailing "/" (one is removed); `auth` goes with
  // every request.
  Client(std::shared_ptr<httpclient::HTTPClient> http, std::string baseURL, Header auth);

  // GET of base URL + `path` (already escaped, see Path) with the query.
  // Errors: the transfer's, "reply of %v is larger than %v bytes", and a
  // StatusError for a non-2xx answer (after the waits and retries above).
  lang::Result<Response> Get(const lang::Context& ctx, const std::string& path, const Query& query = {}) const;
  // POST of base URL + `path` with a JSON body; errors, waits and retries as
  // for Get.
  lang::Result<Response> Post(const lang::Context& ctx, const std::string& path, const std::string& json) const;

  const std::string& BaseURL() const { return baseURL_; }

 private:
  lang::Result<Response> send(const lang::Context& ctx, const std::string& method, const std::string& url,
                              const std::string* json) const;
  lang::Result<httpclient::Response> attempt(const lang::Context& ctx, const std::string& method,
                                             const std::string& url, const std::string* json) const;

  std::shared_ptr<httpclient::HTTPClient> http_;
  std::string baseURL_;
  Header auth_;
};

// Reads a listing page after page: the first request without a page
// number, then page=N (`pageParam`) as the "next" link of each reply names
// it, while `page` returns true. A next page not above the current one ends
// the listing, so a peer cannot make it loop. Returns the first error, of a
// request or of `page`.
using PageFunc = std::function<lang::Result<bool>(const Response& res, const std::string& url)>;
lang::error ForEachPage(const lang::Context& ctx, const Client& client, const std::string& path, Query query,
                        const PageFunc& page, std::string_view pageParam = "page");

// ForEachPage over a listing whose replies are JSON arrays of T.
template <class T>
lang::error ForEachPageOf(const lang::Context& ctx, const Client& client, const std::string& path, Query query,
                          const std::function<bool(std::vector<T>&)>& callback) {
  return ForEachPage(ctx, client, path, std::move(query),
                     [&](const Response& res, const std::string& url) -> lang::Result<bool> {
                       std::vector<T> items;
                       if (lang::error err = DecodeBody(res, url, items)) return lang::Fail(err);
                       return callback(items);
                     });
}

// Tests only: requests whose URL starts with "<scheme>://<host>" for
// `host` (host or host:port) go to `target` (scheme://host[:port]) instead.
void SetHostRewriteForTest(const std::string& host, const std::string& target);
void ClearHostRewritesForTest();

namespace internal {
// The URL after the test rewrite table.
std::string Rewrite(const std::string& url);
// Backoff before retry n (1-based).
lang::Duration RetryDelay(int n);
}  // namespace internal

}  // namespace plugins::connectors::common::rest

/*
 * Sends JSON requests to REST services on behalf of connectors and walks through paged replies.
 * Get and Post build the address and pass it to send, which repeats single attempts through failed
 * transfers, rate limits and server errors until it has a 2xx reply or an error to return.
 * ForEachPage calls Get repeatedly and takes the next page number from the Link header. A
 * mutex-guarded table can redirect hosts for tests; it is applied only at the moment of sending,
 * so logs and errors keep the address the caller asked for.
 */
#include "plugins/connectors/common/rest/rest.h"

#include <charconv>
#include <map>
#include <mutex>
#include <strings.h>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/url.h"
#include "framework/core/util/url_escape.h"
#include "framework/modules/security/oauth_client.h"

namespace plugins::connectors::common::rest {

namespace security = framework::modules::security;
namespace util = framework::core::util;

namespace {

// Guards the table in Rewrites. Being a function-local static, it is built on first use, whatever
// the order in which other static objects start.
std::mutex& RewriteMutex() {
  static std::mutex m;
  return m;
}

// Maps a lower-case host, with its port if the address has one, to the target that replaces both
// scheme and host. Callers must hold RewriteMutex.
std::map<std::string, std::string>& Rewrites() {
  static std::map<std::string, std::string> table;
  return table;
}

// The whole text has to be a number apart from blanks around it: " 42 " gives 42, while "42a", an
// empty text and a value beyond 64 bits give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  s = lang::Trim(s, " \t");
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at `sep` outside double-quoted strings.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A quote after a backslash does not end the string. With ',' as separator, title="a,b"
    // therefore stays in one part.
    if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) quoted = !quoted;
    if (s[i] == sep && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last separator is always added, so an empty input yields one empty part.
  parts.push_back(s.substr(start));
  return parts;
}

// The service's own message in an error body ({"message": ...}), else the
// start of the body.
std::string MessageOf(const std::string& body) {
  lang::Result<lang::Value> parsed = lang::json::Parse(body);
  if (parsed && parsed->IsMapLike()) {
    // "message" is preferred over "error"; one that is not a string is passed over, and the raw
    // body is the last resort.
    if (const lang::Value* msg = parsed->Find("message"); msg && msg->IsString()) return msg->AsString();
    if (const lang::Value* msg = parsed->Find("error"); msg && msg->IsString()) return msg->AsString();
  }
  constexpr size_t kMaxShown = 200;
  return body.size() > kMaxShown ? body.substr(0, kMaxShown) + "..." : body;
}

}  // namespace

std::string StatusError::Error() const {
  return lang::Sprintf("%s %s: %d %s", method_, url_, status_, message_);
}

// Zero means that no HTTP status is attached to the error, so callers can compare the result with
// a status such as 404 directly.
int StatusOf(const lang::error& err) {
  if (const StatusError* s = lang::As<StatusError>(err)) return s->Status();
  return 0;
}

// Reads each Link header, whatever the case of its name, and skips elements that do not start with
// a target in angle brackets. For example, <u?page=2>; rel="next last" gives the target u?page=2
// with the relations next and last.
std::vector<Link> ParseLinkHeader(const Header& header) {
  std::vector<Link> links;
  for (const auto& [name, value] : header) {
    if (strcasecmp(name.c_str(), "Link") != 0) continue;
    for (std::string_view part : SplitOutsideQuotes(value, ',')) {
      part = lang::Trim(part, " \t");
      if (part.size() < 2 || part.front() != '<') continue;
      const size_t close = part.find('>');
      if (close == std::string_view::npos) continue;
      Link link{std::string(part.substr(1, close - 1)), {}};
      // The text after '>' normally starts with ';', so the first part is empty; having no '=', it
      // is skipped below.
      std::vector<std::string_view> params = SplitOutsideQuotes(part.substr(close + 1), ';');
      for (std::string_view p : params) {
        p = lang::Trim(p, " \t");
        const size_t eq = p.find('=');
        if (eq == std::string_view::npos || lang::ToLowerASCII(lang::Trim(p.substr(0, eq), " \t")) != "rel") continue;
        std::string_view v = lang::Trim(p.substr(eq + 1), " \t");
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // rel holds one or more relation types separated by blanks.
        size_t i = 0;
        while (i < v.size()) {
          while (i < v.size() && v[i] == ' ') ++i;
          size_t j = i;
          while (j < v.size() && v[j] != ' ') ++j;
          // Relations are stored in lower case, which lets NextLink compare them exactly.
          if (j > i) link.Rel.push_back(lang::ToLowerASCII(v.substr(i, j - i)));
          i = j;
        }
        break;  // only the first rel counts (RFC 8288, 3.3)
      }
      // A link without a rel is kept with an empty list, so it can never match a relation.
      links.push_back(std::move(link));
    }
  }
  return links;
}

std::string NextLink(const Header& header) {
  for (const Link& link : ParseLinkHeader(header)) {
    for (const std::string& rel : link.Rel) {
      if (rel == "next") return link.Target;
    }
  }
  return "";
}

// Zero stands for "no usable next page": no next link, an address that does not parse, or a page
// that is missing, not a number, not positive or too large for int. A next link of /items?page=3
// with param "page" gives 3.
int NextPage(const Header& header, std::string_view param) {
  const std::string next = NextLink(header);
  if (next.empty()) return 0;
  lang::Result<util::URL> url = util::ParseRequestURI(next);
  if (!url) return 0;
  std::optional<int64_t> page = ParseInt(url->Query().Get(param));
  if (!page || *page <= 0 || *page > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*page);
}

std::string EscapeSegment(std::string_view segment) { return util::EscapeSegment(segment); }

// Each segment is escaped before it is joined, so the separators are the slashes added here. An
// empty list gives an empty path.
std::string Path(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (std::string_view s : segments) {
    out.push_back('/');
    out += EscapeSegment(s);
  }
  return out;
}

// The result points into the header passed in and is valid only as long as that header is neither
// changed nor destroyed. The first match wins.
const std::string* FindHeader(const Header& header, std::string_view name) {
  for (const auto& [k, v] : header) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return &v;
  }
  return nullptr;
}

std::optional<std::chrono::seconds> RateLimitWait(int status, const Header& header,
                                                  std::chrono::system_clock::time_point now) {
  const std::string* retryAfter = FindHeader(header, "Retry-After");
  const std::string* remaining = FindHeader(header, "X-RateLimit-Remaining");
  const std::string* reset = FindHeader(header, "X-RateLimit-Reset");
  // A missing or unreadable count gives nullopt, which does not equal 0 and so does not count as
  // exhausted.
  const bool exhausted = remaining && ParseInt(*remaining) == 0;
  // 429 always means a rate limit. 403 can also be a plain refusal, so it counts only with a
  // Retry-After header or an exhausted quota.
  if (status != 429 && !(status == 403 && (retryAfter || exhausted))) return std::nullopt;
  if (retryAfter) {
    if (std::optional<int64_t> s = ParseInt(*retryAfter); s && *s >= 0) return std::chrono::seconds(*s);
    return std::nullopt;  // an HTTP date: not waited for
  }
  if (reset) {
    if (std::optional<int64_t> at = ParseInt(*reset)) {
      // The reset header is read as Unix time in seconds. With a reset at 1000 and the clock at
      // 940 the wait is 60 seconds; a reset already past gives 0, an immediate retry.
      const int64_t left = *at - std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      return std::chrono::seconds(std::max<int64_t>(left, 0));
    }
  }
  return std::nullopt;
}

namespace internal {

lang::error InvalidJSON(std::string_view url, const lang::error& err) {
  return lang::Errorf("invalid JSON from %s: %v", url, err);
}

std::string Rewrite(const std::string& url) {
  std::lock_guard lock(RewriteMutex());
  if (Rewrites().empty()) return url;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  const std::string host = lang::ToLowerASCII(std::string_view(url).substr(hostStart, hostEnd - hostStart));
  auto it = Rewrites().find(host);
  if (it == Rewrites().end()) return url;
  return it->second + url.substr(hostEnd);
}

// Doubles with each retry: n = 1, 2, 3 gives 250, 500 and 1000 ms. n must be at least 1, since a
// negative shift is undefined.
lang::Duration RetryDelay(int n) { return lang::Duration::Milliseconds(250LL << (n - 1)); }

}  // namespace internal

void SetHostRewriteForTest(const std::string& host, const std::string& target) {
  // Trailing slashes go because Rewrite appends the rest of the address, which usually starts with
  // one.
  std::string t = target;
  while (!t.empty() && t.back() == '/') t.pop_back();
  std::lock_guard lock(RewriteMutex());
  Rewrites()[lang::ToLowerASCII(host)] = t;
}

void ClearHostRewritesForTest() {
  std::lock_guard lock(RewriteMutex());
  Rewrites().clear();
}

// The base loses its trailing slashes because callers pass paths that start with one. The HTTP
// client must not be null, as attempt dereferences it.
Client::Client(std::shared_ptr<httpclient::HTTPClient> http, std::string baseURL, Header auth)
    : http_(std::move(http)), baseURL_(std::move(baseURL)), auth_(std::move(auth)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

lang::Result<httpclient::Response> Client::attempt(const lang::Context& ctx, const std::string& method,
                                                   const std::string& url, const std::string* json) const {
  httpclient::Request req;
  req.Method = method;
  // Rewriting a copy here leaves the address that send logs and puts into errors unchanged.
  req.URL = internal::Rewrite(url);
  req.Header = auth_;
  req.Header.emplace_back("Accept", "application/json");
  // A null pointer means no body and no Content-Type; an empty string is still sent as a JSON
  // body.
  if (json) {
    req.Header.emplace_back("Content-Type", "application/json");
    req.Body = *json;
  }
  return security::DoLimited(ctx, *http_, req, kMaxReplyBytes);
}

lang::Result<Response> Client::Get(const lang::Context& ctx, const std::string& path, const Query& query) const {
  std::string url = baseURL_ + path;
  if (!query.empty()) {
    util::Values values;
    for (const auto& [k, v] : query) values.Add(k, v);
    // The path may already hold a query: /a?x=1 with page=2 becomes /a?x=1&page=2.
    url += (url.find('?') == std::string::npos ? "?" : "&") + values.Encode();
  }
  return send(ctx, "GET", url, nullptr);
}

// Goes through the same retries as Get, so the same body is sent again after a failed transfer or
// a server error.
lang::Result<Response> Client::Post(const lang::Context& ctx, const std::string& path, const std::string& json) const {
  return send(ctx, "POST", baseURL_ + path, &json);
}

lang::Result<Response> Client::send(const lang::Context& ctx, const std::string& method, const std::string& url,
                                    const std::string* json) const {
  // The single rate-limit wait and the retries are counted apart. Failed transfers and 5xx answers
  // share one retry budget, so a call makes at most kServerErrorRetries + 2 attempts.
  bool waited = false;
  int retries = 0;
  for (;;) {
    lang::Result<httpclient::Response> res = attempt(ctx, method, url, json);
    if (!res) {
      // A transfer that failed (not one the context ended) is tried again.
      if (ctx.Done() || retries >= kServerErrorRetries) return lang::Fail(res.error());
      ++retries;
      LOG_DEBUGF("[rest] %s %s failed, retrying: %v", method, url, res.error());
      // WaitFor returns true when the context ended during the pause; the context's error is then
      // returned instead of another attempt being made.
      if (ctx.WaitFor(internal::RetryDelay(retries))) return lang::Fail(ctx.Err());
      continue;
    }
    const int status = res->StatusCode;
    if (status >= 200 && status <= 299) return Response{status, std::move(res->Header), std::move(res->Body)};
    // Waits once at most, and only when the service names a time within kMaxRateLimitWait.
    // Otherwise a 429 falls through to the StatusError at the end.
    if (!waited) {
      if (std::optional<std::chrono::seconds> wait = RateLimitWait(status, res->Header, lang::Now());
          wait && *wait <= kMaxRateLimitWait) {
        waited = true;
        LOG_WARNF("[rest] %s %s is rate limited, waiting %v", method, url, lang::Duration(*wait));
        if (ctx.WaitFor(lang::Duration(*wait))) return lang::Fail(ctx.Err());
        continue;
      }
    }
    if (status >= 500 && retries < kServerErrorRetries) {
      ++retries;
      LOG_DEBUGF("[rest] %s %s answered %d, retrying", method, url, status);
      if (ctx.WaitFor(internal::RetryDelay(retries))) return lang::Fail(ctx.Err());
      continue;
    }
    // Reached by any status outside 2xx that is not tried again, including a 5xx once the retries
    // are used up.
    return lang::Fail(lang::error(std::make_shared<StatusError>(method, url, status, MessageOf(res->Body))));
  }
}

// The first request uses the query as given and counts as page 1. The walk ends without error when
// the callback returns false or no further page is named; an error ends it too, but pages already
// handed over are not undone.
lang::error ForEachPage(const lang::Context& ctx, const Client& client, const std::string& path, Query query,
                        const PageFunc& page, std::string_view pageParam) {
  int current = 1;
  for (;;) {
    lang::Result<Response> res = client.Get(ctx, path, query);
    if (!res) return res.error();
    lang::Result<bool> more = page(*res, client.BaseURL() + path);
    if (!more) return more.error();
    const int next = NextPage(res->Header, pageParam);
    // The page number has to grow, which also stops a service that keeps naming the same page.
    // After page 3, a missing next link gives 0, and 0 <= 3 ends the loop.
    if (!*more || next <= current) return nullptr;
    current = next;
    // The old page value is removed first, so that the request does not carry the parameter twice.
    std::erase_if(query, [&](const auto& kv) { return kv.first == pageParam; });
    query.emplace_back(std::string(pageParam), std::to_string(next));
  }
}

}  // namespace plugins::connectors::common::rest

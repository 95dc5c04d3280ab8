// File: request.h
// A small outgoing-HTTP helper over libcurl (kept out of this header): build
// a Request, set headers, authentication, cookies or a SOCKS5 proxy, execute
// it and get the whole body back, gunzipped when the server sent exactly
// "gzip".
//
//   auto req = http::NewGetRequest("https://example.com/_info");
//   req.AddCommonJSONHeaders().SetBasicAuth("elastic", password);
//   auto res = http::ExecuteRequest(req);
//   if (!res.err) use(res.result.Body);
//
// A body larger than the client's limit (100 MiB by default), as sent or
// once inflated, fails the call instead of being kept, so a third party
// cannot run the process out of memory (a gzip bomb included).
//
// Redirects (at most 10) are followed by default. Credentials (basic auth,
// an "Authorization" header, cookies) are sent only to the host of the
// original URL: a redirect to another host drops them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace framework::core::util::http {

namespace lang = framework::core::lang;

// The product's home page, named in the default user agent.
inline constexpr std::string_view kHomePage = "https://ruvo.dev";
// "Mozilla/5.0 (compatible; OSTREL/1.0; +<home page>)".
std::string DefaultUserAgent();

// One outgoing request. Belongs to one caller; not changed while it executes.
class Request {
 public:
  std::string Agent;
  std::string Method;
  std::string Path;  // carried, not used when sending
  std::string Url;
  std::string Cookie;  // "name=value" pairs separated by ";"
  std::string Proxy;   // URL of a SOCKS5 proxy; empty means none
  std::string Body;
  std::string ContentType;
  bool Compress = false;
  std::optional<lang::Context> Context;
  // When set, asked for the numeric address of every connection the
  // request opens (after name resolution, on each redirect hop too); a
  // refused address fails the call. Kept-alive connections are not reused
  // then.
  std::function<bool(std::string_view ip)> AllowAddress;

  // Sets one header (a later value for the same name, in any case, replaces it).
  Request& AddHeader(std::string_view name, std::string_view value);
  Request& AddHeaders(const std::map<std::string, std::string>& headers);
  // The header map; absent until the first AddHeader.
  const std::optional<std::map<std::string, std::string>>& AllHeaders() const { return headers_; }
  Request& AddCommonJSONHeaders();
  Request& AcceptGzip();
  Request& SetBasicAuth(std::string_view user, std::string_view password);
  Request& SetContentType(std::string_view type);
  Request& SetAgent(std::string_view agent);
  Request& SetProxy(std::string_view proxy);

  const std::string& BasicAuthUsername() const { return basic_auth_username_; }
  const std::string& BasicAuthPassword() const { return basic_auth_password_; }

 private:
  std::optional<std::map<std::string, std::string>> headers_;
  std::string basic_auth_username_;
  std::string basic_auth_password_;
};

Request NewRequest(std::string_view method, std::string_view url);
Request NewGetRequest(std::string_view url, std::string_view body = {});
Request NewPostRequest(std::string_view url, std::string_view body);
Request NewPutRequest(std::string_view url, std::string_view body);
Request NewDeleteRequest(std::string_view url, std::string_view body);

// The answer of a request.
struct Result {
  std::string Host;  // host[:port] of the request that produced the final response
  std::string Url;   // its full URL
  std::map<std::string, std::vector<std::string>> Headers;  // lower-case names
  std::string Body;
  int StatusCode = 0;
  uint64_t Size = 0;
};

// What an execution gives back: a result (absent where the operation gives
// none) and an error.
struct Response {
  std::optional<Result> result;
  lang::error err;
};

// The most bytes of a response body the helper keeps, before and after
// inflating it, unless a client says otherwise: 100 MiB.
inline constexpr int64_t kDefaultMaxBodySize = int64_t(100) << 20;

// The error a call fails with when a response body, as sent or inflated,
// is larger than its client's MaxBodySize: "response body too large". The
// call's error wraps it (lang::Is finds it) and names the request and the
// limit.
const lang::error& ErrBodyTooLarge();

// Settings of a client; the shared client uses the defaults. A client value
// is immutable once passed to an execution, so any number of threads may use
// one at once. Connections of the shared settings are pooled process-wide.
struct Client {
  bool FollowRedirects = true;
  int MaxRedirects = 10;
  // Off: the peer's chain and host name are verified against the system roots.
  bool InsecureSkipVerify = false;
  // The most bytes of a body, as sent and once inflated, that a call keeps;
  // beyond it the call fails (ErrBodyTooLarge). Zero or less: the default.
  int64_t MaxBodySize = kDefaultMaxBodySize;
  // A PEM file of further CAs trusted besides the system roots; empty:
  // none. Connections of such a client are not pooled with the shared ones.
  std::string ExtraCAFile;
};

// The shared client's certificate-verification switch (off by default).
void SetSharedClientInsecureSkipVerify(bool skip);
// The shared client's MaxBodySize (kDefaultMaxBodySize unless set; zero or
// less restores it).
void SetSharedClientMaxBodySize(int64_t bytes);

// ExecuteRequestWithCatchFlag with the shared client and the flag true.
Response ExecuteRequest(const Request& req);
// Executes `req` with `client` (null: the shared client). With `flag`
// false an abort inside is logged as "error in request: %s\n" and returned
// as an error of the same text; with true it goes on to the caller.
Response ExecuteRequestWithCatchFlag(const Client* client, const Request& req, bool flag);
// A GET of the URL without body.
Response HttpGet(std::string_view url);

// Whether the text is an absolute URL or an absolute path beginning with "/".
bool IsValidURL(std::string_view text);

}  // namespace framework::core::util::http

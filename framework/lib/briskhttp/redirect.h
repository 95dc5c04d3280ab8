// File: redirect.h
// Short forms over a Client or HostClient: fetch a URL, post form
// arguments, or run a prepared request while following redirects (301,
// 302, 303, 307, 308; at most 16 for Get and Post).
//
//   auto r = briskhttp::Get(client, std::move(buf), "http://127.0.0.1:8080/");
//   if (r.err) ...; use(r.statusCode, r.body);
//
// Method, headers and body stay the same on every hop, except that a hop to
// another scheme, host or port drops Authorization, Proxy-Authorization and
// Cookie, so credentials never follow a redirect to another host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/host_client.h"

namespace framework::lib::briskhttp {

inline constexpr int kMaxRedirectsCount = 16;

// "too many redirects detected when doing the request".
const lang::error& ErrTooManyRedirects();
// "missing Location header for http redirect".
const lang::error& ErrMissingLocation();

bool StatusCodeIsRedirect(int64_t statusCode);

// Runs one exchange (Client::Do or HostClient::Do).
using clientDoer = std::function<lang::error(Request&, Response&)>;

// Follows redirects from the request's current URI, at most maxRedirectsCount.
lang::error DoRedirects(Client& c, Request& req, Response& resp, int maxRedirectsCount);
lang::error DoRedirects(HostClient& c, Request& req, Response& resp, int maxRedirectsCount);

// What Get and Post give: the last status, the body (in the storage of the
// buffer passed in) and the error.
struct GetResult {
  int64_t statusCode = 0;
  std::string body;
  lang::error err;
};

GetResult Get(Client& c, std::string dst, std::string_view url);
GetResult Get(HostClient& c, std::string dst, std::string_view url);
GetResult GetTimeout(Client& c, std::string dst, std::string_view url, lang::Duration timeout);
GetResult GetTimeout(HostClient& c, std::string dst, std::string_view url, lang::Duration timeout);
// No time left: "timeout" at once, nothing sent. Otherwise the exchange
// runs with the time left as its limit and gives "timeout" when it passes.
GetResult GetDeadline(Client& c, std::string dst, std::string_view url, lang::Time deadline);
GetResult GetDeadline(HostClient& c, std::string dst, std::string_view url, lang::Time deadline);
// POST with Content-Type "application/x-www-form-urlencoded"; postArgs may
// be null (empty body).
GetResult Post(Client& c, std::string dst, std::string_view url, Args* postArgs);
GetResult Post(HostClient& c, std::string dst, std::string_view url, Args* postArgs);

namespace internal {
struct redirectResult {
  int64_t statusCode = 0;
  lang::error err;
};
redirectResult doRequestFollowRedirects(Request& req, Response& resp, std::string url, int maxRedirectsCount,
                                        const clientDoer& c);
}  // namespace internal

}  // namespace framework::lib::briskhttp

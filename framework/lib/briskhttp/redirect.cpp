/*
 * Sends requests and follows redirects on top of a client's Do. The public functions wrap either
 * client type in a clientDoer; the Get and Post families then go through doGet, while DoRedirects
 * passes the caller's own request. Both paths end in doRequestFollowRedirects, which repeats the
 * request until it gets a status that is not a redirect, an error, or too many hops. Deadlines are
 * turned into a remaining time, which becomes the request's timeout.
 */
#include "framework/lib/briskhttp/redirect.h"

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/clock.h"
#include "framework/lib/briskhttp/uri.h"

namespace framework::lib::briskhttp {

const lang::error& ErrTooManyRedirects() {
  static const lang::error& err = *new lang::error(lang::NewError("too many redirects detected when doing the request"));
  return err;
}

const lang::error& ErrMissingLocation() {
  static const lang::error& err = *new lang::error(lang::NewError("missing Location header for http redirect"));
  return err;
}

// Other 3xx codes, such as 304, count as final answers and go back to the caller.
bool StatusCodeIsRedirect(int64_t statusCode) {
  return statusCode == 301 || statusCode == 302 || statusCode == 303 || statusCode == 307 || statusCode == 308;
}

namespace internal {

namespace {
// scheme and host (with port) of a URL, lower-cased by the URI parser.
std::pair<std::string, std::string> origin(std::string_view url) {
  URI u;
  u.Parse("", url);
  std::string scheme(u.Scheme());
  // A URL without a scheme is compared as http, so leaving it out does not make two origins
  // differ.
  if (scheme.empty()) scheme = "http";
  return {scheme, std::string(u.Host())};
}
}  // namespace

// Runs the hops on one req and resp, so resp holds the last answer received, also when the result
// is an error. The timeout is put back on return, but headers removed on the way stay removed from
// the caller's request.
redirectResult doRequestFollowRedirects(Request& req, Response& resp, std::string url, int maxRedirectsCount,
                                        const clientDoer& c) {
  redirectResult out;
  int redirects = 0;
  // The request's time limit bounds all hops together.
  const lang::Duration timeout = req.timeout();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  lang::Cleanup restore([&] { req.setTimeout(timeout); });
  for (;;) {
    // The first hop runs with the caller's timeout as it is; later ones get what is left. With 5 s
    // in total and 2 s spent on the first hop, the second gets 3 s. A timeout of 0 sets no limit.
    if (timeout.Nanoseconds() > 0 && redirects > 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) {
        out.err = ErrTimeout();
        return out;
      }
      req.setTimeout(lang::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
    }
    req.SetRequestURI(url);
    {
      URI check;
      // Checked on every hop, because after the first one the URL comes from a server's Location
      // header; a URL that does not parse ends the call before anything is sent.
      if (lang::error err = check.parse(req.Header.Host(), req.Header.RequestURI(), req.IsTLS())) {
        out.err = err;
        return out;
      }
    }
    out.err = c(req, resp);
    out.statusCode = resp.StatusCode();
    if (out.err) return out;
    if (!StatusCodeIsRedirect(out.statusCode)) return out;
    // Counts redirects, not requests: with a maximum of 1 a second request is sent, and a redirect
    // in its answer makes the count 2 and fails. With 0 the first redirect fails.
    if (++redirects > maxRedirectsCount) {
      out.err = ErrTooManyRedirects();
      return out;
    }
    const std::string location(resp.Header.Peek("Location"));
    if (location.empty()) {
      out.err = ErrMissingLocation();
      return out;
    }
    URI u;
    u.Parse("", url);
    // Parsing the current URL first gives Update a base for a Location that is not a full URL.
    u.Update(location);
    std::string next(u.FullURI());
    // A change of scheme, host or port counts as a new origin. What is removed here is not added
    // again, even if a later hop leads back to the first origin.
    if (origin(next) != origin(url)) {
      // Credentials and cookies are for the host that asked for them.
      req.Header.Del("Authorization");
      req.Header.Del("Proxy-Authorization");
      req.Header.Del("Cookie");
      req.Header.DelAllCookies();
    }
    url = std::move(next);
  }
}

}  // namespace internal

namespace {

// Returns a copy, because the redirect loop overwrites the request's URI while it still needs this
// text.
std::string fullURI(Request& req) { return std::string(req.PhantomURI().FullURI()); }

GetResult doGet(const clientDoer& c, std::string dst, std::string_view url, Args* postArgs, bool post,
                lang::Duration timeout) {
  Request req;
  Response resp;
  if (post) {
    req.Header.SetMethod("POST");
    req.Header.SetContentType("application/x-www-form-urlencoded");
    // Null postArgs sends a POST without setting a body.
    if (postArgs != nullptr) {
      std::string body;
      postArgs->AppendBytes(body);
      req.SetBody(body);
    }
  }
  if (timeout.Nanoseconds() > 0) req.setTimeout(timeout);
  auto r = internal::doRequestFollowRedirects(req, resp, std::string(url), kMaxRedirectsCount, c);
  GetResult out;
  out.statusCode = r.statusCode;
  out.err = r.err;
  // Runs after a failure too, so the old content of dst is replaced by whatever body resp holds.
  dst.assign(resp.Body());  // reuses the caller's storage
  out.body = std::move(dst);
  return out;
}

GetResult deadlineGet(const clientDoer& c, std::string dst, std::string_view url, lang::Time deadline) {
  const auto left = deadline - lang::Now();
  // Must be caught here, since doGet reads a timeout of 0 as no limit. Nothing is sent, and dst
  // goes back with its content unchanged and status 0.
  if (left <= std::chrono::nanoseconds(0)) return GetResult{0, std::move(dst), ErrTimeout()};
  return doGet(c, std::move(dst), url, nullptr, false,
               lang::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
}

template <class C>
clientDoer doerOf(C& c) {
  // Holds the client by reference, so the doer must not outlive it; here it lives only for the
  // duration of one call.
  return [&c](Request& req, Response& resp) { return c.Do(req, resp); };
}

}  // namespace

// The time limit is the one already set on req. Only the error is returned; the status is read
// from resp.
lang::error DoRedirects(Client& c, Request& req, Response& resp, int maxRedirectsCount) {
  return internal::doRequestFollowRedirects(req, resp, fullURI(req), maxRedirectsCount, doerOf(c)).err;
}
lang::error DoRedirects(HostClient& c, Request& req, Response& resp, int maxRedirectsCount) {
  return internal::doRequestFollowRedirects(req, resp, fullURI(req), maxRedirectsCount, doerOf(c)).err;
}

GetResult Get(Client& c, std::string dst, std::string_view url) {
  return doGet(doerOf(c), std::move(dst), url, nullptr, false, lang::Duration(0));
}
GetResult Get(HostClient& c, std::string dst, std::string_view url) {
  return doGet(doerOf(c), std::move(dst), url, nullptr, false, lang::Duration(0));
}
GetResult GetTimeout(Client& c, std::string dst, std::string_view url, lang::Duration timeout) {
  // Becomes a deadline at once, so a timeout of zero or less gives ErrTimeout without a request.
  return deadlineGet(doerOf(c), std::move(dst), url, lang::Now() +
                                                         std::chrono::nanoseconds(timeout.Nanoseconds()));
}
GetResult GetTimeout(HostClient& c, std::string dst, std::string_view url, lang::Duration timeout) {
  return deadlineGet(doerOf(c), std::move(dst), url, lang::Now() +
                                                         std::chrono::nanoseconds(timeout.Nanoseconds()));
}
GetResult GetDeadline(Client& c, std::string dst, std::string_view url, lang::Time deadline) {
  return deadlineGet(doerOf(c), std::move(dst), url, deadline);
}
GetResult GetDeadline(HostClient& c, std::string dst, std::string_view url, lang::Time deadline) {
  return deadlineGet(doerOf(c), std::move(dst), url, deadline);
}
GetResult Post(Client& c, std::string dst, std::string_view url, Args* postArgs) {
  return doGet(doerOf(c), std::move(dst), url, postArgs, true, lang::Duration(0));
}
GetResult Post(HostClient& c, std::string dst, std::string_view url, Args* postArgs) {
  return doGet(doerOf(c), std::move(dst), url, postArgs, true, lang::Duration(0));
}

}  // namespace framework::lib::briskhttp

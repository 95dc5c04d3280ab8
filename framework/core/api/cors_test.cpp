/*
 * Runs the CORS layer in front of a small handler and checks the recorded reply headers and
 * whether the handler was reached. One table covers ordinary requests, which must always get
 * through, and the other covers preflights, which the layer either answers itself or passes on.
 * Both tables go through the same Serve helper with the same method list, so a row varies only the
 * origins and the request.
 */
#include "framework/core/api/cors.h"

#include <gtest/gtest.h>

#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
using httpserver::ResponseWriter;

// PATCH is left out on purpose for the refusal rows, and the order matters because the preflight
// test expects these names joined in this sequence.
const std::vector<std::string> kMethods = {"HEAD", "GET", "POST", "DELETE", "PUT", "OPTIONS"};

struct Reply {
  ResponseRecorder w;
  bool reachedHandler = false;
};

// Builds a new layer for each call, so no row can influence another. The handler sets the flag
// through a reference to the local reply, which is valid because the layer runs before the
// function returns.
Reply Serve(const std::vector<std::string>& origins, std::string_view method, const std::vector<std::pair<std::string, std::string>>& headers) {
  Reply out;
  httpserver::Handler h = CORSHandler({origins, kMethods}, [&](ResponseWriter& w, Request&) {
    out.reachedHandler = true;
    w.WriteHeader(200);
  });
  Request r = httpserver::NewRequest(method, "/_info");
  for (const auto& [k, v] : headers) r.Header.Set(k, v);
  h(out.w, r);
  return out;
}

TEST(CORS, ActualRequests) {
  struct Case {
    std::string name;
    std::vector<std::string> origins;
    std::string method;
    std::string origin;
    std::string allowOrigin;  // "" : no CORS headers
    bool credentials;
  };
  const Case cases[] = {
      {"listed origin", {"http://a.test"}, "GET", "http://a.test", "http://a.test", true},
      {"listed, other case", {"http://A.test"}, "POST", "http://a.TEST", "http://a.TEST", true},
      {"another origin", {"http://a.test"}, "GET", "http://b.test", "", false},
      {"no origin header", {"http://a.test"}, "GET", "", "", false},
      {"empty list admits nobody", {}, "GET", "http://a.test", "", false},
      {"star admits all without credentials", {"*"}, "GET", "http://b.test", "*", false},
      {"listed wins over star", {"*", "http://a.test"}, "GET", "http://a.test", "http://a.test", true},
      {"wildcard entry", {"https://*.a.test"}, "GET", "https://x.y.a.test", "https://x.y.a.test", true},
      {"wildcard needs its suffix", {"https://*.a.test"}, "GET", "https://a.test.evil", "", false},
      {"wildcard needs its prefix", {"https://*.a.test"}, "GET", "http://x.a.test", "", false},
      {"method not allowed", {"http://a.test"}, "PATCH", "http://a.test", "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty origin in a row means the header is not sent at all.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    Reply r = Serve(c.origins, c.method, headers);
    EXPECT_TRUE(r.reachedHandler) << c.name;
    EXPECT_EQ(r.w.SentHeader.Get("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    EXPECT_EQ(r.w.SentHeader.Get("Access-Control-Allow-Credentials"), c.credentials ? "true" : "") << c.name;
    // Vary is expected even for refused origins, since the reply depends on Origin whenever a list
    // is configured. With an empty list the layer is not there to add it.
    EXPECT_EQ(r.w.SentHeader.Get("Vary"), c.origins.empty() ? "" : "Origin") << c.name;
  }
}

TEST(CORS, Preflights) {
  struct Case {
    std::string name;
    std::vector<std::string> origins;
    std::string origin;
    std::string method;
    std::string headers;
    bool answered;  // 204 by the layer; else passed on without CORS headers
    std::string allowHeaders;
  };
  // The first row sends header names in lower case and expects their canonical spelling back. The
  // lower-case "delete" passes because the layer raises the requested method before comparing it.
  const Case cases[] = {
      {"listed", {"http://a.test"}, "http://a.test", "PUT", "content-type, x-requested-with", true,
       "Content-Type, X-Requested-With"},
      {"lower-case method", {"http://a.test"}, "http://a.test", "delete", "", true, ""},
      {"star", {"*"}, "http://b.test", "GET", "Accept", true, "Accept"},
      {"another origin", {"http://a.test"}, "http://b.test", "GET", "", false, ""},
      {"empty list", {}, "http://a.test", "GET", "", false, ""},
      {"header outside the set", {"http://a.test"}, "http://a.test", "GET", "Authorization", false, ""},
      {"method outside the set", {"http://a.test"}, "http://a.test", "PATCH", "", false, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Origin", c.origin},
                                                                {"Access-Control-Request-Method", c.method}};
    if (!c.headers.empty()) headers.emplace_back("Access-Control-Request-Headers", c.headers);
    Reply r = Serve(c.origins, "OPTIONS", headers);
    // Exactly one side handles a preflight: an answered one must not reach the handler, and a
    // refused one must.
    EXPECT_EQ(r.reachedHandler, !c.answered) << c.name;
    if (!c.answered) {
      EXPECT_FALSE(r.w.SentHeader.Has("Access-Control-Allow-Origin")) << c.name;
      continue;
    }
    EXPECT_EQ(r.w.Code, 204) << c.name;
    EXPECT_EQ(r.w.SentHeader.Get("Access-Control-Allow-Methods"), "HEAD, GET, POST, DELETE, PUT, OPTIONS") << c.name;
    EXPECT_EQ(r.w.SentHeader.Get("Access-Control-Allow-Headers"), c.allowHeaders) << c.name;
    // The layer sends no cache lifetime, which leaves the browser to its own default.
    EXPECT_FALSE(r.w.SentHeader.Has("Access-Control-Max-Age")) << c.name;
    const bool any = c.origins == std::vector<std::string>{"*"};
    EXPECT_EQ(r.w.SentHeader.Get("Access-Control-Allow-Origin"), any ? "*" : c.origin) << c.name;
    EXPECT_EQ(r.w.SentHeader.Get("Access-Control-Allow-Credentials"), any ? "" : "true") << c.name;
  }
}

}  // namespace
}  // namespace framework::core::api

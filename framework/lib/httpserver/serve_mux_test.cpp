/*
 * Drives ServeMux and Redirect through a ResponseRecorder and compares status, body and Location.
 * Handlers that write their own name show which pattern won. The tables cover exact paths, nested
 * subtrees and both kinds of redirect, and the other tests cover the 404 reply and the panics of
 * Handle.
 */
#include "framework/lib/httpserver/serve_mux.h"

#include <gtest/gtest.h>

#include "framework/core/util/testing/panic_text.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::lib::httpserver {
namespace {

namespace util = framework::core::util;

Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) { w.Write(name); };
}

TEST(ServeMux, ExactPathsSubtreesAndRedirects) {
  ServeMux mux;
  // Subtrees are registered shortest first, so "/" would take every request if registration order
  // decided instead of length.
  mux.Handle("/", Named("root"));
  mux.Handle("/api/", Named("api tree"));
  mux.Handle("/api/v1/", Named("v1 tree"));
  mux.Handle("/api/v1/health", Named("health"));
  mux.Handle("/docs/", Named("docs tree"));
  // A null body is not compared, as redirects write a page of their own. An empty location expects
  // no Location header, so the 200 rows also prove that nothing was redirected.
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"/api/v1/health", 200, "health", ""},
      {"/api/v1/other", 200, "v1 tree", ""},
      {"/api/x", 200, "api tree", ""},
      {"/anything", 200, "root", ""},
      {"/docs", 301, nullptr, "/docs/"},
      {"/docs?x=1", 301, nullptr, "/docs/?x=1"},
      {"/api//v1/./health", 301, nullptr, "/api/v1/health"},
      {"/api/v1/../x/", 301, nullptr, "/api/x/"},
  };
  for (const auto& tc : cases) {
    Request r = NewRequest("GET", tc.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code, tc.status) << tc.target;
    if (tc.body) {
      EXPECT_EQ(w.Body, tc.body) << tc.target;
    }
    EXPECT_EQ(std::string(w.SentHeader.Get("Location")), tc.location) << tc.target;
  }
}

TEST(ServeMux, UnknownPathsGetThePlainTextNotFound) {
  ServeMux mux;
  // With no "/" pattern there is no subtree to catch "/other".
  mux.Handle("/only", Named("only"));
  Request r = NewRequest("GET", "/other");
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(w.Body, "404 page not found\n");
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader.Get("X-Content-Type-Options"), "nosniff");
}

TEST(ServeMux, RegistrationMistakesPanic) {
  ServeMux mux;
  mux.Handle("/ws", Named("ws"));
  EXPECT_EQ(util::testing::PanicText([&] { mux.Handle("/ws", Named("again")); }), "http: multiple registrations for /ws");
  EXPECT_EQ(util::testing::PanicText([&] { mux.Handle("", Named("x")); }), "http: invalid pattern");
  // "/x" is a valid, new pattern, so only the empty handler can cause this panic.
  EXPECT_EQ(util::testing::PanicText([&] { mux.Handle("/x", nullptr); }), "http: nil handler");
}

TEST(Redirect, RelativeTargetsAreMadeAbsoluteAndCleaned) {
  // "c" replaces the last segment of "/a/b", and "../x/" climbs from "/a/" and keeps its slash.
  // The query is left as it is in Location but HTML-escaped in the page. A POST gets no page, and
  // non-ASCII bytes are percent-encoded in Location only.
  struct Case {
    const char* method;
    const char* path;
    const char* url;
    const char* location;
    const char* body;
  } cases[] = {
      {"GET", "/a/b", "c", "/a/c", "<a href=\"/a/c\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/b", "../x/?q=<1>", "/x/?q=<1>", "<a href=\"/x/?q=&lt;1&gt;\">Moved Permanently</a>.\n\n"},
      {"POST", "/a", "http://other/p", "http://other/p", ""},
      {"GET", "/", "/caf\xc3\xa9", "/caf%C3%A9", "<a href=\"/caf\xc3\xa9\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& tc : cases) {
    Request r = NewRequest(tc.method, tc.path);
    ResponseRecorder w;
    Redirect(w, r, tc.url, 301);
    EXPECT_EQ(w.Code, 301) << tc.url;
    EXPECT_EQ(w.SentHeader.Get("Location"), tc.location) << tc.url;
    EXPECT_EQ(w.Body, tc.body) << tc.url;
  }
}

}  // namespace
}  // namespace framework::lib::httpserver

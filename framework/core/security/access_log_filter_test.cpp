/*
 * Drives LoggingFilter through an in-memory sink and matches the finished line against a regular
 * expression, then calls the two masking helpers directly on literal inputs. Each request passes
 * through the handle that ApplyFilter wraps around a small handler, and a ResponseRecorder takes
 * the reply, so the logged line and the body can both be checked.
 */
#include "framework/core/security/access_log_filter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "framework/core/api/options.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::security {
namespace {

namespace httpserver = framework::lib::httpserver;

TEST(AccessLogTest, LineForm) {
  std::vector<std::string> lines;
  LoggingFilter filter([&lines](std::string_view line) {
    lines.emplace_back(line);
    return lang::error();
  });
  struct {
    const char* name;
    std::string uri;
    std::string forwarded;
    int status;  // 0: the handler writes a body without a status
    std::string want;  // a pattern
  } cases[] = {
      {"plain", "/_test/open?x=1", "", 0, R"(^127\.0\.0\.1:5555 - "GET /_test/open\?x=1 HTTP/1\.1" 200 \S+ "ua/1"\n$)"},
      {"status kept", "/a", "", 404, R"(^127\.0\.0\.1:5555 - "GET /a HTTP/1\.1" 404 \S+ "ua/1"\n$)"},
      {"forwarded", "/a", "203.0.113.9", 201, R"(^203\.0\.113\.9 - "GET /a HTTP/1\.1" 201 \S+ "ua/1"\n$)"},
      {"masked query", "/cb?code=abc&state=s&token=t&password=p", "", 302,
       R"(^\S+ - "GET /cb\?code=\*\*\*&state=s&token=\*\*\*&password=\*\*\* HTTP/1\.1" 302 )"},
  };
  for (const auto& c : cases) {
    lines.clear();
    // The expected lines show r.RequestURI, not the "/x" given here, so the logged path comes from
    // the request and not from the route.
    api::router::Handle handle = filter.ApplyFilter(
        "GET", "/x", nullptr,
        [status = c.status](httpserver::ResponseWriter& w, httpserver::Request&, const api::router::Params&) {
          // With status 0 the handler goes straight to Write, and the line must then report 200.
          if (status != 0) w.WriteHeader(status);
          w.Write("body");
        });
    httpserver::Request r;
    r.RemoteAddr = "127.0.0.1:5555";
    r.RequestURI = c.uri;
    r.Header.Set("User-Agent", "ua/1");
    if (!c.forwarded.empty()) r.Header.Set("X-Forwarded-For", c.forwarded);
    httpserver::ResponseRecorder w;
    handle(w, r, api::router::Params{});
    // An assertion that stops the test, because lines[0] below would be out of range without a
    // line.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(RE2::PartialMatch(lines[0], c.want)) << c.name << ": " << lines[0];
    EXPECT_EQ(w.Body, "body") << c.name;
  }
}

TEST(AccessLogTest, MaskedURIs) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/p", "/p"},
      {"/p?", "/p?"},
      {"/p?access_token=a&x=1", "/p?access_token=***&x=1"},
      {"/p?payload=&tokenx=1&token", "/p?payload=***&tokenx=1&token"},
      {"/p?password=p#frag", "/p?password=***#frag"},
  };
  // Names match whole, so "tokenx" stays; a bare "token" without "=" has no value to mask, while
  // an empty payload still becomes "***".
  for (const auto& c : cases) EXPECT_EQ(MaskedRequestURI(c.in), c.want) << c.in;
}

TEST(AccessLogTest, BodiesForTheDebugLog) {
  EXPECT_EQ(BodyForLog(R"({"password":"p","x":1})", false), R"({"password":"***","x":1})");
  EXPECT_EQ(BodyForLog("plain", false), "plain");
  // The body breaks off inside "pad", so masking must cope with incomplete JSON, and the escaped
  // quote in the token value must not end the match early.
  std::string cut = R"({"token": "abc\"def", "pad":")" + std::string(500, 'y');
  std::string shown = BodyForLog(cut, true);
  EXPECT_EQ(shown.find("abc"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("token": "***")"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("...[truncated]"));
}

}  // namespace
}  // namespace framework::core::security

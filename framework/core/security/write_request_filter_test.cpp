/*
 * Sends table rows through WriteRequestFilter and checks who answers: the filter with an error
 * status, or the wrapped handler. Run turns a row into a route and a request and folds the outcome
 * into one number, which each test compares with the row's expectation. One table leaves bodies
 * empty so that only the origin rules decide; the other sends no cookie so that only the body
 * rules do.
 */
#include "framework/core/security/write_request_filter.h"

#include <gtest/gtest.h>

#include "framework/core/api/options.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/node_test_support.h"
#include "framework/lib/httpserver/body.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::security {
namespace {

namespace httpserver = framework::lib::httpserver;

// A complete Cookie header value. The filter looks only at the start of the cookie's name, so the
// value after "=" plays no part in these tests.
constexpr const char* kSessionCookie = "OSTREL-SESSION-tok=sealed";

// One request and its expected outcome. The want field holds the status of a refusal, whether the
// filter writes it or raises it as a panic.
struct WriteCase {
  const char* name;
  const char* method;
  std::vector<std::pair<const char*, const char*>> headers;
  std::string body;
  bool loginRoute;
  int want;  // 0: the handler runs
};

class WriteRequestFilterTest : public testing::NodeTest {
 protected:
  // The status the filter answers, or 0 when the handler ran; `seen` is the
  // body the handler read.
  int Run(const WriteCase& c, std::string* seen = nullptr) {
    api::HandlerOptions options;
    // Puts the route behind a login. Without this the origin check and the 415 answer do not
    // apply, and only the parsing of JSON bodies remains.
    if (c.loginRoute) options.RequireLogin = true;
    bool ran = false;
    api::router::Handle handle = filter_.ApplyFilter(
        c.method, "/x", &options,
        [&](httpserver::ResponseWriter&, httpserver::Request& r, const api::router::Params&) {
          ran = true;
          // A failed read is stored as an empty string, so it shows up as a mismatch in the test
          // that compares the body.
          if (seen != nullptr && r.Body) *seen = httpserver::ReadAll(*r.Body).value_or("");
        });
    httpserver::Request r;
    r.Method = c.method;
    r.Host = "console.test:2900";
    for (const auto& [name, value] : c.headers) r.Header.Set(name, value);
    // The filter sees a body only when the length is not zero and a reader is present, so both are
    // set together, and an empty row sets neither.
    if (!c.body.empty()) {
      r.Body = httpserver::BytesBody(c.body);
      r.ContentLength = static_cast<int64_t>(c.body.size());
    }
    httpserver::ResponseRecorder w;
    // Malformed JSON is not written to the recorder: the filter throws a panic that carries the
    // error. Turning it into its HTTP code lets a row expect 400 like any other refusal.
    try {
      handle(w, r, api::router::Params{});
    } catch (const lang::Panic& p) {
      // What the recovery layer answers for it.
      return static_cast<int>(errors::HTTPCode(p.Error()));
    }
    return ran ? 0 : w.Code;
  }
  WriteRequestFilter filter_;
};

TEST_F(WriteRequestFilterTest, CookieWritesProveTheirOrigin) {
  const std::string json;  // no body: the origin alone decides
  const WriteCase cases[] = {
      {"own origin", "POST", {{"Cookie", kSessionCookie}, {"Origin", "http://console.test:2900"}}, json, true, 0},
      {"own origin over a TLS proxy", "PUT", {{"Cookie", kSessionCookie}, {"Origin", "https://console.test:2900"}},
       json, true, 0},
      {"letter case of the origin", "POST", {{"Cookie", kSessionCookie}, {"Origin", "http://CONSOLE.test:2900"}}, json,
       true, 0},
      {"neighbouring port", "POST", {{"Cookie", kSessionCookie}, {"Origin", "http://console.test:8080"}}, json, true,
       403},
      {"origin with a path", "POST", {{"Cookie", kSessionCookie}, {"Origin", "http://console.test:2900/x"}}, json,
       true, 403},
      {"opaque origin", "DELETE", {{"Cookie", kSessionCookie}, {"Origin", "null"}}, "", true, 403},
      {"same site by fetch metadata", "POST", {{"Cookie", kSessionCookie}, {"Sec-Fetch-Site", "same-site"}}, json,
       true, 403},
      {"same origin by fetch metadata", "POST", {{"Cookie", kSessionCookie}, {"Sec-Fetch-Site", "same-origin"}}, json,
       true, 0},
      {"no browser headers", "POST", {{"Cookie", kSessionCookie}}, json, true, 0},
      {"a bearer proves itself", "POST",
       {{"Cookie", kSessionCookie}, {"Authorization", "Bearer t"}, {"Origin", "http://evil.test"}}, json, true, 0},
      {"an integration header proves itself", "POST",
       {{"Cookie", kSessionCookie}, {"APP-INTEGRATION-ID", "i1"}, {"Origin", "http://evil.test"}}, json, true, 0},
      {"no cookie", "POST", {{"Origin", "http://evil.test"}}, json, true, 0},
      {"reads are not checked", "GET", {{"Cookie", kSessionCookie}, {"Origin", "http://evil.test"}}, "", true, 0},
      {"public routes are not checked", "POST", {{"Cookie", kSessionCookie}, {"Origin", "http://evil.test"}}, json,
       false, 0},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(Run(c), c.want) << c.name;
}

// JSON is parsed on every route, but other types are refused only behind a login. So "{" sent to a
// public route gives 400 while a form there passes. "Application/JSON; charset=utf-8" is cut at
// the semicolon and lowered before it is compared.
TEST_F(WriteRequestFilterTest, BodiesAreJSON) {
  const WriteCase cases[] = {
      {"json", "POST", {{"Content-Type", "application/json"}}, R"({"a":1})", true, 0},
      {"json with charset", "POST", {{"Content-Type", "Application/JSON; charset=utf-8"}}, R"({"a":1})", true, 0},
      {"a +json type", "PUT", {{"Content-Type", "application/merge-patch+json"}}, R"({"a":1})", true, 0},
      {"an upload", "POST", {{"Content-Type", "multipart/form-data; boundary=b"}}, "--b--\r\n", true, 0},
      {"text", "POST", {{"Content-Type", "text/plain"}}, R"({"a":1})", true, 415},
      {"a form", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1", true, 415},
      {"no type", "POST", {}, R"({"a":1})", true, 415},
      {"no body needs no type", "POST", {}, "", true, 0},
      {"a form to a public route", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1", false, 0},
      {"malformed json", "POST", {{"Content-Type", "application/json"}}, R"({"a":)", true, 400},
      {"malformed json to a public route", "POST", {{"Content-Type", "application/json"}}, "{", false, 400},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(Run(c), c.want) << c.name;

  std::string seen;
  // Checking the JSON reads the body to its end, so the handler would find nothing if the filter
  // did not put a fresh reader in place. The assertion stops the test early because `seen` means
  // nothing unless the handler ran.
  ASSERT_EQ(Run(cases[0], &seen), 0);
  EXPECT_EQ(seen, R"({"a":1})") << "the handler reads the body the filter checked";
}

}  // namespace
}  // namespace framework::core::security

#include <gtest/gtest.h>

#include "framework/core/api/options.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/cors_filter.h"
#include "framework/core/security/mask_filter.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::security {
namespace {

namespace httpserver = framework::lib::httpserver;

// What one run left behind. The flag tells a request the filter answered itself from one it passed
// on, which the recorded status alone cannot show.
struct WebReply {
  httpserver::ResponseRecorder w;
  bool handlerRan = false;
};

api::HandlerOptions WithFeatures(std::initializer_list<const char*> features) {
  api::HandlerOptions o;
  for (const char* f : features) o.Features[f] = true;
  return o;
}

// Runs one filter around a handler that answers `body` (status 200 when `status` is 0: write only).
void RunFilter(api::UIFilters& filter, const api::HandlerOptions& options, httpserver::Request& r, WebReply& out,
               std::string body = "{}", int status = 0) {
  // The filter gets the address of the caller's options. The handle is called before this function
  // returns, so that pointer stays valid for the whole run.
  api::router::Handle handle = filter.ApplyFilter(
      r.Method, "/x", &options,
      [&out, body, status](httpserver::ResponseWriter& w, httpserver::Request&, const api::router::Params&) {
        out.handlerRan = true;
        if (status != 0) w.WriteHeader(status);
        w.Write(body);
      });
  handle(out.w, r, api::router::Params{});
}

class CORSFilterTest : public ::testing::Test {
 protected:
  // The reset has to come before the registration: gtest builds a new fixture for each test, and
  // registering "fixture" while the name is still taken raises a panic.
  CORSFilterTest() {
    internal::ResetAllowOriginFuncsForTest();
    RegisterAllowOriginFunc("fixture", [](std::string_view origin, const httpserver::Request&) {
      return origin == "https://good.test";
    });
  }
  ~CORSFilterTest() override { internal::ResetAllowOriginFuncsForTest(); }
  CORSFilter filter_;
};

TEST_F(CORSFilterTest, HeadersAndPreflights) {
  struct {
    const char* name;
    std::string method;
    std::string origin;
    // Adds Access-Control-Request-Method. An OPTIONS request without it is no preflight and must
    // still reach the handler, as the last row expects.
    bool requestMethod;
    std::vector<const char*> features;
    bool wantHandler;
    std::string wantAllowOrigin;  // "none": no CORS headers at all
    // Not looked at when wantAllowOrigin is "none", because the loop moves on before comparing it.
    std::string wantCredentials;
  } cases[] = {
      // Admitted origins are embedding pages: never invited to send credentials.
      {"preflight, allowed origin", "OPTIONS", "https://good.test", true, {"feature_cors"}, false,
       "https://good.test", "false"},
      {"preflight, other origin", "OPTIONS", "https://evil.test", true, {"feature_cors"}, true, "none", ""},
      {"get, allowed", "GET", "https://good.test", false, {"feature_cors"}, true, "https://good.test", "false"},
      {"get, other origin", "GET", "https://evil.test", false, {"feature_cors"}, true, "none", ""},
      {"get, no origin", "GET", "", false, {"feature_cors"}, true, "none", ""},
      {"bypass without origin", "GET", "", false, {"feature_cors", "feature_bypass_cors_check"}, true, "", "false"},
      {"bypass, any origin", "GET", "https://evil.test", false, {"feature_cors", "feature_bypass_cors_check"}, true,
       "https://evil.test", "false"},
      {"options without request method", "OPTIONS", "https://good.test", false, {"feature_cors"}, true,
       "https://good.test", "false"},
  };
  for (const auto& c : cases) {
    api::HandlerOptions options;
    for (const char* f : c.features) options.Features[f] = true;
    httpserver::Request r;
    r.Method = c.method;
    // An empty origin means that the header is left out, not sent blank.
    if (!c.origin.empty()) r.Header.Set("Origin", c.origin);
    if (c.requestMethod) r.Header.Set("Access-Control-Request-Method", "POST");
    WebReply out;
    RunFilter(filter_, options, r, out, "body");
    EXPECT_EQ(out.handlerRan, c.wantHandler) << c.name;
    auto& h = out.w.Header();
    // "none" and "" are different expectations. "none" wants the header absent, while "", used for
    // the bypass without an origin, goes on to require the credentials, methods and headers
    // fields.
    if (c.wantAllowOrigin == "none") {
      EXPECT_FALSE(h.Has("Access-Control-Allow-Origin")) << c.name;
      continue;
    }
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.wantAllowOrigin) << c.name;
    EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), c.wantCredentials) << c.name;
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << c.name;
    EXPECT_NE(std::string(h.Get("Access-Control-Allow-Headers")).find("APP-VISITOR-ID"), std::string::npos) << c.name;
    // The handler would have written "body", so an empty 200 reply shows that the filter answered
    // the preflight itself.
    if (!c.wantHandler) {
      EXPECT_EQ(out.w.Code, 200) << c.name;
      EXPECT_EQ(out.w.Body, "") << c.name;
    }
  }
}

// The fixture's constructor has already taken the name, so a second registration must raise
// instead of replacing the first.
TEST_F(CORSFilterTest, DuplicateNameRaises) {
  EXPECT_THROW(RegisterAllowOriginFunc("fixture", nullptr), lang::Panic);
}

TEST(JSONMaskFilterTest, ReplaceAndRemove) {
  // The id is 2^53 + 1, which a double cannot hold: a round trip through one would give
  // 9007199254740992. The keys are out of alphabetical order here and sorted in the expected text,
  // and the token sits inside an array to exercise nested masking.
  const std::string reply =
      R"({"name":"n","password":"p","items":[{"token":"t"},"x"],"id":9007199254740993})";
  struct {
    const char* name;
    const char* feature;
    std::string body;
    // Compared as exact text, so key order and spacing count. A body whose top level is an array,
    // or that is not JSON, is expected back unchanged. Key names match by case: "Password" stays
    // while "secret" is masked, its whole object becoming one "***".
    std::string want;
  } cases[] = {
      {"replace", "feature_sensitive_fields", reply,
       R"({"id":9007199254740993,"items":[{"token":"***"},"x"],"name":"n","password":"***"})"},
      {"remove", "feature_sensitive_fields_remove_sensitive_field", reply,
       R"({"id":9007199254740993,"items":[{},"x"],"name":"n"})"},
      {"array untouched", "feature_sensitive_fields", R"([{"password":"p"}])", R"([{"password":"p"}])"},
      {"not json", "feature_sensitive_fields", "plain", "plain"},
      {"case kept", "feature_sensitive_fields", R"({"Password":"p","secret":{"a":1}})",
       R"({"Password":"p","secret":"***"})"},
  };
  for (const auto& c : cases) {
    JSONMaskFilter filter;
    httpserver::Request r;
    WebReply out;
    RunFilter(filter, WithFeatures({c.feature}), r, out, c.body);
    EXPECT_EQ(out.w.Body, c.want) << c.name;
    EXPECT_EQ(out.w.Code, 200) << c.name;
    // The handler sets no content type, and application/json is expected for every row, even the
    // one whose body is plain text.
    EXPECT_EQ(out.w.Header().Get("Content-Type"), "application/json") << c.name;
  }
}

// The extra keys are a map from name to flag: "pin" is true and gets masked, "note" is false and
// stays readable.
TEST(JSONMaskFilterTest, ExtraKeysAndStatus) {
  api::HandlerOptions options = WithFeatures({"feature_sensitive_fields"});
  options.Labels = util::MapStr{};
  lang::Value extra = lang::Value::NewMap();
  extra.MutableMap()["pin"] = lang::Value(true);
  extra.MutableMap()["note"] = lang::Value(false);
  options.Labels["feature_sensitive_fields_extra_keys"] = extra;
  JSONMaskFilter filter;
  httpserver::Request r;
  WebReply out;
  // The handler sends 201 before its body, and that status must survive the rewriting of the body.
  RunFilter(filter, options, r, out, R"({"note":"n","pin":"1234"})", 201);
  EXPECT_EQ(out.w.Body, R"({"note":"n","pin":"***"})");
  EXPECT_EQ(out.w.Code, 201);

  WebReply skipped;
  RunFilter(filter, api::HandlerOptions{}, r, skipped, R"({"password":"p"})");
  EXPECT_EQ(skipped.w.Body, R"({"password":"p"})") << "routes without the feature are not wrapped";
}

}  // namespace
}  // namespace framework::core::security

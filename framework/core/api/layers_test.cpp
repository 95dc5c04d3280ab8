/*
 * Runs each layer against an in-memory recorder and compares status, body and headers, mostly from
 * tables of cases with a new recorder for each. The recovery tests raise real C++ exceptions
 * inside a wrapped handler; the others use small handlers that write what they saw or count their
 * calls. The verbose setting lives in the global environment and is therefore shared by the tests
 * of this process.
 */
#include "framework/core/api/layers.h"

#include <gtest/gtest.h>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/base64.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api {
namespace {

using httpserver::NewRequest;
using httpserver::ResponseRecorder;

// Gives a handler that writes nothing and only raises, so whatever the recorder holds came from
// the recovery layer.
httpserver::Handler Panics(std::function<void()> raise) {
  return [raise](httpserver::ResponseWriter&, httpserver::Request&) { raise(); };
}

// Changes a copy of the configuration and then installs it, so holders of the old record see no
// change. A configuration must already be set, as it is dereferenced here.
void SetVerbose(bool on) {
  auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
  cfg->APIConfig.VerboseErrorRootCause = on;
  global::Env()->SetSystemConfig(cfg);
}

TEST(RecoveryHandler, PanicsBecomeJSONErrors) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    int status;
    std::string body;
  } cases[] = {
      {"text", [] { throw lang::Panic("broken"); }, 500, R"({"error":{"reason":"broken","status":500}})"},
      {"error with status", [] { throw lang::Panic(errors::NewWithHTTPCode(404, "gone")); }, 404,
       R"({"error":{"reason":"gone","status":404}})"},
      {"status inside the chain", [] { throw lang::Panic(errors::Wrap(errors::NewWithHTTPCode(409, "taken"), "save")); },
       409, R"({"error":{"reason":"save: taken","status":409}})"},
      {"plain error", [] { throw lang::Panic(errors::New("plain")); }, 500, R"({"error":{"reason":"plain","status":500}})"},
      {"number", [] { throw lang::Panic::WithValue(lang::Value(42)); }, 500, R"({"error":{"reason":"","status":500}})"},
      {"C++ exception", [] { throw std::runtime_error("oops"); }, 500, R"({"error":{"reason":"oops","status":500}})"},
  };
  // The bodies are compared whole, so these cases hold only while the verbose root cause is off.
  for (const auto& tc : cases) {
    ResponseRecorder w;
    auto r = NewRequest("GET", "/");
    RecoveryHandler()(Panics(tc.raise))(w, r);
    EXPECT_EQ(w.Code, tc.status) << tc.name;
    EXPECT_EQ(w.Body, tc.body) << tc.name;
    EXPECT_FALSE(w.SentHeader.Has("Content-Type")) << tc.name;
  }
}

TEST(RecoveryHandler, RootCauseOnlyWhenVerbose) {
  // False comes last, which leaves the setting off for tests that run afterwards.
  for (bool verbose : {true, false}) {
    SetVerbose(verbose);
    ResponseRecorder w;
    auto r = NewRequest("GET", "/");
    RecoveryHandler()(Panics([] { throw lang::Panic("x"); }))(w, r);
    EXPECT_EQ(w.Body.find("\"root_cause\"") != std::string::npos, verbose) << w.Body;
  }
}

TEST(StripPrefix, BothFormsOfEachPath) {
  // Writes both paths with a bar between them: "/api/a%2Fb" gives "/a/b|/a%2Fb", which shows that
  // the prefix left both forms and the escape survived.
  auto seen = [](httpserver::ResponseWriter& w, httpserver::Request& r) { w.Write(r.URL.Path + "|" + r.URL.RawPath); };
  auto h = StripPrefix("/api", seen);
  struct Case {
    const char* target;
    int code;
    std::string body;
  } cases[] = {
      {"/api/x", 200, "/x|"},
      {"/x", 200, "/x|"},
      {"/api", 200, "|"},
      {"/apix", 200, "/apix|"},
      {"/api/a%2Fb", 200, "/a/b|/a%2Fb"},
      {"/%61pi/x", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    ResponseRecorder w;
    auto r = NewRequest("GET", tc.target);
    h(w, r);
    EXPECT_EQ(w.Code, tc.code) << tc.target;
    EXPECT_EQ(w.Body, tc.body) << tc.target;
  }
}

TEST(BypassCORSCheck, PreflightIsAnsweredWithoutTheHandler) {
  // Ends at 1, since the handler sees the GET but not the OPTIONS request.
  int calls = 0;
  auto h = BypassCORSCheck([&](httpserver::ResponseWriter& w, httpserver::Request&) {
    calls++;
    w.Write("ui");
  });
  for (const char* method : {"OPTIONS", "GET"}) {
    ResponseRecorder w;
    auto r = NewRequest(method, "/");
    h(w, r);
    EXPECT_EQ(w.SentHeader.Get("Access-Control-Allow-Origin"), "*") << method;
    EXPECT_EQ(w.SentHeader.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(w.SentHeader.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
  EXPECT_EQ(calls, 1);
}

TEST(BasicAuth, WrongOrMissingCredentialsGet401) {
  auto h = BasicAuth([](auto& w, auto&, const router::Params&) { w.Write("in"); }, "admin", "s3cret");
  // Builds the header value a client would send: the scheme, then user and password joined by a
  // colon in Base64.
  auto basic = [](const char* userpass) {
    std::string s = "Basic ";
    lang::AppendBase64(s, userpass);
    return s;
  };
  struct Case {
    std::string auth;
    int code;
  } cases[] = {
      {basic("admin:s3cret"), 200}, {basic("admin:wrong"), 401}, {basic("admin:s3cre"), 401},
      {basic("Admin:s3cret"), 401}, {"", 401},                   {"Bearer x", 401},
  };
  // "s3cre" guards against accepting a mere beginning of the password, "Admin" against ignoring
  // case, and "Bearer x" against another scheme.
  for (const auto& tc : cases) {
    ResponseRecorder w;
    auto r = NewRequest("GET", "/");
    // An empty entry means that no header is sent at all, not an empty one.
    if (!tc.auth.empty()) r.Header.Set("Authorization", tc.auth);
    h(w, r, {});
    EXPECT_EQ(w.Code, tc.code) << tc.auth;
    if (tc.code == 401) {
      EXPECT_EQ(w.SentHeader.Get("WWW-Authenticate"), "Basic realm=Restricted");
      EXPECT_EQ(w.Body, "Unauthorized\n");
    }
  }
  // The filter's plain-handler form has its own closure and does not go through BasicAuth, so it
  // is checked separately, with no credentials sent.
  BasicAuthFilter filter("admin", "s3cret");
  auto plain = filter.FilterHttpHandlerFunc("/x", [](auto& w, auto&) { w.Write("in"); });
  ResponseRecorder w;
  auto r = NewRequest("GET", "/");
  plain(w, r);
  EXPECT_EQ(w.Code, 401);
}

TEST(NotFoundResponse, IsAMissingGetReply) {
  // The exact text also fixes that found is a JSON boolean and not a string.
  EXPECT_EQ(util::MustToJSON(NotFoundResponse("x1")), R"({"_id":"x1","found":false})");
}

}  // namespace
}  // namespace framework::core::api

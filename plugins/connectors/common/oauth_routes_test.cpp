/*
 * Checks how redirect URLs are composed and how a connector's host setting is accepted, replaced
 * by the fallback or refused. Both tests walk a table and attach the case name to each failure.
 * Requests and settings are built by hand, so no server or stored connector is needed.
 */
#include "plugins/connectors/common/oauth_routes.h"

#include <gtest/gtest.h>

namespace plugins::connectors::common {
namespace {

// Calls the overload that takes the endpoint as an argument, so the application's own settings
// play no part. The first case gives the request another host as well, to show that a set endpoint
// decides alone.
TEST(OAuthRoutesTest, RedirectURLFollowsTheEndpointElseTheRequest) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string host;
    bool tls;
    std::string forwardedProto;
    std::string want;
  } cases[] = {
      {"endpoint wins over a forged host", "https://search.example.com/", "evil.example", false, "https",
       "https://search.example.com/connector/c1/dropbox/oauth_redirect"},
      {"plain request", "", "ruvo.local:9000", false, "", "http://ruvo.local:9000/connector/c1/dropbox/oauth_redirect"},
      {"over TLS", "", "ruvo.local", true, "", "https://ruvo.local/connector/c1/dropbox/oauth_redirect"},
      {"behind a TLS proxy", "", "ruvo.local", false, "https",
       "https://ruvo.local/connector/c1/dropbox/oauth_redirect"},
      {"proxy header not exactly https", "", "ruvo.local", false, "HTTPS",
       "http://ruvo.local/connector/c1/dropbox/oauth_redirect"},
      {"no host", "", "", false, "", "http://localhost:9000/connector/c1/dropbox/oauth_redirect"},
  };
  for (const Case& c : cases) {
    httpserver::Request r;
    r.Host = c.host;
    r.TLS = c.tls;
    // Cases with an empty value leave the header out altogether, so they cover a request that came
    // without a proxy.
    if (!c.forwardedProto.empty()) r.Header.Set("X-Forwarded-Proto", c.forwardedProto);
    EXPECT_EQ(ResolveRedirectURL(c.endpoint, r, "/connector/c1/dropbox/oauth_redirect"), c.want) << c.name;
  }
}

TEST(OAuthRoutesTest, HostSettings) {
  struct Case {
    const char* name;
    core::JSONObject settings;
    std::string want;  // "" for an error
  } cases[] = {
      {"absent", {}, "https://api.example.com"},
      {"empty", {{"api_host", lang::Value("")}}, "https://api.example.com"},
      {"loopback http, trailing slash dropped",
       {{"api_host", lang::Value("http://127.0.0.1:8080/")}},
       "http://127.0.0.1:8080"},
      {"other https host", {{"api_host", lang::Value("https://box.internal")}}, "https://box.internal"},
      {"plain http elsewhere", {{"api_host", lang::Value("http://api.example.com")}}, ""},
      {"no scheme", {{"api_host", lang::Value("api.example.com")}}, ""},
  };
  for (const Case& c : cases) {
    lang::Result<std::string> got = HostSetting(c.settings, "api_host", "https://api.example.com");
    if (c.want.empty()) {
      // ASSERT rather than EXPECT: the next line reads the error, which exists only when the call
      // failed.
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Error().find("invalid endpoint"), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace plugins::connectors::common

#include "framework/core/util/http/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"

namespace http = framework::core::util::http;
namespace errors = framework::core::errors;
namespace lang = framework::core::lang;

namespace {

using framework::core::util::testing::FreePort;

bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

framework::core::util::testing::ChildProcess& Peer() {
  // Destroyed (and so stopped) when the test binary exits.
  static framework::core::util::testing::ChildProcess peer({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/http_helper/server.py"}, true);
  return peer;
}

std::string Base() { return "http://127.0.0.1:" + std::to_string(Peer().port()); }

// The peer's echo of a request.
lang::Value Echo(const http::Response& r) {
  EXPECT_FALSE(r.err) << r.err.Error();
  if (!r.result) return {};
  auto doc = lang::json::Parse(r.result->Body);
  EXPECT_TRUE(doc) << r.result->Body;
  return doc ? *doc : lang::Value();
}

std::string Header(const lang::Value& echo, const std::string& name) {
  if (!echo.IsMapLike()) return "<no echo>";
  const auto& headers = echo.AsMap().at("headers").AsMap();
  auto it = headers.find(name);
  if (it == headers.end()) return "<absent>";
  return it->second.AsList().front().AsString();
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(Peer().port(), 0) << "stand-in server did not start"; }
};

}  // namespace

TEST_F(HttpTest, DefaultHeadersAndReferer) {
  std::string url = Base() + "/echo?x=1";
  struct {
    const char* name;
    http::Request req;
    std::string want_agent;
  } rows[] = {
      {"default agent", http::NewGetRequest(url), http::DefaultUserAgent()},
      {"own agent", http::NewGetRequest(url).SetAgent("me/1"), "me/1"},
      {"header wins", http::NewGetRequest(url).SetAgent("me/1").AddHeader("user-agent", "hdr/2"), "hdr/2"},
  };
  for (auto& row : rows) {
    lang::Value echo = Echo(http::ExecuteRequest(row.req));
    EXPECT_EQ(Header(echo, "user-agent"), row.want_agent) << row.name;
    EXPECT_EQ(Header(echo, "referer"), url) << row.name;
    EXPECT_EQ(Header(echo, "accept-encoding"), "<absent>") << row.name;
  }
  EXPECT_EQ(http::DefaultUserAgent(), "Mozilla/5.0 (compatible; OSTREL/1.0; +https://ruvo.dev)");
}

TEST_F(HttpTest, ResultFields) {
  auto r = http::ExecuteRequest(http::NewPostRequest(Base() + "/echo", "payload").AddCommonJSONHeaders());
  ASSERT_FALSE(r.err) << r.err.Error();
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->StatusCode, 200);
  EXPECT_EQ(r.result->Host, "127.0.0.1:" + std::to_string(Peer().port()));
  EXPECT_EQ(r.result->Url, Base() + "/echo");
  EXPECT_EQ(r.result->Size, r.result->Body.size());
  EXPECT_EQ(r.result->Headers.at("x-multi"), std::vector<std::string>{"1"});
  lang::Value echo = Echo(r);
  EXPECT_EQ(echo.AsMap().at("body").AsString(), "payload");
  EXPECT_EQ(echo.AsMap().at("method").AsString(), "POST");
  EXPECT_EQ(Header(echo, "content-type"), "application/json");
  EXPECT_EQ(Header(echo, "accept"), "application/json");
}

TEST_F(HttpTest, GzipOnlyForExactlyGzip) {
  struct {
    const char* enc;
    bool decoded;
  } rows[] = {{"gzip", true}, {"GZIP", false}, {"deflate", false}, {"x-gzip", false}};
  for (const auto& row : rows) {
    auto r = http::HttpGet(Base() + "/gzip?enc=" + row.enc);
    ASSERT_FALSE(r.err) << row.enc;
    ASSERT_TRUE(r.result) << row.enc;
    if (row.decoded) {
      EXPECT_EQ(r.result->Body, "hello gzip") << row.enc;
      EXPECT_EQ(r.result->Size, 10u) << row.enc;
    } else {
      EXPECT_EQ(r.result->Body.substr(0, 2), "\x1f\x8b") << row.enc;
    }
  }
  auto bad = http::HttpGet(Base() + "/badgzip");
  EXPECT_FALSE(bad.result);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Error(), "gzip: invalid header");
}

// Bodies beyond the client's limit fail the call, whether their length is
// declared, chunked, or reached only once inflated.
TEST_F(HttpTest, BodiesBeyondTheLimitFail) {
  http::Client client;
  client.MaxBodySize = 1 << 20;
  const std::string too_large = ": response body too large: more than 1048576 bytes";
  struct {
    const char* name;
    std::string path;
    size_t want_size;  // 0: the call fails
    std::string want_suffix;
  } rows[] = {
      {"exactly the limit", "/big?n=1048576", 1048576, ""},
      {"declared length beyond", "/big?n=1048577", 0, too_large},
      {"chunked beyond", "/big?n=1048577&chunked=1", 0, too_large},
      {"inflates to the limit", "/gzipbig?n=1048576", 1048576, ""},
      {"inflates beyond", "/gzipbig?n=1048577", 0, too_large + " once inflated"},
  };
  for (const auto& row : rows) {
    const std::string url = Base() + row.path;
    auto r = http::ExecuteRequestWithCatchFlag(&client, http::NewGetRequest(url), true);
    if (row.want_size != 0) {
      ASSERT_FALSE(r.err) << row.name << ": " << r.err.Error();
      EXPECT_EQ(r.result->Body.size(), row.want_size) << row.name;
      continue;
    }
    ASSERT_TRUE(r.err) << row.name;
    EXPECT_TRUE(lang::Is(r.err, http::ErrBodyTooLarge())) << row.name;
    EXPECT_EQ(r.err.Error(), "Get \"" + url + "\"" + row.want_suffix) << row.name;
    EXPECT_TRUE(!r.result || r.result->Body.empty()) << row.name;
  }
}

// The peak resident memory of this process since the last reset.
int64_t PeakRSSBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A third party answering about 10 MB of gzip that inflates to 10 GiB of
// zeros makes the call fail with the size-limit error, and the memory the
// process takes stays far below what the body would need.
TEST_F(HttpTest, GzipBombFailsAtTheLimitWithoutTheMemory) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
  const std::string url = Base() + "/gzipbomb?mib=10240";
  auto r = http::HttpGet(url);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(lang::Is(r.err, http::ErrBodyTooLarge()));
  EXPECT_EQ(r.err.Error(), "Get \"" + url + "\": response body too large: more than 104857600 bytes once inflated");
  const int64_t peak = PeakRSSBytes();
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, int64_t(200) << 20) << "peak resident bytes";
}

TEST_F(HttpTest, RedirectWithoutFollowingGivesCode102) {
  http::Client noFollow;
  noFollow.FollowRedirects = false;
  std::string target = Base() + "/echo";
  auto r = http::ExecuteRequestWithCatchFlag(&noFollow, http::NewGetRequest(Base() + "/redirect?to=" + target), true);
  ASSERT_TRUE(r.err);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->StatusCode, 302);
  EXPECT_TRUE(r.result->Body.empty());
  const auto* coded = lang::As<errors::wrapper>(r.err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), errors::CodeRedirected);
  EXPECT_EQ(coded->Payload().AsString(), target);
  EXPECT_EQ(r.err.Error().rfind("got redirect: " + Base() + "/redirect?to=" + target + " => " + target, 0), 0u);

  // A Location equal to the request URL is an ordinary answer.
  auto self = http::ExecuteRequestWithCatchFlag(&noFollow, http::NewGetRequest(Base() + "/self"), true);
  EXPECT_FALSE(self.err);
  ASSERT_TRUE(self.result);
  EXPECT_EQ(self.result->StatusCode, 302);
}

TEST_F(HttpTest, RedirectsFollowedByDefault) {
  auto r = http::HttpGet(Base() + "/redirect?to=/echo%3Fafter=1");
  lang::Value echo = Echo(r);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->StatusCode, 200);
  EXPECT_EQ(r.result->Url, Base() + "/echo?after=1");
  auto loop = http::HttpGet(Base() + "/self");
  ASSERT_TRUE(loop.err);
  EXPECT_NE(loop.err.Error().find("stopped after 10 redirects"), std::string::npos) << loop.err.Error();
}

TEST_F(HttpTest, CredentialsStayOnTheirHost) {
  // 127.0.0.1 and localhost are different hosts for the same peer.
  std::string other = "http://localhost:" + std::to_string(Peer().port()) + "/echo";
  auto same = http::NewGetRequest(Base() + "/redirect?to=" + Base() + "/echo");
  same.SetBasicAuth("u", "p").Cookie = "a=1";
  lang::Value kept = Echo(http::ExecuteRequest(same));
  EXPECT_EQ(Header(kept, "authorization"), "Basic dTpw");
  EXPECT_EQ(Header(kept, "cookie"), "a=1");

  auto cross = http::NewGetRequest(Base() + "/redirect?to=" + other);
  cross.SetBasicAuth("u", "p").AddHeader("X-Keep", "yes").Cookie = "a=1";
  lang::Value dropped = Echo(http::ExecuteRequest(cross));
  EXPECT_EQ(Header(dropped, "authorization"), "<absent>");
  EXPECT_EQ(Header(dropped, "cookie"), "<absent>");
  EXPECT_EQ(Header(dropped, "x-keep"), "yes");

  auto header_auth = http::NewGetRequest(Base() + "/redirect?to=" + other).AddHeader("Authorization", "Bearer t");
  EXPECT_EQ(Header(Echo(http::ExecuteRequest(header_auth)), "authorization"), "<absent>");
}

TEST_F(HttpTest, CookiesAndBasicAuth) {
  auto req = http::NewGetRequest(Base() + "/echo");
  req.Cookie = "a=1; b=2;c;d=1=2";
  EXPECT_EQ(Header(Echo(http::ExecuteRequest(req)), "cookie"), "a=1; b=2");
  auto empty_password = http::NewGetRequest(Base() + "/echo").SetBasicAuth("u", "");
  EXPECT_EQ(Header(Echo(http::ExecuteRequest(empty_password)), "authorization"), "<absent>");
}

TEST_F(HttpTest, ContextDeadline) {
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration(std::chrono::milliseconds(300)));
  auto req = http::NewGetRequest(Base() + "/slow?s=5");
  req.Context = ctx;
  auto start = std::chrono::steady_clock::now();
  auto r = http::ExecuteRequest(req);
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(lang::Is(r.err, lang::DeadlineExceeded())) << r.err.Error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(HttpTest, RequestErrors) {
  struct {
    const char* name;
    http::Request req;
    bool has_result;
    std::string want_prefix;
  } rows[] = {
      {"bad method", http::NewRequest("GE T", Base()), false, "net/http: invalid method \"GE T\""},
      {"bad url", http::NewGetRequest("::nope"), false, "parse \"::nope\""},
      {"proxy scheme", http::NewGetRequest(Base() + "/echo").SetProxy("http://127.0.0.1:1"), false,
       "Failed to obtain proxy dialer: proxy: unknown scheme: http"},
      {"proxy url", http::NewGetRequest(Base() + "/echo").SetProxy("::"), false, "Failed to parse proxy URL: "},
      {"refused", http::NewGetRequest("http://127.0.0.1:" + std::to_string(FreePort()) + "/"), true, "Get \"http://127.0.0.1:"},
  };
  for (auto& row : rows) {
    auto r = http::ExecuteRequest(row.req);
    ASSERT_TRUE(r.err) << row.name;
    EXPECT_EQ(r.result.has_value(), row.has_result) << row.name;
    EXPECT_EQ(r.err.Error().rfind(row.want_prefix, 0), 0u) << row.name << ": " << r.err.Error();
  }
}

// The URL gate before any transfer is libcurl's own parser, so a URL passes
// exactly when libcurl can fetch it; refused ones never reach the network.
TEST(ExecuteRequest, URLGate) {
  const std::string local = "127.0.0.1:" + std::to_string(FreePort());
  struct {
    std::string url;
    bool accepted;
  } rows[] = {
      {"", false},
      {"::nope", false},
      {"localhost/x", false},
      {"//" + local + "/x", false},
      {"mailto:a@b", false},
      {"http://" + local + "/a b", false},
      {"http://" + local + "/?q=a b", false},
      {"http://" + local + "/\x01", false},
      {"http://127.0.0.1:99999/", false},
      {"http://127.0.0.1:x/", false},
      {"http://[::1/", false},
      {"http://a b/", false},
      {"http://" + local + "/", true},
      {"HTTP://" + local + "/", true},
      {"http:/" + local + "/", true},
      {"http://" + local + "/%zz", true},
      {"http://" + local + "/a|b{c}", true},
      {"http://u:p@" + local + "/#f", true},
      {"foo://" + local + "/", true},
  };
  for (const auto& row : rows) {
    auto r = http::ExecuteRequest(http::NewGetRequest(row.url));
    ASSERT_TRUE(r.err) << row.url;
    if (row.accepted) {
      EXPECT_EQ(r.err.Error().rfind("Get \"", 0), 0u) << row.url << ": " << r.err.Error();
    } else {
      EXPECT_FALSE(r.result.has_value()) << row.url;
      EXPECT_EQ(r.err.Error(), "parse " + lang::Sprintf("%q", row.url) + ": invalid URL") << row.url;
    }
  }
}

TEST_F(HttpTest, Socks5ProxyWithPassword) {
  int port = FreePort();
  framework::core::util::testing::ChildProcess socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"}, false);
  ASSERT_TRUE(WaitForPort(port));
  std::string proxy = "socks5://alice:s3cret@127.0.0.1:" + std::to_string(port);
  // "localhost" is resolved by the proxy, not by us.
  std::string url = "http://localhost:" + std::to_string(Peer().port()) + "/echo";
  auto ok = http::ExecuteRequest(http::NewGetRequest(url).SetProxy(proxy));
  lang::Value echo = Echo(ok);
  EXPECT_EQ(Header(echo, "referer"), url);

  auto wrong = http::ExecuteRequest(
      http::NewGetRequest(url).SetProxy("socks5://alice:wrong@127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(wrong.err);
  auto no_proxy = http::ExecuteRequest(
      http::NewGetRequest(url).SetProxy("socks5://alice:s3cret@127.0.0.1:" + std::to_string(FreePort())));
  EXPECT_TRUE(no_proxy.err);
}

TEST(HttpURL, IsValidURL) {
  struct {
    const char* input;
    bool want;
  } rows[] = {{"http://example.com/a", true}, {"/abs/path", true}, {"rel/path", false}, {"", false},
              {"mailto:x@y", true}, {"http://exa mple.com\n", false}};
  for (const auto& row : rows) EXPECT_EQ(http::IsValidURL(row.input), row.want) << row.input;
}

TEST(HttpHeaders, AddHeaderReplacesAnyCase) {
  http::Request r = http::NewGetRequest("http://x/");
  EXPECT_FALSE(r.AllHeaders());
  r.AddHeader("X-A", "1").AddHeader("x-a", "2").AcceptGzip();
  ASSERT_TRUE(r.AllHeaders());
  EXPECT_EQ(r.AllHeaders()->size(), 2u);
  EXPECT_EQ(r.AllHeaders()->at("x-a"), "2");
  EXPECT_EQ(r.AllHeaders()->at("Accept-Encoding"), "gzip");
}

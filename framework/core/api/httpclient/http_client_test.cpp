#include "framework/core/api/httpclient/http_client.h"

#include <cstdlib>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/lib/httpserver/server.h"

namespace framework::core::api::httpclient {
namespace {

class NamedClientsTest : public ::testing::Test {
 protected:
  NamedClientsTest() : saved_(global::Env()->GetSystemConfig()) {
    internal::ResetClientsForTest();
    auto cfg = std::make_shared<config::SystemConfig>(saved_ ? *saved_ : config::SystemConfig{});
    config::HTTPClientConfig llm;
    llm.Timeout = "abc";
    cfg->HTTPClientConfig["llm"] = llm;
    config::HTTPClientConfig fast;
    fast.Timeout = "30s";
    fast.DialTimeout = "500ms";
    cfg->HTTPClientConfig["fast"] = fast;
    global::Env()->SetSystemConfig(cfg);
  }
  ~NamedClientsTest() override {
    internal::ResetClientsForTest();
    global::Env()->SetSystemConfig(saved_);
  }

  std::shared_ptr<config::SystemConfig> saved_;
};

TEST_F(NamedClientsTest, TimeLimitsDefaultWhenEmptyOrInvalid) {
  struct {
    const char* name;
    lang::Duration timeout, dial;
  } cases[] = {
      {"llm", lang::Duration::Seconds(60), lang::Duration::Seconds(2)},
      {"fast", lang::Duration::Seconds(30), lang::Duration::Milliseconds(500)},
  };
  for (const auto& c : cases) {
    auto client = GetHttpClient(c.name);
    EXPECT_EQ(client->Timeout().Nanoseconds(), c.timeout.Nanoseconds()) << c.name;
    EXPECT_EQ(client->DialTimeout().Nanoseconds(), c.dial.Nanoseconds()) << c.name;
  }
}

TEST_F(NamedClientsTest, TwoThreadsAskingOneNameGetOneClient) {
  std::vector<std::shared_ptr<HTTPClient>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) threads.emplace_back([&, i] { got[i] = GetHttpClient("llm"); });
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_EQ(c.get(), got.front().get());
  EXPECT_NE(GetHttpClient("fast").get(), got.front().get());
}

TEST_F(NamedClientsTest, UnknownNamesTakeTheDefaultClient) {
  EXPECT_THROW(GetHttpClient("nosuch"), lang::Panic);
  RegisterDefaultClient();
  global::GetInitCallback().back()();
  auto first = GetHttpClient("nosuch");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetHttpClient("other").get(), first.get());
  EXPECT_NE(GetHttpClient("llm").get(), first.get());
  EXPECT_THROW(NewHTTPClient(nullptr), lang::Panic);
}

// A local server: "/stream" sends three flushed pieces, each once the
// client has taken the one before (`seen`); "/hang" answers only when its
// client goes away.
class LocalPeer {
 public:
  std::atomic<int> seen{0};

  LocalPeer() {
    auto ln = framework::lib::httpserver::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    base_ = "http://" + ln->Addr();
    server_.Handler = [this](framework::lib::httpserver::ResponseWriter& w, framework::lib::httpserver::Request& r) {
      if (r.URL.Path == "/stream") {
        for (int i = 0; i < 3; i++) {
          w.Write("piece" + std::to_string(i));
          w.Flush();
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (seen.load() <= i && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        return;
      }
      r.Context().WaitFor(lang::Duration::Seconds(30));
    };
    thread_ = std::thread([this, l = std::move(*ln)]() mutable { server_.Serve(std::move(l)); });
  }
  ~LocalPeer() {
    server_.Close();
    thread_.join();
  }
  std::string url(const std::string& path) const { return base_ + path; }

 private:
  framework::lib::httpserver::Server server_;
  std::thread thread_;
  std::string base_;
};

TEST_F(NamedClientsTest, StreamsPiecesAndStopsOnCancel) {
  LocalPeer peer;
  auto client = GetHttpClient("fast");
  std::vector<std::string> pieces;
  Request req;
  req.URL = peer.url("/stream");
  auto res = client->Stream(lang::Background(), req, [&](std::string_view p) {
    pieces.emplace_back(p);
    peer.seen++;
    return true;
  });
  ASSERT_TRUE(res.has_value()) << res.error().Error();
  EXPECT_EQ(res->StatusCode, 200);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "piece0piece1piece2");
  EXPECT_EQ(pieces.size(), 3u);

  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  req.URL = peer.url("/hang");
  const auto start = std::chrono::steady_clock::now();
  auto hung = client->Do(ctx, req);
  canceller.join();
  EXPECT_FALSE(hung.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The target is read by libcurl's parser with only the schemes libcurl
// fetches, so the client refuses what a transfer could not reach, with
// libcurl's reason; an accepted URL goes on to the (refused) connection.
TEST_F(NamedClientsTest, TargetURLsAreLibcurlsAndNeedAHost) {
  const std::string local = "127.0.0.1:" + std::to_string(framework::core::util::testing::FreePort());
  struct {
    std::string url;
    std::string refusal;  // "" when accepted
  } rows[] = {
      {"", "Bad scheme"},
      {"localhost/x", "Bad scheme"},
      {"foo://" + local + "/", "Unsupported URL scheme"},
      {"socks5://" + local + "/", "Unsupported URL scheme"},
      {"http://" + local + "/a b", "Bad path"},
      {"http://127.0.0.1:99999/", "Port number was not a decimal number between 0 and 65535"},
      {"http://[::1/", "Bad IPv6 address"},
      {"http://a b/", "Bad hostname"},
      {"http://" + local + "/", ""},
      {"HTTP://" + local + "/", ""},
      {"https://" + local, ""},
      {"http://" + local + "/%zz", ""},
      {"http://u:p@" + local + "/#f", ""},
  };
  auto client = GetHttpClient("fast");
  for (const auto& row : rows) {
    Request req;
    req.URL = row.url;
    auto res = client->Do(lang::Background(), req);
    ASSERT_FALSE(res.has_value()) << row.url;
    const std::string parseError = "parse " + lang::Sprintf("%q", row.url) + ": ";
    if (row.refusal.empty()) {
      EXPECT_NE(res.error().Error().rfind(parseError, 0), 0u) << row.url << ": " << res.error().Error();
    } else {
      EXPECT_EQ(res.error().Error(), parseError + row.refusal) << row.url;
    }
  }
}

TEST(UpdateProxyEnvironment, SetsAndRemovesTheVariables) {
  ::setenv("NO_PROXY", "internal", 1);
  config::ProxyConfig p;
  p.HTTPProxy = "http://127.0.0.1:3128";
  p.Socket5Proxy = "127.0.0.1:1080";
  p.UsingEnvironmentProxySettings = true;
  UpdateProxyEnvironment(p);
  EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://127.0.0.1:3128");
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://127.0.0.1:3128");
  EXPECT_STREQ(std::getenv("SOCKS5_PROXY"), "127.0.0.1:1080");
  EXPECT_STREQ(std::getenv("NO_PROXY"), "internal");
  UpdateProxyEnvironment(config::ProxyConfig{});
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "SOCKS5_PROXY", "NO_PROXY"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

TEST(MaskProxyURL, HidesUserAndPassword) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:pw@127.0.0.1:3128", "http://***:***@127.0.0.1:3128"},
      {"http://token@proxy:8080/", "http://***@proxy:8080/"},
      {"http://proxy:8080/a@b", "http://proxy:8080/a@b"},
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskProxyURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace framework::core::api::httpclient

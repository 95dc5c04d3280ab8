// The cluster's http_proxy with real peers: the stand-in engine behind
// microsocks (SOCKS5) and tinyproxy (HTTP CONNECT), started here.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"

namespace framework::modules::elastic::adapter::elasticsearch {
namespace {

namespace support = ::framework::core::util::testing;

// Tries a real TCP connection to the loopback port and drops it at once. It answers false while
// nothing accepts there, which makes it fit for polling until a freshly started proxy is ready.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
  ::close(fd);
  return ok;
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = std::make_unique<support::ChildProcess>(std::vector<std::string>{
        "python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/engine/engine.py", "--port", "0", "--flavour", "es8"});
  }
  static void TearDownTestSuite() { engine_.reset(); }
  void SetUp() override {
    // Checked before each test, because a static set-up has no way to stop the tests that depend
    // on it.
    RUVO_REQUIRE_PEER(engine_->port() != 0) << "the stand-in engine did not start";
    elastic::SetClockForTest(&clock_);  // the retries' waits pass at once
  }
  // The clock is a member of the fixture, so the global pointer has to be withdrawn before the
  // fixture is destroyed, or later code would read a dead object.
  void TearDown() override { elastic::SetClockForTest(nullptr); }

  // A client of a new cluster on the engine that reaches it through `proxy`.
  std::shared_ptr<ESAPIV8> Client(const std::string& name, const std::string& proxy) {
    elastic::ElasticsearchConfig cfg;
    cfg.ID = cfg.Name = name;
    cfg.Enabled = true;
    cfg.Endpoint = "http://127.0.0.1:" + std::to_string(engine_->port());
    cfg.HttpProxy = proxy;
    // The client is given only a name and a version; endpoint and proxy reach it through what is
    // registered under that name. Both registrations therefore come before the client is built.
    elastic::UpdateConfig(cfg);
    elastic::InitMetadata(std::make_shared<elastic::ElasticsearchConfig>(cfg), true);
    return std::make_shared<ESAPIV8>(name, elastic::Version{"8.11.1", 8, ""});
  }

  // Asks the root through the proxy while it runs, and again after it stopped.
  void ThroughProxy(const std::string& name, const std::string& proxyURL, std::unique_ptr<support::ChildProcess> proxy,
                    int proxyPort) {
    // A started process is not yet a listening one; without this wait the first request could be
    // refused at connect.
    ASSERT_TRUE(support::WaitFor([&] { return Listening(proxyPort); })) << name << ": the proxy did not start";
    auto client = Client(name, proxyURL);
    RequestAnswer r = client->Request(std::nullopt, "GET", client->GetEndpoint() + "/", "");
    ASSERT_FALSE(r.err) << name << ": " << r.err.Error();
    EXPECT_EQ(r.value->StatusCode, 200) << name;
    // The version number in the body shows that the engine answered, and not the proxy with a page
    // of its own.
    EXPECT_NE(r.value->Body.find("\"number\""), std::string::npos) << name;
    // Ends the proxy, which this method owns, while the engine keeps running. The failure expected
    // next proves that the first request really went through the proxy and that there is no
    // fallback to a direct connection.
    proxy.reset();
    // A new connection is needed: the old one went through the proxy.
    auto again = Client(name + "-after", proxyURL);
    RequestAnswer refused = again->Request(std::nullopt, "GET", again->GetEndpoint() + "/", "");
    EXPECT_TRUE(refused.err) << name << ": without the proxy nothing reaches the engine";
  }

  static inline std::unique_ptr<support::ChildProcess> engine_;
  elastic::testing::ManualClock clock_{lang::Time() + std::chrono::hours(480000)};
};

TEST_F(ProxyTest, Socks5) {
  const int port = support::FreePort();
  auto proxy = std::make_unique<support::ChildProcess>(
      std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, false);
  ThroughProxy("proxy-socks5", "socks5://127.0.0.1:" + std::to_string(port), std::move(proxy), port);
}

TEST_F(ProxyTest, HTTPConnect) {
  const int port = support::FreePort();
  support::TempDir dir;
  const std::string conf = dir.path() + "/tinyproxy.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // tinyproxy is started to read it.
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n";
  auto proxy =
      std::make_unique<support::ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, false);
  ThroughProxy("proxy-connect", "http://127.0.0.1:" + std::to_string(port), std::move(proxy), port);
}

// Needs no proxy process: the scheme is rejected before anything is dialled. The unchanged clock
// at the end shows that no retry wait took place.
TEST_F(ProxyTest, UnknownProxySchemes) {
  auto client = Client("proxy-ftp", "ftp://127.0.0.1:1");
  RequestAnswer r = client->Request(std::nullopt, "GET", client->GetEndpoint() + "/", "");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Error(), "Failed to obtain proxy dialer: proxy: unknown scheme: ftp");
  EXPECT_EQ(clock_.Now(), lang::Time() + std::chrono::hours(480000)) << "a setting is not retried";
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::elasticsearch

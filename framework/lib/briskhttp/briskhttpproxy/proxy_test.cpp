/*
 * Runs the proxy dial functions against real tinyproxy and microsocks processes, and checks proxy
 * choice, set-up errors and base64 without such a peer. The targets behind the proxies are small
 * servers inside the test process, each running its accept loop on its own thread until its
 * listening socket is shut down. A peer gets a free port and must accept a connection before a
 * test dials through it. Sending bytes and comparing what comes back then shows that a tunnel
 * carries data both ways.
 */
#include "framework/lib/briskhttp/briskhttpproxy/proxy.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"

namespace framework::lib::briskhttp::briskhttpproxy {
namespace {

using namespace std::chrono_literals;
namespace util = ::framework::core::util;

// Polls because a freshly started peer needs a moment before it listens. When connects are refused
// at once, the 100 tries with 50 ms pauses give up after about 5 seconds. The successful probe is
// itself a connection that the peer sees.
bool waitPort(int port) {
  for (int i = 0; i < 100; ++i) {
    auto c = DialTCP("127.0.0.1:" + std::to_string(port), lang::Duration::Seconds(1));
    if (c) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A listening socket on 127.0.0.1 at a free port (stored in port).
int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in));
  ::listen(fd, 16);
  socklen_t len = sizeof(in);
  // The port was left at 0, so bind picked a free one; getsockname reads back which. The socket
  // already listens by the time this returns, so a client may connect before the accept thread
  // runs.
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  port = ntohs(in.sin_port);
  return fd;
}

// An echo server on 127.0.0.1 serving one connection at a time.
class EchoServer {
 public:
  EchoServer() {
    fd_ = listenLoopback(port_);
    thread_ = std::jthread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // Accept fails once the destructor has shut the listening socket down, and that ends the
        // thread.
        if (c < 0) return;
        char buf[512];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Runs before the members are destroyed, so the loop is told to stop before the jthread
  // destructor joins it. A client connection must have ended by then: the thread sits in recv
  // until it does, and the join would wait for it. Tests therefore declare the server before the
  // connections to it.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A child process (tinyproxy, microsocks) stopped with the fixture.
class Peer : public util::testing::ChildProcess {
 public:
  explicit Peer(std::vector<std::string> argv) : ChildProcess(std::move(argv), /*read_port=*/false) {}
};

// Returns the bytes that came back, cut short on an error or after the 5 second deadline, so that
// the caller's comparison fails with the partial text.
std::string roundTrip(Conn& c, const std::string& msg) {
  c.SetDeadline(std::chrono::system_clock::now() + 5s);
  if (c.Write(msg).err) return "write failed";
  std::string got(msg.size(), '\0');
  size_t n = 0;
  // TCP may deliver the echo in pieces: if the first read of a 23-byte message gives 10, the next
  // asks for the remaining 13. Bytes that arrive together with an error are counted before the
  // loop stops.
  while (n < got.size()) {
    IOResult r = c.Read(std::span<char>(got.data() + n, got.size() - n));
    n += r.n;
    if (r.err) break;
  }
  got.resize(n);
  return got;
}

// Gives each test its own tinyproxy on a free loopback port, set to demand Basic credentials.
class TinyproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RUVO_REQUIRE_PEER(access("/usr/bin/tinyproxy", X_OK) == 0) << "tinyproxy not installed";
    port_ = util::testing::FreePort();
    conf_ = std::string(::testing::TempDir()) + "/tinyproxy_" + std::to_string(port_) + ".conf";
    // The temporary stream is closed at the end of this statement, so the whole configuration is
    // on disk before the process starts and reads it.
    std::ofstream(conf_) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                         << "Allow 127.0.0.1\nBasicAuth user s3cret\nLogLevel Critical\n";
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf_});
    ASSERT_TRUE(waitPort(port_)) << "tinyproxy did not start";
  }
  void TearDown() override {
    // The process goes first, and its configuration file after it. If SetUp ended early, peer_ is
    // null and the reset does nothing.
    peer_.reset();
    std::remove(conf_.c_str());
  }
  std::string ProxyAddr() const { return "127.0.0.1:" + std::to_string(port_); }

  int port_ = 0;
  std::string conf_;
  std::unique_ptr<Peer> peer_;
};

// The expected errors name the proxy by host and port only, so this also checks that the
// credentials stay out of the message.
TEST_F(TinyproxyTest, ConnectTunnelWithBasicCredentials) {
  EchoServer echo;
  struct {
    const char* name;
    std::string proxy;
    std::string wantErr;
  } rows[] = {
      {"right credentials", "user:s3cret@" + ProxyAddr(), ""},
      // tinyproxy answers wrong credentials with 401, missing ones with 407.
      {"wrong password", "user:nope@" + ProxyAddr(),
       "could not connect to proxy: " + ProxyAddr() + " status code: 401"},
      {"no credentials", ProxyAddr(), "could not connect to proxy: " + ProxyAddr() + " status code: 407"},
  };
  for (const auto& row : rows) {
    DialFunc dial = BriskhttpHTTPDialerTimeout(row.proxy, lang::Duration::Seconds(2));
    auto c = dial(echo.Addr());
    if (row.wantErr.empty()) {
      ASSERT_TRUE(c) << row.name << ": " << c.error().Error();
      EXPECT_EQ(roundTrip(**c, "ping through the tunnel"), "ping through the tunnel") << row.name;
    } else {
      ASSERT_FALSE(c) << row.name;
      EXPECT_EQ(c.error().Error(), row.wantErr) << row.name;
    }
  }
}

TEST_F(TinyproxyTest, EnvironmentProxyForPort443Only) {
  EchoServer echo;
  setenv("HTTPS_PROXY", ("http://user:s3cret@" + ProxyAddr()).c_str(), 1);
  // Both spellings are cleared so that a value from the machine running the test neither sends the
  // direct dial to a proxy nor exempts the target from it.
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  DialFunc dial = BriskhttpProxyHTTPDialerTimeout(lang::Duration::Seconds(2));
  // Removed before the first dial, which shows that the dial function works from what it read when
  // it was made.
  unsetenv("HTTPS_PROXY");
  // A target on port 443 goes through the proxy; the name does not resolve, so
  // the proxy (having accepted the credentials) answers 5xx, twice: the cached credentials
  // are sent again).
  for (int i = 0; i < 2; ++i) {
    auto c = dial("no-such-host.invalid:443");
    ASSERT_FALSE(c);
    // Matches the start of the message only, so any 5xx code from the proxy passes.
    EXPECT_EQ(c.error().Error().rfind("could not connect to proxy: code: 5", 0), 0u) << i << c.error().Error();
  }
  // Other ports connect directly.
  auto direct = dial(echo.Addr());
  ASSERT_TRUE(direct) << direct.error().Error();
  EXPECT_EQ(roundTrip(**direct, "direct"), "direct");
  auto bad = dial("no-port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error(), "unexpected addr format: address no-port: missing port in address");
}

// Answers every request of every connection with "ok" (keep-alive) and
// counts the connections it accepted.
class OkServer {
 public:
  OkServer() {
    fd_ = listenLoopback(port_);
    thread_ = std::jthread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted at accept, not per request, so that reuse of a connection can be seen.
        ++accepted;
        std::string pending;
        char buf[1024];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) {
          pending.append(buf, static_cast<size_t>(n));
          // A request ends at its blank line, so only requests without a body are understood. A
          // partial head stays in pending until more arrives, and two heads received at once get
          // two answers.
          for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
            pending.erase(0, end + 4);
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            ::send(c, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }
    });
  }
  ~OkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Atomic because the server thread writes it while the test thread reads it.
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Three requests must reach the target over one accepted connection. The start-up probe went to
// the proxy, not to the target, so it does not add to the count.
TEST_F(TinyproxyTest, ClientReusesItsTunnel) {
  OkServer target;
  Client c;
  c.Dial = BriskhttpHTTPDialerTimeout("user:s3cret@" + ProxyAddr(), lang::Duration::Seconds(2));
  for (int i = 0; i < 3; ++i) {
    Request req;
    Response resp;
    req.SetRequestURI("http://" + target.Addr() + "/");
    lang::error err = c.DoTimeout(req, resp, lang::Duration::Seconds(5));
    ASSERT_FALSE(err) << i << ": " << err.Error();
    EXPECT_EQ(resp.StatusCode(), 200) << i;
    EXPECT_EQ(resp.Body(), "ok") << i;
  }
  EXPECT_EQ(target.accepted.load(), 1) << "one tunnel serves every request";
}

TEST(SocksDialer, ThroughMicrosocks) {
  RUVO_REQUIRE_PEER(access("/usr/bin/microsocks", X_OK) == 0) << "microsocks not installed";
  EchoServer echo;
  const int port = util::testing::FreePort();
  Peer peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "pw"});
  ASSERT_TRUE(waitPort(port));
  const std::string base = "127.0.0.1:" + std::to_string(port);
  auto ok = BriskhttpSocksDialer("socks5://user:pw@" + base)(echo.Addr());
  ASSERT_TRUE(ok) << ok.error().Error();
  EXPECT_EQ(roundTrip(**ok, "socks echo"), "socks echo");
  // The same address with a wrong password must fail, which shows that the successful dial above
  // did depend on its credentials.
  auto wrong = BriskhttpSocksDialer("socks5://user:bad@" + base)(echo.Addr());
  EXPECT_FALSE(wrong);
}

TEST(SocksDialer, SetUpErrors) {
  struct {
    const char* url;
    const char* want;
  } rows[] = {
      {"http://127.0.0.1:1080", "proxy: unknown scheme: http"},
  };
  for (const auto& row : rows) {
    DialFunc d = BriskhttpSocksDialer(row.url);
    // Dials twice because the set-up error has to be kept and returned again, not handed out once.
    for (int i = 0; i < 2; ++i) {
      auto c = d("127.0.0.1:80");
      ASSERT_FALSE(c) << row.url;
      EXPECT_EQ(c.error().Error(), row.want) << row.url;
    }
  }
}

TEST(EnvProxyConfig, ProxyChoice) {
  EnvProxyConfig cfg;
  cfg.HTTPProxy = "proxy.local:3128";  // no scheme: read with http:// in front
  cfg.HTTPSProxy = "http://u:p@sproxy.local:8443";
  cfg.NoProxy = " Example.COM, .internal, *.svc, 10.0.0.0/8, 192.168.1.5, only.port:8080 ";
  struct {
    const char* scheme;
    const char* hostport;
    const char* wantHost;  // "" = direct
  } rows[] = {
      {"http", "a.org:80", "proxy.local:3128"},
      {"https", "a.org:443", "sproxy.local:8443"},
      {"http", "localhost:80", ""},
      {"http", "127.0.0.5:80", ""},
      {"http", "[::1]:80", ""},
      {"http", "example.com:80", ""},
      {"http", "www.example.com:80", ""},
      {"http", "notexample.com:80", "proxy.local:3128"},
      {"http", "internal:80", "proxy.local:3128"},
      {"http", "db.internal:80", ""},
      {"http", "a.svc:80", ""},
      {"http", "10.1.2.3:80", ""},
      {"http", "11.1.2.3:80", "proxy.local:3128"},
      {"http", "192.168.1.5:80", ""},
      {"http", "only.port:8080", ""},
      {"http", "only.port:80", "proxy.local:3128"},
  };
  for (const auto& row : rows) {
    auto got = cfg.ProxyFor(row.scheme, row.hostport);
    // A direct connection is a success with an empty Host, not an error.
    ASSERT_TRUE(got) << row.hostport;
    EXPECT_EQ(got->Host, row.wantHost) << row.scheme << " " << row.hostport;
  }
  auto s = cfg.ProxyFor("https", "a.org:443");
  EXPECT_EQ(s->UserInfo, "u:p");
  EnvProxyConfig all;
  all.HTTPProxy = "http://p:1";
  all.NoProxy = "*";
  EXPECT_EQ(all.ProxyFor("http", "a.org:80")->Host, "");
  EnvProxyConfig cgi;
  cgi.HTTPProxy = "http://p:1";
  cgi.CGI = true;
  // With CGI set, an HTTP target that would use HTTPProxy gives an error instead of quietly going
  // direct.
  EXPECT_FALSE(cgi.ProxyFor("http", "a.org:80"));
}

// No default port is filled in for an HTTP proxy, and the credentials are cut off before the
// address is split.
TEST(HTTPDialer, ProxyWithoutPortFailsToSplit) {
  auto c = BriskhttpHTTPDialer("user:pw@proxyhost")("a.org:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Error(), "address proxyhost: missing port in address");
}

// The rows cover each padding length: one leftover byte ends in two signs, two end in one, and
// three need none.
TEST(Base64, Standard) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:s3cret", "dXNlcjpzM2NyZXQ="}};
  for (const auto& row : rows) EXPECT_EQ(Base64Encode(row.in), row.want) << row.in;
}

}  // namespace
}  // namespace framework::lib::briskhttp::briskhttpproxy

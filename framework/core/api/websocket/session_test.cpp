// Sessions over real connections: the platform server with the endpoint,
// Beast's websocket client, and raw sockets for peers that misbehave.
#include <gtest/gtest.h>

#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "framework/core/api/websocket/websocket.h"
#include "framework/core/config/system_config.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/lib/httpserver/test_support.h"

namespace framework::core::api::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using httpserver::testing::RawConn;
using httpserver::testing::TestServer;
using namespace std::chrono_literals;

// Restores the limits when a test that shortened them ends.
struct LimitsScope {
  explicit LimitsScope(internal::Limits l) : saved(internal::GetLimits()) { internal::SetLimits(l); }
  ~LimitsScope() { internal::SetLimits(saved); }
  internal::Limits saved;
};

httpserver::Handler Endpoint() { return InitWebSocket(config::WebsocketConfig{}); }

class Client {
 public:
  explicit Client(int port) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  // The next message; "" when the session ended.
  std::string Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return "";
    return beast::buffers_to_string(buf.data());
  }
  void Send(std::string_view text) { ws_.write(asio::buffer(text)); }

 private:
  asio::io_context ioc_;
  bws::stream<tcp::socket> ws_;
};

std::string Upgrade(std::string_view method, std::string_view extra) {
  return std::string(method) +
         " /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n" +
         std::string(extra) + "\r\n";
}

TEST(Session, HandshakesThatAreRefused) {
  TestServer srv(Endpoint());
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"not GET", Upgrade("POST", v13 + key + "Content-Length: 0\r\n"), 405},
      {"another version", Upgrade("GET", "Sec-WebSocket-Version: 8\r\n" + key), 426},
      {"no key", Upgrade("GET", v13), 400},
      {"key of 15 bytes", Upgrade("GET", v13 + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n"), 400},
      {"no upgrade", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + v13 + key + "\r\n", 400},
      {"foreign origin", Upgrade("GET", v13 + key + "Origin: http://evil.test\r\n"), 403},
      {"accepted", Upgrade("GET", v13 + key + "Origin: http://127.0.0.1\r\n"), 101},
  };
  for (const Case& c : cases) {
    RawConn conn(srv.port);
    conn.Send(c.request);
    auto r = conn.ReadResponse(true);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 426) {
      EXPECT_EQ(r.Header("sec-websocket-version"), "13");
    }
    if (c.status == 101) {
      EXPECT_EQ(r.Header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
  }
}

TEST(Session, APeerThatAnswersPingsStaysAndOneThatDoesNotIsDropped) {
  LimitsScope limits({512, lang::Duration::Milliseconds(400), lang::Duration::Milliseconds(100),
                      lang::Duration::Seconds(2)});
  TestServer srv(Endpoint());
  // Beast's client answers pings while it reads; this one reads all along.
  Client live(srv.port);
  std::mutex mu;
  std::vector<std::string> received;
  std::thread reading([&] {
    for (std::string m = live.Read(); !m.empty(); m = live.Read()) {
      std::lock_guard lock(mu);
      received.push_back(m);
    }
  });
  RawConn silent(srv.port);
  silent.Send(Upgrade("GET", "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  ASSERT_EQ(silent.ReadResponse(true).status, 101);
  EXPECT_TRUE(silent.ClosedByPeer());

  std::this_thread::sleep_for(1200ms);  // three read limits: only pongs kept the live session
  auto heard = [&] {
    BroadcastMessage("still here");
    std::lock_guard lock(mu);
    return std::find(received.begin(), received.end(), "PUBLIC still here") != received.end();
  };
  EXPECT_TRUE(util::testing::WaitFor(heard));
  srv.server.Close();  // ends the live session, so its reader returns
  reading.join();
}

TEST(Session, AStuckPeerDelaysNobodyElse) {
  // A write limit longer than the test: a stuck peer's writes just wait.
  LimitsScope limits({512, lang::Duration::Seconds(60), lang::Duration::Seconds(54), lang::Duration::Seconds(60)});
  TestServer srv(Endpoint());
  RawConn stuck(srv.port);  // never reads
  stuck.Send(Upgrade("GET", "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  ASSERT_EQ(stuck.ReadResponse(true).status, 101);
  Client reader(srv.port);
  ASSERT_TRUE(reader.Read().starts_with("CONFIG websocket-session-id: "));

  // Far more than the stuck peer's queue and socket buffers hold.
  const std::string big(64 * 1024, 'x');
  constexpr int kMessages = 600;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kMessages; i++) {
      BroadcastMessage(big);
      std::this_thread::sleep_for(1ms);
    }
    while (!done) {
      BroadcastMessage("end");
      std::this_thread::sleep_for(10ms);
    }
  });
  int got = 0;
  for (;;) {
    const std::string m = reader.Read();
    if (m.empty() || m == "PUBLIC end") break;
    got++;
  }
  done = true;
  sender.join();
  // A broadcast is dropped only when 5 wait for the hub; a hub that waited
  // on the stuck peer would have dropped nearly all of them.
  EXPECT_GT(got, kMessages / 2);
}

TEST(Session, ClosingTheServerEndsItsSessions) {
  std::optional<TestServer> srv(std::in_place, Endpoint());
  Client c(srv->port);
  ASSERT_TRUE(c.Read().starts_with("CONFIG websocket-session-id: "));
  c.Send("help");
  EXPECT_TRUE(c.Read().starts_with("PRIVATE COMMAND LIST\n"));
  srv->server.Close();
  EXPECT_EQ(c.Read(), "");
  srv.reset();  // joins the handlers: the session has ended
}

}  // namespace
}  // namespace framework::core::api::websocket

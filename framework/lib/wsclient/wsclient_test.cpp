// Every file that includes Beast agrees on its string view (see httpserver),
// or the linker mixes two versions of its parser.
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include "framework/lib/wsclient/wsclient.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <thread>

namespace framework::lib::wsclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A one-connection WebSocket server on the loopback: it records the
// upgrade request's "Authorization" header, answers each text message with
// the same bytes as a binary message, "hold" with nothing (the client's
// read then waits), and "close" with a close frame.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, so tests do not collide; the number is read back
  // before the serving thread starts.
  EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this] { Serve(); });
  }
  ~EchoServer() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  std::string URL(const std::string& path = "/api-ws/v1/inference") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits until Serve has read the upgrade request. A future can be taken once from a promise, so
  // call this, like Target, at most once per server.
  std::string Authorization() { return authorization_.get_future().get(); }
  std::string Target() { return target_.get_future().get(); }

 private:
  void Serve() {
    beast::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::http::request<beast::http::string_body> req;
    beast::flat_buffer buffer;
    // The request is read by hand, ahead of the WebSocket layer, so that its header and target can
    // be recorded; accept then answers this already parsed request.
    beast::http::read(ws.next_layer(), buffer, req, ec);
    if (ec) return;
    authorization_.set_value(std::string(req[beast::http::field::authorization]));
    target_.set_value(std::string(req.target()));
    ws.accept(req, ec);
    // Ends when an operation fails, which includes the client's close frame or a dropped socket,
    // so the thread finishes with its one connection.
    while (!ec) {
      beast::flat_buffer in;
      ws.read(in, ec);
      if (ec) break;
      const std::string text = beast::buffers_to_string(in.data());
      if (text == "hold") continue;
      if (text == "close") {
        ws.close(websocket::close_code::normal, ec);
        break;
      }
      ws.binary(true);
      ws.write(asio::buffer(text), ec);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::promise<std::string> authorization_, target_;
  // Declared last, so it is joined before the promises, acceptor and io_context it uses are
  // destroyed.
  std::jthread thread_;
};

// The 20 seconds turn a hanging operation into a failed test. The cancel function is handed out on
// request; without it the deadline still applies.
lang::Context Bounded(std::function<void()>* cancelOut = nullptr) {
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(20));
  if (cancelOut) *cancelOut = cancel;
  return ctx;
}

TEST(WebSocketClient, DialsWithHeadersWritesTextAndReadsBinary) {
  EchoServer server;
  lang::Context ctx = Bounded();
  auto conn = Dial(ctx, server.URL("/api-ws/v1/inference?x=1"), {{"Authorization", "bearer k1"}});
  ASSERT_TRUE(conn.has_value()) << conn.error().Error();
  EXPECT_EQ(server.Authorization(), "bearer k1");
  EXPECT_EQ(server.Target(), "/api-ws/v1/inference?x=1");
  ASSERT_EQ((*conn)->WriteText(ctx, R"({"a":1})"), nullptr);
  // Ping counts as a write, so it waits its turn after WriteText. The echo is read afterwards,
  // which shows that a ping in between does not disturb the messages.
  ASSERT_EQ((*conn)->Ping(ctx), nullptr);
  auto msg = (*conn)->Read(ctx);
  ASSERT_TRUE(msg.has_value()) << msg.error().Error();
  EXPECT_TRUE(msg->binary);
  EXPECT_EQ(msg->data, R"({"a":1})");
  EXPECT_FALSE((*conn)->Broken());
  EXPECT_EQ((*conn)->Close(), nullptr);
  // Close marks the connection broken even when the closing handshake went well.
  EXPECT_TRUE((*conn)->Broken());
  EXPECT_EQ((*conn)->Close(), nullptr);  // idempotent
}

TEST(WebSocketClient, CancellingTheContextAbortsAWaitingRead) {
  EchoServer server;
  std::function<void()> cancel;
  lang::Context ctx = Bounded(&cancel);
  auto conn = Dial(ctx, server.URL(), {});
  ASSERT_TRUE(conn.has_value()) << conn.error().Error();
  ASSERT_EQ((*conn)->WriteText(ctx, "hold"), nullptr);
  auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(ctx); });
  // Gives the reader time to get its read under way, so that cancel meets a waiting operation.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  cancel();
  auto msg = reader.get();
  // Five seconds is well under the context's 20, so passing shows that cancel ended the read and
  // not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().Error(), "context canceled");
  EXPECT_TRUE((*conn)->Broken());
  // Further writes on the aborted connection fail without hanging.
  EXPECT_NE((*conn)->WriteText(Bounded(), "x"), nullptr);
}

TEST(WebSocketClient, CloseEndsAReadWaitingOnAnotherThread) {
  // Odd rounds pause so that the read is probably waiting when Close comes; even rounds let the
  // two race, and the read may then be refused before it starts. In both cases it must end with an
  // error.
  for (int round = 0; round < 20; ++round) {
    EchoServer server;
    lang::Context ctx = Bounded();
    auto conn = Dial(ctx, server.URL(), {});
    ASSERT_TRUE(conn.has_value()) << conn.error().Error();
    ASSERT_EQ((*conn)->WriteText(ctx, "hold"), nullptr);
    auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(ctx); });
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)(*conn)->Close();
    // A bounded wait, so that a read left hanging is reported with its round number.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready) << round;
    EXPECT_FALSE(reader.get().has_value());
    // Nothing starts on a closed connection.
    EXPECT_NE((*conn)->Ping(ctx), nullptr);
  }
}

TEST(WebSocketClient, ReadAfterThePeerClosedFails) {
  EchoServer server;
  lang::Context ctx = Bounded();
  auto conn = Dial(ctx, server.URL(), {});
  ASSERT_TRUE(conn.has_value()) << conn.error().Error();
  ASSERT_EQ((*conn)->WriteText(ctx, "close"), nullptr);
  // The peer's close frame arrives as an error code of the read, so Run names the operation in the
  // text and marks the connection broken.
  auto msg = (*conn)->Read(ctx);
  ASSERT_FALSE(msg.has_value());
  EXPECT_NE(msg.error().Error().find("websocket read"), std::string::npos) << msg.error().Error();
  EXPECT_TRUE((*conn)->Broken());
}

TEST(WebSocketClient, DialFailures) {
  struct Row {
    std::string url;
    std::string want;  // a part of the error text
  };
  // A port that refuses: bound and closed again.
  asio::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int closedPort = probe.local_endpoint().port();
  probe.close();
  // The first two rows fail in ParseTarget, before any socket is used. The third gets through
  // resolving, as its host is a literal address, and fails in the connect step, whose name the
  // text carries.
  const Row rows[] = {
      {"http://127.0.0.1:1/", "unsupported scheme"},
      {"ws:///path", "no host"},
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/", "websocket connect"},
  };
  for (const Row& row : rows) {
    // Each row gets a fresh context, so time spent on one does not shorten the next.
    auto conn = Dial(Bounded(), row.url, {});
    ASSERT_FALSE(conn.has_value()) << row.url;
    EXPECT_NE(conn.error().Error().find(row.want), std::string::npos) << row.url << ": " << conn.error().Error();
  }
}

}  // namespace
}  // namespace framework::lib::wsclient

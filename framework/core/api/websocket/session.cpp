// A session's I/O: an io_context of its own, run on the request's thread,
// carries the read loop, the deadlines and every write; the write loop
// thread takes frames from the session's queue and has them written there
// one at a time, waiting for each. The io_context runs until the write loop
// has ended, so a write loop never waits on a context that stopped.
#include "framework/core/api/websocket/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

// Beast's texts as std::string_view, as in the platform server.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "framework/core/api/websocket/hub.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/httpserver/request.h"

namespace framework::core::api::websocket::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds Nanos(lang::Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

// Whether one of the header's values holds the token.
bool HasToken(const httpserver::Header& h, std::string_view name, std::string_view token) {
  for (const std::string& value : h.Values(name)) {
    if (httpserver::HasToken(value, token)) return true;
  }
  return false;
}

struct Refusal {
  int status;
  std::string text;
};

std::optional<Refusal> CheckHandshake(const httpserver::Request& r) {
  if (r.Method != "GET") return Refusal{405, "websocket: the handshake must be a GET request"};
  if (!r.ProtoAtLeast(1, 1)) return Refusal{400, "websocket: the handshake needs HTTP/1.1"};
  if (!HasToken(r.Header, "Connection", "upgrade") || !HasToken(r.Header, "Upgrade", "websocket")) {
    return Refusal{400, "websocket: not a websocket handshake"};
  }
  if (r.Header.Get("Sec-Websocket-Version") != "13") return Refusal{426, "websocket: unsupported version"};
  std::string key;
  if (!lang::DecodeBase64(r.Header.Get("Sec-Websocket-Key"), key) || key.size() != 16) {
    return Refusal{400, "websocket: invalid Sec-WebSocket-Key"};
  }
  return std::nullopt;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Limits limits, std::shared_ptr<WebsocketConnection> conn)
      : limits_(limits), conn_(std::move(conn)), ws_(ioc_), readTimer_(ioc_), writeTimer_(ioc_) {}

  // Takes the socket and answers the handshake (within the write limit).
  lang::error Accept(int fd, const httpserver::Request& r) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return lang::NewError(ec.message());
    }
    http::request<http::empty_body> req;
    req.version(11);
    req.method_string(r.Method);
    req.target(r.RequestURI);
    req.set(http::field::host, r.Host);
    for (const auto& [name, value] : r.Header.fields()) req.insert(name, value);

    ws_.set_option(bws::stream_base::decorator([](bws::response_type& res) { res.erase(http::field::server); }));
    ws_.read_message_max(limits_.maxMessageSize);
    ws_.auto_fragment(false);  // one frame per message
    ws_.text(true);

    beast::error_code result;
    ArmWriteDeadline();
    ws_.async_accept(req, [this, &result](beast::error_code e) {
      writeTimer_.cancel();
      result = e;
    });
    RunIoc();
    ioc_.restart();
    if (result) return lang::NewError(lang::Sprintf("websocket: handshake: %v", result.message()));
    return nullptr;
  }

  // The read loop here, the write loop on its own thread; returns when both
  // ended.
  void Run(const lang::Context& ctx) {
    guard_.emplace(asio::make_work_guard(ioc_));
    std::weak_ptr<Session> weak = shared_from_this();
    const uint64_t hook = ctx.OnCancel([weak] {
      if (auto s = weak.lock()) asio::post(s->ioc_, [s] { s->CloseSocket(); });
    });
    ws_.control_callback([this](bws::frame_type kind, std::string_view) {
      if (kind == bws::frame_type::pong) ArmReadDeadline();
    });
    ArmReadDeadline();
    DoRead();
    std::jthread writer([self = shared_from_this()](std::stop_token stop) {
      // Stopped, the write loop ends as on a closed queue: with a close frame.
      std::stop_callback closeQueue(stop, [&self] { self->conn_->signalChannel().Close(); });
      lang::RunGuarded([&] { self->WriteLoop(); },
                       [](const lang::Panic& p) { LOG_ERRORF("websocket: write loop: %v", p.Text()); });
      asio::post(self->ioc_, [self] {
        self->CloseSocket();
        self->guard_.reset();
      });
    });
    RunIoc();
    writer.join();
    ctx.RemoveOnCancel(hook);
  }

 private:
  void RunIoc() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (...) {
        LOG_ERRORF("websocket: %v", lang::CurrentPanic().Text());
        CloseSocket();
      }
    }
  }

  void CloseSocket() {
    beast::error_code ec;
    tcp::socket& s = beast::get_lowest_layer(ws_);
    if (!s.is_open()) return;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  // A read deadline that each pong renews; passing it ends the session.
  void ArmReadDeadline() {
    readTimer_.expires_after(Nanos(limits_.pongWait));
    readTimer_.async_wait([this](beast::error_code ec) {
      if (ec || readTimer_.expiry() > Clock::now()) return;  // renewed meanwhile
      CloseSocket();
    });
  }

  void ArmWriteDeadline() {
    writeTimer_.expires_after(Nanos(limits_.writeWait));
    writeTimer_.async_wait([this](beast::error_code ec) {
      if (!ec) CloseSocket();
    });
  }

  void DoRead() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) return ReadEnded(ec);
      const std::string message = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      try {
        ParseMessage(*conn_, message);
      } catch (...) {
        LOG_ERRORF("websocket: command of session %v failed: %v", conn_->ID(), lang::CurrentPanic().Text());
        return ReadEnded(asio::error::operation_aborted);
      }
      DoRead();
    });
  }

  void ReadEnded(const beast::error_code& ec) {
    if (ec == bws::error::closed) {
      const bws::close_reason& reason = ws_.reason();
      if (reason.code != bws::close_code::going_away) {
        LOG_DEBUGF("error: %v", lang::Sprintf("websocket: close %d %s", static_cast<int>(reason.code),
                                               std::string(reason.reason.data(), reason.reason.size())));
      }
    } else if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::http::error::end_of_stream) {
      LOG_DEBUGF("error: %v", "websocket: close 1006 (abnormal closure): unexpected EOF");
    }
    readTimer_.cancel();
    ProcessHub().Unregister(conn_);
    CloseSocket();
  }

  // Waits for one write operation started on the io_context.
  template <class Start>
  beast::error_code WriteOnIoc(Start start) {
    // Shared with the completion, which may still be inside set_value when
    // this thread has its result and leaves.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = done->get_future();
    asio::post(ioc_, [this, &start, done] {
      ArmWriteDeadline();
      start([this, done](beast::error_code ec) {
        writeTimer_.cancel();
        done->set_value(ec);
      });
    });
    return result.get();
  }

  void WriteLoop() {
    auto nextPing = Clock::now() + Nanos(limits_.pingPeriod);
    for (;;) {
      std::string frame;
      const lang::RecvStatus got = conn_->signalChannel().ReceiveUntil(nextPing, frame);
      if (got == lang::RecvStatus::kTimeout) {
        nextPing += Nanos(limits_.pingPeriod);
        auto ping = [this](auto done) { ws_.async_ping({}, done); };
        if (WriteOnIoc(ping)) return;
        continue;
      }
      if (got == lang::RecvStatus::kClosed) {
        auto close = [this](auto done) { ws_.async_close(bws::close_code::none, done); };
        (void)WriteOnIoc(close);
        return;
      }
      // A failed write ends nothing here: the read loop sees the connection break.
      auto write = [this, &frame](auto done) {
        ws_.async_write(asio::buffer(frame), [done](beast::error_code ec, size_t) { done(ec); });
      };
      (void)WriteOnIoc(write);
    }
  }

  const Limits limits_;
  const std::shared_ptr<WebsocketConnection> conn_;
  asio::io_context ioc_{1};
  bws::stream<tcp::socket> ws_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  beast::flat_buffer buf_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

}  // namespace

void ServeWs(httpserver::ResponseWriter& w, httpserver::Request& r, bool skipHostVerify,
             const std::vector<std::string>& permittedHosts) {
  if (std::optional<Refusal> refusal = CheckHandshake(r)) {
    LOG_ERROR(refusal->text);
    if (refusal->status == 426) w.Header().Set("Sec-WebSocket-Version", "13");
    return httpserver::Error(w, refusal->text, refusal->status);
  }
  if (!CheckOrigin(r, skipHostVerify, permittedHosts)) {
    LOG_ERRORF("websocket: request origin not allowed: %q", r.Header.Get("Origin"));
    return httpserver::Error(w, "websocket: request origin not allowed", 403);
  }
  lang::Result<httpserver::HijackedConn> c = w.Hijack();
  if (!c) {
    LOG_ERRORF("websocket: %v", c.error().Error());
    return httpserver::Error(w, httpserver::StatusText(500), 500);
  }
  // A client must wait for the handshake's answer before it sends frames.
  if (!c->buffered.empty()) {
    LOG_ERROR("websocket: data sent before the handshake was answered");
    return;
  }
  auto conn = std::make_shared<WebsocketConnection>(util::GetUUID());
  auto session = std::make_shared<Session>(GetLimits(), conn);
  if (lang::error err = session->Accept(c->release(), r)) {
    LOG_ERROR(err);
    return;
  }
  if (!ProcessHub().Register(conn)) return;
  session->Run(r.Context());
}

}  // namespace framework::core::api::websocket::internal

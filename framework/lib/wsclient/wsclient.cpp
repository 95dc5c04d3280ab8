// WebSocket connections on Boost.Beast: every operation is started and
// completed on the connection's own I/O thread; callers wait for the result.
// Every file that includes Beast agrees on its string view (see httpserver),
// or the linker mixes two versions of its HTTP parser.
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include "framework/lib/wsclient/wsclient.h"

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/util/url.h"

namespace framework::lib::wsclient {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace util = ::framework::core::util;
using tcp = asio::ip::tcp;
using Done = std::function<void(beast::error_code)>;

constexpr int kCloseSeconds = 3;

// The operation's name leads the text, as in "websocket read: " followed by the code's message.
lang::error FromCode(std::string_view what, const beast::error_code& ec) {
  return lang::Errorf("websocket %s: %s", std::string(what), ec.message());
}

// The I/O thread of one connection; declared before the stream so that it
// outlives it.
struct IOThread {
  asio::io_context ioc{1};
  // Keeps run() from returning while no operation is pending, as between two calls of the owner.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  // Declared last, because the thread starts at once and uses ioc, which must exist by then.
  std::jthread thread{[this] { ioc.run(); }};

  void Stop() {
    // After the first Stop the thread is no longer joinable, so the destructor's call following
    // Close does nothing.
    if (!thread.joinable()) return;
    work.reset();
    ioc.stop();
    thread.join();
  }
  ~IOThread() { Stop(); }
};

template <class Stream>
class ConnImpl final : public Conn {
 public:
  // `tls` is the client context a TLS stream refers to (null for plain TCP).
  template <class... Args>
  explicit ConnImpl(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(io_.ioc, std::forward<Args>(args)...) {
    ws_.read_message_max(kMaxMessageBytes);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  }
  // After an explicit Close this returns at once; otherwise it waits for running operations and
  // joins the I/O thread before the members go.
  ~ConnImpl() override { (void)Close(); }

  websocket::stream<Stream>& ws() { return ws_; }

  // Starts `start` on the I/O thread and waits for its completion; the
  // context's end aborts it by closing the socket.
  lang::error Run(const lang::Context& ctx, std::string_view what, std::function<void(Done)> start) {
    {
      std::lock_guard lock(opsMu_);
      // The test and the count share one lock with Close: either Close sees this operation in
      // inflight_ and waits for it, or the operation sees closing_ and never starts.
      if (closing_) return lang::Errorf("websocket %s: the connection is closed", std::string(what));
      ++inflight_;
    }
    lang::Cleanup leave([this] {
      // Notifying with the lock held keeps a waiting Close from going on, and the object from
      // being destroyed, before notify_all has returned.
      std::lock_guard lock(opsMu_);
      if (--inflight_ == 0) opsDone_.notify_all();
    });
    // Shared because the completion is stored in a std::function, which needs a copyable callable,
    // and a promise can only be moved.
    auto result = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> done = result->get_future();
    asio::post(io_.ioc, [this, result, start = std::move(start)] {
      // Once an abort has closed the socket, later operations complete here without touching the
      // stream; without this they would start on a closed socket.
      if (aborted_.load()) {
        result->set_value(asio::error::operation_aborted);
        return;
      }
      start([result](beast::error_code ec) { result->set_value(ec); });
    });
    // The cancel callback just posts, so the socket is closed on the I/O thread. The pending
    // socket operation then completes with an error, which releases the get() below.
    const uint64_t watch = ctx.OnCancel([this] { asio::post(io_.ioc, [this] { abortOnIOThread(); }); });
    const beast::error_code ec = done.get();
    ctx.RemoveOnCancel(watch);
    // Tested before ec, because an abort shows up as a socket error while the caller should get
    // the context's own error. An operation that finished just as the context ended is reported as
    // failed too.
    if (ctx.Done()) {
      broken_.store(true);
      return ctx.Err();
    }
    if (ec) {
      broken_.store(true);
      return FromCode(what, ec);
    }
    return nullptr;
  }

  lang::error WriteText(const lang::Context& ctx, std::string_view text) override {
    // Capturing the view without a copy works because Run does not return until the write has
    // completed, so the caller's bytes stay valid throughout.
    return Run(ctx, "write", [this, text](Done done) {
      ws_.text(true);
      ws_.async_write(asio::buffer(text.data(), text.size()),
                      [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
    });
  }

  lang::error Ping(const lang::Context& ctx) override {
    // Completes once the ping frame is sent; success does not mean that the peer has answered.
    // Pongs are taken in by a later or concurrent read.
    return Run(ctx, "ping", [this](Done done) { ws_.async_ping({}, std::move(done)); });
  }

  lang::Result<Message> Read(const lang::Context& ctx) override {
    // Local to the call: Run blocks until the read completes, so the reference held by the pending
    // operation cannot dangle.
    beast::flat_buffer buffer;
    lang::error err = Run(ctx, "read", [this, &buffer](Done done) {
      ws_.async_read(buffer, [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
    });
    if (err) return lang::Fail(err);
    return Message{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  lang::error Close() override {
    // The first caller does the work; a later or concurrent one gets null at once, without waiting
    // for the first to finish.
    if (closed_.exchange(true)) return nullptr;
    lang::error err;
    // A broken connection skips the close frame. Otherwise the frame goes through Run, so it must
    // come before closing_ is set, or Run would refuse it.
    if (!broken_.load()) {
      auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(kCloseSeconds));
      err = Run(ctx, "close", [this](Done done) { ws_.async_close(websocket::close_code::normal, std::move(done)); });
      cancel();
    }
    broken_.store(true);
    {
      std::lock_guard lock(opsMu_);
      closing_ = true;
    }
    // Operations still under way (another thread's read or write) end once
    // the socket is closed; their completions need the I/O thread, so it
    // stops only after them.
    asio::post(io_.ioc, [this] { abortOnIOThread(); });
    {
      std::unique_lock lock(opsMu_);
      // The close operation above has already left Run, so the count covers other threads' calls
      // alone.
      opsDone_.wait(lock, [&] { return inflight_ == 0; });
    }
    io_.Stop();
    return err;
  }

  bool Broken() const override { return broken_.load(); }

 private:
  // Reached through asio::post alone, so it does not run alongside other handlers on the stream.
  // get_lowest_layer finds the TCP stream with or without TLS around it, and an error from closing
  // is of no use to anyone here.
  void abortOnIOThread() {
    aborted_.store(true);
    broken_.store(true);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  IOThread io_;
  // Declared before ws_, so that the context is released after the stream that refers to it.
  std::shared_ptr<ssl::context> tls_;
  websocket::stream<Stream> ws_;
  std::atomic<bool> aborted_{false};  // the socket was closed by an abort
  std::atomic<bool> broken_{false};
  std::atomic<bool> closed_{false};
  std::mutex opsMu_;
  std::condition_variable opsDone_;
  int inflight_ = 0;      // operations started and not yet returned
  bool closing_ = false;  // no operation starts any more
};

struct Target {
  bool tls = false;
  std::string host;      // without brackets
  std::string port;
  // Keeps the port if the URL names one, unlike host, which is used for resolving and for the
  // certificate check.
  std::string hostHeader;
  std::string path;      // path and query
};

lang::Result<Target> ParseTarget(const std::string& url) {
  auto u = util::ParseURL(url);
  if (!u) return lang::Fail(u.error());
  Target t;
  if (u->Scheme == "wss") {
    t.tls = true;
  } else if (u->Scheme != "ws") {
    return lang::Fail(lang::Errorf("websocket dial: unsupported scheme %q in %q", u->Scheme, url));
  }
  t.host = u->Hostname();
  if (t.host.empty()) return lang::Fail(lang::Errorf("websocket dial: no host in %q", url));
  std::string host, port;
  // An explicit port wins: host h with wss gives 443, h:8080 gives 8080 with either scheme.
  t.port = util::SplitHostPort(u->Host, host, port) && !port.empty() ? port : (t.tls ? "443" : "80");
  t.hostHeader = u->Host;
  // The upgrade request needs a path, so an empty one becomes "/". Path /a with query x=1 gives
  // "/a?x=1".
  t.path = u->Path.empty() ? "/" : u->EscapedPath();
  if (!u->RawQuery.empty()) t.path += "?" + u->RawQuery;
  return t;
}

// Resolves, connects, shakes hands over TLS when asked, then upgrades.
template <class Stream>
lang::error Open(ConnImpl<Stream>& conn, const lang::Context& ctx, const Target& t,
                 const std::vector<Header>& headers) {
  auto& ws = conn.ws();
  auto resolver = std::make_shared<tcp::resolver>(ws.get_executor());
  // Filled by the resolve step on the I/O thread and read by the connect step; Run's wait between
  // the two orders the accesses.
  auto endpoints = std::make_shared<tcp::resolver::results_type>();
  if (lang::error err = conn.Run(ctx, "resolve", [&, resolver, endpoints](Done done) {
        resolver->async_resolve(t.host, t.port,
                                [endpoints, done = std::move(done)](beast::error_code ec, tcp::resolver::results_type r) {
                                  *endpoints = std::move(r);
                                  done(ec);
                                });
      })) {
    return err;
  }
  if (lang::error err = conn.Run(ctx, "connect", [&, endpoints](Done done) {
        beast::get_lowest_layer(ws).async_connect(
            *endpoints, [done = std::move(done)](beast::error_code ec, const tcp::endpoint&) { done(ec); });
      })) {
    return err;
  }
  // A plain tcp_stream has no TLS calls, so this block must not even be compiled for it.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
    // The server name travels in the client's first handshake message, so it has to be set before
    // async_handshake.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
      return lang::Errorf("websocket dial: cannot set the server name %q", t.host);
    }
    // Also needed before the handshake: the peer's certificate chain and then its host name are
    // checked while it runs, and a mismatch makes it fail.
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    if (lang::error err = conn.Run(ctx, "TLS handshake", [&](Done done) {
          tls.async_handshake(ssl::stream_base::client, std::move(done));
        })) {
      return err;
    }
  }
  // The stream keeps this function, hence the copy of headers. set replaces a field of the same
  // name, so of two equal names in the list the later one wins.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  return conn.Run(ctx, "handshake", [&](Done done) { ws.async_handshake(t.hostHeader, t.path, std::move(done)); });
}

}  // namespace

lang::Result<std::unique_ptr<Conn>> Dial(const lang::Context& ctx, const std::string& url,
                                         const std::vector<Header>& headers) {
  auto target = ParseTarget(url);
  if (!target) return lang::Fail(target.error());
  if (!target->tls) {
    auto conn = std::make_unique<ConnImpl<beast::tcp_stream>>(nullptr);
    // On failure conn is destroyed on return; a failed Run has marked it broken, so its Close
    // sends no close frame and goes straight to shutting down.
    if (lang::error err = Open(*conn, ctx, *target, headers)) return lang::Fail(err);
    return std::unique_ptr<Conn>(std::move(conn));
  }
  // One client context per connection: the system's trust store, TLS 1.2 at least.
  auto tlsContext = std::make_shared<ssl::context>(ssl::context::tls_client);
  tlsContext->set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  tlsContext->set_default_verify_paths(ec);
  if (ec) return lang::Fail(FromCode("trust store", ec));
  // The context is passed twice: the shared pointer keeps it alive, the reference builds the
  // stream.
  auto conn = std::make_unique<ConnImpl<beast::ssl_stream<beast::tcp_stream>>>(tlsContext, *tlsContext);
  if (lang::error err = Open(*conn, ctx, *target, headers)) return lang::Fail(err);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace framework::lib::wsclient

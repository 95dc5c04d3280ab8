// The TLS front of a Server (see tls_front.h). Each accepted connection is
// one Relay on one of the front's I/O threads: a deadline-bound handshake,
// then two copy loops between the TLS stream and a socket pair whose other
// end the engine serves. Backpressure passes through: a loop reads its next
// bytes only once the previous ones are written on the other side.
#include "framework/lib/httpserver/tls_front.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "framework/core/lang/log.h"
#include "framework/lib/httpserver/h2_conn.h"
#include "framework/lib/httpserver/io_thread.h"
#include "framework/core/lang/panic.h"

namespace framework::lib::httpserver {

// Terminates TLS for a server and passes the plain bytes on by the negotiated protocol.
// Front::Serve accepts on the first I/O context and deals sockets out in turn; each becomes a
// Relay, which handshakes and then either feeds an h2Conn directly or copies bytes through a
// socket pair to the engine. A Relay's state belongs to its one I/O thread and has no lock, so
// other threads reach it by posting. Front guards its stop flags with mu_ and its HTTP/2 list and
// count with h2Mu_. Stop ends accepting and unfinished handshakes, Drain waits for HTTP/2
// connections, and the destructor closes what remains.
std::shared_ptr<TLSConfig> TLSConfig::Adopt(void* ssl_ctx) {
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<TLSConfig>(new TLSConfig(ssl_ctx));
}

// Drops one reference only. A Front holds its own through UpRef, so the SSL_CTX outlives this
// object while a front still uses it.
TLSConfig::~TLSConfig() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

namespace internal {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;
using error_code = boost::system::error_code;

// Each Relay holds two buffers of this size, one per direction, so a connection costs 32 KiB here
// even when idle.
constexpr size_t kRelayChunk = 16 * 1024;
// How long a close_notify exchange may take before the socket is closed.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

std::string FormatAddr(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // A dual-stack listener reports IPv4 clients as v4-mapped IPv6 addresses; they are rewritten to
  // the plain IPv4 form. The second is_v6 test therefore sees the rewritten address, and only real
  // IPv6 gets the brackets that set its colons apart from the port's.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// "h2" before "http/1.1". A client that offers no protocol we know still
// gets the connection (ALPN is optional) and speaks HTTP/1.1.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // ALPN wire format: each name follows its length byte, here 2 and 8, making 12 bytes. The sizeof
  // - 1 below leaves out the literal's terminating zero.
  static const unsigned char kServed[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // The first list has priority, so passing kServed there makes the server's order win over the
  // client's. On no overlap the function still points selected at a fallback, which is why the
  // return value decides and not the pointer.
  if (SSL_select_next_proto(&selected, outlen, kServed, sizeof(kServed) - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

class Front;

// Asio's context frees the handle it holds; the configuration keeps its own.
SSL_CTX* UpRef(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return ctx;
}

// One client connection. Pending handlers hold shared_ptrs to it while Front keeps only weak ones,
// so it is freed once its last operation completes. It refers to its Front without owning it;
// ~Front joins the I/O threads before that reference goes stale.
class Relay final : public std::enable_shared_from_this<Relay> {
 public:
  Relay(Front& front, asio::io_context& ioc, tcp::socket s, ssl::context& ctx)
      : front_(front), tls_(std::move(s), ctx), inner_(ioc), timer_(ioc) {}

  void start(std::chrono::nanoseconds handshakeTimeout);
  // Drops a handshake still in progress; I/O thread.
  void dropHandshake() {
    if (!established_) closeAll();
  }
  // Sends GOAWAY on an HTTP/2 connection; I/O thread.
  void goAway() {
    // Without h2_ the connection is HTTP/1.1 or still in its handshake, and there is no GOAWAY to
    // send.
    if (!h2_ || closed_) return;
    h2_->Shutdown();
    pumpH2();
  }
  bool isH2() const { return h2_ != nullptr; }
  asio::any_io_executor executor() { return timer_.get_executor(); }
  void closeNow() { closeAll(); }

 private:
  void established();
  void startH2();
  void readH2();
  void pumpH2();
  void idle();
  void readTLS();
  void readInner();
  void endTLS();
  void closeAll();

  Front& front_;
  ssl::stream<tcp::socket> tls_;
  unix_socket inner_;
  // One timer serves three phases in turn: handshake deadline, HTTP/2 idle check, close_notify
  // grace. Setting a new expiry cancels the earlier wait, whose handler then gets an error and
  // does nothing.
  asio::steady_timer timer_;
  std::string remoteAddr_;
  bool established_ = false;
  bool closed_ = false;
  bool ending_ = false;
  std::shared_ptr<h2Conn> h2_;
  bool h2Writing_ = false;
  bool idleSeen_ = false;
  std::string h2Out_;
  std::array<char, kRelayChunk> up_{};
  std::array<char, kRelayChunk> down_{};
};

// One io_context run by one thread, so its handlers never overlap and need no strand. The guard
// keeps the context running while no connection is open.
struct FrontIo {
  FrontIo() : guard(asio::make_work_guard(ioc)) {}
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::list<std::weak_ptr<Relay>> handshaking;  // this thread only
  std::jthread thread;
};

class Front final : public tlsFront {
 public:
  Front(std::shared_ptr<const TLSConfig> cfg, std::shared_ptr<serverEngine> engine, tlsFrontOptions o)
      : cfg_(std::move(cfg)),
        engine_(std::move(engine)),
        opts_(std::move(o)),
        handshakeTimeout_(opts_.handshakeTimeout.Nanoseconds()),
        pool_(lang::WorkerPoolOptions{.MaxThreads = opts_.maxHandlers, .IdleTimeout = lang::Duration::Seconds(10)}),
        ctx_(UpRef(static_cast<SSL_CTX*>(cfg_->native()))) {
    // Set on the caller's own SSL_CTX, which ctx_ shares, so it replaces any ALPN callback
    // installed there before.
    SSL_CTX_set_alpn_select_cb(static_cast<SSL_CTX*>(cfg_->native()), SelectALPN, nullptr);
    // hardware_concurrency may return 0 when unknown, which gives 1 thread; 16 cores give 4.
    const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    for (size_t i = 0; i < n; i++) {
      ios_.push_back(std::make_unique<FrontIo>());
      FrontIo* io = ios_.back().get();
      io->thread = StartIoThread(io->ioc, "http: TLS I/O thread");
    }
  }

  ~Front() override {
    // The order matters: stop new work, post the closing of HTTP/2 relays, and shut the pool down
    // while the I/O threads can still take its posts. Only then are the contexts stopped and
    // joined.
    Stop();
    Close();
    // Handlers end once their contexts are cancelled; they post to the
    // I/O threads, which stop after them.
    pool_.Shutdown();
    for (auto& io : ios_) io->guard.reset();
    // Relays still running end with their sockets when the contexts stop.
    for (auto& io : ios_) io->thread.request_stop();
    for (auto& io : ios_) {
      if (io->thread.joinable()) io->thread.join();
    }
    // Reset after the joins, when no handler can use it, and before ios_ goes, since the acceptor
    // needs its context alive.
    acceptor_.reset();
  }

  lang::error Serve(int fd) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    {
      std::lock_guard lock(mu_);
      // Stop came before Serve. The descriptor is owned here from the call on, so it is closed on
      // this path too.
      if (stopped_) {
        ::close(fd);
        return nullptr;
      }
      acceptor_ = std::make_unique<tcp::acceptor>(ios_[0]->ioc);
      error_code ec;
      acceptor_->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        return lang::NewError(ec.message());
      }
    }
    asio::post(ios_[0]->ioc, [this] { accept(); });
    // Blocks the caller until accepting has ended. The result is null after Stop and an error
    // after a lasting accept failure.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return acceptErr_;
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      // With no acceptor, Serve has not begun; stopped_ is set at once so that a later Serve
      // returns immediately.
      if (!acceptor_) {
        stopped_ = true;
        cv_.notify_all();
      }
    }
    asio::post(ios_[0]->ioc, [this] { stopAccepting(nullptr); });
    for (auto& io : ios_) {
      asio::post(io->ioc, [io = io.get()] {
        // Entries may already be established; dropHandshake leaves those running, so only
        // unfinished handshakes are cut.
        for (auto& w : std::exchange(io->handshaking, {})) {
          if (auto r = w.lock()) r->dropHandshake();
        }
      });
    }
  }

  serverEngine& engine() { return *engine_; }
  const Handler& handler() const { return opts_.handler; }
  lang::WorkerPool& pool() { return pool_; }
  std::chrono::nanoseconds idleTimeout() const { return std::chrono::nanoseconds(opts_.idleTimeout.Nanoseconds()); }

  // I/O threads.
  void h2Opened(std::weak_ptr<Relay> r) {
    std::lock_guard lock(h2Mu_);
    // Expired entries are pruned here, so the list stays near the number of live connections.
    // h2Open_ is kept apart because a closed Relay can live on until its last handler has run.
    std::erase_if(h2_, [](const std::weak_ptr<Relay>& w) { return w.expired(); });
    h2_.push_back(std::move(r));
    h2Open_++;
    // Catches a connection whose handshake finished after Drain had sent its GOAWAYs.
    if (goingAway_) goAwayLater(h2_.back());
  }
  void h2Closed() {
    std::lock_guard lock(h2Mu_);
    h2Open_--;
    h2Cv_.notify_all();
  }

  bool Drain(lang::Duration limit) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.Nanoseconds());
    std::unique_lock lock(h2Mu_);
    goingAway_ = true;
    for (const auto& w : h2_) goAwayLater(w);
    // False when the limit passes with connections still open. They are not closed here; Close
    // does that.
    return h2Cv_.wait_until(lock, deadline, [&] { return h2Open_ == 0; });
  }

  void Close() override {
    std::lock_guard lock(h2Mu_);
    for (const auto& w : h2_) {
      if (auto r = w.lock()) {
        // Posted because closeAll touches unlocked relay state. The captured r keeps the Relay
        // alive until then.
        asio::post(r->executor(), [r] { r->closeNow(); });
      }
    }
  }

 private:
  void accept() {
    if (stopping()) return stopAccepting(nullptr);
    // Round robin: with 3 contexts, next_ of 0, 1, 2, 3 picks 0, 1, 2, 0. The new socket is bound
    // to the picked context, though the accept itself completes on ios_[0].
    FrontIo& io = *ios_[next_++ % ios_.size()];
    acceptor_->async_accept(io.ioc, [this, &io](const error_code& ec, tcp::socket s) {
      if (stopping() || ec == asio::error::operation_aborted) return stopAccepting(nullptr);
      if (ec) {
        // Shortages and connections aborted before the accept pass with time, so they are logged
        // and retried. Any other error ends accepting and becomes the result of Serve.
        const bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                               ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                               ec.value() == ENFILE;
        if (!temporary) return stopAccepting(lang::NewError(ec.message()));
        LOG_ERRORF("http: TLS Accept error: %v", ec.message());
        // Gives the process a moment to free descriptors.
        auto retry = std::make_shared<asio::steady_timer>(ios_[0]->ioc, std::chrono::milliseconds(50));
        retry->async_wait([this, retry](const error_code&) { accept(); });
        return;
      }
      error_code oec;
      s.set_option(tcp::no_delay(true), oec);
      asio::post(io.ioc, [this, &io, s = std::move(s)]() mutable {
        // Stop sets stopping_ before it posts its sweep of handshaking. Either this check sees the
        // flag and the socket closes with the lambda, or the relay is listed before the sweep runs
        // on this same thread.
        if (stopping()) return;
        auto relay = std::make_shared<Relay>(*this, io.ioc, std::move(s), ctx_);
        std::erase_if(io.handshaking, [](const std::weak_ptr<Relay>& w) { return w.expired(); });
        io.handshaking.push_back(relay);
        relay->start(handshakeTimeout_);
      });
      accept();
    });
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void stopAccepting(lang::error err) {
    error_code ec;
    if (acceptor_) acceptor_->close(ec);
    std::lock_guard lock(mu_);
    // The first error is kept. Closing the acceptor aborts a pending accept, which calls this
    // again with null.
    if (err && !acceptErr_) acceptErr_ = err;
    stopping_ = true;
    stopped_ = true;
    cv_.notify_all();
  }

  static void goAwayLater(const std::weak_ptr<Relay>& w) {
    if (auto r = w.lock()) asio::post(r->executor(), [r] { r->goAway(); });
  }

  std::shared_ptr<const TLSConfig> cfg_;
  std::shared_ptr<serverEngine> engine_;
  tlsFrontOptions opts_;
  std::chrono::nanoseconds handshakeTimeout_;
  lang::WorkerPool pool_;
  std::mutex h2Mu_;
  std::condition_variable h2Cv_;
  std::vector<std::weak_ptr<Relay>> h2_;
  int h2Open_ = 0;
  bool goingAway_ = false;
  ssl::context ctx_;
  std::vector<std::unique_ptr<FrontIo>> ios_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  size_t next_ = 0;  // ios_[0] only
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  lang::error acceptErr_;
};

void Relay::start(std::chrono::nanoseconds handshakeTimeout) {
  error_code ec;
  tcp::endpoint ep = tls_.next_layer().remote_endpoint(ec);
  if (!ec) remoteAddr_ = FormatAddr(ep);
  timer_.expires_after(handshakeTimeout);
  timer_.async_wait([self = shared_from_this()](const error_code& tec) {
    // cancel cannot recall a handler already queued with success, so established_ is checked as
    // well.
    if (!tec && !self->established_) self->closeAll();
  });
  tls_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](const error_code& hec) {
    self->timer_.cancel();
    if (hec || self->closed_) return self->closeAll();
    self->established();
  });
}

void Relay::established() {
  established_ = true;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(tls_.native_handle(), &proto, &len);
  // No ALPN result leaves len at 0, which falls through to the HTTP/1.1 path.
  if (len == 2 && std::memcmp(proto, "h2", 2) == 0) return startH2();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    LOG_ERRORF("http: TLS relay: socketpair: %v", std::strerror(errno));
    return closeAll();
  }
  error_code ec;
  inner_.assign(asio::local::stream_protocol(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    return closeAll();
  }
  // The engine serves pair[1] like a plain connection; the address is passed along because a
  // socket pair has no client address of its own.
  front_.engine().Adopt(pair[1], remoteAddr_, true);
  readTLS();
  readInner();
}

void Relay::startH2() {
  h2Env env;
  env.handler = front_.handler();
  env.pool = &front_.pool();
  env.remoteAddr = remoteAddr_;
  // The Relay owns h2_, which is given this env; a strong pointer in kick would form a cycle and
  // keep both alive.
  std::weak_ptr<Relay> weak = weak_from_this();
  env.post = [ex = timer_.get_executor()](std::function<void()> f) { asio::post(ex, std::move(f)); };
  // Runs pumpH2 directly on the calling thread, so it must be called on the I/O thread; post is
  // the way there from elsewhere.
  env.kick = [weak] {
    if (auto self = weak.lock()) self->pumpH2();
  };
  h2_ = newH2Conn(std::move(env));
  front_.h2Opened(weak);
  pumpH2();
  readH2();
  idle();
}

// An HTTP/2 connection without streams for the idle limit is shut down.
void Relay::idle() {
  timer_.expires_after(front_.idleTimeout());
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->closed_) return;
    if (self->h2_->OpenStreams() == 0) {
      // Two checks in a row must find no streams and no bytes read between them. With a 60 s limit
      // and the last bytes at 70 s, the check at 120 s marks the connection and the one at 180 s
      // shuts it down.
      if (self->idleSeen_) {
        self->h2_->Shutdown();
        self->pumpH2();
        return;
      }
      self->idleSeen_ = true;
    } else {
      self->idleSeen_ = false;
    }
    self->idle();
  });
}

void Relay::readH2() {
  tls_.async_read_some(asio::buffer(up_), [self = shared_from_this()](const error_code& ec, size_t n) {
    if (self->closed_) return;
    if (ec) return self->closeAll();
    self->idleSeen_ = false;
    const bool ok = self->h2_->Receive(std::string_view(self->up_.data(), n));
    self->pumpH2();
    // After a false result reading stops for good, while pumpH2 still sends what output is left.
    if (ok) self->readH2();
  });
}

void Relay::pumpH2() {
  // One write at a time: h2Out_ must stay untouched until the write completes. Output added
  // meanwhile is picked up by the call in the completion handler.
  if (closed_ || h2Writing_) return;
  h2Out_ = h2_->TakeOutput();
  if (h2Out_.empty()) {
    // Checked only when nothing is left to send, so final frames go out before close_notify.
    if (!h2_->Alive()) endTLS();
    return;
  }
  h2Writing_ = true;
  asio::async_write(tls_, asio::buffer(h2Out_), [self = shared_from_this()](const error_code& ec, size_t) {
    self->h2Writing_ = false;
    if (ec) return self->closeAll();
    self->pumpH2();
  });
}

void Relay::readTLS() {
  tls_.async_read_some(asio::buffer(up_), [self = shared_from_this()](const error_code& ec, size_t n) {
    if (ec || self->closed_) {
      // The client is done (or gone): the engine sees the end of input.
      error_code sec;
      // Only the sending half is shut, so a reply still on its way comes back through readInner.
      // The engine closing its end then leads to endTLS.
      if (!self->closed_) self->inner_.shutdown(asio::socket_base::shutdown_send, sec);
      return;
    }
    asio::async_write(self->inner_, asio::buffer(self->up_.data(), n),
                      [self](const error_code& wec, size_t) {
                        if (wec || self->closed_) return self->closeAll();
                        self->readTLS();
                      });
  });
}

void Relay::readInner() {
  inner_.async_read_some(asio::buffer(down_), [self = shared_from_this()](const error_code& ec, size_t n) {
    // A read error here, end of input included, means the engine is finished; its earlier bytes
    // have been written to the client by now.
    if (ec || self->closed_) return self->endTLS();
    asio::async_write(self->tls_, asio::buffer(self->down_.data(), n), [self](const error_code& wec, size_t) {
      if (wec || self->closed_) return self->closeAll();
      self->readInner();
    });
  });
}

// The engine closed its side: say close_notify, then close.
void Relay::endTLS() {
  // Can be reached repeatedly, as pumpH2 calls it whenever a dead connection has no output;
  // ending_ lets only one shutdown start.
  if (closed_ || ending_) return;
  ending_ = true;
  timer_.expires_after(kShutdownGrace);
  timer_.async_wait([self = shared_from_this()](const error_code& tec) {
    if (!tec) self->closeAll();
  });
  tls_.async_shutdown([self = shared_from_this()](const error_code&) { self->closeAll(); });
}

void Relay::closeAll() {
  if (closed_) return;
  // Set before anything else so that handlers and kicks arriving from here on do nothing, and
  // h2Closed lowers the count just once per connection.
  closed_ = true;
  if (h2_) {
    h2_->Closed();
    front_.h2Closed();
  }
  error_code ec;
  timer_.cancel();
  tls_.next_layer().shutdown(asio::socket_base::shutdown_both, ec);
  tls_.next_layer().close(ec);
  // Closing the sockets fails the pending operations; their handlers then run, see closed_ or an
  // error, and let go of the Relay.
  inner_.close(ec);
}

}  // namespace

std::shared_ptr<tlsFront> newTLSFront(std::shared_ptr<const TLSConfig> cfg, std::shared_ptr<serverEngine> engine,
                                      tlsFrontOptions opts) {
  return std::make_shared<Front>(std::move(cfg), std::move(engine), std::move(opts));
}

}  // namespace internal

}  // namespace framework::lib::httpserver

// The I/O engine of Server: Asio I/O threads accept connections, read and
// parse requests with Beast's parser and write replies; handlers run on the
// handler pool. This is the only file of the package that includes Asio and
// Beast.
//
// Threads and ownership:
//   - Each connection (Conn) lives on one I/O thread; all its socket
//     operations, its parser and its read buffer are touched on that thread
//     only. A keep-alive connection between requests is one pending read.
//   - A request in progress is an Exchange: the Request, the
//     ResponseWriter and the hand-over state between the handler's thread
//     and the I/O thread. The handler's thread asks the I/O thread for body
//     bytes and writes by posting to it and waiting for the completion
//     (the final write of a reply is not waited for).
//   - The one exception: while the I/O thread only watches an otherwise
//     empty connection, the handler's thread sends the end of a reply
//     itself (without waiting) and leaves the exchange's end to the I/O
//     thread's next event on the connection (the next request, the client
//     leaving, a sweep or a shutdown), so that a reply costs no hand-back.
//   - Deadlines are absolute times checked by one sweeper timer per I/O
//     thread, so arming one costs a store.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <condition_variable>
#include <list>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// Beast's texts as std::string_view (this is the only file that uses Beast).
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "framework/core/lang/context.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/mime.h"
#include "framework/lib/briskhttp/server_date.h"
#include "framework/lib/briskhttp/stackless/func.h"
#include "framework/lib/briskhttp/worker_pool.h"
#include "framework/lib/httpserver/conn_socket.h"
#include "framework/lib/httpserver/io_thread.h"
#include "framework/lib/httpserver/server.h"
#include "framework/lib/httpserver/server_engine.h"

namespace framework::lib::httpserver::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Body bytes a handler may write before the reply's header goes out; a
// reply that ends within them gets a Content-Length instead of chunks.
constexpr size_t kBufferBeforeChunking = 16 * 1024;
// Unread body left after a handler that is still read (and dropped) to keep
// the connection.
constexpr int64_t kMaxPostHandlerReadBytes = 256 << 10;
// What a refused request may still send while its reply is read.
constexpr int64_t kDrainBudget = int64_t(64) << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr size_t kReadChunk = 16 * 1024;
constexpr auto kSweepPeriod = std::chrono::milliseconds(100);

const lang::error& ErrBodyNotAllowed() {
  static const lang::error err =
      lang::NewError("http: request method or response status code does not allow body");
  return err;
}

const lang::error& ErrContentLength() {
  static const lang::error err = lang::NewError("http: wrote more than the declared Content-Length");
  return err;
}

const lang::error& ErrBodyReadAfterClose() {
  static const lang::error err = lang::NewError("http: invalid Read on closed Body");
  return err;
}

const lang::error& ErrClosed() {
  static const lang::error err = lang::NewError("use of closed network connection");
  return err;
}

const lang::error& ErrTimeout() {
  static const lang::error err = lang::NewError("i/o timeout");
  return err;
}

const lang::error& ErrClientGone() {
  static const lang::error err = lang::NewError("client disconnected");
  return err;
}

bool BodyAllowedForStatus(int code) { return !(code >= 100 && code <= 199) && code != 204 && code != 304; }

std::string FormatAddr(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

lang::error FromAsio(const beast::error_code& ec) { return lang::NewError(ec.message()); }

// Beast's request parser reading straight into our own types: the header
// into a Request (no intermediate field container, which would also limit
// a field to 64 KB), body bytes into the buffer the handler reads into.
class Parser final : public http::basic_parser<true> {
 public:
  Parser() = default;

  std::string method;
  std::string target;
  int version = 0;
  httpserver::Header header;
  bool keepAlive() const { return basic_parser::keep_alive(); }

  // Where the next body bytes go; `produced` counts what went there.
  char* dst = nullptr;
  size_t dstSize = 0;
  size_t produced = 0;
  void SetDestination(char* p, size_t n) {
    dst = p;
    dstSize = n;
    produced = 0;
  }

 private:
  void on_request_impl(http::verb, std::string_view m, std::string_view t, int v, beast::error_code&) override {
    method.assign(m);
    target.assign(t);
    version = v;
  }
  void on_response_impl(int, std::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, std::string_view name, std::string_view value, beast::error_code&) override {
    header.AddCanonical(CanonicalHeaderKey(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(std::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, std::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t take(std::string_view body, beast::error_code& ec) {
    const size_t n = std::min(body.size(), dstSize - produced);
    if (n == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    std::memcpy(dst + produced, body.data(), n);
    produced += n;
    return n;
  }
};

class Engine;
class Conn;
class Exchange;

struct IoThread {
  // One thread runs each context, and a connection's socket operations all
  // run on it (handlers' threads only post to it or send on the bare
  // descriptor), so the reactor needs no lock per descriptor; posting from
  // other threads still locks the queue.
  IoThread() : ioc(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO), guard(asio::make_work_guard(ioc)), sweeper(ioc) {}
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::steady_timer sweeper;
  std::list<Conn*> conns;  // touched on this thread only
  std::jthread thread;
};

// What an I/O operation asked for by a handler's thread came to.
struct IoResult {
  size_t n = 0;
  lang::error err;
  bool eof = false;     // body reads: the body ended
  bool tooBig = false;  // discards: more than the allowance was left
};

class Engine final : public serverEngine {
 public:
  explicit Engine(serverOptions opts);
  ~Engine() override;
  lang::error Serve(int fd) override;
  lang::error Shutdown(lang::Duration limit) override;
  void Close() override;
  void Adopt(int fd, std::string remoteAddr, bool tls) override;

  const serverOptions opts;
  std::atomic<bool> shuttingDown{false};
  // Hands a request to the handler pool; false when no thread took it.
  bool dispatch(const std::shared_ptr<Exchange>& ex);
  void connClosed();
  // A connection from the address opens / ends; false when it would be one
  // more than maxConnsPerIP allows (nothing is then counted).
  bool takeAddrSlot(const std::string& addr);
  void releaseAddrSlot(const std::string& addr);
  // A hijacked connection's exchange: no longer counted, but Close still
  // cancels its request's context.
  void addHijacked(const std::shared_ptr<Exchange>& ex);

 private:
  void accept();
  void stopAccepting();
  // Posts a close of the connections (only idle ones when idleOnly).
  void closeConns(bool idleOnly);
  void sweep(IoThread& io);

  std::vector<std::unique_ptr<IoThread>> ios_;
  std::atomic<bool> ioStopping_{false};
  std::unique_ptr<tcp::acceptor> acceptor_;  // on ios_[0]
  std::unique_ptr<asio::steady_timer> acceptRetry_;
  std::chrono::milliseconds acceptDelay_{0};
  size_t next_ = 0;
  std::atomic<size_t> adoptNext_{0};
  briskhttp::workerPool pool_;

  // Requests waiting for a handler thread. A pool thread that takes one
  // goes on with the next waiting request before it goes idle, so under
  // load requests pass between threads without waking one each time.
  // `spare_` counts the pool threads about to look at the queue (none of
  // them runs a handler first); a request queued while there is none, or
  // left behind by a thread that took the one before it, gets a thread.
  void drain();
  // Gives the queue one more thread (spare_ already counts it).
  void startDrainer();
  std::mutex queueMu_;
  std::deque<std::shared_ptr<Exchange>> queue_;
  int spare_ = 0;

  std::mutex hijackMu_;
  std::vector<std::weak_ptr<Exchange>> hijacked_;

  std::mutex addrMu_;
  std::unordered_map<std::string, int> connsByAddr_;

  std::mutex mu_;
  std::condition_variable cv_;
  int conns_ = 0;
  bool stopped_ = false;  // accepting has ended
  lang::error acceptErr_;
};

class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  // An empty `remoteAddr` is read from the socket.
  Conn(Engine& eng, IoThread& io, tcp::socket s, std::string remoteAddr = {}, bool tls = false);

  // I/O thread.
  void start();
  void close();
  void closeIfIdle();
  void sweep(Clock::time_point now);

  // Called from a handler's thread; run on the I/O thread.
  template <class F>
  void post(F&& f) {
    asio::post(io_.ioc, std::forward<F>(f));
  }
  void readBody(const std::shared_ptr<Exchange>& ex, char* p, size_t n);
  void discardBody(const std::shared_ptr<Exchange>& ex);
  void write(const std::shared_ptr<Exchange>& ex, std::shared_ptr<std::string> data, bool final, bool closeAfter);
  void abort(const std::shared_ptr<Exchange>& ex);
  // Handler's thread: sends what it can of data without waiting; sets err
  // when the connection failed or is closed.
  size_t sendNow(std::string_view data, lang::error& err);
  // Hands the socket and the bytes read past the header to the exchange's
  // handler, once the pending watch read (if any) has come back.
  void hijack(const std::shared_ptr<Exchange>& ex);

  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  enum class Phase { kIdle, kHeader, kHandling, kClosed };

  void startRawRead();
  void onRawRead(const beast::error_code& ec, size_t n);
  void beginHeader();
  void onHeader(const beast::error_code& ec);
  void dispatchRequest();
  // With drainFirst, what the client still sends is read and dropped
  // (drainThenClose) before the connection closes.
  void replyAndClose(std::string_view status, std::string_view extra = {}, bool drainFirst = false);
  void drainThenClose();
  void drainStep(std::shared_ptr<std::vector<char>> scratch, int64_t budget);
  void nextRequest(Clock::time_point idleSince);
  void finishExchange(bool ok);
  // Ends an exchange whose reply its handler's thread sent; true when
  // there was one.
  bool endRepliedExchange();
  void clientGone(lang::error cause);
  void resetParser();
  void complete(const std::shared_ptr<Exchange>& ex, IoResult r);
  lang::error readError(const beast::error_code& ec);
  void discardStep(const std::shared_ptr<Exchange>& ex, std::shared_ptr<std::vector<char>> scratch, int64_t budget);
  void finishHijack();

  Engine& eng_;
  IoThread& io_;
  ConnSocket sock_;
  std::list<Conn*>::iterator pos_;
  std::string remoteAddr_;
  bool tls_ = false;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  Phase phase_ = Phase::kIdle;
  bool closed_ = false;
  bool readPending_ = false;
  bool readTimed_ = false;  // the pending read is bound by readDeadline_
  bool writePending_ = false;
  bool timedOut_ = false;
  bool closeAfter_ = false;
  bool continuePending_ = false;  // "100 Continue" owed before the first body read
  bool replyStarted_ = false;     // bytes of the current reply were written
  std::string addrSlot_;          // the client address counted for maxConnsPerIP
  bool holdsAddrSlot_ = false;
  void releaseAddrSlot();
  Clock::time_point requestStart_{};
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  std::shared_ptr<Exchange> ex_;
  std::shared_ptr<Exchange> hijackEx_;  // a hijack waiting for the watch read to come back
  // Held by sendNow and around closing the descriptor, so that a handler's
  // thread never sends on a descriptor number that was closed (and reused).
  std::mutex sendMu_;
  bool sockOpen_ = true;  // guarded by sendMu_
};

// One request and its reply. The Request and the ResponseWriter state
// belong to the handler's thread; a call's result is handed over through
// callDone_.
class Exchange final : public ResponseWriter, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Engine& eng, std::shared_ptr<Conn> conn, lang::Context ctx, lang::CancelCauseFunc cancelFn)
      : req(std::move(ctx)), cancel(std::move(cancelFn)), eng_(eng), conn_(std::move(conn)) {}

  Request req;
  lang::CancelCauseFunc cancel;
  bool expectContinue = false;
  // What a hijack hands over; set by the I/O thread before it completes the call.
  int hijackFd = -1;
  std::string hijackData;

  // Handler's thread.
  void run();
  httpserver::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  briskhttp::IOResult Write(std::string_view p) override;
  void Flush() override;
  lang::Result<HijackedConn> Hijack() override;
  briskhttp::IOResult readBody(std::span<char> p);
  void closeBody() { bodyClosed_ = true; }

  // I/O thread: ends a call the handler's thread waits for (the posted
  // call holds the exchange, so it outlives the notification).
  void complete(IoResult r) {
    callResult_ = std::move(r);
    callDone_.store(true, std::memory_order_release);
    callDone_.notify_one();
  }
  std::atomic<bool> finished{false};

  // Where the connection's I/O thread stands while the handler runs.
  enum : int {
    kIoHeld,      // it acts only when posted to
    kIoWatching,  // an empty connection with a read pending: it acts on the next event
    kReplied,     // the reply went out from the handler's thread; the I/O thread ends the exchange
  };
  std::atomic<int> ioState{kIoHeld};
  // When the reply went out from the handler's thread (kReplied).
  std::atomic<int64_t> repliedAtNs{0};
  // I/O thread: its read completed or it must act itself; false when the
  // reply already went out from the handler's thread.
  bool holdIo() {
    int s = kIoWatching;
    if (ioState.compare_exchange_strong(s, kIoHeld)) return true;
    return s != kReplied;
  }

 private:
  template <class F>
  IoResult call(F&& start) {
    callDone_.store(false, std::memory_order_relaxed);
    conn_->post(std::forward<F>(start));
    callDone_.wait(false, std::memory_order_acquire);
    return std::move(callResult_);
  }
  // Sends what was written (the header first); the final push also ends the
  // exchange and is not waited for.
  lang::error push(bool final);
  // Appends the reply's status line and header to `head`.
  void buildHead(bool final, std::string& head);
  void settleBody();
  void finish();

  Engine& eng_;
  std::shared_ptr<Conn> conn_;
  httpserver::Header header_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfterReply_ = false;
  bool hijacked_ = false;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  std::string body_;  // written, not yet sent
  lang::error writeErr_;
  // Body state.
  int64_t bodyRead_ = 0;
  bool bodyEOF_ = false;
  bool bodyClosed_ = false;
  bool continueSent_ = false;
  lang::error bodyErr_;

  // A call to the I/O thread: its result, then the flag that it is there
  // (no standing condition variable, whose teardown every request paid).
  IoResult callResult_;
  std::atomic<bool> callDone_{false};
};

// The body stream of a server request. It refers to its exchange weakly: a
// copy kept past the handler reads as closed.
class ServerBody final : public briskhttp::ReadCloser {
 public:
  explicit ServerBody(std::weak_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  briskhttp::IOResult Read(std::span<char> p) override {
    std::shared_ptr<Exchange> ex = ex_.lock();
    if (!ex) return {0, ErrBodyReadAfterClose()};
    return ex->readBody(p);
  }
  lang::error Close() override {
    if (std::shared_ptr<Exchange> ex = ex_.lock()) ex->closeBody();
    return nullptr;
  }

 private:
  std::weak_ptr<Exchange> ex_;
};

// ---------------------------------------------------------------- Exchange

void Exchange::run() {
  try {
    eng_.opts.handler(*this, req);
  } catch (...) {
    lang::Panic p = lang::CurrentPanic();
    LOG_ERRORF("http: panic serving %v: %v\n%s", req.RemoteAddr, p.Text(), p.Stack());
    finished = true;
    auto self = shared_from_this();
    conn_->post([self] { self->conn_->abort(self); });
    return;
  }
  if (hijacked_) {
    // The connection is the handler's; its request ends with the handler.
    cancel(lang::Canceled());
    return;
  }
  try {
    finish();
  } catch (...) {
    lang::Panic p = lang::CurrentPanic();
    LOG_ERRORF("http: panic serving %v: %v", req.RemoteAddr, p.Text());
    auto self = shared_from_this();
    conn_->post([self] { self->conn_->abort(self); });
  }
}

void Exchange::WriteHeader(int code) {
  if (wroteHeader_) return;
  if (code < 100 || code > 999) throw lang::Panic(lang::Sprintf("invalid WriteHeader code %v", code));
  wroteHeader_ = true;
  status_ = code;
  if (std::string_view cl = header_.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      declaredLength_ = v;
    } else {
      LOG_WARNF("http: invalid Content-Length of %q", cl);
      header_.Del("Content-Length");
    }
  }
}

briskhttp::IOResult Exchange::Write(std::string_view p) {
  if (hijacked_) return {0, ErrHijacked()};
  if (finished) return {0, ErrClosed()};
  if (!wroteHeader_) WriteHeader(200);
  if (p.empty()) return {};
  if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed()};
  written_ += static_cast<int64_t>(p.size());
  if (declaredLength_ != -1 && written_ > declaredLength_) {
    written_ -= static_cast<int64_t>(p.size());
    return {0, ErrContentLength()};
  }
  if (writeErr_) return {0, writeErr_};
  body_.append(p);
  if (body_.size() >= kBufferBeforeChunking) {
    if (lang::error err = push(false)) return {0, err};
  }
  return {p.size(), nullptr};
}

void Exchange::Flush() {
  if (finished) return;
  if (!wroteHeader_) WriteHeader(200);
  (void)push(false);
}

lang::Result<HijackedConn> Exchange::Hijack() {
  if (hijacked_) return lang::Fail(ErrHijacked());
  if (wroteHeader_ || committed_) return lang::Fail(ErrHijackAfterReply());
  if (finished) return lang::Fail(ErrClosed());
  auto self = shared_from_this();
  IoResult r = call([self] { self->conn_->hijack(self); });
  if (r.err) return lang::Fail(r.err);
  hijacked_ = true;
  finished = true;
  eng_.addHijacked(self);
  return HijackedConn(std::exchange(hijackFd, -1), std::move(hijackData));
}

briskhttp::IOResult Exchange::readBody(std::span<char> p) {
  if (finished || bodyClosed_) return {0, ErrBodyReadAfterClose()};
  if (bodyEOF_) return {0, briskhttp::ErrEOF()};
  if (bodyErr_) return {0, bodyErr_};
  if (p.empty()) return {};
  if (expectContinue && !committed_) continueSent_ = true;  // the I/O thread sends it before reading
  auto self = shared_from_this();
  char* data = p.data();
  const size_t size = p.size();
  IoResult r = call([self, data, size] { self->conn_->readBody(self, data, size); });
  bodyRead_ += static_cast<int64_t>(r.n);
  if (r.eof) bodyEOF_ = true;
  if (r.err) bodyErr_ = r.err;
  if (r.n == 0 && bodyEOF_) return {0, briskhttp::ErrEOF()};
  return {r.n, r.err};
}

// Before the header goes out: what to do with a body the handler left
// unread, so that its rest is never taken for the next request.
void Exchange::settleBody() {
  if (req.ContentLength == 0 || bodyEOF_ || closeAfterReply_) return;
  if (bodyErr_ || bodyClosed_) {
    closeAfterReply_ = true;
    return;
  }
  if (expectContinue && !continueSent_) {
    // The client may send the body late anyway (after its own timer): the
    // next bytes could be body or request.
    closeAfterReply_ = true;
    return;
  }
  if (req.ContentLength > 0 && req.ContentLength - bodyRead_ >= kMaxPostHandlerReadBytes) {
    closeAfterReply_ = true;
    return;
  }
  auto self = shared_from_this();
  IoResult r = call([self] { self->conn_->discardBody(self); });
  if (r.eof) {
    bodyEOF_ = true;
    return;
  }
  closeAfterReply_ = true;
}

void Exchange::buildHead(bool final, std::string& head) {
  const bool isHead = req.Method == "HEAD";
  const bool bodyAllowed = BodyAllowedForStatus(status_);
  const bool keepAlivesEnabled = !eng_.shuttingDown.load();
  const bool wants10KeepAlive = !req.ProtoAtLeast(1, 1) && HasToken(req.Header.Get("Connection"), "keep-alive");
  const bool wantsClose = req.Close && !wants10KeepAlive;

  std::string_view setContentType;
  std::string_view setConnection;
  std::string_view setTransferEncoding;
  std::string setContentLength;

  // A reply that ended before anything was sent gets its length.
  if (final && declaredLength_ == -1 && bodyAllowed && (!isHead || written_ > 0)) {
    declaredLength_ = written_;
    setContentLength = std::to_string(written_);
  }
  if (bodyAllowed) {
    if (!header_.Has("Content-Type") && header_.Get("Content-Encoding").empty() && !body_.empty()) {
      setContentType = briskhttp::DetectContentType(body_);
    }
  } else {
    if (status_ == 304) header_.Del("Content-Type");
    header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
    declaredLength_ = -1;
    setContentLength.clear();
  }

  const bool hasCL = declaredLength_ != -1;
  if (wants10KeepAlive && (isHead || hasCL || !bodyAllowed)) {
    if (!header_.Has("Connection")) setConnection = "keep-alive";
  } else if (!req.ProtoAtLeast(1, 1) || wantsClose) {
    closeAfterReply_ = true;
  }
  if (HasToken(header_.Get("Connection"), "close") || !keepAlivesEnabled) closeAfterReply_ = true;

  settleBody();

  // Framing is the server's: a handler's Transfer-Encoding is dropped.
  header_.Del("Transfer-Encoding");
  if (isHead || !bodyAllowed || hasCL) {
    chunked_ = false;
  } else if (req.ProtoAtLeast(1, 1)) {
    chunked_ = true;
    setTransferEncoding = "chunked";
  } else {
    // HTTP/1.0 without a length: the end of the connection ends the body.
    closeAfterReply_ = true;
  }
  if (closeAfterReply_ && (!keepAlivesEnabled || !HasToken(header_.Get("Connection"), "close"))) {
    header_.Del("Connection");
    setConnection = req.ProtoAtLeast(1, 1) ? "close" : "";
  }

  head.reserve(head.size() + 192 + header_.fields().size() * 48);
  head.append(req.ProtoAtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.append(std::to_string(status_)).push_back(' ');
  std::string_view text = StatusText(status_);
  if (text.empty()) {
    head.append("status code ").append(std::to_string(status_));
  } else {
    head.append(text);
  }
  head.append("\r\n");
  if (!setContentLength.empty()) header_.Del("Content-Length");
  header_.Write(head);
  if (!setContentType.empty()) head.append("Content-Type: ").append(setContentType).append("\r\n");
  if (!setConnection.empty()) head.append("Connection: ").append(setConnection).append("\r\n");
  if (!setTransferEncoding.empty()) head.append("Transfer-Encoding: ").append(setTransferEncoding).append("\r\n");
  if (!header_.Has("Date")) {
    head.append("Date: ");
    briskhttp::appendServerDate(head);
    head.append("\r\n");
  }
  if (!setContentLength.empty()) head.append("Content-Length: ").append(setContentLength).append("\r\n");
  head.append("\r\n");
}

namespace {
// What a handler's thread sends: reused from one reply to the next, so a
// short reply that goes out at once costs no allocation.
std::string& PushScratch() {
  constexpr size_t kKeep = 64 << 10;
  thread_local std::string scratch;
  if (scratch.capacity() > kKeep) std::string().swap(scratch);
  scratch.clear();
  return scratch;
}
}  // namespace

lang::error Exchange::push(bool final) {
  if (writeErr_ && !final) return writeErr_;
  std::string& out = PushScratch();
  if (!committed_) {
    buildHead(final, out);
    committed_ = true;
  }
  const bool sendBody = req.Method != "HEAD" && BodyAllowedForStatus(status_);
  if (sendBody && !body_.empty()) {
    if (chunked_) {
      char hex[20];
      auto [end, ec] = std::to_chars(hex, hex + sizeof(hex), body_.size(), 16);
      out.append(hex, end).append("\r\n").append(body_).append("\r\n");
    } else {
      out.append(body_);
    }
  }
  body_.clear();
  if (final) {
    if (chunked_ && !writeErr_) out.append("0\r\n\r\n");
    if (declaredLength_ != -1 && written_ < declaredLength_ && sendBody) closeAfterReply_ = true;
    if (writeErr_) out.clear();
    finished = true;
    const bool closeAfter = closeAfterReply_ || static_cast<bool>(writeErr_);
    if (!closeAfter && !eng_.shuttingDown.load() && ioState.load() == kIoWatching) {
      // The I/O thread only watches the connection: the reply goes out
      // from here, and the I/O thread ends the exchange at its next event.
      lang::error err;
      const size_t sent = conn_->sendNow(out, err);
      if (!err && sent == out.size()) {
        cancel(lang::Canceled());
        // The reply's buffers were allocated on this thread: freed here they
        // go back to its own cache instead of migrating to the I/O thread
        // that ends the exchange.
        header_ = httpserver::Header();
        std::string().swap(body_);
        repliedAtNs.store(Clock::now().time_since_epoch().count());
        int s = kIoWatching;
        if (ioState.compare_exchange_strong(s, kReplied)) return nullptr;
      }
      // What is left (nothing when all went out while the I/O thread took
      // the connection back) goes the usual way, a failure included.
      out.erase(0, sent);
    }
    auto self = shared_from_this();
    auto data = std::make_shared<std::string>(std::move(out));
    conn_->post([self, data, closeAfter] { self->conn_->write(self, data, true, closeAfter); });
    return nullptr;
  }
  if (out.empty()) return nullptr;
  auto data = std::make_shared<std::string>(std::move(out));
  auto self = shared_from_this();
  const bool closeAfter = closeAfterReply_;
  IoResult r = call([self, data, closeAfter] { self->conn_->write(self, data, false, closeAfter); });
  if (r.err) writeErr_ = r.err;
  return r.err;
}

void Exchange::finish() {
  if (!wroteHeader_) WriteHeader(200);
  (void)push(true);
}

// ---------------------------------------------------------------- Conn

Conn::Conn(Engine& eng, IoThread& io, tcp::socket s, std::string remoteAddr, bool tls)
    : eng_(eng), io_(io), sock_(std::move(s)), remoteAddr_(std::move(remoteAddr)), tls_(tls) {
  if (!remoteAddr_.empty()) return;
  beast::error_code ec;
  tcp::endpoint ep = sock_.remote_endpoint(ec);
  if (!ec) remoteAddr_ = FormatAddr(ep);
}

void Conn::start() {
  io_.conns.push_front(this);
  pos_ = io_.conns.begin();
  if (eng_.shuttingDown.load()) return close();
  if (eng_.opts.maxConnsPerIP > 0) {
    // The host part: one client's connections come from many ports.
    addrSlot_ = remoteAddr_.substr(0, remoteAddr_.rfind(':'));
    holdsAddrSlot_ = eng_.takeAddrSlot(addrSlot_);
    if (!holdsAddrSlot_) return replyAndClose("429 Too Many Requests", "too many open connections from this address");
  }
  resetParser();
  // A new connection gets the header limit for its first byte too.
  requestStart_ = Clock::now();
  readDeadline_ = requestStart_ + std::chrono::nanoseconds(eng_.opts.readHeaderTimeout.Nanoseconds());
  phase_ = Phase::kIdle;
  startRawRead();
}

void Conn::resetParser() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(eng_.opts.maxHeaderBytes));
  // Bodies are bounded by their handlers (MaxBytesReader). boost::none
  // would mean no limit but fails every Content-Length in Boost 1.74.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

void Conn::startRawRead() {
  readPending_ = true;
  readTimed_ = phase_ == Phase::kIdle;
  const bool watching = phase_ == Phase::kHandling && ex_ && buf_.size() == 0;
  sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](const beast::error_code& ec, size_t n) {
    self->onRawRead(ec, n);
  });
  // Set after the read started: had it completed at once, its completion
  // still runs after this on this thread.
  if (watching) ex_->ioState.store(Exchange::kIoWatching);
}

void Conn::onRawRead(const beast::error_code& ec, size_t n) {
  readPending_ = false;
  if (!ec && n < kReadChunk) sock_.MarkDrained();
  if (closed_) {
    // A reply sent by the handler's thread left its exchange to this read.
    if (ex_ && !ex_->holdIo()) ex_.reset();
    return;
  }
  if (hijackEx_) {
    // Bytes this read took from the socket belong to the new owner.
    if (!ec) buf_.commit(n);
    return finishHijack();
  }
  if (phase_ == Phase::kHandling && ex_ && !ex_->holdIo()) {
    // The reply went out from the handler's thread: this is the next
    // request, or the client left after its reply.
    if (ec) closeAfter_ = true;
    if (!ec) buf_.commit(n);
    endRepliedExchange();
    return;
  }
  if (ec) {
    if (phase_ == Phase::kHandling) return clientGone(ErrClientGone());
    return close();
  }
  buf_.commit(n);
  // While a handler runs, bytes of the next request wait for its reply.
  if (phase_ == Phase::kHandling) return;
  beginHeader();
}

void Conn::beginHeader() {
  phase_ = Phase::kHeader;
  requestStart_ = Clock::now();
  readDeadline_ = requestStart_ + std::chrono::nanoseconds(eng_.opts.readHeaderTimeout.Nanoseconds());
  if (buf_.size() > 0) {
    // Most requests arrive whole in one read: parse them here rather than
    // through an asynchronous read that would find the same bytes.
    beast::error_code ec;
    buf_.consume(parser_->put(buf_.data(), ec));
    if (ec != http::error::need_more) return onHeader(ec);
  }
  readPending_ = true;
  readTimed_ = true;
  http::async_read_header(sock_, buf_, *parser_,
                          [self = shared_from_this()](const beast::error_code& ec, size_t) { self->onHeader(ec); });
}

void Conn::onHeader(const beast::error_code& ec) {
  readPending_ = false;
  if (closed_) return;
  if (ec) {
    if (ec == http::error::header_limit) {
      // Past the limit before its request line ended, the target is what is too long.
      if (parser_->target.empty()) return replyAndClose("414 URI Too Long", {}, true);
      return replyAndClose("431 Request Header Fields Too Large", {}, true);
    }
    if (ec == http::error::bad_version) return replyAndClose("505 HTTP Version Not Supported");
    if (timedOut_ || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return close();
    }
    return replyAndClose("400 Bad Request");
  }
  dispatchRequest();
}

void Conn::replyAndClose(std::string_view status, std::string_view extra, bool drainFirst) {
  phase_ = Phase::kHandling;  // nothing more is read
  std::string text(status);
  if (!extra.empty()) text.append(": ").append(extra);
  auto data = std::make_shared<std::string>();
  data->append("HTTP/1.1 ").append(status);
  data->append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
  // A refusal for load, not for the request: the client may come back.
  if (status.starts_with("503") || status.starts_with("429")) data->append("Retry-After: 1\r\n");
  data->append("\r\n").append(text);
  writePending_ = true;
  writeDeadline_ = Clock::now() + std::chrono::seconds(5);
  asio::async_write(sock_, asio::buffer(*data),
                    [self = shared_from_this(), data, drainFirst](const beast::error_code& ec, size_t) {
                      self->writePending_ = false;
                      if (!drainFirst || ec) return self->close();
                      self->drainThenClose();
                    });
}

void Conn::drainThenClose() {
  if (closed_) return;
  // A client still sending what was refused would otherwise see the
  // connection reset before it reads the reply: its bytes are read and
  // dropped, within a budget and a deadline that the sweep enforces.
  beast::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  readDeadline_ = Clock::now() + kDrainTime;
  auto scratch = std::make_shared<std::vector<char>>(64 * 1024);
  drainStep(std::move(scratch), kDrainBudget);
}

void Conn::drainStep(std::shared_ptr<std::vector<char>> scratch, int64_t budget) {
  if (closed_) return;
  if (budget <= 0) return close();
  readPending_ = true;
  readTimed_ = true;
  sock_.async_read_some(asio::buffer(*scratch),
                        [self = shared_from_this(), scratch, budget](const beast::error_code& ec, size_t n) {
                          self->readPending_ = false;
                          self->readTimed_ = false;
                          if (ec) return self->close();
                          self->drainStep(scratch, budget - static_cast<int64_t>(n));
                        });
}

void Conn::dispatchRequest() {
  Parser& msg = *parser_;
  const int version = msg.version;
  if (version < 10 || version > 19) return replyAndClose("505 HTTP Version Not Supported");

  // Not a child of a server-wide context: registering every request with
  // one parent would make all I/O threads meet on its lock. Closing the
  // connection (Close, a passed Shutdown limit) cancels it.
  auto [ctx, cancel] = lang::WithCancelCause(lang::Background());
  auto ex = std::make_shared<Exchange>(eng_, shared_from_this(), std::move(ctx), std::move(cancel));
  Request& r = ex->req;
  r.Method = std::move(msg.method);
  r.RequestURI = std::move(msg.target);
  r.ProtoMajor = 1;
  r.ProtoMinor = version % 10;
  r.Proto.assign("HTTP/1.").push_back(static_cast<char>('0' + r.ProtoMinor));
  r.Header = std::move(msg.header);
  r.RemoteAddr = remoteAddr_;
  r.TLS = tls_;

  const std::string* host = nullptr;
  for (const httpserver::Header::Field& f : r.Header.fields()) {
    if (f.first != "Host") continue;  // the parser stores names canonical
    if (host) return replyAndClose("400 Bad Request", "too many Host headers");
    host = &f.second;
  }
  if (!host && r.ProtoAtLeast(1, 1)) return replyAndClose("400 Bad Request", "missing required Host header");
  if (r.Method == "CONNECT" && !r.RequestURI.starts_with('/')) {
    r.URL.Host = r.RequestURI;
  } else {
    if (util::internal::parseRequestURIInto(r.RequestURI, r.URL)) {
      return replyAndClose("400 Bad Request", "malformed HTTP request");
    }
    // A NUL ends the name a file system sees: "/a.txt%00.html" would open
    // "/a.txt" under the type of ".html".
    if (r.URL.Path.find('\0') != std::string::npos) return replyAndClose("400 Bad Request", "invalid URL path");
  }
  r.Host = !r.URL.Host.empty() ? r.URL.Host : (host ? *host : std::string());
  r.Header.Del("Host");

  if (r.Header.Has("Transfer-Encoding")) {
    const std::vector<std::string> te = r.Header.Values("Transfer-Encoding");
    // Only a lone "chunked" is understood; anything else would leave the
    // body's end unknown.
    if (!r.ProtoAtLeast(1, 1)) return replyAndClose("400 Bad Request", "chunked encoding in HTTP/1.0 request");
    if (te.size() != 1 || !EqualFold(te.front(), "chunked") || !parser_->chunked()) {
      return replyAndClose("501 Not Implemented", "unsupported transfer encoding");
    }
    r.TransferEncoding = {"chunked"};
    r.Header.Del("Transfer-Encoding");
    r.ContentLength = -1;
  } else {
    r.ContentLength = static_cast<int64_t>(parser_->content_length().value_or(0));
  }
  r.Close = !msg.keepAlive();

  if (std::string_view expect = r.Header.Get("Expect"); !expect.empty()) {
    if (!EqualFold(expect, "100-continue")) {
      phase_ = Phase::kHandling;
      auto data = std::make_shared<std::string>(
          "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      writePending_ = true;
      asio::async_write(sock_, asio::buffer(*data), [self = shared_from_this(), data](const beast::error_code&, size_t) {
        self->writePending_ = false;
        self->close();
      });
      return;
    }
    if (r.ProtoAtLeast(1, 1) && r.ContentLength != 0) {
      ex->expectContinue = true;
      continuePending_ = true;
    }
  }
  if (r.ContentLength != 0) r.Body = std::make_shared<ServerBody>(ex);
  parser_->eager(true);

  phase_ = Phase::kHandling;
  ex_ = ex;
  closeAfter_ = false;
  const auto now = Clock::now();
  readDeadline_ = eng_.opts.readTimeout.Nanoseconds() > 0
                      ? requestStart_ + std::chrono::nanoseconds(eng_.opts.readTimeout.Nanoseconds())
                      : Clock::time_point{};
  writeDeadline_ = eng_.opts.writeTimeout.Nanoseconds() > 0
                       ? now + std::chrono::nanoseconds(eng_.opts.writeTimeout.Nanoseconds())
                       : Clock::time_point{};
  if (parser_->is_done()) startRawRead();  // watches for the client going away
  if (!eng_.dispatch(ex)) {
    ex_.reset();
    ex->cancel(ErrClosed());
    replyAndClose("503 Service Unavailable");
  }
}

void Conn::complete(const std::shared_ptr<Exchange>& ex, IoResult r) { ex->complete(std::move(r)); }

lang::error Conn::readError(const beast::error_code& ec) {
  if (timedOut_) return ErrTimeout();
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    return briskhttp::ErrUnexpectedEOF();
  }
  if (ec == asio::error::operation_aborted) return ErrClosed();
  return FromAsio(ec);
}

void Conn::readBody(const std::shared_ptr<Exchange>& ex, char* p, size_t n) {
  if (closed_ || ex != ex_) return complete(ex, {0, ErrClosed()});
  if (continuePending_) {
    continuePending_ = false;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    writePending_ = true;
    asio::async_write(sock_, asio::buffer(kContinue),
                      [self = shared_from_this(), ex, p, n](const beast::error_code& ec, size_t) {
                        self->writePending_ = false;
                        if (ec) return self->complete(ex, {0, self->readError(ec)});
                        self->readBody(ex, p, n);
                      });
    return;
  }
  if (parser_->is_done()) return complete(ex, {0, nullptr, true});
  parser_->SetDestination(p, n);
  readPending_ = true;
  readTimed_ = readDeadline_.time_since_epoch().count() != 0;
  http::async_read_some(sock_, buf_, *parser_,
                        [self = shared_from_this(), ex, p, n](beast::error_code ec, size_t) {
                          self->readPending_ = false;
                          self->readTimed_ = false;
                          const size_t got = self->parser_->produced;
                          if (ec == http::error::need_buffer) ec = {};
                          if (ec) {
                            self->closeAfter_ = true;
                            return self->complete(ex, {got, self->readError(ec)});
                          }
                          const bool done = self->parser_->is_done();
                          if (got == 0 && !done) return self->readBody(ex, p, n);
                          self->complete(ex, {got, nullptr, done});
                          if (done && !self->closed_ && self->buf_.size() == 0) self->startRawRead();
                        });
}

void Conn::discardBody(const std::shared_ptr<Exchange>& ex) {
  if (closed_ || ex != ex_) return complete(ex, {0, ErrClosed()});
  discardStep(ex, std::make_shared<std::vector<char>>(64 * 1024), kMaxPostHandlerReadBytes + 1);
}

void Conn::discardStep(const std::shared_ptr<Exchange>& ex, std::shared_ptr<std::vector<char>> scratch,
                       int64_t budget) {
  if (closed_) return complete(ex, {0, ErrClosed()});
  if (parser_->is_done()) {
    complete(ex, {0, nullptr, true});
    if (buf_.size() == 0 && !readPending_) startRawRead();
    return;
  }
  if (budget <= 0) return complete(ex, {0, nullptr, false, true});
  parser_->SetDestination(scratch->data(), std::min<size_t>(scratch->size(), static_cast<size_t>(budget)));
  readPending_ = true;
  readTimed_ = readDeadline_.time_since_epoch().count() != 0;
  http::async_read_some(sock_, buf_, *parser_,
                        [self = shared_from_this(), ex, scratch, budget](beast::error_code ec, size_t) {
                          self->readPending_ = false;
                          self->readTimed_ = false;
                          if (ec == http::error::need_buffer) ec = {};
                          if (ec) return self->complete(ex, {0, self->readError(ec)});
                          const size_t got = self->parser_->produced;
                          self->discardStep(ex, scratch, budget - static_cast<int64_t>(got));
                        });
}

void Conn::write(const std::shared_ptr<Exchange>& ex, std::shared_ptr<std::string> data, bool final,
                 bool closeAfter) {
  if (closed_ || ex != ex_) {
    if (!final) return complete(ex, {0, ErrClosed()});
    if (ex == ex_) finishExchange(false);
    return;
  }
  if (closeAfter) closeAfter_ = true;
  if (!data->empty()) replyStarted_ = true;
  // Once the reply's header is on its way, no "100 Continue" may follow.
  continuePending_ = false;
  auto done = [self = shared_from_this(), ex, data, final](const beast::error_code& ec, size_t n) {
    self->writePending_ = false;
    if (ec) self->clientGone(self->timedOut_ ? ErrTimeout() : FromAsio(ec));
    if (!final) return self->complete(ex, {n, ec ? (self->timedOut_ ? ErrTimeout() : FromAsio(ec)) : nullptr});
    self->finishExchange(!ec);
  };
  if (data->empty()) return done({}, 0);
  writePending_ = true;
  asio::async_write(sock_, asio::buffer(*data), std::move(done));
}

void Conn::hijack(const std::shared_ptr<Exchange>& ex) {
  if (closed_ || ex != ex_ || writePending_) return complete(ex, {0, ErrClosed()});
  hijackEx_ = ex;
  if (!readPending_) return finishHijack();
  beast::error_code ec;
  sock_.cancel(ec);  // onRawRead finishes the hijack
}

void Conn::finishHijack() {
  std::shared_ptr<Exchange> ex = std::move(hijackEx_);
  const int fd = ::dup(sock_.native_handle());
  if (fd < 0) {
    complete(ex, {0, lang::NewError(lang::Sprintf("http: hijack: %v", std::strerror(errno)))});
    return close();
  }
  ex->hijackFd = fd;
  ex->hijackData = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  // Closing our descriptor leaves the connection open on the duplicate; no
  // shutdown, which would end it for both.
  closed_ = true;
  phase_ = Phase::kClosed;
  beast::error_code ec;
  {
    std::lock_guard lock(sendMu_);
    sockOpen_ = false;
    sock_.close(ec);
  }
  ex_.reset();
  io_.conns.erase(pos_);
  releaseAddrSlot();
  eng_.connClosed();
  complete(ex, {});
}

void Conn::abort(const std::shared_ptr<Exchange>& ex) {
  if (ex != ex_) return;
  ex_->cancel(lang::Canceled());
  ex_.reset();
  close();
}

void Conn::clientGone(lang::error cause) {
  closeAfter_ = true;
  if (ex_) ex_->cancel(std::move(cause));
}

void Conn::finishExchange(bool ok) {
  std::shared_ptr<Exchange> ex = std::move(ex_);
  if (ex) ex->cancel(lang::Canceled());
  if (closed_) return;
  if (!ok || closeAfter_ || eng_.shuttingDown.load() || !parser_->is_done()) return close();
  nextRequest(Clock::now());
}

bool Conn::endRepliedExchange() {
  if (phase_ != Phase::kHandling || !ex_ || ex_->ioState.load() != Exchange::kReplied) return false;
  const Clock::time_point repliedAt{Clock::duration(ex_->repliedAtNs.load())};
  std::shared_ptr<Exchange> ex = std::move(ex_);
  if (closed_) return true;
  if (closeAfter_ || eng_.shuttingDown.load() || !parser_->is_done()) {
    close();
    return true;
  }
  nextRequest(repliedAt);
  return true;
}

void Conn::nextRequest(Clock::time_point idleSince) {
  resetParser();
  continuePending_ = false;
  replyStarted_ = false;
  writeDeadline_ = {};
  if (buf_.size() > 0) return beginHeader();
  phase_ = Phase::kIdle;
  readDeadline_ = idleSince + std::chrono::nanoseconds(eng_.opts.idleTimeout.Nanoseconds());
  if (readPending_) {
    // The watch read of the last request goes on as the wait for this one.
    readTimed_ = true;
    return;
  }
  startRawRead();
}

void Conn::closeIfIdle() {
  endRepliedExchange();
  if (phase_ == Phase::kIdle && buf_.size() == 0) close();
}

void Conn::sweep(Clock::time_point now) {
  if (closed_) return;
  // A connection whose reply went out from its handler's thread waits for
  // its next request from then on.
  endRepliedExchange();
  const bool readLate = readPending_ && readTimed_ && readDeadline_.time_since_epoch().count() != 0 && now >= readDeadline_;
  const bool writeLate =
      writePending_ && writeDeadline_.time_since_epoch().count() != 0 && now >= writeDeadline_;
  if (readLate && !writeLate && phase_ == Phase::kHandling && ex_ && !replyStarted_ && !writePending_) {
    // A body that did not arrive whole in time: the client is told so
    // before the connection closes; the handler's read fails with a timeout.
    timedOut_ = true;
    readTimed_ = false;
    // The exchange is over: what its handler still writes goes nowhere.
    std::shared_ptr<Exchange> ex = std::move(ex_);
    ex->cancel(ErrTimeout());
    return replyAndClose("408 Request Timeout");
  }
  if (readLate || writeLate) {
    timedOut_ = true;
    close();
  }
}

size_t Conn::sendNow(std::string_view data, lang::error& err) {
  std::lock_guard lock(sendMu_);
  if (!sockOpen_) {
    err = ErrClosed();
    return 0;
  }
  const int fd = sock_.native_handle();
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) err = lang::NewError(std::strerror(errno));
      break;
    }
  }
  return sent;
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  phase_ = Phase::kClosed;
  beast::error_code ec;
  {
    std::lock_guard lock(sendMu_);
    sockOpen_ = false;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  if (ex_) ex_->cancel(timedOut_ ? ErrTimeout() : ErrClientGone());
  io_.conns.erase(pos_);
  releaseAddrSlot();
  eng_.connClosed();
}

void Conn::releaseAddrSlot() {
  if (!holdsAddrSlot_) return;
  holdsAddrSlot_ = false;
  eng_.releaseAddrSlot(addrSlot_);
}

// ---------------------------------------------------------------- Engine

size_t IoThreadCount() {
  return std::clamp<size_t>(briskhttp::stackless::ProcessorCount(), 1, 8);
}

Engine::Engine(serverOptions o) : opts(std::move(o)) {
  // Handlers block, so the pool grows with demand, up to the limit.
  pool_.MaxWorkersCount = opts.maxHandlers > 0 ? opts.maxHandlers : kDefaultMaxHandlers;
  pool_.WorkerFunc = [](const briskhttp::ConnPtr&) { return lang::error(); };
  pool_.ResumeFunc = [this](void*, briskhttp::ConnPtr&) {
    drain();
    return briskhttp::errParked();
  };
  pool_.Start();
  const size_t n = IoThreadCount();
  for (size_t i = 0; i < n; i++) {
    ios_.push_back(std::make_unique<IoThread>());
    IoThread* io = ios_.back().get();
    sweep(*io);
    io->thread = StartIoThread(io->ioc, "http: I/O thread");
  }
}

Engine::~Engine() {
  Close();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return conns_ == 0; });
  }
  // Handlers still running post their last writes to the I/O threads, so
  // those stop after the pool.
  pool_.Stop();
  pool_.Wait();
  ioStopping_ = true;
  for (auto& io : ios_) {
    asio::post(io->ioc, [io = io.get()] { io->sweeper.cancel(); });
    io->guard.reset();
  }
  for (auto& io : ios_) {
    if (io->thread.joinable()) io->thread.join();
  }
  // The acceptor and timers belong to ios_[0]; drop them before it.
  acceptRetry_.reset();
  acceptor_.reset();
}

void Engine::sweep(IoThread& io) {
  io.sweeper.expires_after(kSweepPeriod);
  io.sweeper.async_wait([this, &io](const beast::error_code& ec) {
    if (ec) return;
    const auto now = Clock::now();
    std::vector<Conn*> all(io.conns.begin(), io.conns.end());
    for (Conn* c : all) c->sweep(now);
    if (ioStopping_.load()) return;
    sweep(io);
  });
}

bool Engine::dispatch(const std::shared_ptr<Exchange>& ex) {
  {
    std::lock_guard lock(queueMu_);
    queue_.push_back(ex);
    if (spare_ > 0) return true;
    spare_++;
  }
  bool started = false;
  try {
    started = pool_.ServeResume(this);
  } catch (...) {
    LOG_ERRORF("http: cannot start a handler thread: %v", lang::CurrentPanic().Text());
  }
  if (started) return true;
  std::lock_guard lock(queueMu_);
  spare_--;
  // Another thread may have taken it meanwhile; otherwise nobody will.
  auto it = std::find(queue_.begin(), queue_.end(), ex);
  if (it == queue_.end()) return true;
  queue_.erase(it);
  return false;
}

void Engine::startDrainer() {
  bool started = false;
  try {
    started = pool_.ServeResume(this);
  } catch (...) {
    LOG_ERRORF("http: cannot start a handler thread: %v", lang::CurrentPanic().Text());
  }
  if (started) return;
  // What is left waits for the next thread that comes to the queue.
  std::lock_guard lock(queueMu_);
  spare_--;
}

void Engine::drain() {
  std::unique_lock lock(queueMu_);
  for (;;) {
    if (queue_.empty()) {
      spare_--;
      return;
    }
    std::shared_ptr<Exchange> ex = std::move(queue_.front());
    queue_.pop_front();
    spare_--;
    // The handler may block for long: what waits behind it needs another thread.
    const bool more = !queue_.empty() && spare_ == 0;
    if (more) spare_++;
    lock.unlock();
    if (more) startDrainer();
    ex->run();
    ex.reset();
    lock.lock();
    spare_++;
  }
}

bool Engine::takeAddrSlot(const std::string& addr) {
  std::lock_guard lock(addrMu_);
  int& n = connsByAddr_[addr];
  if (n >= opts.maxConnsPerIP) {
    if (n == 0) connsByAddr_.erase(addr);
    return false;
  }
  ++n;
  return true;
}

void Engine::releaseAddrSlot(const std::string& addr) {
  std::lock_guard lock(addrMu_);
  auto it = connsByAddr_.find(addr);
  if (it != connsByAddr_.end() && --it->second <= 0) connsByAddr_.erase(it);
}

void Engine::connClosed() {
  std::lock_guard lock(mu_);
  --conns_;
  cv_.notify_all();
}

void Engine::addHijacked(const std::shared_ptr<Exchange>& ex) {
  std::lock_guard lock(hijackMu_);
  std::erase_if(hijacked_, [](const std::weak_ptr<Exchange>& w) { return w.expired(); });
  hijacked_.push_back(ex);
}

lang::error Engine::Serve(int fd) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fd);
      return ErrServerClosed();
    }
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  acceptor_ = std::make_unique<tcp::acceptor>(ios_[0]->ioc);
  acceptRetry_ = std::make_unique<asio::steady_timer>(ios_[0]->ioc);
  beast::error_code ec;
  acceptor_->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return FromAsio(ec);
  }
  asio::post(ios_[0]->ioc, [this] {
    if (shuttingDown.load()) return stopAccepting();
    accept();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  return acceptErr_ ? acceptErr_ : ErrServerClosed();
}

void Engine::accept() {
  IoThread& io = *ios_[next_++ % ios_.size()];
  acceptor_->async_accept(io.ioc, [this, &io](const beast::error_code& ec, tcp::socket s) {
    if (shuttingDown.load() || ec == asio::error::operation_aborted) return stopAccepting();
    if (ec) {
      const bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                             ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                             ec.value() == ENFILE;
      if (!temporary) {
        {
          std::lock_guard lock(mu_);
          acceptErr_ = FromAsio(ec);
        }
        return stopAccepting();
      }
      acceptDelay_ = acceptDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(acceptDelay_ * 2, std::chrono::milliseconds(1000));
      LOG_ERRORF("http: Accept error: %v; retrying in %v", ec.message(), lang::Duration(acceptDelay_));
      acceptRetry_->expires_after(acceptDelay_);
      acceptRetry_->async_wait([this](const beast::error_code& wec) {
        if (wec || shuttingDown.load()) return stopAccepting();
        accept();
      });
      return;
    }
    acceptDelay_ = std::chrono::milliseconds(0);
    beast::error_code oec;
    s.set_option(tcp::no_delay(true), oec);
    {
      std::lock_guard lock(mu_);
      ++conns_;
    }
    asio::post(io.ioc, [this, &io, s = std::move(s)]() mutable {
      std::make_shared<Conn>(*this, io, std::move(s))->start();
    });
    accept();
  });
}

void Engine::Adopt(int fd, std::string remoteAddr, bool tls) {
  IoThread& io = *ios_[adoptNext_++ % ios_.size()];
  {
    std::lock_guard lock(mu_);
    ++conns_;
  }
  asio::post(io.ioc, [this, &io, fd, remoteAddr = std::move(remoteAddr), tls]() mutable {
    // A stream socket of any family serves as one: the connection only
    // reads, writes and shuts it down.
    tcp::socket s(io.ioc);
    beast::error_code ec;
    s.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      connClosed();
      return;
    }
    std::make_shared<Conn>(*this, io, std::move(s), std::move(remoteAddr), tls)->start();
  });
}

void Engine::stopAccepting() {
  beast::error_code ec;
  if (acceptor_) acceptor_->close(ec);
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void Engine::closeConns(bool idleOnly) {
  for (auto& io : ios_) {
    asio::post(io->ioc, [io = io.get(), idleOnly] {
      std::vector<Conn*> all(io->conns.begin(), io->conns.end());
      for (Conn* c : all) {
        if (idleOnly) {
          c->closeIfIdle();
        } else {
          c->close();
        }
      }
    });
  }
}

lang::error Engine::Shutdown(lang::Duration limit) {
  const auto deadline = Clock::now() + std::chrono::nanoseconds(limit.Nanoseconds());
  shuttingDown = true;
  asio::post(ios_[0]->ioc, [this] { stopAccepting(); });
  closeConns(true);
  std::unique_lock lock(mu_);
  if (cv_.wait_until(lock, deadline, [&] { return conns_ == 0; })) return nullptr;
  lock.unlock();
  Close();
  return lang::DeadlineExceeded();
}

void Engine::Close() {
  shuttingDown = true;
  asio::post(ios_[0]->ioc, [this] { stopAccepting(); });
  closeConns(false);
  std::vector<std::shared_ptr<Exchange>> hijacked;
  {
    std::lock_guard lock(hijackMu_);
    for (const auto& w : hijacked_) {
      if (auto ex = w.lock()) hijacked.push_back(std::move(ex));
    }
    hijacked_.clear();
  }
  for (const auto& ex : hijacked) ex->cancel(ErrServerClosed());
}

}  // namespace

std::shared_ptr<serverEngine> newServerEngine(serverOptions opts) { return std::make_shared<Engine>(std::move(opts)); }

}  // namespace framework::lib::httpserver::internal

/*
 * Sends requests to one host, given as one or more addresses, over a bounded pool of kept-alive
 * connections. Do loops over doNonNilReqResp, which gets a connection from acquireConn, writes the
 * request, reads the response and passes the connection to releaseConn or closeConn, or to a
 * streamedBody that does so later through finishStream. conns_, connsCount_ and the connsWait_
 * queue are guarded by connsLock_; the count covers idle, busy and still-dialling connections.
 * With waiting enabled, a freed connection or place goes to a queued request first. One cleaner
 * thread closes idle connections, and the destructor joins it and the dialler threads.
 */
#include "framework/lib/briskhttp/host_client.h"

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/object_pool.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/body_stream.h"
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/message_errors.h"

namespace framework::lib::briskhttp {

namespace internal {
// One request waiting for a connection. Settled exactly once: with a
// connection, or with an error (also when the waiter gave up).
struct wantConn {
  // Guards the fields below. It may be taken while connsLock_ is held, as releaseConn does, so a
  // waiter must let go of it before calling anything that takes connsLock_.
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  std::unique_ptr<clientConn> conn;
  lang::error err;

  bool waiting() {
    std::lock_guard lock(mu);
    return !settled;
  }
  // False when the wait is already settled; then conn stays with the caller.
  bool tryDeliver(std::unique_ptr<clientConn>& c, const lang::error& e) {
    if (!c && !e) throw lang::Panic("briskhttp: internal error: misuse of tryDeliver");
    std::lock_guard lock(mu);
    if (settled) return false;
    // The connection is moved out of the caller's pointer only here, past the settled test, so a
    // caller that gets false still owns it and can offer it elsewhere.
    conn = std::move(c);
    err = e;
    settled = true;
    cv.notify_all();
    return true;
  }
  // Gives up waiting; a connection delivered meanwhile is handed back.
  std::unique_ptr<clientConn> cancel(const lang::error& e) {
    std::lock_guard lock(mu);
    settled = true;
    // An error delivered earlier is kept; the waiter's own reason fills in only when there was
    // none.
    if (!err) err = e;
    return std::move(conn);
  }
};

bufferPools::bufferPools() = default;
bufferPools::~bufferPools() = default;

std::shared_ptr<bufferPools> newBufferPools() { return std::make_shared<bufferPools>(); }

namespace {
// One reader and one writer kept by each thread in front of the shared
// lists: a thread that sends request after request takes and gives back
// its own without touching the shared lock. A kept one may come from
// another pool; it is only a buffer, and its size is checked on use.
struct threadCache {
  std::unique_ptr<BufferedReader> reader;
  std::unique_ptr<BufferedWriter> writer;
};
thread_local threadCache tCache;
}  // namespace

// The thread's own one first, then the shared list; one of another size is
// dropped for a new one.
template <class T, class IO>
std::unique_ptr<T> takeBuffer(std::unique_ptr<T>& own, std::mutex& mu, std::vector<std::unique_ptr<T>>& idle, IO* conn,
                              size_t size) {
  // The slot is emptied by the move, so the lock is needed only when this thread has nothing kept.
  std::unique_ptr<T> b = std::move(own);
  if (!b) {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      b = std::move(idle.back());
      idle.pop_back();
    }
  }
  // One candidate is examined per call. With a kept buffer of 4096 and a wanted size of 8192, the
  // old one is freed on return and a new one is made; the list is not searched further.
  if (b && b->Size() == size) {
    b->Reset(conn);
    return b;
  }
  return std::make_unique<T>(conn, size);
}

// Takes back a buffer after use. Detaching it from the connection comes first, since the
// connection may be gone before the buffer is used again. The thread's empty slot is preferred,
// then the shared list, and past maxIdle the buffer is simply freed.
template <class T>
void keepBuffer(std::unique_ptr<T> b, std::unique_ptr<T>& own, std::mutex& mu, std::vector<std::unique_ptr<T>>& idle,
                size_t maxIdle) {
  b->Reset(nullptr);
  if (!own) {
    own = std::move(b);
    return;
  }
  std::lock_guard lock(mu);
  if (idle.size() < maxIdle) idle.push_back(std::move(b));
}

std::unique_ptr<BufferedReader> bufferPools::GetReader(Reader* conn, size_t size) {
  return takeBuffer(tCache.reader, mu_, readers_, conn, size);
}

std::unique_ptr<BufferedWriter> bufferPools::GetWriter(Writer* conn, size_t size) {
  return takeBuffer(tCache.writer, mu_, writers_, conn, size);
}

void bufferPools::PutReader(std::unique_ptr<BufferedReader> br) {
  keepBuffer(std::move(br), tCache.reader, mu_, readers_, kMaxIdle);
}

void bufferPools::PutWriter(std::unique_ptr<BufferedWriter> bw) {
  keepBuffer(std::move(bw), tCache.writer, mu_, writers_, kMaxIdle);
}

// A response body still on the connection: reads it through the request
// stream and, once read or dropped, gives the reader back and the connection
// back to the host client (reused only after a clean end).
class streamedBody final : public ReadCloser {
 public:
  // hc and h are kept as plain pointers, so the host client and the response header must both
  // outlive this body.
  streamedBody(HostClient* hc, std::unique_ptr<clientConn> cc, std::unique_ptr<BufferedReader> br, ResponseHeader* h,
               bool closeAfter);
  ~streamedBody() override;
  streamedBody(const streamedBody&) = delete;
  streamedBody& operator=(const streamedBody&) = delete;
  IOResult Read(std::span<char> p) override;
  lang::error Close() override;

 private:
  void finish();

  HostClient* hc_;
  std::unique_ptr<clientConn> cc_;
  std::unique_ptr<BufferedReader> br_;
  headerAdapter<ResponseHeader> header_;
  // Reads through header_ and br_, so finish lets it go before the reader is returned to the pool.
  std::unique_ptr<requestStream> rs_;
  bool closeAfter_;
  bool atEOF_ = false;
  bool failed_ = false;
};

streamedBody::streamedBody(HostClient* hc, std::unique_ptr<clientConn> cc, std::unique_ptr<BufferedReader> br,
                           ResponseHeader* h, bool closeAfter)
    : hc_(hc), cc_(std::move(cc)), br_(std::move(br)), header_(h), closeAfter_(closeAfter) {
  rs_ = acquireRequestStream(&header_, std::string_view(), br_.get());
}

streamedBody::~streamedBody() { finish(); }

IOResult streamedBody::Read(std::span<char> p) {
  // Once finish has given the stream up, further reads report the end instead of touching a
  // connection that may already serve another request.
  if (!rs_) return {0, ErrEOF()};
  IOResult r = rs_->Read(p);
  // Only an end seen by the caller marks the body as complete. A caller that stops after the last
  // byte without reading on to EOF leaves atEOF_ false, and the connection is closed.
  if (r.err == ErrEOF()) {
    atEOF_ = true;
  } else if (r.err) {
    failed_ = true;
  }
  return r;
}

lang::error streamedBody::Close() {
  finish();
  return nullptr;
}

// Runs from both Close and the destructor; the moved-out cc_ makes the second call do nothing.
// Bytes left in the reader also rule out reuse, because they are dropped with the buffer and the
// next response would start in the wrong place.
void streamedBody::finish() {
  if (!cc_) return;
  releaseRequestStream(std::move(rs_));
  // Reused only when the whole body was read, nothing follows it, and
  // neither side asked to close.
  const bool reuse = atEOF_ && !failed_ && !closeAfter_ && br_->Buffered() == 0;
  hc_->pools().PutReader(std::move(br_));
  hc_->finishStream(std::move(cc_), reuse);
}

}  // namespace internal

// The error object is allocated once and never destroyed, so the reference stays valid even while
// other statics are torn down at exit. The accessors below follow the same pattern.
const lang::error& ErrNoFreeConns() {
  static const lang::error& err = *new lang::error(lang::NewError("no free connections available to host"));
  return err;
}
const lang::error& ErrConnectionClosed() {
  static const lang::error& err = *new lang::error(lang::NewError(
      "the server closed connection before returning the first response byte. Make sure the server returns "
      "'Connection: close' response header before closing the connection"));
  return err;
}
const lang::error& ErrHostClientRedirectToDifferentScheme() {
  static const lang::error& err = *new lang::error(
      lang::NewError("HostClient can't follow redirects to a different protocol, please use Client instead"));
  return err;
}
const lang::error& ErrConnPoolStrategyNotImpl() {
  static const lang::error& err = *new lang::error(lang::NewError("connection pool strategy is not implement"));
  return err;
}

namespace {
constexpr auto kDefaultMaxIdleConnDuration = std::chrono::seconds(10);

// Records of connections, reused across host clients.
core::util::ObjectPool<internal::clientConn>& clientConnPool() {
  static core::util::ObjectPool<internal::clientConn> pool(1024);
  return pool;
}

std::unique_ptr<internal::clientConn> acquireClientConn(std::unique_ptr<Conn> c) {
  // The pool hands out a raw pointer, which the unique_ptr owns until releaseClientConn gives it
  // back with release(). createdTime starts the clock for MaxConnDuration; lastUseTime is set
  // later, by releaseConn.
  std::unique_ptr<internal::clientConn> cc(clientConnPool().Get());
  cc->c = std::move(c);
  cc->createdTime = std::chrono::steady_clock::now();
  return cc;
}

// Drops the connection (closed already) and pools the cleared record.
void releaseClientConn(std::unique_ptr<internal::clientConn> cc) {
  // Cleared before pooling, so that an idle record holds no connection and a later user, perhaps
  // another host client, finds no old times in it.
  cc->c.reset();
  cc->createdTime = {};
  cc->lastUseTime = {};
  clientConnPool().Put(cc.release());
}

std::chrono::nanoseconds ns(lang::Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

lang::Duration durationOf(std::chrono::nanoseconds d) { return lang::Duration(d.count()); }

// Connections take their deadlines as wall-clock times: the steady point
// becomes the wall time the same distance from now.
lang::Time wallTime(std::chrono::steady_clock::time_point t) {
  // A steady point two seconds ahead becomes the current wall time plus two seconds. The
  // conversion is made just before the deadline is set, which leaves little room for a clock
  // change in between.
  return lang::Now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - std::chrono::steady_clock::now());
}

// These methods may be sent again after a failure when no RetryIf is given. POST, DELETE and the
// others are left out.
bool isIdempotent(Request& req) {
  const std::string_view m = req.Header.Method();
  return m == "GET" || m == "HEAD" || m == "PUT";
}
}  // namespace

HostClient::~HostClient() {
  std::jthread cleaner;
  {
    // The thread is moved out under the lock but joined without it, since the cleaner needs
    // connsLock_ to reach its exit.
    std::lock_guard lock(connsLock_);
    cleaner = std::move(cleaner_);
  }
  if (cleaner.joinable()) {
    cleaner.request_stop();
    connsCv_.notify_all();
    cleaner.join();
  }
  CloseIdleConnections();
  // Closing a connection while requests wait starts a dial for one of them,
  // and a failed dial may start the next: join until none is left, so that
  // no dial outlives the members it uses.
  for (;;) {
    std::list<waitDialer> dialers;
    {
      // Joining happens on a local list with the lock free, because a dialler may still have to
      // take connsLock_ in decConnsCount or releaseConn before it can end.
      std::lock_guard lock(connsLock_);
      dialers = std::move(waitDialers_);
      waitDialers_.clear();
    }
    if (dialers.empty()) break;
    dialers.clear();  // joins
  }
}

void HostClient::SetMaxConns(int n) {
  // acquireConn tests the limit against connsCount_ under the same lock. Lowering it closes
  // nothing; it only holds back new dials.
  std::lock_guard lock(connsLock_);
  MaxConns = n;
}

int HostClient::ConnsCount() {
  std::lock_guard lock(connsLock_);
  return connsCount_;
}

lang::Time HostClient::LastUseTime() const {
  return lang::Time(std::chrono::seconds(lastUseTime_.load()));
}

lang::error HostClient::DoTimeout(Request& req, Response& resp, lang::Duration timeout) {
  // Zero passes this test and means no limit, as Do sets a deadline only for positive values.
  if (timeout.Nanoseconds() < 0) return ErrTimeout();
  req.setTimeout(timeout);
  return Do(req, resp);
}

lang::error HostClient::DoDeadline(Request& req, Response& resp, lang::Time deadline) {
  const auto left = deadline - lang::Now();
  // A deadline met exactly must fail here too: a remaining time of zero would be taken by Do as no
  // limit at all.
  if (left <= std::chrono::nanoseconds(0)) return ErrTimeout();
  req.setTimeout(lang::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
  return Do(req, resp);
}

lang::error HostClient::Do(Request& req, Response& resp) {
  const int maxAttempts = MaxIdemponentCallAttempts <= 0 ? kDefaultMaxIdemponentCallAttempts : MaxIdemponentCallAttempts;
  const bool hasBodyStream = req.IsBodyStream();
  req.setWriteStarted(false);
  ++pendingRequests_;
  lang::Cleanup pending([this] { --pendingRequests_; });
  // The request's time limit bounds the whole call: every attempt runs
  // inside the one deadline, and none starts once it has passed.
  const lang::Duration timeout = req.timeout();
  Deadline deadline;
  if (timeout.Nanoseconds() > 0) deadline = Clock::now() + ns(timeout);
  lang::error err;
  // Attempts count from one, so a maximum of 3 allows the first try and two repeats. A success, an
  // error not marked for retry or any of the tests below ends the loop with the latest error.
  for (int attempts = 1;; ++attempts) {
    attemptResult r = doNonNilReqResp(req, resp, deadline);
    err = r.err;
    // A body stream may have been partly consumed by the failed attempt, so such a request is sent
    // once only.
    if (!err || !r.retry || hasBodyStream) break;
    // RetryIf replaces the method test when it is set. An EOF is repeated whatever the answer,
    // within the attempt and time limits, and if it is still the last error it is reported as
    // ErrConnectionClosed.
    const bool retryable = RetryIf ? RetryIf(req) : isIdempotent(req);
    if (!retryable && err != ErrEOF()) break;
    if (attempts >= maxAttempts) break;
    if (deadline && Clock::now() >= *deadline) break;
  }
  if (err == ErrEOF()) return ErrConnectionClosed();
  return err;
}

// Makes one attempt. The result pairs the error with a flag saying whether Do may consider
// another; failures before a connection is held are not retried, nor is a body over the size
// limit.
HostClient::attemptResult HostClient::doNonNilReqResp(Request& req, Response& resp, Deadline deadline) {
  req.SetSecureErrorLogMessage(SecureErrorLogMessage);
  req.Header.SetSecureErrorLogMessage(SecureErrorLogMessage);
  resp.SetSecureErrorLogMessage(SecureErrorLogMessage);
  resp.Header.SetSecureErrorLogMessage(SecureErrorLogMessage);
  // The request's scheme has to match the kind of client: https needs IsTLS, and anything else
  // needs it off.
  if (req.PhantomURI().Scheme() == "https" ? !IsTLS : IsTLS) {
    // An empty scheme counts as http.
    if (!(req.PhantomURI().Scheme().empty() && !IsTLS)) return {ErrHostClientRedirectToDifferentScheme(), false};
  }
  lastUseTime_.store(std::chrono::duration_cast<std::chrono::seconds>(
                         lang::Now().time_since_epoch()).count());

  // Reset would lose the caller's two choices, so they are saved around it. This matters for
  // repeats as well, since each attempt starts with a cleared response.
  const bool skipBody = resp.SkipBody;
  const bool streamBody = resp.StreamBody || StreamResponseBody;
  resp.Reset();
  resp.SkipBody = skipBody;
  resp.StreamBody = streamBody;
  req.PhantomURI().DisablePathNormalizing = DisablePathNormalizing;

  // Name is read on the first request only; changing it afterwards does not alter the header sent.
  std::call_once(userAgentOnce_, [this] {
    userAgent_ = Name;
    if (userAgent_.empty() && !NoDefaultUserAgentHeader) userAgent_ = "briskhttp";
  });
  if (req.Header.UserAgent().empty() && !userAgent_.empty()) req.Header.SetUserAgent(userAgent_);

  if (Transport) {
    // A custom Transport replaces everything below, pool and timeouts included, and its errors are
    // never repeated.
    req.setWriteStarted(true);
    return {Transport(req, resp), false};
  }

  lang::Duration timeout;
  // Each attempt gets what is left of the call's time. Without a deadline the value stays zero,
  // which acquireConn reads as no limit from the request.
  if (deadline) {
    const auto left = *deadline - Clock::now();
    if (left <= std::chrono::nanoseconds(0)) return {ErrTimeout(), false};
    timeout = durationOf(left);
  }

  auto acquired = acquireConn(timeout, req.ConnectionClose(), deadline);
  if (!acquired) {
    // A dial cut short by the call's deadline is the call's time-out.
    if (deadline && lang::IsTimeout(acquired.error()) && Clock::now() >= *deadline) {
      return {ErrTimeout(), false};
    }
    return {acquired.error(), false};
  }
  ConnPtr cc = std::move(*acquired);
  Conn& conn = *cc->c;
  resp.parseNetConn(conn);

  // Picks the nearer of the call's deadline and a per-operation limit. With 5 s left and a limit
  // of 2 s the result is 2 s from now; with neither, it is empty and no deadline is set.
  auto earlier = [&](lang::Duration limit) -> Deadline {
    Deadline t = deadline;
    if (limit.Nanoseconds() > 0) {
      const auto own = Clock::now() + ns(limit);
      if (!t || own < *t) t = own;
    }
    return t;
  };
  if (auto wd = earlier(WriteTimeout)) {
    if (lang::error err = conn.SetWriteDeadline(wallTime(*wd))) {
      closeConn(std::move(cc));
      return {err, true};
    }
  }
  bool resetConnection = false;
  // An over-age connection still carries this one request, but announces "Connection: close" and
  // is closed afterwards. The mark is taken off the request after the write so the caller's object
  // is not left changed.
  if (MaxConnDuration.Nanoseconds() > 0 && Clock::now() - cc->createdTime > ns(MaxConnDuration) &&
      !req.ConnectionClose()) {
    req.SetConnectionClose();
    resetConnection = true;
  }
  lang::error werr;
  {
    auto bw = pools().GetWriter(&conn, WriteBufferSize <= 0 ? 4096 : static_cast<size_t>(WriteBufferSize));
    req.setWriteStarted(true);
    werr = req.Write(*bw);
    if (!werr) werr = bw->Flush();
    pools().PutWriter(std::move(bw));
  }
  if (resetConnection) req.Header.ResetConnectionClose();
  if (werr && lang::IsTimeout(werr)) werr = ErrTimeout();
  // After a reset the peer may already have sent its answer, so reading goes ahead and only the
  // reuse of the connection is ruled out. Other write errors end the attempt here.
  const bool reset = werr && isConnectionReset(werr);
  if (werr && !reset) {
    closeConn(std::move(cc));
    return {werr, true};
  }
  if (auto rd = earlier(ReadTimeout)) {
    if (lang::error err = conn.SetReadDeadline(wallTime(*rd))) {
      closeConn(std::move(cc));
      return {err, true};
    }
  }
  // HEAD sets the flag just for the read; the caller's own value is put back right after it.
  if (skipBody || req.Header.Method() == "HEAD") resp.SkipBody = true;
  if (DisableHeaderNamesNormalizing) resp.Header.DisableNormalizing();
  lang::error rerr;
  auto br = pools().GetReader(&conn, ReadBufferSize <= 0 ? 4096 : static_cast<size_t>(ReadBufferSize));
  if (auto* tcp = dynamic_cast<TCPConn*>(&conn); tcp != nullptr && !werr) tcp->WaitBeforeNextRead();
  rerr = resp.ReadLimitBody(*br, MaxResponseBodySize);
  resp.SkipBody = skipBody;
  if (rerr) {
    pools().PutReader(std::move(br));
    closeConn(std::move(cc));
    if (lang::IsTimeout(rerr)) rerr = ErrTimeout();
    return {rerr, rerr != ErrBodySizeExceeded()};
  }
  const bool closeAfter = resetConnection || req.ConnectionClose() || resp.ConnectionClose() || reset;
  // A streamed body that still has to come from the connection keeps the
  // reader and the connection until it has been read or closed.
  const int64_t contentLength = resp.Header.ContentLength();
  // Covers a body of unknown length or one larger than the size limit. The pool calls further down
  // are skipped then, because the reader and the connection now belong to the streamedBody; a
  // length of -2 also makes it close the connection at the end.
  if (streamBody && resp.IsBodyStream() &&
      (contentLength < 0 || (MaxResponseBodySize > 0 && contentLength > MaxResponseBodySize))) {
    resp.SetBodyStream(std::make_unique<internal::streamedBody>(this, std::move(cc), std::move(br), &resp.Header,
                                                                closeAfter || contentLength == -2),
                       contentLength);
    return {nullptr, false};
  }
  pools().PutReader(std::move(br));
  if (closeAfter) {
    closeConn(std::move(cc));
  } else {
    releaseConn(std::move(cc));
  }
  return {nullptr, false};
}

void HostClient::finishStream(ConnPtr cc, bool reuse) {
  if (reuse) {
    releaseConn(std::move(cc));
  } else {
    closeConn(std::move(cc));
  }
}

// Returns an idle connection, a newly dialled one, or one handed over while waiting in the queue.
// Idle ones come first, even for a request that will close its connection afterwards.
lang::Result<HostClient::ConnPtr> HostClient::acquireConn(lang::Duration reqTimeout, bool connectionClose,
                                                          Deadline deadline) {
  bool createConn = false;
  bool startCleaner = false;
  ConnPtr cc;
  {
    std::unique_lock lock(connsLock_);
    if (!conns_.empty()) {
      if (ConnPoolStrategy == FIFO) {
        cc = std::move(conns_.front());
        conns_.pop_front();
      } else if (ConnPoolStrategy == LIFO) {
        cc = std::move(conns_.back());
        conns_.pop_back();
      } else {
        return lang::Fail(ErrConnPoolStrategyNotImpl());
      }
    } else if (connsCount_ < maxConns()) {
      // The place is reserved before the lock is dropped, so the slow dial runs unlocked without
      // exceeding the limit. With a limit of 2 and a count of 1, the first caller raises it to 2
      // and the next finds no room.
      ++connsCount_;
      createConn = true;
      // Claiming the flag under the lock lets one caller alone start the cleaner. A request that
      // closes its connection leaves nothing idle and does not start one.
      if (!connsCleanerRun_ && !connectionClose) {
        connsCleanerRun_ = true;
        startCleaner = true;
      }
    }
  }
  if (cc) return cc;
  if (createConn) {
    lang::Result<std::unique_ptr<Conn>> c;
    try {
      c = dialHostHard(deadline);
    } catch (...) {
      // Giving the place back comes before startConnsCleaner, which then sees a count of zero if
      // nothing else is open and withdraws the claimed flag.
      decConnsCount();  // the reserved place goes back when a dial function throws
      if (startCleaner) startConnsCleaner();
      throw;
    }
    if (!c) {
      decConnsCount();
      if (startCleaner) startConnsCleaner();
      return lang::Fail(c.error());
    }
    if (startCleaner) startConnsCleaner();
    return acquireClientConn(std::move(*c));
  }
  if (MaxConnWaitTimeout.Nanoseconds() <= 0) return lang::Fail(ErrNoFreeConns());

  lang::Duration wait = MaxConnWaitTimeout;
  bool timeoutOverridden = false;
  // The shorter wait wins and also decides the error. With a MaxConnWaitTimeout of 5 s and 2 s
  // left for the request, the wait lasts 2 s and ends in ErrTimeout; the other way round it ends
  // in ErrNoFreeConns.
  if (reqTimeout.Nanoseconds() > 0 && reqTimeout.Nanoseconds() < wait.Nanoseconds()) {
    wait = reqTimeout;
    timeoutOverridden = true;
  }
  Timer* t = AcquireTimer(wait);
  // Shared with the queue and perhaps a dialler thread, either of which may still hold it after
  // this call has returned.
  auto w = std::make_shared<internal::wantConn>();
  {
    std::lock_guard lock(connsLock_);
    while (!connsWait_.empty() && !connsWait_.front()->waiting()) connsWait_.pop_front();
    connsWait_.push_back(w);
  }
  lang::error err;
  {
    std::unique_lock lk(w->mu);
    const bool settled = w->cv.wait_until(lk, t->Deadline(), [&] { return w->settled; });
    if (settled && w->conn) {
      ConnPtr got = std::move(w->conn);
      lk.unlock();
      ReleaseTimer(t);
      return got;
    }
    err = settled ? w->err : (timeoutOverridden ? ErrTimeout() : ErrNoFreeConns());
  }
  ReleaseTimer(t);
  // A connection can arrive between the end of the wait and this call. cancel hands it back, and
  // releaseConn passes it to the next waiter or to the idle list, so neither it nor its place is
  // lost.
  if (ConnPtr late = w->cancel(err)) releaseConn(std::move(late));
  return lang::Fail(err);
}

void HostClient::releaseConn(ConnPtr cc) {
  // Starts the idle time that connsCleaner measures. Connections are appended at the back, which
  // keeps the longest idle at the front, where the cleaner looks.
  cc->lastUseTime = Clock::now();
  std::lock_guard lock(connsLock_);
  if (MaxConnWaitTimeout.Nanoseconds() > 0) {
    while (!connsWait_.empty()) {
      auto w = connsWait_.front();
      connsWait_.pop_front();
      // A waiter may give up between the two calls; tryDeliver then leaves cc untouched and the
      // loop goes on to the next in the queue.
      if (w->waiting() && w->tryDeliver(cc, nullptr)) return;
    }
  }
  conns_.push_back(std::move(cc));
}

void HostClient::closeConn(ConnPtr cc) {
  // Must be called without connsLock_, which decConnsCount takes. The place is freed, or passed to
  // a waiter, before the connection itself is shut.
  decConnsCount();
  cc->c->Close();
  releaseClientConn(std::move(cc));
}

void HostClient::startConnsCleaner() {
  std::unique_lock lock(connsLock_);
  // Started once there is a connection to clean: a dial that failed leaves
  // no thread behind (a client may live as long as the process).
  if (connsCount_ == 0) {
    connsCleanerRun_ = false;
    return;
  }
  if (cleaner_.joinable()) {  // a finished cleaner: join before restarting
    cleaner_.request_stop();
    // The lock is dropped for the join so that other requests are not held up by it.
    lock.unlock();
    cleaner_.join();
    lock.lock();
  }
  cleaner_ = std::jthread([this](std::stop_token st) { connsCleaner(st); });
}

// Gives up one place in the count. If a request is waiting, the place is not freed but used at
// once: at a limit of 2 with both in use, closing one leaves the count at 2 and starts a dial for
// the first live waiter.
void HostClient::decConnsCount() {
  std::lock_guard lock(connsLock_);
  if (MaxConnWaitTimeout.Nanoseconds() > 0) {
    while (!connsWait_.empty()) {
      auto w = connsWait_.front();
      connsWait_.pop_front();
      if (w->waiting()) {
        // The count passes on to the connection dialled for this wait.
        // Dialers that have finished are joined here (quickly: they are done).
        waitDialers_.remove_if([](const waitDialer& d) { return d.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        // done is set after dialConnFor has returned, when the thread has no more use for
        // connsLock_. Setting it sooner could deadlock, because finished diallers are joined above
        // with that lock held.
        waitDialers_.push_back(waitDialer{done, std::jthread([this, w, done] {
                                            dialConnFor(w);
                                            done->store(true);
                                          })});
        return;
      }
    }
  }
  --connsCount_;
}

void HostClient::dialConnFor(std::shared_ptr<internal::wantConn> w) {
  // No call deadline applies: the connection is useful to the pool even if this waiter leaves in
  // the meantime.
  auto c = dialHostHard(std::nullopt);
  if (!c) {
    ConnPtr none;
    w->tryDeliver(none, c.error());
    // The failed dial gives back the place it was started with, which may in turn start a dial for
    // the next waiter.
    decConnsCount();
    return;
  }
  ConnPtr cc = acquireClientConn(std::move(*c));
  if (!w->tryDeliver(cc, nullptr)) releaseConn(std::move(cc));
}

void HostClient::CloseIdleConnections() {
  std::deque<ConnPtr> idle;
  {
    std::lock_guard lock(connsLock_);
    // Swapped out first, as closeConn takes the same lock. Connections in use are not in conns_
    // and stay open.
    idle.swap(conns_);
  }
  for (auto& cc : idle) closeConn(std::move(cc));
}

void HostClient::connsCleaner(std::stop_token st) {
  const auto maxIdle = MaxIdleConnDuration.Nanoseconds() <= 0 ? std::chrono::nanoseconds(kDefaultMaxIdleConnDuration)
                                                              : ns(MaxIdleConnDuration);
  for (;;) {
    std::vector<ConnPtr> expired;
    std::chrono::nanoseconds sleepFor = maxIdle;
    {
      std::lock_guard lock(connsLock_);
      const auto now = Clock::now();
      while (!conns_.empty() && now - conns_.front()->lastUseTime > maxIdle) {
        expired.push_back(std::move(conns_.front()));
        conns_.pop_front();
      }
      // With a limit of 10 s and a front connection idle for 4 s, the sleep is 6 s. The extra
      // nanosecond is there because the test above needs the idle time to exceed the limit, not
      // just equal it.
      if (!conns_.empty()) sleepFor = maxIdle - (now - conns_.front()->lastUseTime) + std::chrono::nanoseconds(1);
    }
    for (auto& cc : expired) closeConn(std::move(cc));
    std::unique_lock lock(connsLock_);
    // The count includes busy connections, so the thread stays while requests run. The flag is
    // cleared under the lock, and a later dial in acquireConn can then start a new cleaner.
    if (connsCount_ == 0 || st.stop_requested()) {
      connsCleanerRun_ = false;
      return;
    }
    // The predicate is always false, so a notification alone does not cut the sleep short; the
    // stop request does.
    connsCv_.wait_for(lock, st, sleepFor, [] { return false; });
    if (st.stop_requested()) {
      connsCleanerRun_ = false;
      return;
    }
  }
}

// Splits Addr on the first call and then hands out the entries in turn: "a:1,b:2" gives a:1, b:2,
// a:1 and so on. Later changes to Addr have no effect. An empty Addr yields one empty entry, so
// addrs_[0] always exists.
std::string HostClient::nextAddr() {
  std::lock_guard lock(addrsLock_);
  if (addrs_.empty()) {
    std::string_view rest = Addr;
    for (;;) {
      const size_t comma = rest.find(',');
      addrs_.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  if (addrs_.size() < 2) return addrs_[0];
  const std::string a = addrs_[addrIdx_ % addrs_.size()];
  ++addrIdx_;
  return a;
}

std::optional<TLSConfig> HostClient::cachedTLSConfig(const std::string& addr) {
  if (!IsTLS) return std::nullopt;
  std::lock_guard lock(tlsConfigMapLock_);
  auto it = tlsConfigMap_.find(addr);
  // The configuration is built once for an address and copied out from then on, so later changes
  // to TLSConfig do not reach addresses already seen.
  if (it != tlsConfigMap_.end()) return it->second;
  ::framework::lib::briskhttp::TLSConfig cfg = TLSConfig ? *TLSConfig : ::framework::lib::briskhttp::TLSConfig{};
  if (cfg.ServerName.empty()) {
    // A name set by the caller is kept. Otherwise "es" is used whole, and "es:9200" gives "es".
    if (addr.find(':') == std::string::npos) {
      cfg.ServerName = addr;
    } else {
      std::string host, port;
      if (!SplitHostPort(addr, host, port)) cfg.ServerName = host;
      // Otherwise no name: the handshake fails; verification stays on.
    }
  }
  tlsConfigMap_[addr] = cfg;
  return cfg;
}

lang::Result<std::unique_ptr<Conn>> HostClient::dialHostHard(Deadline callDeadline) {
  size_t tries;
  {
    std::lock_guard lock(addrsLock_);
    // At most as many addresses are tried as the list held at this point, or one if it has not
    // been split yet.
    tries = addrs_.empty() ? 1 : addrs_.size();
  }
  auto limit = ns(ReadTimeout) + ns(WriteTimeout);
  // Bounds the series of tries: timeouts of 2 s and 1 s give 3 s, and so do two unset ones. It is
  // checked after a failed try, so it does not interrupt a dial in progress.
  if (limit <= std::chrono::nanoseconds(0)) limit = std::chrono::seconds(3);
  const auto deadline = Clock::now() + limit;
  lang::error last;
  for (; tries > 0; --tries) {
    const std::string addr = nextAddr();
    const auto tlsCfg = cachedTLSConfig(addr);
    // The handshake ends by the write limit and by the call's deadline.
    Deadline handshakeDeadline = callDeadline;
    if (WriteTimeout.Nanoseconds() != 0) {
      // Measured from before the dial, so time spent connecting comes out of the handshake's
      // share.
      const auto own = Clock::now() + ns(WriteTimeout);
      if (!handshakeDeadline || own < *handshakeDeadline) handshakeDeadline = own;
    }
    // The library's own dial is bounded by the call's deadline too.
    lang::Duration dialTimeout = kDefaultDialTimeout;
    if (callDeadline) {
      const auto left = *callDeadline - Clock::now();
      if (left <= std::chrono::nanoseconds(0)) return lang::Fail(ErrTimeout());
      if (left < ns(dialTimeout)) dialTimeout = durationOf(left);
    }
    lang::Result<std::unique_ptr<Conn>> c;
    if (Dial) {
      // A custom Dial gets the address exactly as listed, without a default port, and is not
      // handed the time limit worked out above.
      c = Dial(addr);
    } else {
      std::string a = addr;
      if (a.find(':') == std::string::npos) a += IsTLS ? ":443" : ":80";
      c = DialDualStack ? ::framework::lib::briskhttp::DialDualStackTimeout(a, dialTimeout)
                        : ::framework::lib::briskhttp::DialTimeout(a, dialTimeout);
    }
    if (c && !*c) throw lang::Panic("BUG: DialFunc returned (nil, nil)");
    // A dial function may return a TLS connection itself; wrapping it again would run TLS inside
    // TLS.
    if (c && IsTLS && dynamic_cast<TLSConn*>(c->get()) == nullptr) {
      std::unique_ptr<TLSConn> tls = TLSClient(std::move(*c), *tlsCfg);
      if (handshakeDeadline) {
        if (lang::error err = tlsClientHandshake(*tls, wallTime(*handshakeDeadline))) {
          c = lang::Fail(err);
        } else {
          c = std::unique_ptr<Conn>(std::move(tls));
        }
      } else {
        c = std::unique_ptr<Conn>(std::move(tls));
      }
    }
    if (c) return c;
    // Only the latest failure is kept, so the caller sees the error of the last address tried.
    last = c.error();
    if (Clock::now() >= deadline) break;
    if (callDeadline && Clock::now() >= *callDeadline) break;
  }
  return lang::Fail(last);
}

}  // namespace framework::lib::briskhttp

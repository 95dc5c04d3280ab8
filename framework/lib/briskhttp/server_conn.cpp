// Serving one connection: the request loop, the handler run, error answers
// and hijacking.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/server.h"
#include "framework/lib/briskhttp/server_time.h"

namespace framework::lib::briskhttp {

namespace stats = framework::core::stats;

namespace {

constexpr int64_t kDefaultMaxRequestBodySize = 4 * 1024 * 1024;
constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 18\r\nConnection: keep-alive\r\n\r\n"
    "Access Forbidden.\n";

// The TCP connection of a plain (not TLS) connection, looking through the
// per-address wrapper; null otherwise.
TCPConn* plainTCP(Conn* c) {
  if (auto* w = dynamic_cast<perIPConn*>(c)) c = w->wrappedConn();
  return dynamic_cast<TCPConn*>(c);
}

using internal::after;
using internal::coarseNow;
using internal::serverNow;

// The connection handed to a hijack handler: reads come from what the
// server had buffered (then the connection), everything else goes to the
// connection itself.
class hijackConn final : public Conn, public connWrapper {
 public:
  hijackConn(ConnPtr c, BufferedReader* br, bool keep) : c_(std::move(c)), br_(br), keep_(keep) {}
  IOResult Read(std::span<char> p) override { return br_ != nullptr ? br_->Read(p) : c_->Read(p); }
  IOResult Write(std::string_view p) override { return c_->Write(p); }
  // Does nothing unless the server keeps hijacked connections: it closes
  // them itself when the handler returns.
  lang::error Close() override {
    if (!keep_) return nullptr;
    closed_.store(true);
    return c_->Close();
  }
  // Closed by its handler: the server no longer needs to keep it.
  bool closed() const { return closed_.load(); }
  lang::error SetDeadline(lang::Time t) override { return c_->SetDeadline(t); }
  lang::error SetReadDeadline(lang::Time t) override { return c_->SetReadDeadline(t); }
  lang::error SetWriteDeadline(lang::Time t) override { return c_->SetWriteDeadline(t); }
  const AddrPtr& LocalAddr() const override { return c_->LocalAddr(); }
  const AddrPtr& RemoteAddr() const override { return c_->RemoteAddr(); }
  Conn* wrappedConn() const override { return c_.get(); }
  // The wrapped connection.
  Conn* UnsafeConn() const { return c_.get(); }
  // A kept connection reads straight from the connection once the server
  // took its reader back.
  void dropReader() { br_ = nullptr; }

 private:
  ConnPtr c_;
  BufferedReader* br_;
  const bool keep_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// ---- error answers -----------------------------------------------------------------------

namespace {

void defaultErrorHandler(RequestCtx* ctx, const lang::error& err) {
  if (lang::As<ErrSmallBuffer>(err) != nullptr) {
    ctx->Error("Too big request header", 431);
  } else if (lang::As<ErrUnknownTransferCoding>(err) != nullptr) {
    ctx->Error("Not Implemented", 501);
  } else if (lang::IsTimeout(err)) {
    ctx->Error("Request timeout", 408);
  } else {
    ctx->Error("Error when parsing request", 400);
  }
}

}  // namespace

BufferedWriter* Server::writeErrorResponse(BufferedWriter* bw, RequestCtx* ctx, std::string_view serverName,
                                           const lang::error& err) {
  if (ErrorHandler) {
    ErrorHandler(ctx, err);
  } else {
    defaultErrorHandler(ctx, err);
  }
  if (!serverName.empty()) ctx->Response.Header.SetServer(serverName);
  ctx->SetConnectionClose();
  if (bw == nullptr) bw = acquireWriter(ctx);
  ctx->Response.Write(*bw);
  ctx->Response.Reset();
  bw->Flush();
  return bw;
}

// ---- running the handler -----------------------------------------------------------------

bool Server::handleRequest(RequestCtx* ctx) {
  int64_t bodySize = ctx->Request.GetBodyLength();
  if (!(bodySize > 0 && MaxInflightRequestSize > 0)) bodySize = 0;
  if (bodySize > 0) inflightRequestSize_.fetch_add(bodySize);
  lang::Cleanup releaseInflight([this, bodySize] {
    if (bodySize > 0) inflightRequestSize_.fetch_sub(bodySize);
  });
  if (lang::DebugMode()) {
    Handler(ctx);
    return false;
  }
  try {
    Handler(ctx);
    return false;
  } catch (...) {
    const lang::Panic p = lang::CurrentPanic();
    std::string msg;
    if (p.Error()) {
      msg = p.Error().Error();
    } else if (p.Recovered().IsNull() || p.Recovered().IsString()) {
      msg = p.Text();
    }
    LOG_ERROR("error on handle request,", msg);
    if (ctx->Response.GetBodyLength() == 0 && !ctx->Response.IsBodyStream()) ctx->ErrorInJSON(msg, 500);
    return true;
  }
}

// ---- hijacking ---------------------------------------------------------------------------

void Server::hijackConnHandler(RequestCtx* ctx, BufferedReader* br, ConnPtr c, std::function<void(Conn*)> h) {
  auto hjc = std::make_shared<hijackConn>(c, br, KeepHijackedConns);
  lang::RunGuarded([&] { h(hjc.get()); },
                   [](const lang::Panic& p) { LOG_ERRORF("panic in hijack handler: %v", p.Text()); });
  if (KeepHijackedConns) {
    // The handler may go on using the connection: keep the wrapper (and
    // the connection) with the server. What the reader held is dropped.
    // Those their handlers closed since leave the kept set, so that it
    // holds only open connections.
    hjc->dropReader();
    std::lock_guard lock(keptMu_);
    std::erase_if(kept_, [](const std::shared_ptr<Conn>& k) { return static_cast<hijackConn*>(k.get())->closed(); });
    kept_.push_back(std::move(hjc));
  } else {
    c->Close();
  }
  if (br != nullptr) releaseReader(br);
  releaseCtx(ctx);
}

// ---- the request loop --------------------------------------------------------------------

// The state of one served connection between its requests: what lives
// across the request loop, so that a parked connection can be resumed on
// any worker. Destroying it ends the connection's serving.
struct Server::connRun {
  Server* s;
  ConnPtr cp;
  connParker* parker;
  RequestCtx* ctx = nullptr;
  BufferedReader* br = nullptr;
  BufferedWriter* bw = nullptr;
  std::string_view serverName;
  uint64_t connID = 0;
  uint64_t connRequestNum = 0;
  bool isTLS = false;
  bool hijacked = false;
  int64_t maxRequestBodySize = 0;
  lang::Duration writeTimeout;
  lang::Duration previousWriteTimeout;
  lang::Duration idleTimeout;
  // Since when the connection waits for its next request, and whether
  // (and since when) that request has begun to arrive.
  lang::Time idleSince;
  lang::Time requestStart;
  bool begun = false;
  // Taken from the parker: bytes (or the end) may be waiting.
  bool woken = false;

  // When waiting for the next request (or for the rest of its header)
  // ends: ReadTimeout from the first byte, before that ReadTimeout from
  // the connection's start for its first request and idleTimeout from the
  // last answer for the later ones; zero: never.
  lang::Time waitDeadline(lang::Duration readTimeout) const;

  connRun(Server* srv, ConnPtr c, connParker* p) : s(srv), cp(std::move(c)), parker(p) {}
  // The end of the connection's serving gives back what it holds (the
  // context stays with a hijack handler).
  ~connRun() {
    if (br != nullptr) s->releaseReader(br);
    if (bw != nullptr) s->releaseWriter(bw);
    if (!hijacked && ctx != nullptr) s->releaseCtx(ctx);
    if (parker != nullptr) parker->Forget(connID);
    s->endServing(parker);
  }
};

void Server::endServing(connParker* parker) {
  concurrency_.fetch_sub(1);
  open_.fetch_sub(1);
  if (parker != nullptr) parker->conns.fetch_sub(1);
}

namespace {

void logServeConnPanic(const lang::Panic& p) { LOG_ERROR("error in serveConn, ", p.Text(), ",", p.Recovered()); }

}  // namespace

lang::error Server::serveConn(const ConnPtr& c, connParker* parker) {
  lang::error result;
  const bool ok = lang::RunGuarded([&] { result = serveConnLoop(c, parker); }, logServeConnPanic);
  if (!ok && !result) result = lang::NewError("serveConn failed");
  if (result != errParked()) untrackConn(c.get());
  return result;
}

lang::error Server::resumeConn(connRun* run, ConnPtr& conn) {
  conn = run->cp;
  run->woken = true;
  lang::error result;
  const bool ok = lang::RunGuarded([&] { result = runRequests(std::unique_ptr<connRun>(run)); }, logServeConnPanic);
  if (!ok && !result) result = lang::NewError("serveConn failed");
  if (result != errParked()) untrackConn(conn.get());
  return result;
}

lang::error Server::serveConnLoop(const ConnPtr& cp, connParker* parker) {
  Conn* c = cp.get();
  // open_ (and the parker's count) were counted by the caller,
  // concurrency_ counts this run; the connection's run takes them over.
  concurrency_.fetch_add(1);
  bool handedOver = false;
  lang::Cleanup stopCounting([this, parker, &handedOver] {
    if (!handedOver) endServing(parker);
  });

  // Allow and deny lists of client addresses.
  if (whiteIPList_ || blackIPList_) {
    const AddrPtr& ra = c->RemoteAddr();
    const std::string ip(addrHost(ra ? ra->address : ""));
    if (lang::DebugMode()) LOG_TRACEF("check ip [%v] is permitted or denied", ip);
    const bool denied = blackIPList_ && blackIPList_->count(ip) > 0;
    const bool notPermitted = !denied && whiteIPList_ && whiteIPList_->count(ip) == 0;
    if (denied || notPermitted) {
      stats::Increment("request", {"denied"});
      // Answered and closed at once: a denied client holds no worker. What
      // it already sent is read off first so that the close sends no reset
      // ahead of the answer.
      c->Write(kForbidden);
      if (TCPConn* tcp = plainTCP(c); tcp != nullptr && tcp->Fd() >= 0) {
        char sink[4096];
        while (::recv(tcp->Fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
      untrackConn(c);
      c->Close();
      if (lang::DebugMode()) {
        if (denied) {
          LOG_DEBUGF("ip [%v] denied", ip);
        } else {
          LOG_DEBUGF("ip [%v] not permitted", ip);
        }
      }
      return nullptr;
    }
  }

  // A TLS connection may negotiate a protocol that has a handler of its own.
  Conn* inner = c;
  if (auto* w = dynamic_cast<perIPConn*>(c)) inner = w->wrappedConn();
  if (auto* tc = dynamic_cast<TLSConn*>(inner)) {
    if (ReadTimeout.Nanoseconds() > 0) {
      if (lang::error err = c->SetReadDeadline(after(coarseNow(), ReadTimeout))) {
        throw lang::Panic(lang::Sprintf("BUG: error in SetReadDeadline(%s): %s", ReadTimeout, err));
      }
    }
    if (WriteTimeout.Nanoseconds() > 0) {
      if (lang::error err = c->SetWriteDeadline(after(coarseNow(), WriteTimeout))) {
        throw lang::Panic(lang::Sprintf("BUG: error in SetWriteDeadline(%s): %s", WriteTimeout, err));
      }
    }
    if (lang::error err = tc->Handshake()) return err;
    auto it = nextProtos_.find(std::string(tc->NegotiatedProtocol()));
    if (it != nextProtos_.end()) {
      if (ReadTimeout.Nanoseconds() > 0 || WriteTimeout.Nanoseconds() > 0) {
        if (lang::error err = c->SetDeadline(lang::Time{})) {
          throw lang::Panic(lang::Sprintf("BUG: error in SetDeadline(zeroTime): %v", err));
        }
      }
      return it->second(cp);
    }
  }

  // Serving HTTP/1.1 requests: the connection's run.
  auto run = std::make_unique<connRun>(this, cp, parker);
  handedOver = true;
  if (!NoDefaultServerHeader) run->serverName = getServerName();
  run->connID = nextConnID();
  run->ctx = acquireCtx(c);
  run->ctx->connTime = coarseNow();
  run->idleSince = serverNow();
  run->isTLS = run->ctx->IsTLS();
  run->maxRequestBodySize = MaxRequestBodySize > 0 ? MaxRequestBodySize : kDefaultMaxRequestBodySize;
  run->writeTimeout = WriteTimeout;
  run->idleTimeout = IdleTimeout.Nanoseconds() > 0 ? IdleTimeout : ReadTimeout;
  return runRequests(std::move(run));
}

lang::error Server::runRequests(std::unique_ptr<connRun> run) {
  for (;;) {
    if (parkUntilHeader(run)) return errParked();
    lang::error err;
    if (!readRequest(*run, err)) return err;
    bool callHandler = true;
    if (run->ctx->Request.MayContinue() && !continueRequest(*run, callHandler, err)) return err;
    // Whether the connection closes after this request is decided before
    // the handler runs; the answer may add reasons.
    const bool closeRequested = DisableKeepalive || run->ctx->Request.Header.ConnectionClose();
    runHandler(*run, callHandler);

    RequestCtx* ctx = run->ctx;
    HijackHandler hijackHandler = std::move(ctx->hijackHandler);
    ctx->hijackHandler = nullptr;
    const bool noResponse = ctx->hijackNoResponse && hijackHandler != nullptr;
    ctx->hijackNoResponse = false;
    if (!writeAnswer(*run, closeRequested, noResponse, hijackHandler != nullptr, err)) return err;
    if (hijackHandler != nullptr) return handOverHijacked(*run, std::move(hijackHandler));

    if (TraceHandler) {
      ctx->Resume();
      TraceHandler(ctx);
    }
    setState(run->cp.get(), ConnIdle);
    run->idleSince = serverNow();
    ctx->resetKeepConn();
    if (stop_.load() == 1) return nullptr;
  }
}

namespace {

// Whether b holds a whole request header (blank lines before the request
// line are skipped as the parser skips them).
bool headerComplete(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && (b[i] == '\r' || b[i] == '\n')) ++i;
  for (size_t lf = b.find('\n', i); lf != std::string_view::npos; lf = b.find('\n', lf + 1)) {
    size_t q = lf + 1;
    if (q < b.size() && b[q] == '\r') ++q;
    if (q < b.size() && b[q] == '\n') return true;
  }
  return false;
}

}  // namespace

lang::Time Server::connRun::waitDeadline(lang::Duration readTimeout) const {
  if (begun) return readTimeout.Nanoseconds() > 0 ? after(requestStart, readTimeout) : lang::Time{};
  const lang::Duration wait = connRequestNum == 0 ? readTimeout : idleTimeout;
  return wait.Nanoseconds() > 0 ? after(idleSince, wait) : lang::Time{};
}

bool Server::parkUntilHeader(std::unique_ptr<connRun>& run) {
  // Until its request header is all there a connection waits in the
  // parker instead of holding this worker: what arrived is read without
  // waiting, and the worker goes on only with a whole header (or with a
  // full buffer, an end or a passed deadline, which the reading below
  // reports).
  if (run->parker == nullptr || ReduceMemoryUsage || (run->bw != nullptr && run->bw->Buffered() != 0) ||
      stop_.load() != 0) {
    return false;
  }
  TCPConn* tcp = plainTCP(run->cp.get());
  if (tcp == nullptr || tcp->Fd() < 0) return false;
  BufferedReader*& br = run->br;
  if (br == nullptr) br = acquireReader(run->ctx);
  // Bytes may be waiting unless the last read left the socket empty: then
  // the parker's edge-triggered set reports whatever arrives after it.
  bool mayHaveBytes = std::exchange(run->woken, false) || !tcp->ReadDrained();
  for (;;) {
    const size_t buffered = br->Buffered();
    if (buffered > 0) {
      if (!run->begun) {
        run->begun = true;
        run->requestStart = serverNow();
      }
      auto held = br->Peek(buffered);
      if (buffered >= br->Size() || headerComplete(std::string_view(held.bytes.data(), held.bytes.size()))) {
        return false;
      }
    }
    const lang::Time deadline = run->waitDeadline(ReadTimeout);
    if (deadline != lang::Time{} && serverNow() >= deadline) return false;
    if (mayHaveBytes) {
      // Read first; only a read that finds nothing parks the connection.
      const IOResult r = tcp->ReadNow(br->Room());
      if (r.err) return false;  // the end or a failure: reading the request reports it
      if (r.n > 0) {
        br->Commit(r.n);
        mayHaveBytes = !tcp->ReadDrained();
        continue;
      }
    }
    connParker* parker = run->parker;
    const uint64_t id = run->connID;
    connRun* parked = run.release();
    switch (parker->Park(id, parked, tcp->Fd(), deadline)) {
      case connParker::parkResult::kParked:
        return true;
      case connParker::parkResult::kReadAgain:
        run.reset(parked);
        mayHaveBytes = true;
        continue;
      case connParker::parkResult::kRefused:
        break;
    }
    run.reset(parked);
    return false;
  }
}

bool Server::readRequest(connRun& run, lang::error& err) {
  Conn* c = run.cp.get();
  RequestCtx* ctx = run.ctx;
  BufferedReader*& br = run.br;
  BufferedWriter*& bw = run.bw;

  const lang::Time waitUntil = run.waitDeadline(ReadTimeout);
  ++run.connRequestNum;
  const bool first = run.connRequestNum == 1;
  if (!first && run.idleTimeout.Nanoseconds() > 0) {
    if ((err = c->SetReadDeadline(waitUntil))) return false;
  }

  // Wait for the first byte of the request.
  if (!ReduceMemoryUsage || br != nullptr) {
    if (br == nullptr) br = acquireReader(ctx);
    // The first request waits for its first byte here too (under
    // ReadTimeout from the connection's start).
    if (first && ReadTimeout.Nanoseconds() > 0) {
      if ((err = c->SetReadDeadline(waitUntil))) return false;
    }
    auto peeked = br->Peek(1);
    if (peeked.bytes.empty()) {
      if (peeked.err == ErrEOF()) {
        err = peeked.err;
      } else {
        err = lang::error(std::make_shared<ErrNothingRead>(peeked.err));
      }
    }
  } else {
    // Reduced memory: wait for one byte holding neither buffer nor context.
    char b = 0;
    IOResult r = c->Read(std::span<char>(&b, 1));
    if (r.n != 1) {
      if (!r.err) throw lang::Panic("BUG: Reader must return at least one byte");
      err = ErrEOF();
    } else {
      ctx->fbr.c = c;
      ctx->fbr.ch = b;
      ctx->fbr.byteRead = false;
      br = acquireReader(ctx);
      br->Reset(&ctx->fbr);
    }
  }

  // The server's settings for the messages of this request.
  ctx->Request.setIsTLS(run.isTLS);
  ctx->Response.Header.SetNoDefaultContentType(NoDefaultContentType);
  ctx->Response.Header.SetNoDefaultDate(NoDefaultDate);
  ctx->Request.SetSecureErrorLogMessage(SecureErrorLogMessage);
  ctx->Response.SetSecureErrorLogMessage(SecureErrorLogMessage);
  ctx->Request.Header.SetSecureErrorLogMessage(SecureErrorLogMessage);
  ctx->Response.Header.SetSecureErrorLogMessage(SecureErrorLogMessage);

  if (!err) {
    // ReadTimeout runs from the request's first byte, however long it
    // waited parked for the rest of its header.
    if (!run.begun) run.requestStart = serverNow();
    run.begun = false;
    if (ReadTimeout.Nanoseconds() > 0) {
      err = c->SetReadDeadline(after(run.requestStart, ReadTimeout));
    } else if (IdleTimeout.Nanoseconds() > 0 && !first) {
      err = c->SetReadDeadline(lang::Time{});
    }
    if (err) return false;
    if (DisableHeaderNamesNormalizing) {
      ctx->Request.Header.DisableNormalizing();
      ctx->Response.Header.DisableNormalizing();
    }

    // The header; with answers pending (pipelining), first from what is
    // buffered only, flushing the answers before waiting for more.
    if (bw != nullptr && bw->Buffered() > 0) {
      err = ctx->Request.Header.readLoop(*br, false);
      if (err == errNeedMore()) {
        if ((err = bw->Flush())) return false;
        err = ctx->Request.Header.Read(*br);
      }
    } else {
      err = ctx->Request.Header.Read(*br);
    }

    // Only a connection whose request header is all there is active; until
    // then Shutdown closes it as an idle one.
    if (!err) setState(c, ConnActive);

    // Per-request overrides; they hold for later requests too until the
    // next header changes them.
    if (!err && HeaderReceived) {
      const RequestConfig rc = HeaderReceived(ctx->Request.Header);
      if (rc.ReadTimeout.Nanoseconds() > 0) {
        const lang::Time deadline = after(serverNow(), rc.ReadTimeout);
        if (lang::error e = c->SetReadDeadline(deadline)) {
          throw lang::Panic(lang::Sprintf("BUG: error in SetReadDeadline(%v): %v", rc.ReadTimeout, e));
        }
      }
      run.maxRequestBodySize = rc.MaxRequestBodySize > 0 ? rc.MaxRequestBodySize
                               : MaxRequestBodySize > 0  ? MaxRequestBodySize
                                                         : kDefaultMaxRequestBodySize;
      run.writeTimeout = rc.WriteTimeout.Nanoseconds() > 0 ? rc.WriteTimeout : WriteTimeout;
    }

    if (!err) {
      const bool preParse = !DisablePreParseMultipartForm;
      if (StreamRequestBody) {
        err = ctx->Request.readBodyStream(*br, run.maxRequestBodySize, GetOnly, preParse);
      } else {
        err = ctx->Request.readLimitBody(*br, run.maxRequestBodySize, GetOnly, preParse);
      }
    }
  }

  // The reader goes back after a failure, and between requests when
  // memory is to be saved and it holds nothing.
  if (br != nullptr && ((ReduceMemoryUsage && br->Buffered() == 0) || err)) {
    releaseReader(br);
    br = nullptr;
  }
  if (!err) return true;

  // A connection that ended, or on which the next request never began,
  // ends quietly; every other failure is answered.
  if (err == ErrEOF()) {
    err = nullptr;
  } else if (lang::As<ErrNothingRead>(err) != nullptr) {
    err = first ? lang::Unwrap(err) : nullptr;
  }
  if (err) bw = writeErrorResponse(bw, ctx, run.serverName, err);
  return false;
}

bool Server::continueRequest(connRun& run, bool& callHandler, lang::error& err) {
  Conn* c = run.cp.get();
  RequestCtx* ctx = run.ctx;
  BufferedReader*& br = run.br;
  BufferedWriter*& bw = run.bw;
  if (ContinueHandler && !ContinueHandler(ctx->Request.Header)) {
    // Refused: the body stays unread and the handler is not called.
    if (br != nullptr) br->Reset(c);
    ctx->SetStatusCode(417);
    callHandler = false;
    return true;
  }
  if (bw == nullptr) bw = acquireWriter(ctx);
  bw->Write("HTTP/1.1 100 Continue\r\n\r\n");
  if ((err = bw->Flush())) return false;
  if (ReduceMemoryUsage) {
    releaseWriter(bw);
    bw = nullptr;
  }
  if (br == nullptr) br = acquireReader(ctx);
  const bool preParse = !DisablePreParseMultipartForm;
  if (StreamRequestBody) {
    err = ctx->Request.ContinueReadBodyStream(*br, run.maxRequestBodySize, preParse);
  } else {
    err = ctx->Request.ContinueReadBody(*br, run.maxRequestBodySize, preParse);
  }
  if ((ReduceMemoryUsage && br->Buffered() == 0) || err) {
    releaseReader(br);
    br = nullptr;
  }
  if (!err) return true;
  bw = writeErrorResponse(bw, ctx, run.serverName, err);
  return false;
}

void Server::runHandler(connRun& run, bool callHandler) {
  RequestCtx*& ctx = run.ctx;
  if (!run.serverName.empty()) ctx->Response.Header.SetServer(run.serverName);
  ctx->connID = run.connID;
  ctx->connRequestNum = run.connRequestNum;
  ctx->time = serverNow();
  if (callHandler && handleRequest(ctx)) stats::Increment("http", {"continue_error"});
  // A handler that recorded a timeout answer: the connection goes on with
  // a fresh context answering with a copy, and the old one goes back with
  // its request and response buffers.
  if (ctx->timeoutResponse != nullptr) {
    RequestCtx* old = ctx;
    ctx = acquireCtx(run.cp.get());
    ctx->connTime = old->connTime;
    old->timeoutResponse->CopyTo(ctx->Response);
    old->timeoutResponse.reset();
    releaseCtx(old);
  }
}

bool Server::writeAnswer(connRun& run, bool closeRequested, bool noResponse, bool hijacking, lang::error& err) {
  Conn* c = run.cp.get();
  RequestCtx* ctx = run.ctx;
  BufferedReader* br = run.br;
  BufferedWriter*& bw = run.bw;
  if (ctx->Request.Header.IsHead()) ctx->Response.SkipBody = true;

  if (run.writeTimeout.Nanoseconds() > 0) {
    if (lang::error e = c->SetWriteDeadline(after(coarseNow(), run.writeTimeout))) {
      throw lang::Panic(lang::Sprintf("BUG: error in SetWriteDeadline(%s): %s", run.writeTimeout, e));
    }
    run.previousWriteTimeout = run.writeTimeout;
  } else if (run.previousWriteTimeout.Nanoseconds() > 0) {
    if (lang::error e = c->SetWriteDeadline(lang::Time{})) {
      throw lang::Panic(lang::Sprintf("BUG: error in SetWriteDeadline(zeroTime): %v", e));
    }
    run.previousWriteTimeout = lang::Duration();
  }

  const bool connectionClose =
      closeRequested || (MaxRequestsPerConn > 0 && run.connRequestNum >= uint64_t(MaxRequestsPerConn)) ||
      ctx->Response.Header.ConnectionClose() || (CloseOnShutdown && stop_.load() == 1);
  if (connectionClose) {
    ctx->Response.SetConnectionClose();
  } else if (!ctx->Request.Header.IsHTTP11()) {
    ctx->Response.Header.Set("Connection", "keep-alive");
  }
  if (!run.serverName.empty() && ctx->Response.Header.Server().empty()) {
    ctx->Response.Header.SetServer(run.serverName);
  }
  if (noResponse) return true;

  if (bw == nullptr) bw = acquireWriter(ctx);
  if (ctx->EnrichedMetadata && !ctx->GetFlowProcess().empty()) {
    ctx->Response.Header.Set("X-Filters", ctx->GetFlowProcess());
  }
  if (ctx->timeoutResponse != nullptr) throw lang::Panic("BUG: cannot write timed out response");
  if ((err = ctx->Response.Write(*bw))) return false;
  // Pipelined requests still buffered are answered in the same write.
  if (br == nullptr || br->Buffered() == 0 || connectionClose) {
    if ((err = bw->Flush())) return false;
  }
  if (connectionClose) return false;
  if (ReduceMemoryUsage && !hijacking) {
    // A pipelined answer still waiting in the writer goes out before the
    // writer is given back (a reset writer would drop it).
    if (bw->Buffered() > 0) {
      if ((err = bw->Flush())) return false;
    }
    releaseWriter(bw);
    bw = nullptr;
  }
  return true;
}

lang::error Server::handOverHijacked(connRun& run, std::function<void(Conn*)> handler) {
  if (run.bw != nullptr) {
    if (lang::error err = run.bw->Flush()) return err;
    releaseWriter(run.bw);
    run.bw = nullptr;
  }
  if (lang::error err = run.cp->SetDeadline(lang::Time{})) return err;
  // The handler's thread takes the context and the reader over; without a
  // thread for it the connection ends here instead.
  RequestCtx* ctx = run.ctx;
  if (lang::error err = hijackThreads_.Submit([this, ctx, reader = run.br, keep = run.cp, h = std::move(handler)] {
        hijackConnHandler(ctx, reader, keep, h);
      })) {
    return err;
  }
  run.br = nullptr;
  run.hijacked = true;
  return errHijacked();
}

}  // namespace framework::lib::briskhttp
